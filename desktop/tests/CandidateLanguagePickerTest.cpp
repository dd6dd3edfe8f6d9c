/*
 * Exercises the two calculations behind the candidate language popover: geometry and row order on
 * one side, tick marks, enabled flags and texts on the other. The row order that the layout
 * produces is handed to the state, so the boxes are described in the order in which they are laid
 * out. The localization used here answers with text keys instead of wording, which keeps the
 * expectations independent of translations.
 */
#include "settings/CandidateLanguagePicker.hpp"

#include <algorithm>

#include <gtest/gtest.h>

#include "model/DesktopChoices.hpp"

namespace TavikDesktop {
namespace {

using TavikSession::SessionConfiguration;

using Strings = std::vector<std::string>;

// Fifteen entries exceed both the ten visible rows and the system engine's limit of eight, so one
// list serves the scrolling and the limit cases.
const Strings fifteen{"en-US", "zh-CN", "ja-JP", "ko-KR", "fr-FR", "de-DE", "es-ES", "it-IT",
                      "pt-BR", "ru-RU", "ar-SA", "hi-IN", "nl-NL", "sv-SE", "pl-PL"};

TEST(CandidatePopoverLayoutTest, SelectedLocalesComeFirstAndTheListScrollsPastTenRows) {
    const CandidatePopoverLayout three = CandidatePopoverLayout::make({"en-US", "fr-FR", "de-DE"}, {"fr-FR", "xx-XX"});
    EXPECT_EQ(three.locales, (Strings{"fr-FR", "en-US", "de-DE"})); // "xx-XX" is not offered: not shown
    // Rows are 28 high, so three need 3 * 28 = 84 for the scroll area; the container adds 52
    // around it: 84 + 52 = 136.
    EXPECT_EQ(three.container, (CandidatePopoverFrame{0, 0, 300, 136}));
    EXPECT_EQ(three.countLine, (CandidatePopoverFrame{16, 107, 268, 18}));
    EXPECT_EQ(three.scrollArea, (CandidatePopoverFrame{12, 12, 276, 84}));
    EXPECT_EQ(three.checkBoxes.at(2), (CandidatePopoverFrame{4, 56, 252, 28}));

    const CandidatePopoverLayout many = CandidatePopoverLayout::make(fifteen, {"pl-PL", "en-US"});
    // The selection is passed as pl-PL, en-US, yet en-US leads: selected rows keep the order of
    // the offered list, not that of the selection.
    EXPECT_EQ(many.locales.front(), "en-US");
    EXPECT_EQ(many.locales.at(1), "pl-PL");
    // The visible part stops at 10 * 28 = 280 while the list inside it grows to 420; the container
    // follows the visible part: 280 + 52 = 332.
    EXPECT_EQ(many.scrollArea.height, 280);
    EXPECT_EQ(many.container.height, 332);
    EXPECT_EQ(many.list.height, 15 * 28);
    EXPECT_EQ(many.checkBoxes.size(), 15U);
}

TEST(CandidatePickerStateTest, BoxesAreEnabledWithinTheEngineLimitAndTheLastOneStays) {
    const DesktopLocalization keys = DesktopLocalization::keys();
    SessionConfiguration engine;
    engine.backend = TavikServices::RecognitionBackend::system;
    SessionConfiguration cloud;
    cloud.backend = TavikServices::RecognitionBackend::cloud;
    ASSERT_EQ(engine.candidateLimit(), 8U);

    const Strings eight(fifteen.begin(), fifteen.begin() + 8);
    struct Case {
        const char* name;
        const SessionConfiguration& configuration;
        Strings selected;
        std::string count;
        bool tickedEnabled, untickedEnabled;
    };
    // An unticked box is disabled once the selection reaches the engine's limit, eight of eight
    // for system, while cloud still accepts a ninth. A ticked box is disabled when it is the sole
    // one left, so the selection cannot become empty.
    const Case cases[] = {
        {"system at its limit", engine, eight, "recognition.count(8)", true, false},
        {"cloud above eight", cloud, eight, "recognition.soniox_count(8)", true, true},
        {"system below its limit", engine, {"en-US", "zh-CN"}, "recognition.count(2)", true, true},
        {"the last selected", engine, {"ja-JP"}, "recognition.count(1)", false, true},
    };
    for (const Case& c : cases) {
        const CandidatePopoverLayout layout = CandidatePopoverLayout::make(fifteen, c.selected);
        const CandidatePickerState state =
            CandidatePickerState::make(c.configuration, layout.locales, c.selected, fifteen, keys);
        EXPECT_EQ(state.count, c.count) << c.name;
        ASSERT_EQ(state.checkBoxes.size(), 15U) << c.name;
        for (const CandidateCheckBox& box : state.checkBoxes) {
            const bool ticked = std::find(c.selected.begin(), c.selected.end(), box.locale) != c.selected.end();
            EXPECT_EQ(box.ticked, ticked) << c.name << " " << box.locale;
            EXPECT_EQ(box.enabled, ticked ? c.tickedEnabled : c.untickedEnabled) << c.name << " " << box.locale;
        }
    }
}

TEST(CandidatePickerStateTest, ButtonSummarisesTheSelection) {
    const DesktopLocalization keys = DesktopLocalization::keys();
    const Strings selected{"en-US", "zh-CN"};
    const CandidatePickerState state =
        CandidatePickerState::make(SessionConfiguration{}, selected, selected, fifteen, keys);
    EXPECT_EQ(state.buttonTitle, candidateLanguageSummary(selected, keys, fifteen));
    EXPECT_EQ(state.accessibilityLabel, "recognition.candidates");
    EXPECT_EQ(state.accessibilityValue, "en, language.mandarin");
    EXPECT_EQ(state.checkBoxes.at(1).title, "language.mandarin"); // the spoken name, not the script
}

} // namespace
} // namespace TavikDesktop
