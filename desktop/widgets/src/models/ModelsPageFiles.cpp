/*
 * Turns folder paths into file URLs and hands them to the desktop. Opening goes through
 * QDesktopServices, revealing through a D-Bus call whose failure falls back to opening the parent
 * folder.
 */
#include "models/ModelsPageFiles.hpp"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDesktopServices>
#include <QUrl>

namespace TavikDesktop {

namespace {
QUrl fileUrl(const std::filesystem::path& path) { return QUrl::fromLocalFile(QString::fromStdString(path.string())); }
} // namespace

void openFolderInFileBrowser(const std::filesystem::path& folder) { QDesktopServices::openUrl(fileUrl(folder)); }

void revealInFileBrowser(const std::filesystem::path& folder) {
    QDBusMessage call = QDBusMessage::createMethodCall(QStringLiteral("org.freedesktop.FileManager1"),
                                                       QStringLiteral("/org/freedesktop/FileManager1"),
                                                       QStringLiteral("org.freedesktop.FileManager1"),
                                                       QStringLiteral("ShowItems"));
    call << QStringList{fileUrl(folder).toString()} << QString();
    // The call returns at once, so the interface does not wait for the file manager; the reply
    // arrives through the event loop.
    auto* watcher = new QDBusPendingCallWatcher(QDBusConnection::sessionBus().asyncCall(call));
    const std::filesystem::path parent = folder.parent_path();
    QObject::connect(watcher, &QDBusPendingCallWatcher::finished, watcher, [watcher, parent] {
        if (watcher->isError()) openFolderInFileBrowser(parent);
        // The watcher has no parent and must free itself, later rather than now because its own
        // signal is still running.
        watcher->deleteLater();
    });
}

} // namespace TavikDesktop
