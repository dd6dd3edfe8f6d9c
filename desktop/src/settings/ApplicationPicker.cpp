/*
 * Filters a list of applications by search text and running state, and keeps a selection that has
 * to stay among the visible rows. Each change of a filter goes through update(), which rebuilds
 * the rows and then reconciles the selection with them. texts() derives what the picker displays
 * from the rows, the selection and the loading state, and stores nothing.
 */
#include "settings/ApplicationPicker.hpp"

#include <algorithm>

#include "settings/SettingsChoicePicker.hpp"

namespace TavikDesktop {
namespace {

std::string trimmed(const std::string& text) {
    const char* blank = " \t\n\r\v\f";
    const std::size_t first = text.find_first_not_of(blank);
    if (first == std::string::npos) return {};
    // For two blanks, "ab" and a blank, first is 2 and the last non-blank is at 3, so two
    // characters are kept. Text of blanks alone returned empty above, which the filter takes as no
    // search.
    return text.substr(first, text.find_last_not_of(blank) - first + 1);
}

} // namespace

std::vector<ApplicationChoice> filteredApplicationChoices(const std::vector<ApplicationChoice>& choices,
                                                          const std::string& search, bool runningOnly) {
    const std::string query = trimmed(search);
    std::vector<ApplicationChoice> rows;
    for (const ApplicationChoice& choice : choices) {
        if (runningOnly && !choice.running) continue;
        const auto matches = [&](const std::string& text) { return settingsTitleContains(text, query); };
        // One match in the name, the id or another name is enough; the running filter applies in
        // addition.
        if (!query.empty() && !matches(choice.name) && !matches(choice.id) &&
            std::none_of(choice.otherNames.begin(), choice.otherNames.end(), matches))
            continue;
        rows.push_back(choice);
    }
    return rows;
}

ApplicationPickerState::ApplicationPickerState(std::shared_ptr<DesktopApplications> applications,
                                               std::optional<std::string> selection)
    : applications_(std::move(applications)), selected_(std::move(selection)) {
    // The stored application is remembered even when it neither runs nor was found installed.
    if (selected_) applications_->choice(*selected_);
    // applications must not be null. update() comes last because it builds the first rows and
    // drops a selection that has none.
    applications_->refresh();
    update();
}

std::optional<ApplicationChoice> ApplicationPickerState::selectedChoice() const {
    // An empty id counts as no choice.
    if (!selected_ || selected_->empty()) return std::nullopt;
    auto it = std::find_if(rows_.begin(), rows_.end(), [&](const ApplicationChoice& row) { return row.id == *selected_; });
    if (it == rows_.end()) return std::nullopt;
    return *it;
}

void ApplicationPickerState::setSearch(std::string search) {
    search_ = std::move(search);
    update();
}

void ApplicationPickerState::setRunningOnly(bool runningOnly) {
    runningOnly_ = runningOnly;
    update();
}

void ApplicationPickerState::select(std::optional<std::string> id) {
    selected_ = std::move(id);
    reconcile();
}

void ApplicationPickerState::update() {
    rows_ = filteredApplicationChoices(applications_->choices(), search_, runningOnly_);
    reconcile();
}

// Keeps the rule that a selection has a visible row. A search that hides the selected row clears
// the selection for good: emptying the search field brings the row back, but not the selection.
void ApplicationPickerState::reconcile() {
    if (selected_ && std::none_of(rows_.begin(), rows_.end(), [&](const ApplicationChoice& row) { return row.id == *selected_; }))
        selected_.reset();
}

ApplicationPickerState::Texts ApplicationPickerState::texts(const DesktopLocalization& localization) const {
    Texts texts;
    texts.title = localizedText("application.picker_title", localization);
    // One row has its own text; 0 and 2 both use the general one with the number.
    texts.count = localizedText(rows_.size() == 1 ? "application.count_one" : "application.count",
                                {std::to_string(rows_.size())}, localization);
    const bool loading = applications_->loading();
    // An empty list explains itself in the overlay, as loading or without results. Once there are
    // rows, loading moves to the footer, so the two never show together.
    if (rows_.empty())
        texts.listOverlay = localizedText(loading ? "application.loading" : "application.no_results", localization);
    else if (loading)
        texts.footerLoading = localizedText("application.loading", localization);
    // The note, the selection line and the select button all follow this one lookup, so they
    // cannot disagree.
    const std::optional<ApplicationChoice> chosen = selectedChoice();
    if (chosen && !chosen->running) texts.startNote = localizedText("application.start_note", localization);
    texts.selection = chosen ? localizedText("application.selected", {chosen->name}, localization)
                             : localizedText("application.no_selection", localization);
    texts.selectionToolTip = chosen ? chosen->name : texts.selection;
    texts.selectEnabled = chosen.has_value();
    return texts;
}

std::optional<std::string> ApplicationPickerState::rowNote(const ApplicationChoice& choice,
                                                           const DesktopLocalization& localization) const {
    // With this filter on, each row is a running application and the note would tell nothing.
    if (runningOnly_) return std::nullopt;
    return localizedText(choice.running ? "application.running" : "application.not_running", localization);
}

} // namespace TavikDesktop
