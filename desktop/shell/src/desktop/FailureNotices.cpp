#include "desktop/FailureNotices.hpp"

#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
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

void FailureNotices::show(const std::optional<DesktopIssue>& issue, const std::optional<DesktopIssue>& notice,
                          const std::string& title, const std::string& sentence, const std::string& diagnostic) {
    if (issue == told_) {
        notice_ = notice;
        return;
    }
    // The session's failure was told as itself; now the access check names the same failure.
    const bool restated = issue && notice && told_ == notice && notice_ == notice;
    told_ = issue;
    notice_ = notice;
    if (!issue || restated) return;
    if (outputs_.console) outputs_.console(diagnostic);
    if (outputs_.statusItemShown && !outputs_.statusItemShown()) sendDesktopNotification(outputs_.bus, title, sentence);
}

bool sendDesktopNotification(QDBusConnection& bus, const std::string& summary, const std::string& body) {
    if (!bus.isConnected()) return false;
    const auto service = QStringLiteral("org.freedesktop.Notifications");
    const auto path = QStringLiteral("/org/freedesktop/Notifications");
    // Only a server that announces "body-markup" reads the body as markup: for it a file name must not
    // become a tag; any other shows the body as it is, so it is sent as it is.
    auto* asked = new QDBusPendingCallWatcher(bus.asyncCall(QDBusMessage::createMethodCall(service, path, service,
                                                                                         QStringLiteral("GetCapabilities"))));
    QObject::connect(asked, &QDBusPendingCallWatcher::finished, asked,
                     [bus, service, path, summary = QString::fromStdString(summary), body = QString::fromStdString(body)](
                         QDBusPendingCallWatcher* call) mutable {
                         call->deleteLater();
                         const QDBusPendingReply<QStringList> capabilities = *call;
                         const bool markup = capabilities.isValid() && capabilities.value().contains(QStringLiteral("body-markup"));
                         auto message = QDBusMessage::createMethodCall(service, path, service, QStringLiteral("Notify"));
                         // app_name, replaces_id, app_icon, summary, body, actions, hints, expire_timeout (-1: the server's).
                         message << QStringLiteral("Tavik") << 0u << QString() << summary << (markup ? body.toHtmlEscaped() : body)
                                 << QStringList() << QVariantMap() << -1;
                         bus.send(message); // the answer (the notification's id) is not needed
                     });
    return true;
}

} // namespace TavikDesktop
