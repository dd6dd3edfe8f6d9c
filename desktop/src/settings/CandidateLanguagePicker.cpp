/*
 * Builds the popover's geometry and check-box state from the offered and selected locales, and
 * runs the edit cycle around a draft. Opening copies the working preferences into a draft and lays
 * out the rows; a toggle changes the draft and refreshes the state alone; closing takes the draft
 * out, hands it on and refreshes again. The layout has to be made before the state, which gets one
 * box per locale of the layout.
 */
#include "settings/CandidateLanguagePicker.hpp"

#include <algorithm>

#include "model/DesktopChoices.hpp"
#include "model/DesktopModel.hpp"

namespace TavikDesktop {
namespace {

bool contains(const std::vector<std::string>& list, const std::string& value) {
    return std::find(list.begin(), list.end(), value) != list.end();
}

} // namespace

// Two passes over the offered list split it while keeping its order: offered a, b, c with c and a
// selected gives a, c, b.
CandidatePopoverLayout CandidatePopoverLayout::make(const std::vector<std::string>& offered,
                                                    const std::vector<std::string>& selected) {
    CandidatePopoverLayout layout;
    for (const std::string& locale : offered)
        if (contains(selected, locale)) layout.locales.push_back(locale);
    for (const std::string& locale : offered)
        if (!contains(selected, locale)) layout.locales.push_back(locale);

    // Three rows make a list 84 high, a container of 136 and a count line at y 107. Twelve rows
    // make a list of 336 inside a scroll area held at 280, with a container of 332.
    const double rows = static_cast<double>(layout.locales.size()) * rowHeight;
    const double listHeight = std::min(rows, maximumListHeight);
    layout.container = {0, 0, 300, listHeight + 52};
    layout.countLine = {16, listHeight + 23, 268, 18};
    layout.scrollArea = {12, 12, 276, listHeight};
    layout.list = {0, 0, 276, rows};
    for (std::size_t i = 0; i < layout.locales.size(); ++i)
        layout.checkBoxes.push_back({4, static_cast<double>(i) * rowHeight, 252, rowHeight});
    return layout;
}

CandidatePickerState CandidatePickerState::make(const TavikSession::SessionConfiguration& configuration,
                                                const std::vector<std::string>& shown,
                                                const std::vector<std::string>& selected,
                                                const std::vector<std::string>& offered,
                                                const DesktopLocalization& localization, const LanguageMarks& marks) {
    CandidatePickerState state;
    const std::string countKey = configuration.backend == TavikServices::RecognitionBackend::cloud ? "recognition.soniox_count" : "recognition.count";
    state.count = localizedText(countKey, {std::to_string(selected.size())}, localization);
    const std::size_t limit = configuration.candidateLimit();
    for (const std::string& locale : shown) {
        const bool ticked = contains(selected, locale);
        // The size of the whole selection decides, including selected locales that have no row
        // here, so it can exceed the number of ticked boxes.
        const bool enabled = ticked ? selected.size() > 1 : selected.size() < limit;
        state.checkBoxes.push_back({locale, markedLanguageTitle(locale, false, marks, localization), ticked, enabled});
    }
    state.buttonTitle = candidateLanguageSummary(selected, localization, offered);
    state.accessibilityLabel = localizedText("recognition.candidates", localization);
    state.accessibilityValue = languageListDisplayName(selected, localization);
    return state;
}

CandidateLanguagePopover::CandidateLanguagePopover(std::shared_ptr<DesktopModel> model, Settings settings,
                                                   std::vector<std::string> offered)
    : model_(std::move(model)), settings_(std::move(settings)), offered_(std::move(offered)) {
    rebuildList();
}

// The draft wins as long as one exists, so ticks appear before they reach the working copy.
std::vector<std::string> CandidateLanguagePopover::selected() const {
    return draft_ ? draft_->candidates() : settings_.read().configuration.candidates;
}

void CandidateLanguagePopover::update(std::vector<std::string> offered) {
    offered_ = std::move(offered);
    if (!shown_) rebuildList();
}

void CandidateLanguagePopover::rebuildList() {
    layout_ = CandidatePopoverLayout::make(offered_, selected());
    refreshState();
}

// Engine and candidate limit come from the working copy, while the ticks come from the draft if
// there is one.
void CandidateLanguagePopover::refreshState() {
    const AppPreferences settings = settings_.read();
    state_ = CandidatePickerState::make(settings.configuration, layout_.locales, selected(), offered_, model_->localization(),
                                        model_->recognitionMarks(settings.configuration.backend));
}

void CandidateLanguagePopover::show() {
    if (shown_) {
        closed();
        return;
    }
    // Replaces a draft left by a toggle made while the popover was not shown. It precedes the
    // rebuild, which reads the selection through it.
    draft_.emplace(settings_.read());
    rebuildList();
    shown_ = true;
}

void CandidateLanguagePopover::toggle(const std::string& locale) {
    if (locale.empty()) return;
    if (!draft_) draft_.emplace(settings_.read());
    draft_->toggle(locale);
    refreshState(); // the rows keep their places until the next rebuild
}

void CandidateLanguagePopover::closed() {
    shown_ = false;
    if (!draft_) return;
    // The draft is taken out before anything is written, so the final refresh reads the stored
    // selection, and a second call finds no draft and returns early.
    const RecognitionMenuDraft draft = std::move(*draft_);
    draft_.reset();
    if (draft.value.configuration.backend != model_->preferences().configuration.backend) {
        settings_.write(draft.value);
    } else {
        draft.commit(*model_);
        // A refused commit leaves the stored preferences, so the working copy drops the edits too.
        settings_.write(model_->preferences());
    }
    refreshState();
}

} // namespace TavikDesktop
