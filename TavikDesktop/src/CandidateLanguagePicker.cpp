/*
 * Computes the language popover's geometry and control states without touching any widget. The
 * layout decides the order of the locales and the frames of their rows. The state is built
 * separately from a list of shown locales, so a caller can keep the row order fixed while the
 * selection changes.
 */
#include "CandidateLanguagePicker.hpp"

#include <algorithm>

#include "DesktopChoices.hpp"

namespace TavikDesktop {
namespace {

bool contains(const std::vector<std::string>& list, const std::string& value) {
    return std::find(list.begin(), list.end(), value) != list.end();
}

} // namespace

CandidatePopoverLayout CandidatePopoverLayout::make(const std::vector<std::string>& offered,
                                                    const std::vector<std::string>& selected) {
    // Two passes over the offered list put the selected locales on top without sorting: offered a,
    // b, c with c selected gives c, a, b.
    CandidatePopoverLayout layout;
    for (const std::string& locale : offered)
        if (contains(selected, locale)) layout.locales.push_back(locale);
    for (const std::string& locale : offered)
        if (!contains(selected, locale)) layout.locales.push_back(locale);

    const double rows = static_cast<double>(layout.locales.size()) * rowHeight;
    // Four locales need 112 points, giving a container of 164; twelve need 336, so the visible
    // part stops at 280, the container at 332, and the rest scrolls.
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
                                                const DesktopLocalization& localization) {
    CandidatePickerState state;
    const std::string countKey = configuration.backend == "soniox" ? "recognition.soniox_count" : "recognition.count";
    state.count = localizedText(countKey, {std::to_string(selected.size())}, localization);
    const std::size_t limit = configuration.candidateLimit();
    for (const std::string& locale : shown) {
        const bool ticked = contains(selected, locale);
        // With a limit of 3 and three selected, unticked boxes are disabled while ticked ones can
        // still be cleared. With one selected, its box is locked, so the selection cannot become
        // empty here.
        const bool enabled = ticked ? selected.size() > 1 : selected.size() < limit;
        state.checkBoxes.push_back({locale, languageDisplayName(locale, false, localization), ticked, enabled});
    }
    state.buttonTitle = candidateLanguageSummary(selected, localization, offered);
    state.accessibilityLabel = localizedText("recognition.candidates", localization);
    state.accessibilityValue = languageListDisplayName(selected, localization);
    return state;
}

} // namespace TavikDesktop
