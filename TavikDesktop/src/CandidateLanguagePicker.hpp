#pragma once

// The candidate-language popover of the settings window as plain values: which offered locales it
// lists and where, and the state of its check boxes, count line and button. The widget renders these;
// the edits go through the recognition draft.

#include <string>
#include <vector>

#include "Localization.hpp"
#include "SessionConfiguration.hpp"

namespace TavikDesktop {

struct CandidatePopoverFrame {
    double x = 0, y = 0, width = 0, height = 0;
    friend bool operator==(const CandidatePopoverFrame&, const CandidatePopoverFrame&) = default;
};

// Rows are 28 points; at most ten are visible and the rest scroll. The container is unflipped (the
// count line above the list); the list itself grows downwards from its first row.
struct CandidatePopoverLayout {
    static constexpr double rowHeight = 28;
    static constexpr double maximumListHeight = 280;

    std::vector<std::string> locales; // the selected offered locales first, then the others, each in offered order
    CandidatePopoverFrame container;
    CandidatePopoverFrame countLine;
    CandidatePopoverFrame scrollArea;
    CandidatePopoverFrame list;
    std::vector<CandidatePopoverFrame> checkBoxes; // in the list, one per locale

    // `selected` locales that are not offered are not shown.
    static CandidatePopoverLayout make(const std::vector<std::string>& offered, const std::vector<std::string>& selected);
};

struct CandidateCheckBox {
    std::string locale;
    std::string title;
    bool ticked = false;
    bool enabled = false;
    friend bool operator==(const CandidateCheckBox&, const CandidateCheckBox&) = default;
};

struct CandidatePickerState {
    std::string count;
    std::vector<CandidateCheckBox> checkBoxes; // in the order of the shown locales
    std::string buttonTitle;
    std::string accessibilityLabel;
    std::string accessibilityValue; // also the button's tool tip

    // A ticked box can be cleared only while another stays selected; an unticked one can be ticked
    // only below the engine's candidate limit (`configuration` is the working copy's).
    static CandidatePickerState make(const TavikSession::SessionConfiguration& configuration, const std::vector<std::string>& shown,
                                     const std::vector<std::string>& selected, const std::vector<std::string>& offered,
                                     const DesktopLocalization& localization);
};

} // namespace TavikDesktop
