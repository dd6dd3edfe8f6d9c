/*
 * Follows a popover's draft from opening through ticks to closing, against a model and a separate
 * working copy of its preferences. Ticks change the draft alone; closing writes them to the
 * working copy, and to the model as well unless the working copy names another engine. The row
 * order stays fixed while the popover is open and is recomputed by update() once it is closed.
 */
#include "settings/CandidateLanguagePicker.hpp"

#include <gtest/gtest.h>

#include "model/DesktopModel.hpp"
#include "DesktopModelTestSupport.hpp"

namespace TavikDesktop {
namespace {

using Strings = std::vector<std::string>;

struct CandidateLanguagePopoverTest : ::testing::Test {
    support::ModelFixture f;
    std::shared_ptr<DesktopModel> model = f.make();
    // The working copy starts equal to the model's preferences, so a difference seen later comes
    // from the test or the popover.
    AppPreferences settings = model->preferences();
    const Strings offered{"en-US", "zh-CN", "fr-FR", "de-DE"};

    CandidateLanguagePopover popover() {
        // Both lambdas capture the fixture: the popover reads the working copy as it is at the
        // time of the call and writes back into the same object, so it must not outlive the
        // fixture.
        return CandidateLanguagePopover(
            model, {[this] { return settings; }, [this](AppPreferences value) { settings = std::move(value); }}, offered);
    }
    static Strings ticked(const CandidateLanguagePopover& p) {
        Strings result;
        for (const CandidateCheckBox& box : p.state().checkBoxes)
            if (box.ticked) result.push_back(box.locale);
        return result;
    }
};

TEST_F(CandidateLanguagePopoverTest, TicksStayInTheDraftUntilClosingCommitsThem) {
    settings.configuration.candidates = {"zh-CN"};
    CandidateLanguagePopover p = popover();
    EXPECT_EQ(p.layout().locales, (Strings{"zh-CN", "en-US", "fr-FR", "de-DE"}));

    p.show();
    ASSERT_TRUE(p.isShown());
    ASSERT_TRUE(p.draft());
    p.toggle("fr-FR");
    p.toggle(""); // a box without identifier
    EXPECT_EQ(ticked(p), (Strings{"zh-CN", "fr-FR"}));
    EXPECT_EQ(p.layout().locales.front(), "zh-CN"); // a tick does not move the rows
    EXPECT_EQ(settings.configuration.candidates, (Strings{"zh-CN"}));

    p.update(offered); // an update while shown leaves the content alone
    EXPECT_EQ(p.layout().locales, (Strings{"zh-CN", "en-US", "fr-FR", "de-DE"}));

    p.show(); // the button again: closes and commits
    EXPECT_FALSE(p.isShown());
    EXPECT_FALSE(p.draft());
    EXPECT_EQ(model->preferences().configuration.candidates, (Strings{"zh-CN", "fr-FR"}));
    EXPECT_EQ(settings, model->preferences());

    // With the popover closed the same call now rebuilds the rows, and fr-FR moves up behind zh-CN
    // as a selected locale.
    p.update(offered);
    EXPECT_EQ(p.layout().locales, (Strings{"zh-CN", "fr-FR", "en-US", "de-DE"}));
    p.show(); // a new draft from the updated working copy
    EXPECT_EQ(p.draft()->original, settings);
}

TEST_F(CandidateLanguagePopoverTest, AnotherEngineInTheWorkingCopyGetsTheDraftWithoutACommit) {
    const AppPreferences stored = model->preferences();
    settings.configuration.backend = TavikServices::RecognitionBackend::cloud;
    CandidateLanguagePopover p = popover();
    p.toggle("de-DE"); // without an open popover the tick makes its own draft
    ASSERT_TRUE(p.draft());
    p.closed();
    // The working copy is on another engine than the model, so the draft's candidates go into the
    // working copy and the model keeps what it had.
    EXPECT_EQ(model->preferences(), stored);
    EXPECT_EQ(settings.configuration.backend, TavikServices::RecognitionBackend::cloud);
    EXPECT_NE(std::find(settings.configuration.candidates.begin(), settings.configuration.candidates.end(), "de-DE"),
              settings.configuration.candidates.end());
    EXPECT_EQ(p.state().count, localizedText("recognition.soniox_count",
                                             {std::to_string(settings.configuration.candidates.size())},
                                             model->localization()));
}

} // namespace
} // namespace TavikDesktop
