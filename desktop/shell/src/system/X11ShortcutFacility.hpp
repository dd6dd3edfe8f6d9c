#pragma once

// The global-shortcut facility on X11: bindings persist in the settings store (one key per name,
// "shortcut." and the name, holding {"carbonKeyCode":keysym,"carbonModifiers":mask}); a bound name
// has its key grabbed on the root window while someone listens to it and it is not suspended; key
// events arrive through the Qt event loop, which watches the X connection. Main thread only.

#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "shortcuts/DesktopShortcuts.hpp"
#include "system/XHotKeys.hpp"
#include "settings/SettingsStore.h"

class QObject;
class QSocketNotifier;

namespace TavikDesktop {

class X11ShortcutFacility final : public ShortcutFacility, public std::enable_shared_from_this<X11ShortcutFacility> {
public:
    // None when the X display cannot be opened (no X server, or a Wayland session without
    // XWayland); the desktop then runs without global shortcuts.
    static std::shared_ptr<X11ShortcutFacility> open(std::shared_ptr<tavik::platform::SettingsStore> store,
                                                     const std::string& display = {});
    ~X11ShortcutFacility() override;

    // The settings key of a name's binding.
    static std::string storageKey(const std::string& name) { return "shortcut." + name; }

    std::optional<KeyCombination> binding(const std::string& name) const override;
    void setBinding(const std::string& name, std::optional<KeyCombination> combination) override;
    bool isEnabled(const std::string& name) const override;
    void disable(const std::vector<std::string>& names) override;
    void enable(const std::vector<std::string>& names) override;
    // Another client (the window manager, a desktop daemon) holds the combination's grab.
    bool takenBySystem(KeyCombination combination) const override;
    Subscription listen(const std::string& name, std::function<void(KeyEvent)> handler) override;

    bool detectableAutoRepeat() const { return keys_->detectableAutoRepeat(); }

private:
    using Handler = std::function<void(KeyEvent)>;

    X11ShortcutFacility(std::shared_ptr<tavik::platform::SettingsStore> store, std::unique_ptr<XHotKeys> keys);
    void watch();
    // Grabs or releases the name's key as its binding, listeners and suspension ask.
    void update(const std::string& name);
    void release(const std::string& name);
    bool wanted(const std::string& name) const;
    void dispatch();
    void dispatchLater();

    std::shared_ptr<tavik::platform::SettingsStore> store_;
    std::unique_ptr<XHotKeys> keys_;
    std::unique_ptr<QObject> context_; // owns the socket notifier and queued dispatches
    mutable std::map<std::string, std::optional<KeyCombination>> cache_;
    std::map<std::string, XHotKeys::Key> registered_;       // name → the key grabbed for it
    std::map<XHotKeys::Key, int> grabs_;                    // how many names share a grab
    std::set<std::string> suspended_;
    std::multimap<std::string, std::weak_ptr<Handler>> listeners_;
};

} // namespace TavikDesktop
