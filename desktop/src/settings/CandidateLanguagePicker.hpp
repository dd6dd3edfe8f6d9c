#pragma once

// The candidate-language popover of the settings window as plain values: which offered locales it
// lists and where, and the state of its check boxes, count line and button. The widget renders these;
// the edits go through the recognition draft.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "preferences/AppPreferences.hpp"
#include "localization/Localization.hpp"
#include "model/LanguageMarks.hpp"
#include "tray/RecognitionMenuDraft.hpp"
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
    // only below the engine's candidate limit (`configuration` is the working copy's). A box's title
    // says what its language lacks here (`marks`).
    static CandidatePickerState make(const TavikSession::SessionConfiguration& configuration, const std::vector<std::string>& shown,
                                     const std::vector<std::string>& selected, const std::vector<std::string>& offered,
                                     const DesktopLocalization& localization, const LanguageMarks& marks = {});
};

class DesktopModel;

// The popover's behaviour behind the picker button, on the main thread. While it is shown, ticks go
// into a draft and updates leave its content alone; closing it hands the draft on: to the model when
// the working copy's engine is the applied one, else to the working copy only (the settings view
// treats that like any other edit of it).
class CandidateLanguagePopover {
public:
    struct Settings {
        std::function<AppPreferences()> read;
        std::function<void(AppPreferences)> write;
    };

    CandidateLanguagePopover(std::shared_ptr<DesktopModel> model, Settings settings, std::vector<std::string> offered);

    // New offered locales; the content is rebuilt unless the popover is shown.
    void update(std::vector<std::string> offered);
    // The button: opens the popover with a new draft, or closes it when shown.
    void show();
    // A check box; an empty locale (a box without identifier) is ignored.
    void toggle(const std::string& locale);
    // The popover has closed (a click elsewhere or the button).
    void closed();

    bool isShown() const { return shown_; }
    const std::optional<RecognitionMenuDraft>& draft() const { return draft_; }
    const CandidatePopoverLayout& layout() const { return layout_; }
    const CandidatePickerState& state() const { return state_; }

private:
    std::vector<std::string> selected() const;
    void rebuildList();
    void refreshState();

    std::shared_ptr<DesktopModel> model_;
    Settings settings_;
    std::vector<std::string> offered_;
    std::optional<RecognitionMenuDraft> draft_;
    bool shown_ = false;
    CandidatePopoverLayout layout_;
    CandidatePickerState state_;
};

} // namespace TavikDesktop
