/*
 * Turns key events from the hot-key facility into shortcut actions and keeps a cached copy of the
 * bindings in step with it. A revision counter ties the parts together: binding and recording
 * changes raise it, a press remembers it, and posted checks carry the value they were made under,
 * so outdated work drops itself. make fills the name table first, because later lookups use at(),
 * which throws for a missing action.
 */
#include "shortcuts/DesktopShortcuts.hpp"

namespace TavikDesktop {

// Press state for one action, owned by listeners_. The event callback holds it weakly, so an event
// that arrives after stop() finds nothing and returns.
struct DesktopShortcuts::Listener {
    ShortcutFacility::Subscription subscription;
    std::int64_t pressRevision = 0;
    bool released = true;
};

std::shared_ptr<DesktopShortcuts> DesktopShortcuts::make(const std::string& prefix, std::shared_ptr<ShortcutFacility> facility,
                                                         std::shared_ptr<tavik::platform::MainExecutor> main) {
    std::shared_ptr<DesktopShortcuts> shortcuts(new DesktopShortcuts(std::move(facility), std::move(main)));
    for (auto action : allShortcutActions) {
        shortcuts->names_.emplace(action, prefix + "_" + std::string(rawValue(action)));
        shortcuts->reload(action);
    }
    return shortcuts;
}

// Reads back what the facility holds instead of trusting the value just written. An unbound action
// is erased, since shortcut() reports none by its absence from the map.
void DesktopShortcuts::reload(ShortcutAction action) {
    if (auto binding = facility_->binding(names_.at(action))) saved_[action] = *binding;
    else saved_.erase(action);
}

std::vector<std::string> DesktopShortcuts::allNames() const {
    std::vector<std::string> names;
    for (auto action : allShortcutActions) names.push_back(names_.at(action));
    return names;
}

// The revision rises before observers run, so they already read the new value.
void DesktopShortcuts::changed() {
    ++revision_;
    if (didChange) didChange();
}

void DesktopShortcuts::start(std::function<void(ShortcutAction)> handler) {
    if (!listeners_.empty()) return;
    for (auto action : allShortcutActions) {
        auto listener = std::make_shared<Listener>();
        std::weak_ptr<Listener> weakListener = listener;
        listener->subscription = facility_->listen(
            names_.at(action), [weak = weak_from_this(), weakListener, handler, action](ShortcutFacility::KeyEvent event) {
                auto self = weak.lock();
                auto state = weakListener.lock();
                if (!self || !state) return;
                if (event == ShortcutFacility::KeyEvent::down) {
                    // Auto-repeats only refresh the revision the press started under.
                    state->pressRevision = self->revision_;
                    state->released = false;
                    return;
                }
                if (state->released) return; // a release without a press
                // A press at revision 5 followed by a binding change to 6 does not fire on
                // release, unless another down event has refreshed the press to 6.
                const bool fire = state->pressRevision == self->revision_;
                state->pressRevision = 0;
                state->released = true;
                if (fire && handler) handler(action);
            });
        listeners_.push_back(std::move(listener));
    }
    scheduleRegistrationCheck();
}

// Dropping the listeners releases their subscriptions and makes listening() false, which also
// turns checks still in the queue into no-ops.
void DesktopShortcuts::stop() {
    listeners_.clear();
}

std::optional<KeyCombination> DesktopShortcuts::shortcut(ShortcutAction action) const {
    auto found = saved_.find(action);
    return found == saved_.end() ? std::nullopt : std::optional(found->second);
}

std::optional<std::string> DesktopShortcuts::validate(KeyCombination candidate, ShortcutAction action) const {
    const auto facility = facility_;
    return validateShortcut(candidate, action, saved_,
                            [facility](KeyCombination combination) { return facility->takenBySystem(combination); },
                            localization);
}

void DesktopShortcuts::setShortcut(std::optional<KeyCombination> combination, ShortcutAction action) {
    const auto& name = names_.at(action);
    facility_->setBinding(name, combination);
    // Must come before reload: the cache still holds the previous binding here, and the rollback
    // below needs it.
    const auto old = shortcut(action);
    reload(action);
    error_.reset();
    changed();
    // Clearing needs no check; a new binding is verified once pending main-thread work has run.
    if (!listening() || !shortcut(action)) return;
    // The captured revision is the one after this change. Another change before the check runs
    // makes the two differ, so an older check cannot undo a newer binding.
    main_->post([weak = weak_from_this(), revision = revision_, action, old] {
        auto self = weak.lock();
        if (!self || self->revision_ != revision || !self->listening()) return;
        const auto& name = self->names_.at(action);
        if (self->facility_->isEnabled(name)) return;
        self->facility_->setBinding(name, old);
        if (old) self->saved_[action] = *old;
        else self->saved_.erase(action);
        // Set before changed() so that observers find the error in place. The restored binding
        // gets no check of its own.
        self->error_ = localizedText("shortcuts.unavailable", self->localization);
        self->changed();
    });
}

void DesktopShortcuts::setRecording(bool recording) {
    if (recording == recording_) return;
    recording_ = recording;
    // A press held across the switch no longer matches and does not fire. didChange stays silent
    // because no binding changed.
    ++revision_;
    if (recording) {
        facility_->disable(allNames());
    } else {
        facility_->enable(allNames());
        scheduleRegistrationCheck();
    }
}

void DesktopShortcuts::scheduleRegistrationCheck() {
    main_->post([weak = weak_from_this(), revision = revision_] {
        auto self = weak.lock();
        // Suspended hot keys do not count as enabled, so a check made while recording would report
        // a false problem.
        if (!self || self->revision_ != revision || !self->listening() || self->recording_) return;
        std::optional<std::string> error;
        for (auto action : allShortcutActions) {
            if (self->shortcut(action) && !self->facility_->isEnabled(self->names_.at(action))) {
                error = localizedText("shortcuts.unavailable", self->localization);
                break;
            }
        }
        // With all bindings active the result is none, so this comparison also lets an earlier
        // error be cleared.
        if (error == self->error_) return;
        self->error_ = std::move(error);
        // Observers learn of the error; the revision stays, so a press in progress still fires.
        if (self->didChange) self->didChange();
    });
}

} // namespace TavikDesktop
