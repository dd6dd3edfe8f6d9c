/*
 * Drives a ModelsPage built by ModelsPageFixture and compares its state, its dialogs and the calls
 * it makes with expected values. The page reads its settings from the fixture, so a test edits the
 * fixture's copy and then tells the page through settingsChanged(). Work that the page starts goes
 * on when the test calls run(), which drains the manual main loop; an expectation placed before
 * run() therefore checks what happened at once. What reached the outside is read from two lists,
 * the hub's `calls` and the fixture's `events`. The last test needs no page: it looks up a list of
 * text keys in the English and the Simplified Chinese table.
 */
#include <gtest/gtest.h>

#include "models/ModelsPage.hpp"
#include "ModelsPageTestSupport.hpp"

namespace TavikDesktop {
namespace {

using support::ModelsPageFixture;
using TavikServices::PairAvailability;
using tavik::platform::speech::AssetStatus;

TEST(ModelsPage, LanguageKeyJoinsTheRecognitionLocalesAndTheTarget) {
    AppPreferences settings = AppPreferences::defaults("");
    settings.configuration.candidates = {"en-US", "zh-CN"};
    settings.configuration.target = "ja";
    EXPECT_EQ(languageKey(settings), "en-US,zh-CN/ja");
    // The candidates are still set here; the flag alone empties the part before the slash, so this
    // key differs from the key of a chosen list.
    settings.configuration.allLanguages = true;
    EXPECT_EQ(languageKey(settings), "/ja");
}

TEST(ModelsPage, ModeAndFailureLinePrecedence) {
    ModelsPageFixture fixture;
    EXPECT_EQ(fixture.page->mode(), ModelsPageMode::catalogue);
    EXPECT_FALSE(fixture.page->failureLine());
    fixture.page->setShowDownloads(true);
    // The downloads list is already switched on, so this shows that open details win over it.
    fixture.page->openDetails(ModelsPageFixture::model("ecapa"));
    EXPECT_EQ(fixture.page->mode(), ModelsPageMode::details);

    ModelHubState failed = fixture.hub->current;
    failed.failure = "posix (30)";
    // Counted after the calls above, so that only the redraw caused by publish() is measured.
    const int redraws = fixture.redraws;
    fixture.hub->publish(failed);
    EXPECT_EQ(fixture.redraws, redraws + 1) << "the hub's changes redraw the page";
    EXPECT_EQ(fixture.page->failureLine(), "hub.operation_failed(posix (30))");
    // Creating a folder below /dev/null fails with ENOTDIR, which is 20. The hub still reports its
    // own failure with 30, so the line shows that the page's own error comes first.
    fixture.page->openStorage(); // the fixture's root cannot be created
    EXPECT_EQ(fixture.page->failureLine(), "hub.operation_failed(posix (20))");
}

TEST(ModelsPage, ComingOnScreenRescansTheCacheAndLoadsTheLanguageStates) {
    ModelsPageFixture fixture;
    // The fake hub writes an empty path as two quotes and an absent one as "none", so the expected
    // call tells the two apart.
    fixture.settings.cachePath = "";
    fixture.page->appear();
    fixture.run();
    EXPECT_EQ(fixture.hub->calls, (std::vector<std::string>{"refresh \"\""})) << "an empty path still reaches the hub";
    const ModelsPageState& state = fixture.page->state();
    EXPECT_EQ(state.speechLocales, fixture.speechLocales);
    EXPECT_EQ(state.translationLocales, fixture.translationLocales);
    // The states follow the chosen candidates, not the list of supported locales: fr-FR is in that
    // list but gets no entry.
    EXPECT_EQ(state.speechStates, (std::map<std::string, AssetStatus>{{"en-US", AssetStatus::installed}, {"zh-CN", AssetStatus::supported}}));
    // zh-CN is also the target. The fake would answer "unsupported" for it, because its table has
    // no such source, so "same" is the page's own result.
    EXPECT_EQ(state.translationStates,
              (std::map<std::string, PairAvailability>{{"en-US", PairAvailability::supported}, {"zh-CN", PairAvailability::same}}));

    // The candidates stay in the settings, but with this flag no single language is asked about,
    // and the states of the earlier run must go.
    fixture.settings.configuration.allLanguages = true;
    fixture.page->settingsChanged();
    fixture.run();
    EXPECT_TRUE(fixture.page->state().speechStates.empty());
    EXPECT_TRUE(fixture.page->state().translationStates.empty());
    EXPECT_EQ(fixture.hub->calls.size(), 1u) << "the cache path did not change";
}

// Two refreshes overlap here, and the held answers are released oldest first. The queue goes from
// en-US, to en-US and fr-FR, to fr-FR and zh-CN, to zh-CN, to empty. The old refresh gets both its
// answers and ends last, yet only the new refresh's fr-FR may appear in the state.
TEST(ModelsPage, ARunForOldLanguageSettingsStoresNoStates) {
    ModelsPageFixture fixture;
    fixture.holdStatuses = true;
    fixture.page->appear();
    fixture.run();
    ASSERT_EQ(fixture.heldStatuses.count(), 1u);
    fixture.settings.configuration.candidates = {"fr-FR"};
    fixture.page->settingsChanged();
    fixture.run();
    // The old question is still waiting, so a count of two proves that the new refresh started
    // without waiting for the old one.
    ASSERT_EQ(fixture.heldStatuses.count(), 2u);
    fixture.heldStatuses.release(AssetStatus::installed); // the old run's en-US
    fixture.run();
    ASSERT_EQ(fixture.heldStatuses.count(), 2u); // the old run asks for zh-CN
    fixture.heldStatuses.release(AssetStatus::unsupported); // the new run's fr-FR
    fixture.run();
    EXPECT_EQ(fixture.page->state().speechStates, (std::map<std::string, AssetStatus>{{"fr-FR", AssetStatus::unsupported}}));
    fixture.heldStatuses.release(AssetStatus::installed); // the old run ends
    fixture.run();
    EXPECT_EQ(fixture.page->state().speechStates, (std::map<std::string, AssetStatus>{{"fr-FR", AssetStatus::unsupported}}));
}

// The locale lists are stored before the first status question is held, so they survive. The
// refresh still asks about both candidates after disappear(), which is why two answers are
// released, but its states are dropped.
TEST(ModelsPage, LeavingTheScreenKeepsTheListsButNotTheStatesOfTheRunningRefresh) {
    ModelsPageFixture fixture;
    fixture.holdStatuses = true;
    fixture.page->appear();
    fixture.run();
    fixture.page->disappear();
    fixture.heldStatuses.release(AssetStatus::installed);
    fixture.run();
    fixture.heldStatuses.release(AssetStatus::installed);
    fixture.run();
    EXPECT_EQ(fixture.page->state().speechLocales, fixture.speechLocales);
    EXPECT_TRUE(fixture.page->state().speechStates.empty());
}

TEST(ModelsPage, DeletionConfirmationShowsTheModelAndItsSizeAndReportsTheFailure) {
    ModelsPageFixture fixture;
    fixture.page->confirmDeletion(); // nothing selected
    fixture.run();
    EXPECT_TRUE(fixture.events.empty());
    EXPECT_FALSE(fixture.page->deletionConfirmation());

    fixture.page->openDetails(ModelsPageFixture::model("ecapa"));
    // Written straight into the hub's state without publish(), so the size in the dialog shows
    // that the page reads the hub when it builds the dialog.
    fixture.hub->current.sizes["ecapa"] = 2'000'000;
    fixture.page->runModelAction(ModelAction::remove); // the button is never enabled
    EXPECT_FALSE(fixture.page->deletionConfirmation());
    fixture.page->requestDeletion();
    const auto dialog = fixture.page->deletionConfirmation();
    ASSERT_TRUE(dialog);
    // The fixture's texts are the keys with their arguments in brackets, so these lines check the
    // key and the argument rather than any wording.
    EXPECT_EQ(dialog->title, "hub.delete_title(LID)");
    EXPECT_EQ(dialog->message, "hub.delete_note(2 MB)");
    EXPECT_EQ(dialog->confirmTitle, "hub.delete");
    // The fixture's deletion records the model and then throws. The event proves that the call was
    // made, and the error and the open details show how the page ends a failed deletion.
    fixture.page->confirmDeletion();
    fixture.run();
    EXPECT_FALSE(fixture.page->state().deleting);
    EXPECT_EQ(fixture.events, (std::vector<std::string>{"delete ecapa"}));
    EXPECT_EQ(fixture.page->state().operationError->details, "Permission denied");
    EXPECT_TRUE(fixture.page->state().selected) << "the details stay open";
}

TEST(ModelsPage, DiscardConfirmationRemovesTheJobWithItsFilesOnlyWhenConfirmed) {
    ModelsPageFixture fixture;
    fixture.page->confirmDiscard();
    fixture.run();
    EXPECT_TRUE(fixture.hub->calls.empty());

    // The action only remembers the job's id; the hub hears nothing until confirmDiscard().
    fixture.page->runJobAction("ecapa", JobAction::discard);
    fixture.page->closeDiscard();
    EXPECT_FALSE(fixture.page->state().discardID);
    fixture.page->runJobAction("ecapa", JobAction::discard);
    fixture.page->confirmDiscard();
    // Checked before run(), so the id is cleared by confirmDiscard() itself and not by the end of
    // the removal.
    EXPECT_FALSE(fixture.page->state().discardID);
    fixture.run();
    // A single call also shows that the request closed earlier left nothing behind.
    EXPECT_EQ(fixture.hub->calls, (std::vector<std::string>{"remove ecapa discard"}));
}

} // namespace
} // namespace TavikDesktop

namespace TavikDesktop {
namespace {

TEST(ModelsPage, EveryTextOfThePageIsInBothTables) {
    // The list is kept by hand, so a new text on the page is checked only after its key is added
    // here. The test looks for the presence of a key, not for its wording.
    std::vector<std::string> keys{
        "hub.operation_failed", "hub.delete_title", "hub.delete_note", "hub.delete", "hub.cancel", "hub.discard_title",
        "hub.discard_files", "hub.ambiguous_candidates", "hub.current_languages", "hub.search", "hub.category",
        "hub.all", "hub.downloads", "hub.installed_only", "hub.compatible_only", "hub.details", "hub.incompatible",
        "hub.needs_repair", "hub.selected", "hub.installed", "hub.not_installed", "hub.borrowed", "hub.no_locale",
        "hub.system_managed", "hub.online_service", "hub.managed_size", "hub.storage", "hub.existing_cache",
        "hub.choose_cache", "hub.cache_note", "recognition.use_folder", "hub.back", "hub.reveal", "hub.dependencies",
        "hub.languages", "hub.search_languages", "hub.translation_languages_note", "hub.automatic_note",
        "hub.bundled_languages", "hub.in_use_note", "hub.supported", "hub.unsupported",
        "hub.download_dependencies", "hub.download", "hub.use", "hub.recognition_settings", "hub.repair",
        "hub.no_downloads", "hub.download_lifetime", "hub.retry_attempt", "hub.resume", "hub.pause", "hub.remove_task",
        "hub.prepare_languages", "hub.all_languages", "hub.prepare", "hub.apple_note"};
    // These three loops build keys from a prefix and a value, for instance "hub.phase." and
    // "paused" give "hub.phase.paused". A new category, phase or state needs its spelling added
    // here.
    for (const char* category : {"recognition", "translation", "languageDetection", "components"})
        keys.push_back(std::string("hub.category.") + category);
    for (const char* phase : {"queued", "downloading", "verifying", "paused", "waitingNetwork", "retrying", "failed"})
        keys.push_back(std::string("hub.phase.") + phase);
    for (const char* state : {"checking", "preparing", "unsupported", "supported", "installed", "same"})
        keys.push_back(std::string("hub.resource.") + state);
    for (const std::string& key : keys) {
        EXPECT_TRUE(hasLocalizedText(key, DesktopLocalization::english())) << key;
        EXPECT_TRUE(hasLocalizedText(key, DesktopLocalization::simplifiedChinese())) << key;
    }
}

} // namespace
} // namespace TavikDesktop
