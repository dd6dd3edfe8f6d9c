/*
 * Keeps the tray menu's items in step with the model. basis() gathers what the menu depends on,
 * rebuildMenu() builds the items from it, and refresh() compares the basis built with a new one to
 * choose between a rebuild, a status update, or closing the menu first. While `tracking_` is set
 * the items are not rebuilt, and recognition edits wait in `draft_` until the menu has closed.
 * Item actions, posted work and coroutines hold the controller weakly, so none of them keeps it
 * alive.
 */
#include "tray/TrayMenuController.hpp"

#include <algorithm>

#include "catalogue/DesktopApplications.hpp"
#include "Async/Sleep.hpp"
#include "Audio/AudioDevices.hpp"
#include "model/DesktopChoices.hpp"
#include "model/DesktopModel.hpp"
#include "shortcuts/DesktopShortcuts.hpp"
#include "shortcuts/ShortcutRecorder.hpp"
#include "tray/TrayStatus.hpp"
#include "tray/TrayTranslationMenu.hpp"

namespace TavikDesktop {

using TavikServices::Async;
using TavikServices::ExecutorRef;

// Returns a function rather than a list, so the devices are enumerated when it is called, which
// readDevices() does on the background executor.
std::function<std::vector<AudioInputDevice>()> TrayMenuController::systemInputDevices() {
    return [] {
        std::vector<AudioInputDevice> devices;
        for (const auto& device : TavikServices::AudioDevices::inputs())
            devices.push_back(AudioInputDevice{device.id(), device.name(), device.uid()});
        return devices;
    };
}

std::shared_ptr<TrayMenuController> TrayMenuController::make(std::shared_ptr<DesktopModel> model,
                                                             std::shared_ptr<DesktopApplications> applications,
                                                             Actions actions, std::shared_ptr<DesktopShortcuts> shortcuts,
                                                             Environment environment) {
    std::shared_ptr<TrayMenuController> controller(new TrayMenuController(
        std::move(model), std::move(applications), std::move(actions), std::move(shortcuts), std::move(environment)));
    // These steps follow construction because the items take weak references, which need a
    // shared_ptr that already owns the controller. Language support and applications come first,
    // as rebuildMenu() reads them.
    controller->model_->refreshLanguageSupport();
    if (controller->applications_) controller->applications_->refresh();
    controller->rebuildMenu();
    controller->readMicrophones();
    return controller;
}

TrayMenuController::TrayMenuController(std::shared_ptr<DesktopModel> model,
                                       std::shared_ptr<DesktopApplications> applications, Actions actions,
                                       std::shared_ptr<DesktopShortcuts> shortcuts, Environment environment)
    : model_(std::move(model)), applications_(std::move(applications)), actions_(std::move(actions)),
      shortcuts_(std::move(shortcuts)), environment_(std::move(environment)) {}

DesktopLocalization TrayMenuController::localization() const {
    return model_->localization();
}

std::optional<DesktopIssue> TrayMenuController::currentIssue() const {
    // An unsaved change is told until it is saved, whatever else fails meanwhile.
    if (const auto& storage = model_->storageIssue()) return storage;
    // Depends on the present configuration, so changing the settings can raise or end this issue.
    // The notice below shows only while neither a storage nor an access issue stands.
    if (auto issue = model_->access() ? model_->access()->issue(model_->preferences().configuration) : std::nullopt)
        return issue;
    return model_->notice();
}

// trayMenuRefresh() sees the menu's inputs only through this value, so anything new that the built
// items depend on has to be added here, or its changes go unnoticed.
TrayMenuBasis TrayMenuController::basis() const {
    const auto& preferences = model_->preferences();
    TrayMenuBasis basis;
    basis.preferences = preferences;
    basis.localization = localization();
    basis.issue = currentIssue();
    basis.testFile = model_->testFileName();
    basis.applicationRunning = model_->chosenApplicationRunning();
    // Filled only while an application is the source and no test file is used; otherwise the list
    // stays empty and makes no difference to the comparison. Id and name are joined so that a
    // change of either one counts.
    if (applications_ && !basis.testFile && currentSourceKind(preferences.configuration) == SourceChoice::application)
        for (const auto& choice : applications_->choices())
            if (choice.running) basis.runningApplications.push_back(choice.id + "\n" + choice.name);
    basis.state = model_->state();
    basis.captionMode = model_->captionMode();
    basis.originalOnly = model_->originalOnlySession();
    if (shortcuts_) basis.shortcutRevision = shortcuts_->revision();
    basis.recognitionLocales = recognitionLocaleChoices(preferences, model_->supportedSpeechLocales());
    basis.recognitionMarks = model_->recognitionMarks(preferences.configuration.backend);
    // The marks have to be set before the target choices below, which take them as input; for
    // other services they stay at their default.
    if (offeredTranslationService(preferences) == TavikServices::TranslationService::system)
        basis.translationMarks = model_->translationMarks();
    basis.translationLocales =
        translationTargetChoices(preferences, model_->supportedTranslationLocales(), basis.translationMarks);
    basis.cloudRecogniserSetUp = model_->cloudRecogniserSetUp();
    basis.webTranslatorSetUp = model_->webTranslatorSetUp();
    return basis;
}

void TrayMenuController::changed() {
    if (didChange) didChange();
}

void TrayMenuController::closeMenu() {
    // Only asks for the closing: `tracking_` is cleared by menuDidClose(), so callers must test it
    // again afterwards.
    if (tracking_ && cancelTracking) cancelTracking();
}

// --- item helpers ---

std::shared_ptr<TrayMenuItem> TrayMenuController::plainItem(std::string title) {
    auto item = std::make_shared<TrayMenuItem>();
    item->title = std::move(title);
    return item;
}

std::shared_ptr<TrayMenuItem> TrayMenuController::actionItem(std::string title,
                                                              std::function<void(TrayMenuController&)> action) {
    auto item = plainItem(std::move(title));
    // A strong reference here would form a cycle through the menu, its item and this action. The
    // locked one keeps the controller alive while the action runs.
    item->action = [weak = weak(), action = std::move(action)] {
        if (auto self = weak.lock()) action(*self);
    };
    return item;
}

std::shared_ptr<TrayMenuItem> TrayMenuController::separator() {
    auto item = std::make_shared<TrayMenuItem>();
    item->separator = true;
    return item;
}

std::shared_ptr<TrayMenuItem> TrayMenuController::submenuRow(TrayMenuEntry entry, std::string value) {
    auto item = plainItem(localizedText(titleKey(entry), localization()));
    item->submenu = std::make_shared<TrayMenu>();
    // Made here because this row carries a value; giveRows() keeps an existing row and creates
    // only missing ones.
    item->row = std::make_shared<TrayMenuRow>(item, std::move(value), false, environment_.font);
    return item;
}

void TrayMenuController::bindShortcut(TrayMenuItem& item, ShortcutAction action) {
    // Keyed by the item's address, so entries are valid only as long as the items live;
    // rebuildMenu() clears the map when it replaces them. giveRows() looks the action up again for
    // the row's shortcut text.
    shortcutActions_[&item] = action;
    const auto combination = shortcuts_ ? shortcuts_->shortcut(action) : std::nullopt;
    item.keyEquivalent = combination ? combinationText(*combination) : std::string();
}

std::shared_ptr<TrayMenuItem> TrayMenuController::item(TrayMenuEntry entry) const {
    // `entries_` and the menu's items run in parallel, index by index, and must be filled
    // together. The first match is returned, so for an issue of several rows that is its first
    // line; null means the layout has no such entry.
    for (std::size_t i = 0; i < entries_.size(); ++i)
        if (entries_[i] == entry) return menu_->items[i];
    return nullptr;
}

// --- building ---

void TrayMenuController::rebuildMenu() {
    // Returning before `built_` is replaced keeps it describing the items on screen, so a later
    // refresh() still finds the difference.
    if (tracking_) return;
    built_ = basis();
    menu_ = std::make_shared<TrayMenu>();
    entries_.clear();
    shortcutActions_.clear();
    recognitionModes_.clear();
    candidateButtons_.clear();
    allLanguagesItem_.reset();
    speakerItem_.reset();
    translationToggle_.reset();
    microphoneMenu_.reset();
    microphoneRowItem_.reset();

    const bool updates = static_cast<bool>(actions_.checkForUpdates);
    const bool file = built_->testFile.has_value();
    std::vector<std::shared_ptr<TrayMenuItem>> items;
    // The first pass leaves the issue out: its text is wrapped to the width of the other rows,
    // which is known only once they exist.
    for (const TrayMenuEntry entry : trayMenuLayout(built_->preferences, updates, 0, file)) {
        auto item = makeItem(entry, std::string());
        if (const auto shortcut = shownShortcut(entry)) bindShortcut(*item, *shortcut);
        if (const auto key = keyEquivalent(entry); !key.empty()) item->keyEquivalent = std::string(key);
        items.push_back(std::move(item));
    }
    // Copied, not moved, since the second pass takes the items from this list again.
    menu_->items = items;
    giveRows();
    // The issue's sentence as rows of text, as wide as the other rows: a tool tip alone is lost where
    // the desktop draws the menu.
    const auto issueLines = built_->issue ? wrappedLines(built_->issue->message(localization()), environment_.font.width,
                                                         rowWidth_ - issueLineMargins)
                                          : std::vector<std::string>{};
    menu_->items.clear();
    std::size_t next = 0, line = 0;
    for (const TrayMenuEntry entry : trayMenuLayout(built_->preferences, updates, issueLines.size(), file)) {
        menu_->items.push_back(entry == TrayMenuEntry::issue ? makeItem(entry, issueLines[line++]) : items[next++]);
        entries_.push_back(entry);
    }
    // Gives the new issue rows their row objects and works out the width again with them included.
    giveRows();
    updateRecognitionSection();
    // Comes after giveRows(), because the status colour is set on the row.
    updateStatus();
}

void TrayMenuController::giveRows() {
    std::vector<double> widths;
    for (auto& item : menu_->items) {
        if (!item->row) {
            item->row = std::make_shared<TrayMenuRow>(item, std::string(), false, environment_.font);
            const auto bound = shortcutActions_.find(item.get());
            const auto combination = bound != shortcutActions_.end() && shortcuts_
                                         ? shortcuts_->shortcut(bound->second)
                                         : std::nullopt;
            if (combination) item->row->setShortcutDescription(combinationText(*combination));
        }
        // Set on each pass, also for rows made by submenuRow(), which come without it.
        item->row->closeMenu = [weak = weak()] {
            if (auto self = weak.lock()) self->closeMenu();
        };
        widths.push_back(item->row->preferredWidth());
    }
    rowWidth_ = trayMenuWidth(widths);
}

// --- refresh and the menu's life ---

void TrayMenuController::refresh() {
    // Comes before basis(), which reads the supported locales and marks.
    model_->refreshLanguageSupport();
    auto decision = trayMenuRefresh(built_, basis(), tracking_);
    if (decision == TrayMenuRefresh::closeAndUpdateStatus) {
        // The toolkit may report the closing during this call. If it does, the decision is taken
        // again below for a closed menu; if not, only the status is updated now and the rebuild
        // follows from menuDidClose().
        closeMenu();
        if (tracking_) {
            if (updateStatus()) changed();
            return;
        }
        decision = trayMenuRefresh(built_, basis(), false);
    }
    // Caption changes refresh too, many times a second: the toolkit hears only of real changes.
    if (decision == TrayMenuRefresh::rebuild) {
        rebuildMenu();
        changed();
    } else if (updateStatus()) {
        changed();
    }
}

void TrayMenuController::menuNeedsUpdate() {
    // Opening again without a reported closing: the earlier opening has ended.
    if (tracking_) {
        // Has to be cleared before reread(), as rebuildMenu() does nothing while the menu counts
        // as open.
        tracking_ = false;
        openingWatch_.cancel();
    }
    // Reopened before the last closing was applied: apply those edits now rather than lose them.
    applyDraft();
    // Taken after applyDraft(), so the new draft starts from preferences that already hold the
    // earlier edits.
    draft_.emplace(model_->preferences());
    reread();
}

void TrayMenuController::reread() {
    // Applications are read before the rebuild that lists them. Microphones are read in the
    // background, so the menu first shows those already known.
    if (applications_) applications_->refresh();
    rebuildMenu();
    readMicrophones();
    changed();
}

void TrayMenuController::menuWillOpen() {
    tracking_ = true;
    // Covers an opening that menuNeedsUpdate() did not precede; a draft it has made is kept.
    if (!draft_) draft_.emplace(model_->preferences());
    openingWatch_.cancel();
    // Each opening gets its own number, by which its watch can tell it from later ones.
    openingWatch_ = TavikServices::spawn(environment_.main, watchOpening(weak(), environment_.clock, ++openings_));
}

Async<void> TrayMenuController::watchOpening(std::weak_ptr<TrayMenuController> weak, tavik::platform::ClockRef clock,
                                             std::uint64_t opening) {
    // An exception from the sleep, as when the watch is cancelled, ends it without touching the
    // menu.
    try {
        co_await TavikServices::sleepFor(clock, openingLimit);
    } catch (...) {
        co_return;
    }
    // Locked only after the sleep, so a waiting watch does not keep the controller alive.
    auto self = weak.lock();
    // If opening 3 has closed and opening 4 is on screen, the watch of 3 finds `openings_` at 4
    // and leaves the menu alone.
    if (!self || !self->tracking_ || self->openings_ != opening) co_return;
    self->closeMenu(); // a menu the toolkit shows itself reports its closing now
    // Does nothing if closeMenu() has already led to a reported closing; otherwise it ends an
    // opening whose closing nobody reports.
    self->menuDidClose();
}

void TrayMenuController::menuDidClose() {
    // A closing reported twice is handled once.
    if (!tracking_) return;
    tracking_ = false;
    openingWatch_.cancel();
    // The item that closed the menu runs its action first; the draft is applied after it.
    environment_.main->post([weak = weak()] {
        auto self = weak.lock();
        // Opened again before this ran: the present draft belongs to the new opening and must wait
        // for its closing.
        if (!self || self->tracking_) return;
        // Applied before the rebuild, so the new items show what the model has stored.
        self->applyDraft();
        self->rebuildMenu();
        self->changed();
    });
}

// At most one row is highlighted; a null pointer clears them all.
void TrayMenuController::highlight(const TrayMenuItem* highlighted) {
    for (auto& item : menu_->items)
        if (item->row) item->row->setHighlighted(item.get() == highlighted);
}

void TrayMenuController::applyDraft() {
    if (!draft_) return;
    // Taken out before the commit, so that a call coming back here while the model applies it
    // finds no draft and cannot apply it twice.
    const auto draft = std::move(*draft_);
    draft_.reset();
    draft.commit(*model_);
}

RecognitionMenuDraft& TrayMenuController::ensureDraft() {
    // An edit can come when no draft is open; it then starts from the stored preferences.
    if (!draft_) draft_.emplace(model_->preferences());
    return *draft_;
}

// --- the status line and the start/stop item ---

TrayStatus TrayMenuController::status() const { return status(localization()); }

TrayStatus TrayMenuController::status(const DesktopLocalization& localization) const {
    TrayStatusInput input;
    input.state = model_->state();
    input.startupStage = model_->startupStage();
    // A start's failed step titles the start's own issue, not the storage issue told before it.
    if (!model_->storageIssue()) input.startupFailureStage = model_->startupFailureStage();
    input.issue = currentIssue();
    // Points into the model's own snapshot, so the input must not be kept beyond this call; null
    // when there is none.
    input.snapshot = model_->snapshot() ? &*model_->snapshot() : nullptr;
    return trayStatus(input, localization);
}

bool TrayMenuController::updateStatus() {
    if (!status_ || !primary_) return false;
    const auto status = this->status();
    // Compared before the assignments below, after which everything would match. A status item
    // without a row counts as changed.
    const bool same = status_->title == status.statusTitle && status_->toolTip == status.toolTip &&
                      primary_->title == status.primaryTitle && primary_->enabled == status.primaryEnabled &&
                      status_->row && status_->row->statusColor() == status.statusColor;
    status_->title = status.statusTitle;
    status_->toolTip = status.toolTip;
    primary_->title = status.primaryTitle;
    primary_->enabled = status.primaryEnabled;
    if (status_->row) status_->row->setStatusColor(status.statusColor);
    // The translation toggle follows the session while the menu is open too, as its shortcut does.
    bool toggleChanged = false;
    // Held weakly: the lock fails when the current menu has no toggle, and nothing is changed
    // then.
    if (auto toggle = translationToggle_.lock()) {
        const bool enabled = translationToggleEnabled(model_->state());
        toggleChanged = toggle->enabled != enabled;
        toggle->enabled = enabled;
    }
    return !same || toggleChanged;
}

// --- microphones ---

void TrayMenuController::readMicrophones() {
    // One read at a time: a request made during a read is dropped, and the running read fills the
    // menu for both.
    if (readingMicrophones_ || !environment_.inputDevices) return;
    readingMicrophones_ = true;
    readTask_ = TavikServices::spawn(environment_.main,
                                     readDevices(weak(), environment_.inputDevices, environment_.background));
}

// Parameters are taken by value because the coroutine outlives the call that starts it, and
// references could dangle after the first suspension.
Async<void> TrayMenuController::readDevices(std::weak_ptr<TrayMenuController> weak,
                                            std::function<std::vector<AudioInputDevice>()> inputs, ExecutorRef background) {
    if (!background) background = TavikServices::ThreadPool::shared().executor();
    // The captured function lives in the lambda object, not in the coroutine it starts, so the
    // lambda is kept in a local until the read has been awaited.
    auto read = [inputs]() -> Async<std::vector<AudioInputDevice>> {
        try {
            co_return inputs();
        } catch (...) {
            co_return std::vector<AudioInputDevice>{}; // an unreadable list shows as none
        }
    };
    auto reading = TavikServices::runOn(background, read());
    auto devices = co_await std::move(reading);
    auto self = weak.lock();
    if (!self) co_return;
    // Stored even when the submenu is gone, so the next fill can use it. A failed read arrives
    // here as an empty list, so the flag below is cleared then too and later reads stay possible.
    self->microphones_ = std::move(devices);
    self->readingMicrophones_ = false;
    if (!self->microphoneMenu_.expired()) {
        self->fillMicrophoneMenu();
        self->changed();
    }
}

void TrayMenuController::microphoneMenuNeedsUpdate() {
    // Refills from the list last read, without starting a new read, so opening the submenu does
    // not wait for the devices.
    if (microphoneMenu_.expired()) return;
    fillMicrophoneMenu();
    changed();
}

void TrayMenuController::fillMicrophoneMenu() {
    auto submenu = microphoneMenu_.lock();
    if (!submenu) return;
    const auto& preferences = model_->preferences();
    // The row shows the current microphone's name, which depends on the same list, so it is
    // updated along with the submenu.
    if (auto row = microphoneRowItem_.lock(); row && row->row)
        row->row->setValue(currentMicrophoneName(preferences, microphones_, localization()));
    // The items are replaced inside the same submenu object, so the row item and the weak
    // reference to it stay valid.
    submenu->items.clear();
    for (auto& entry : microphoneMenu(preferences, microphones_, localization())) {
        std::shared_ptr<TrayMenuItem> item;
        if (entry.enabled) {
            // The uid is copied into the action, since the entry is gone by the time the item is
            // clicked.
            item = actionItem(entry.title, [uid = entry.uid](TrayMenuController& self) {
                selectMicrophone(*self.model_, uid);
            });
        } else {
            item = plainItem(entry.title);
            item->enabled = false;
        }
        item->checked = entry.checked;
        item->choice = entry.enabled;
        submenu->items.push_back(std::move(item));
    }
}

} // namespace TavikDesktop
