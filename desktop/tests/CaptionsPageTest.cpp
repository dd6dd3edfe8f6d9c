/*
 * Exercises the captions settings page, the layout of the shortcuts page, the placement of the
 * caption preview and the texts of two settings errors. Tests that need live settings build a
 * ViewFixture, call appear on its view, edit preferences through the view and read the result back
 * from the fixture's model. The page functions are static and act on the view they are given, so
 * no page object is built. The remaining tests work on plain values: placement, for one, turns a
 * scene description into a kind, a frame, a visible part and a hole without opening a window.
 */
#include <gtest/gtest.h>

#include "settings/CaptionPreviewPlacement.hpp"
#include "settings/CaptionsPage.hpp"
#include "SettingsViewTestSupport.hpp"
#include "shortcuts/ShortcutsPage.hpp"

using namespace TavikDesktop;
using support::ViewFixture;

namespace {

TEST(CaptionsPage, RestoreActionsResetWhatTheySayAndNothingElse) {
    ViewFixture v;
    v.view->appear();
    v.view->edit([](AppPreferences& p) {
        // Opacity 0.4 and history 150 differ from the defaults 0.65 and 16 checked further down,
        // so a reset that does too little or too much shows.
        p.appearance = {"original", 30.0, 24.0, 0.4, "relaxed", 0, 150, true};
    });
    // Taken after the edit and compared at the end, to prove that restoring the display leaves the
    // session's configuration alone.
    const SessionConfiguration configuration = v.model->preferences().configuration;

    CaptionsPage::resetFonts(*v.view);
    EXPECT_FALSE(v.model->preferences().appearance.originalFontSize);
    EXPECT_FALSE(v.model->preferences().appearance.translationFontSize);
    // An unset size is not zero: the page shows 18 for it, while the preference itself stays
    // empty.
    EXPECT_EQ(CaptionsPage::fontSize(v.view->settings().appearance.originalFontSize), 18);
    EXPECT_EQ(v.model->preferences().appearance.mode, "original");

    CaptionsPage::resetOverlay(*v.view);
    // The overlay reset is seen through the fixture's counter; the history limit of 150 must
    // survive it.
    EXPECT_EQ(v.resets, 1);
    EXPECT_EQ(v.model->preferences().appearance.historyLimit, 150);

    CaptionsPage::resetDisplay(*v.view);
    EXPECT_EQ(v.model->preferences().appearance, CaptionAppearance{});
    EXPECT_EQ(v.model->preferences().appearance.opacity, 0.65);
    EXPECT_EQ(v.model->preferences().appearance.historyLimit, 16);
    EXPECT_EQ(v.model->preferences().configuration, configuration);
    // Still 1: restoring the display does not run the overlay reset a second time.
    EXPECT_EQ(v.resets, 1);
}

TEST(CaptionsPage, ChoicesAndShownValues) {
    const auto keys = DesktopLocalization::keys();
    const auto linger = CaptionsPage::lingerChoices(keys);
    // Asserted before indexing, since linger[3] would be out of bounds on a shorter list.
    ASSERT_EQ(linger.size(), 4u);
    EXPECT_EQ(linger[0].value, "3");
    EXPECT_EQ(linger[3].value, "0");
    EXPECT_EQ(linger[3].title, localizedText("captions.never_hide", keys));
    EXPECT_EQ(CaptionsPage::lingerValue(0.0), "0"); // shown as "never"
    EXPECT_EQ(CaptionsPage::lingerSeconds("8"), 8.0);
    EXPECT_EQ(CaptionsPage::modeChoices(keys)[0].value, "bilingual");
    EXPECT_EQ(CaptionsPage::lineSpacingChoices(keys)[2].value, "relaxed");

    struct Case {
        double opacity;
        const char* text;
    };
    // 0.125 is exact in binary, so 12.5 percent is a true tie and must go up to 13; cutting off or
    // rounding to even would give 12.
    for (const Case& c : {Case{0.65, "65%"}, Case{0.125, "13%"}, Case{0.9, "90%"}, Case{0.0, "0%"}})
        EXPECT_EQ(CaptionsPage::opacityText(c.opacity), c.text) << c.opacity;

    const NumericPresetControl history = CaptionsPage::historyControl(keys);
    EXPECT_EQ(history.menuOptions(16), (std::vector<std::int64_t>{16, 25, 50, 100, 150, 200}));
    // Stepping stops at the ends of the range, 1 and 200, instead of leaving it or wrapping round.
    EXPECT_EQ(history.stepDown(1), 1);
    EXPECT_EQ(history.stepUp(200), 200);

    // The width depends on the language, so that the button suits its label: 140 in English, 110
    // in Chinese.
    EXPECT_EQ(CaptionsPage::holdButtonWidth(DesktopLocalization::english()), 140);
    EXPECT_EQ(CaptionsPage::holdButtonWidth(DesktopLocalization::simplifiedChinese()), 110);
}

TEST(CaptionsPage, PreviewRunsForOneHoldWithTheEditedSettings) {
    ViewFixture v;
    v.view->appear();
    v.view->edit([](AppPreferences& p) { p.appearance.opacity = 0.3; });
    v.view->beginPreview();
    ASSERT_TRUE(v.model->previewActive());
    EXPECT_EQ(v.model->settingsDocument().appearance.opacity, 0.3);
    // Read during the hold, so the end of the hold must account for exactly one further revision.
    const auto revision = v.model->previewRevision();
    v.view->endPreview();
    EXPECT_FALSE(v.model->previewActive());
    EXPECT_EQ(v.model->previewRevision(), revision + 1);
    v.view->endPreview(); // released with no preview running: nothing
    EXPECT_EQ(v.model->previewRevision(), revision + 1);
}

TEST(ShortcutsPage, NoteStandsBetweenTheCaptionModeAndResetRows) {
    const auto& groups = ShortcutsPage::groups();
    ASSERT_EQ(groups.size(), 2u);
    EXPECT_EQ(groups[0].titleKey, "shortcuts.transcription_translation");
    EXPECT_EQ(groups[0].lines[1].key, "shortcuts.translation");
    // The note takes a line of its own between two actions, so code that maps line numbers to
    // actions has to look at the kind first.
    ASSERT_EQ(groups[1].lines.size(), 3u);
    EXPECT_EQ(groups[1].lines[0].action, ShortcutAction::subtitleMode);
    EXPECT_EQ(groups[1].lines[1].kind, ShortcutsPageLine::Kind::note);
    EXPECT_EQ(groups[1].lines[1].key, "shortcuts.subtitle_help");
    EXPECT_EQ(groups[1].lines[2].action, ShortcutAction::resetPosition);
}

TEST(CaptionPreviewPlacement, ShowsOverTheVisiblePartWithAHoleForTheButton) {
    CaptionPreviewScene scene;
    scene.windowVisible = true;
    scene.transitioning = false;
    scene.page = SettingsPage::captions;
    // Rectangles are x, y, width, height: the anchor spans 200 to 380 vertically and lies wholly
    // inside the viewport, 150 to 750.
    scene.anchor = {100, 200, 500, 180};
    scene.viewport = PreviewRect{100, 150, 500, 600};
    scene.content = {100, 150, 500, 600};
    scene.holdButton = PreviewRect{448, 212, 140, 28};
    scene.previewAttached = true;
    using Kind = CaptionPreviewPlacement::Kind;

    const auto shown = CaptionPreviewPlacement::place(scene);
    EXPECT_EQ(shown.kind, Kind::show);
    EXPECT_EQ(shown.frame, scene.anchor);
    EXPECT_EQ(shown.visible, scene.anchor);
    // The hole is the button grown by 4 on each side: 448 - 4 = 444, 212 - 4 = 208, 140 + 8 = 148
    // and 28 + 8 = 36.
    EXPECT_EQ(shown.hole, (PreviewRect{444, 208, 148, 36}));

    struct Case {
        const char* name;
        std::function<void(CaptionPreviewScene&)> change;
        Kind kind;
    };
    // Each case spoils one condition of the good scene. Scrolled out, the viewport starts at 400,
    // below the anchor's end at 380; under the toolbar, the content starts at exactly 380, and
    // touching edges count as nothing visible. A missing preview window asks for one instead of
    // hiding.
    const std::vector<Case> cases = {
        {"zero width", [](auto& s) { s.anchor.width = 0; }, Kind::hide},
        {"window hidden", [](auto& s) { s.windowVisible = false; }, Kind::hide},
        {"viewport elsewhere", [](auto& s) { s.viewport.reset(); }, Kind::hide},
        {"transition", [](auto& s) { s.transitioning = true; }, Kind::hide},
        {"other page", [](auto& s) { s.page = SettingsPage::about; }, Kind::hide},
        {"scrolled out", [](auto& s) { s.viewport = PreviewRect{100, 400, 500, 300}; }, Kind::hide},
        {"under the toolbar", [](auto& s) { s.content = PreviewRect{100, 380, 500, 400}; }, Kind::hide},
        {"no window yet", [](auto& s) { s.previewAttached = false; }, Kind::request},
    };
    for (const Case& c : cases) {
        // A fresh copy per case keeps one change from leaking into the next.
        CaptionPreviewScene changed = scene;
        c.change(changed);
        EXPECT_EQ(CaptionPreviewPlacement::place(changed).kind, c.kind) << c.name;
    }

    // Half scrolled out: the frame stays whole, the visible part and the hole are cut to it.
    CaptionPreviewScene scrolled = scene;
    // The viewport now starts at 230: of the anchor 380 - 230 = 150 remains, and of the hole,
    // which ends at 244, only 14.
    scrolled.viewport = PreviewRect{100, 230, 500, 600};
    const auto partly = CaptionPreviewPlacement::place(scrolled);
    EXPECT_EQ(partly.frame, scene.anchor);
    EXPECT_EQ(partly.visible, (PreviewRect{100, 230, 500, 150}));
    EXPECT_EQ(partly.hole, (PreviewRect{444, 230, 148, 14}));
    scrolled.holdButton.reset();
    EXPECT_FALSE(CaptionPreviewPlacement::place(scrolled).hole);
}

TEST(SettingsTexts, TheWindowsOwnIssuesHaveTheirTexts) {
    for (const char* reason : {"login_item_update", "microphone_list"})
        for (const auto& localization : {DesktopLocalization::english(), DesktopLocalization::simplifiedChinese()}) {
            EXPECT_TRUE(hasLocalizedText(std::string("error.") + reason, localization)) << reason;
            // A text that exists but is not used by the issue would fall through here, as the
            // message must differ from the generic one.
            EXPECT_NE(DesktopIssue{reason}.message(localization), DesktopIssue{"generic"}.message(localization));
        }
}

} // namespace
