/*
 * Gives the shortcut tests a ShortcutFacility without a display server, plus a few ready
 * combinations. Bindings are kept by name, disable and enable switch one flag for the whole
 * facility, and send plays a key event to the handler that listen registered.
 */
#pragma once

// Hot keys in memory for the shortcut tests.

#include <algorithm>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "shortcuts/DesktopShortcuts.hpp"

namespace TavikDesktop::testing {

inline constexpr KeyCombination ctrlAltT{0x74, KeyModifier::control | KeyModifier::alt};
inline constexpr KeyCombination ctrlAltR{0x72, KeyModifier::control | KeyModifier::alt};
inline constexpr KeyCombination heldElsewhere{0x78, KeyModifier::super};

// Hot keys in memory: a combination in `heldByOthers` never becomes active, like a grab the X
// server refuses.
class FakeFacility : public ShortcutFacility {
public:
    std::map<std::string, KeyCombination> bindings;
    std::vector<KeyCombination> heldByOthers{heldElsewhere};
    bool suspended = false;
    // Weak, so that the map does not keep a handler alive: its lifetime is that of the
    // subscription.
    std::map<std::string, std::weak_ptr<std::function<void(KeyEvent)>>> handlers;

    std::optional<KeyCombination> binding(const std::string& name) const override {
        auto found = bindings.find(name);
        return found == bindings.end() ? std::nullopt : std::optional(found->second);
    }
    void setBinding(const std::string& name, std::optional<KeyCombination> combination) override {
        if (combination) bindings[name] = *combination;
        else bindings.erase(name);
    }
    bool isEnabled(const std::string& name) const override {
        // Enabled takes three things: a binding under this name, no suspension, and a combination
        // that is not held elsewhere.
        auto bound = binding(name);
        return bound && !suspended && std::find(heldByOthers.begin(), heldByOthers.end(), *bound) == heldByOthers.end();
    }
    void disable(const std::vector<std::string>&) override { suspended = true; }
    void enable(const std::vector<std::string>&) override { suspended = false; }
    bool takenBySystem(KeyCombination) const override { return false; }
    Subscription listen(const std::string& name, std::function<void(KeyEvent)> handler) override {
        auto shared = std::make_shared<std::function<void(KeyEvent)>>(std::move(handler));
        handlers[name] = shared;
        // The closure does nothing when called; it is there to own the handler, whose map entry
        // expires once the closure is gone.
        return tavik::platform::Observation([shared] {});
    }

    std::size_t live() const {
        std::size_t count = 0;
        // Expired entries stay in the map, so its size would count too many.
        for (const auto& [name, handler] : handlers) count += !handler.expired();
        return count;
    }
    void send(const std::string& name, KeyEvent event) {
        // The locked pointer keeps the handler alive during the call, even if the handler drops
        // its own subscription. An unknown or expired name sends nothing.
        if (auto handler = handlers[name].lock()) (*handler)(event);
    }
};

} // namespace TavikDesktop::testing
