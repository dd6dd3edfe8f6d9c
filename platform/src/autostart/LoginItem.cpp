#include "autostart/LoginItem.h"

#include <unistd.h>

#include <cerrno>
#include <limits.h>
#include <system_error>

#include "settings/SettingsStore.h"

namespace tavik::platform {

AutostartLoginItem::AutostartLoginItem(std::string directory, std::string id, std::string name, std::string executable)
    : directory_(std::move(directory)), id_(std::move(id)), name_(std::move(name)), executable_(std::move(executable)) {
    SettingsStore::checkKey(id_ + ".desktop");
}

std::string AutostartLoginItem::standardDirectory(const std::map<std::string, std::string>& environment) {
    // The settings folder's parent is the configuration home under the same base-directory rules.
    const std::string settings = FileSettingsStore::standardDirectory(environment);
    return settings.substr(0, settings.rfind('/')) + "/autostart";
}

std::string AutostartLoginItem::runningExecutable() {
    std::string buffer(PATH_MAX, '\0');
    const ssize_t length = ::readlink("/proc/self/exe", buffer.data(), buffer.size());
    if (length < 0) throw std::system_error(errno, std::generic_category(), "Cannot read /proc/self/exe");
    buffer.resize(static_cast<std::size_t>(length));
    return buffer;
}

std::string AutostartLoginItem::quotedExecArgument(const std::string& path) {
    // Quoting rule first: inside double quotes, ", `, $ and \ take a backslash; a literal % is %%.
    std::string quoted = "\"";
    for (char c : path) {
        if (c == '"' || c == '`' || c == '$' || c == '\\') quoted += '\\';
        if (c == '%') quoted += '%';
        quoted += c;
    }
    quoted += '"';
    // Then the string-value escapes, which the reader undoes before it unquotes.
    std::string escaped;
    for (char c : quoted) {
        switch (c) {
        case '\\': escaped += "\\\\"; break;
        case '\n': escaped += "\\n"; break;
        case '\r': escaped += "\\r"; break;
        case '\t': escaped += "\\t"; break;
        default: escaped += c;
        }
    }
    return escaped;
}

std::string AutostartLoginItem::desktopEntry(const std::string& name, const std::string& executable) {
    return "[Desktop Entry]\n"
           "Type=Application\n"
           "Name=" + name + "\n"
           "Exec=" + quotedExecArgument(executable) + "\n"
           "Terminal=false\n"
           "X-GNOME-Autostart-enabled=true\n";
}

std::string AutostartLoginItem::path() const { return directory_ + "/" + id_ + ".desktop"; }

LoginItemStatus AutostartLoginItem::status() {
    // A fresh store each time: its cache must not hide a change made outside the application.
    FileSettingsStore folder(directory_);
    try {
        return folder.data(id_ + ".desktop") ? LoginItemStatus::enabled : LoginItemStatus::notRegistered;
    } catch (const std::system_error&) {
        // A folder, a link loop or a file in the folder's place: nothing the session starts.
        return LoginItemStatus::notRegistered;
    }
}

void AutostartLoginItem::registerItem() {
    FileSettingsStore folder(directory_);
    folder.set(id_ + ".desktop", desktopEntry(name_, executable_));
}

void AutostartLoginItem::unregisterItem() {
    FileSettingsStore folder(directory_);
    folder.remove(id_ + ".desktop");
}

} // namespace tavik::platform
