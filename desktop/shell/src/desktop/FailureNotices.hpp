#pragma once

// Failures the status item shows, told where a person can see them: every new failure is written to
// standard error, and where no status item can be shown (no system tray and no StatusNotifierItem
// host, as on stock GNOME or a bare X server) it is also sent as a desktop notification over the
// session bus. Each failure is told once: the same issue shown again after a refresh is not new, nor
// is the failure just told shown again under the access check's name (a system-audio capture that
// failed is first the session's issue, then the capture access's). Main thread only.

#include <QDBusConnection>
#include <functional>
#include <optional>
#include <string>

#include "model/DesktopIssue.hpp"

namespace TavikDesktop {

class FailureNotices {
public:
    struct Outputs {
        // True where a status item can be seen (QSystemTrayIcon::isSystemTrayAvailable).
        std::function<bool()> statusItemShown;
        // Writes one line to standard error.
        std::function<void(const std::string&)> console;
        // Where desktop notifications go.
        QDBusConnection bus = QDBusConnection::sessionBus();
    };

    static Outputs systemOutputs();

    explicit FailureNotices(Outputs outputs = systemOutputs());

    // The issue the status item shows now (none when it shows none), the session's own issue (the
    // model's notice, which the status item shows unless an access check has one), the title and the
    // sentence as shown (the notification's), and the line for standard error (in English, whatever
    // the interface language).
    void show(const std::optional<DesktopIssue>& issue, const std::optional<DesktopIssue>& notice, const std::string& title,
              const std::string& sentence, const std::string& diagnostic);

private:
    Outputs outputs_;
    std::optional<DesktopIssue> told_;
    std::optional<DesktopIssue> notice_; // the notice when `told_` was shown
};

// Sends one org.freedesktop.Notifications notification without waiting for its answer, once the
// server has told whether it reads bodies as markup; false when the bus is not connected.
bool sendDesktopNotification(QDBusConnection& bus, const std::string& summary, const std::string& body);

} // namespace TavikDesktop
