#pragma once

// The four global shortcuts: their bindings (kept by the hot-key facility, cached here for the menu
// and the settings page), the listener that decides when one fired, the check that every saved
// binding really became an active hot key, and the validation of a freshly recorded combination.
// Main thread only; checks and listeners hold this object weakly.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "localization/Localization.hpp"
#include "shortcuts/ShortcutCombination.hpp"
#include "clock/MainThread.h"
#include "observation/Observation.h"

namespace TavikDesktop {

// System-wide hot keys: stored bindings by name, their registration and their key events. The X11
// implementation grabs keys on the root window; tests use a fake.
class ShortcutFacility {
public:
    enum class KeyEvent { down, up };
    // Key events stop when the subscription is released.
    using Subscription = tavik::platform::Observation;

    virtual ~ShortcutFacility() = default;
    virtual std::optional<KeyCombination> binding(const std::string& name) const = 0;
    // Stores (or clears) the binding and registers (or unregisters) its hot key.
    virtual void setBinding(const std::string& name, std::optional<KeyCombination> combination) = 0;
    // Bound, registered and not suspended.
    virtual bool isEnabled(const std::string& name) const = 0;
    virtual void disable(const std::vector<std::string>& names) = 0;
    virtual void enable(const std::vector<std::string>& names) = 0;
    virtual bool takenBySystem(KeyCombination combination) const = 0;
    // `handler` runs on the main thread for each press and release of the name's hot key.
    virtual Subscription listen(const std::string& name, std::function<void(KeyEvent)> handler) = 0;
};

class DesktopShortcuts : public std::enable_shared_from_this<DesktopShortcuts> {
public:
    // Names are the prefix, "_" and each action's raw value; the desktop passes "tavik".
    static std::shared_ptr<DesktopShortcuts> make(const std::string& prefix, std::shared_ptr<ShortcutFacility> facility,
                                                  std::shared_ptr<tavik::platform::MainExecutor> main);

    // Calls `handler` with an action each time its shortcut is released after a press during which
    // no binding and no recording state changed. Starting twice listens once.
    void start(std::function<void(ShortcutAction)> handler);
    void stop();
    bool listening() const noexcept { return !listeners_.empty(); }

    std::optional<KeyCombination> shortcut(ShortcutAction action) const;
    const std::string& name(ShortcutAction action) const { return names_.at(action); }
    std::optional<std::string> validate(KeyCombination candidate, ShortcutAction action) const;
    // Stores or clears a binding; a new binding whose hot key does not become active is rolled back.
    void setShortcut(std::optional<KeyCombination> combination, ShortcutAction action);
    // While recording every hot key is suspended.
    void setRecording(bool recording);

    // Raised by every change of a binding or of the recording state.
    std::int64_t revision() const noexcept { return revision_; }
    bool isRecording() const noexcept { return recording_; }
    // The last problem to show, localised.
    const std::optional<std::string>& error() const noexcept { return error_; }
    void clearError() { error_.reset(); }

    // Told after every change of a binding.
    std::function<void()> didChange;
    DesktopLocalization localization = systemLocalization();

private:
    struct Listener;

    DesktopShortcuts(std::shared_ptr<ShortcutFacility> facility, std::shared_ptr<tavik::platform::MainExecutor> main)
        : facility_(std::move(facility)), main_(std::move(main)) {}
    void reload(ShortcutAction action);
    void changed();
    void scheduleRegistrationCheck();
    std::vector<std::string> allNames() const;

    std::shared_ptr<ShortcutFacility> facility_;
    std::shared_ptr<tavik::platform::MainExecutor> main_;
    std::map<ShortcutAction, std::string> names_;
    std::map<ShortcutAction, KeyCombination> saved_;
    std::vector<std::shared_ptr<Listener>> listeners_;
    std::int64_t revision_ = 0;
    std::optional<std::string> error_;
    bool recording_ = false;
};

} // namespace TavikDesktop
