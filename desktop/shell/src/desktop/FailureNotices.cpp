#include "desktop/FailureNotices.hpp"

#include <QDBusMessage>
#include <QStringList>
#include <QSystemTrayIcon>
#include <QVariantMap>

#include "model/DiagnosticSink.hpp"

namespace TavikDesktop {

FailureNotices::Outputs FailureNotices::systemOutputs() {
    Outputs outputs;
    outputs.statusItemShown = [] { return QSystemTrayIcon::isSystemTrayAvailable(); };
    outputs.console = [](const std::string& line) { DiagnosticSink().console(line); };
    return outputs;
}

FailureNotices::FailureNotices(Outputs outputs) : outputs_(std::move(outputs)) {}

void FailureNotices::show(const std::optional<DesktopIssue>& issue, const std::string& title, const std::string& sentence) {
    if (issue == told_) return;
    told_ = issue;
    if (!issue) return;
    if (outputs_.console) outputs_.console(title + ": " + sentence);
    if (outputs_.statusItemShown && !outputs_.statusItemShown()) sendDesktopNotification(outputs_.bus, title, sentence);
}

bool sendDesktopNotification(QDBusConnection& bus, const std::string& summary, const std::string& body) {
    if (!bus.isConnected()) return false;
    auto message = QDBusMessage::createMethodCall("org.freedesktop.Notifications", "/org/freedesktop/Notifications",
                                                  "org.freedesktop.Notifications", "Notify");
    // app_name, replaces_id, app_icon, summary, body, actions, hints, expire_timeout (-1: the server's).
    // The body may be read as markup: a file name must not become a tag.
    message << QStringLiteral("Tavik") << 0u << QString() << QString::fromStdString(summary)
            << QString::fromStdString(body).toHtmlEscaped() << QStringList() << QVariantMap() << -1;
    return bus.send(message); // the answer (the notification's id) is not needed
}

} // namespace TavikDesktop
