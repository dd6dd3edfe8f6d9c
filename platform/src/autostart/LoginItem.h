#pragma once

#include <map>
#include <string>

namespace tavik::platform {

// Whether the application starts when the user logs in. The values keep the numbering the settings
// page was designed around; on Linux an entry is either present or not, so only notRegistered and
// enabled occur.
enum class LoginItemStatus { notRegistered = 0, enabled = 1, requiresApproval = 2, notFound = 3 };

// The login-item service. register/unregister throw std::system_error when the change fails.
class LoginItemService {
public:
    virtual ~LoginItemService() = default;
    virtual LoginItemStatus status() = 0;
    virtual void registerItem() = 0;
    virtual void unregisterItem() = 0;
};

// An XDG autostart entry, <directory>/<id>.desktop, that runs `executable` at login. Written whole
// to a temporary file and renamed into place; removing an absent entry is no error. The status is
// read from the folder each time, so an entry the user deleted elsewhere reads as not registered, as
// does one that cannot be read as a file.
class AutostartLoginItem final : public LoginItemService {
public:
    // `id` is a settings-key-like name ("tavik"); `executable` an absolute path.
    AutostartLoginItem(std::string directory, std::string id, std::string name, std::string executable);

    // $XDG_CONFIG_HOME/autostart, else $HOME/.config/autostart (a relative XDG_CONFIG_HOME is ignored).
    static std::string standardDirectory(const std::map<std::string, std::string>& environment);
    // The absolute path of the running program (/proc/self/exe). Throws std::system_error.
    static std::string runningExecutable();
    // The entry's text; Exec holds the path as one quoted argument, escaped as desktop entries require.
    static std::string desktopEntry(const std::string& name, const std::string& executable);
    static std::string quotedExecArgument(const std::string& path);

    LoginItemStatus status() override;
    void registerItem() override;
    void unregisterItem() override;

    std::string path() const;

private:
    std::string directory_;
    std::string id_;
    std::string name_;
    std::string executable_;
};

} // namespace tavik::platform
