/*
 * Checks what the model catalogue shows for a given hub state, filter and settings, and what the
 * page does with its storage and cache folders. Most tests fill the fields of a drawing and read
 * the view computed from them, without a page. Drawings print localisation keys unless a test sets
 * a language, which keeps the expectations free of wording. The last tests drive a page fixture
 * and read the hub calls, events and settings it leaves behind.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "models/ModelCatalogue.hpp"
#include "ModelsPageTestSupport.hpp"
#include "test_support/TemporaryFolder.hpp"

namespace TavikDesktop {
namespace {

using support::ModelsPageFixture;
using TavikServices::LocalModel;

// The view is computed anew at each call from the current fields, so a test can change a field and
// call again.
struct Drawing : support::PageDrawing {
    ModelCatalogueView catalogue() const { return modelCatalogue(context()); }
};

TEST(ModelCatalogue, StatusFollowsOwnershipLocationAndTheDesktopModelsUse) {
    struct Case {
        bool owned, located, inUse;
        const char* key;
    };
    // Ownership without a folder needs repair whether or not the model is in use. With a folder,
    // use decides first and gives "selected" for owned and borrowed models alike; only then does
    // ownership separate "installed" from "borrowed". Use alone, without a folder, still reads as
    // not installed.
    const std::vector<Case> cases{
        {true, false, true, "hub.needs_repair"}, {true, false, false, "hub.needs_repair"},
        {true, true, true, "hub.selected"},      {false, true, true, "hub.selected"},
        {true, true, false, "hub.installed"},    {false, false, true, "hub.not_installed"},
        {false, true, false, "hub.borrowed"},
    };
    const LocalModel recogniser = LocalModel::named("nemotron-3.5");
    for (const Case& c : cases) {
        ModelHubState hub;
        // Ownership and location are separate collections, so a name can be in one without the
        // other; that gap is the repair case.
        if (c.owned) hub.owned.insert(recogniser.name());
        if (c.located) hub.installed[recogniser.name()] = "/somewhere";
        AppPreferences preferences;
        // The rows without use rely on the default backend being a different one.
        if (c.inUse) preferences.configuration.backend = TavikServices::RecognitionBackend::onDevice;
        EXPECT_EQ(statusKey(recogniser, hub, preferences), c.key) << c.owned << c.located << c.inUse;
    }
    // Only the desktop model's preferences count as "in use", not the page's settings.
    Drawing drawing;
    drawing.hub.installed["nemotron-3.5"] = "/somewhere";
    drawing.settings.configuration.backend = TavikServices::RecognitionBackend::onDevice;
    EXPECT_EQ(drawing.catalogue().rows.front().stateLine, "hub.category.recognition \u00B7 hub.borrowed");
    // The translator has no runtime here: not "not installed", as if a download could help.
    const LocalModel translator = LocalModel::named("hy-mt2-1.8b-8bit");
    EXPECT_EQ(statusKey(translator, ModelHubState{}, AppPreferences{}), "hub.cannot_run");
    // A folder outranks the missing runtime: the same translator, located but not owned, reads as
    // borrowed.
    ModelHubState located;
    located.installed[translator.name()] = "/somewhere";
    EXPECT_EQ(statusKey(translator, located, AppPreferences{}), "hub.borrowed");
}

TEST(ModelCatalogue, LanguageSummaryShowsAtMostFourLocalesAndAlwaysTheEllipsis) {
    // The summary puts a language name before each code, so this check needs real names instead of
    // keys.
    const auto english = DesktopLocalization::english();
    EXPECT_EQ(languageSummary(LocalModel::named("nemotron-3.5"), english),
              "English en-US \u00B7 English en-GB \u00B7 Spanish es-US \u00B7 Spanish es-ES \u2026");
    // Without locales the summary is the bare key, with neither a separator nor an ellipsis.
    EXPECT_EQ(languageSummary(LocalModel("none", "org/none", {}, "main"), DesktopLocalization::keys()), "hub.no_locale");
}

TEST(ModelCatalogue, SystemEntriesFollowCategoryInstalledOnlyAndSearchButNotCompatibility) {
    struct Case {
        std::string category;
        bool installedOnly;
        bool compatibleOnly;
        std::string search;
        bool speech, translation;
    };
    // Installed-only hides both system entries, while compatible-only leaves them in place. The
    // search ignores case, so "SPHINX" finds PocketSphinx and drops the translation entry.
    // "google" finds neither, since the online service is a line of its own.
    const std::vector<Case> cases{
        {"all", false, false, "", true, true},
        {"recognition", false, false, "", true, false},
        {"translation", false, false, "", false, true},
        {"languageDetection", false, false, "", false, false},
        {"components", false, false, "", false, false},
        {"all", true, false, "", false, false},
        {"all", false, true, "", true, true},
        {"all", false, false, "SPHINX", true, false},
        {"all", false, false, "apertium", false, true},
        {"all", false, false, "google", false, false},
    };
    for (const Case& c : cases) {
        Drawing drawing;
        // The filter takes the search before the two flags, unlike Case. The flags are neighbours
        // of the same type, so swapping them would still compile.
        drawing.state.filter = {c.category, c.search, c.installedOnly, c.compatibleOnly};
        const auto view = drawing.catalogue();
        EXPECT_EQ(view.speechEntry.has_value(), c.speech) << c.category << " " << c.search;
        EXPECT_EQ(view.translationEntry.has_value(), c.translation) << c.category << " " << c.search;
    }
    Drawing drawing;
    // speechEntry is an optional, and an empty one never equals a string, so this checks its
    // presence too.
    EXPECT_EQ(drawing.catalogue().speechEntry, "PocketSphinx \u00B7 hub.system_managed");
    EXPECT_EQ(drawing.catalogue().onlineService, "Google \u00B7 hub.online_service");
}

TEST(ModelCatalogue, RowsShowWarningsAndTheFirstJobAndTheButtonCountsEveryJob) {
    Drawing drawing;
    // Two regions of English are ambiguous for the language identifier, and "xx" is a target the
    // translator does not serve. The recogniser handles both candidates, so only the other two
    // rows carry a warning.
    drawing.settings.configuration.candidates = {"en-US", "en-GB"};
    drawing.settings.configuration.target = "xx";
    // The failed job stands before the downloading one for the same model, so the row shows the
    // failure. "other" belongs to no row but still counts, which makes the title say 3.
    drawing.hub.jobs = {support::makeJob("ecapa", HubJob::Phase::failed), support::makeJob("other", HubJob::Phase::paused),
                        support::makeJob("ecapa", HubJob::Phase::downloading)};
    const auto view = drawing.catalogue();
    EXPECT_EQ(view.downloadsTitle, "hub.downloads(3)");
    // Stops the test here if a row is absent, as the lines below index up to 2.
    ASSERT_EQ(view.rows.size(), 3u);
    EXPECT_FALSE(view.rows[0].warning);
    EXPECT_EQ(view.rows[1].warning, "hub.incompatible(xx)");
    EXPECT_EQ(view.rows[2].warning, "hub.incompatible(hub.ambiguous_candidates)");
    EXPECT_FALSE(view.rows[0].job);
    ASSERT_TRUE(view.rows[2].job);
    EXPECT_EQ(view.rows[2].job->phase, "hub.phase.failed");
}

TEST(ModelCatalogue, ManagedSizeCountsOnlyOwnedModels) {
    Drawing drawing;
    drawing.text = DesktopLocalization::english();
    EXPECT_EQ(drawing.catalogue().managedSize, "Downloaded models use 0 bytes");
    drawing.hub.owned = {"nemotron-3.5", "ecapa"}; // ecapa has no size entry
    drawing.hub.installed["hy-mt2-1.8b-8bit"] = "/external/hy";
    // The second model has a folder and a size but no owner entry, so its 9,000,000,000 bytes stay
    // out. The total is 1,500,000 plus nothing for ecapa, and decimal units turn that into 1.5 MB.
    drawing.hub.sizes = {{"nemotron-3.5", 1'500'000}, {"hy-mt2-1.8b-8bit", 9'000'000'000}};
    EXPECT_EQ(managedSize(drawing.hub), 1'500'000);
    EXPECT_EQ(drawing.catalogue().managedSize, "Downloaded models use 1.5 MB");
}

class ModelCatalogueStorage : public ::testing::Test {
protected:
    tavik::test_support::TemporaryFolder temporary{"models-catalogue"};
    // Refers to the path of temporary, which must therefore stay declared above it: members are
    // initialised in order of declaration.
    const std::filesystem::path& folder = temporary.path();
};

TEST_F(ModelCatalogueStorage, TheStorageButtonCreatesTheRootBeforeOpeningIt) {
    ModelsPageFixture fixture;
    // None of the three levels exists yet, so the page has to create the parents as well.
    fixture.hub->current.root = folder / "a" / "b" / "Models";
    fixture.page->openStorage();
    EXPECT_TRUE(std::filesystem::is_directory(fixture.hub->current.root));
    EXPECT_EQ(fixture.events, (std::vector<std::string>{"open " + fixture.hub->current.root.string()}));
    EXPECT_FALSE(fixture.page->state().operationError);
}

TEST_F(ModelCatalogueStorage, ARootThatCannotBeCreatedShowsTheErrorAndOpensNothing) {
    // A plain file stands where a parent folder is needed, so the root below cannot be created.
    // The stream is a temporary and closes at the end of this statement, before the page tries.
    std::ofstream(folder / "file") << "x";
    ModelsPageFixture fixture;
    fixture.hub->current.root = folder / "file" / "Models";
    fixture.page->openStorage();
    EXPECT_TRUE(fixture.events.empty());
    EXPECT_EQ(fixture.page->state().operationError->details, "posix (20)"); // ENOTDIR
    EXPECT_EQ(fixture.page->failureLine(), "hub.operation_failed(posix (20))");
}

TEST(ModelCatalogueCache, AChosenFolderBecomesTheCachePathAndTheHubRescansIt) {
    ModelsPageFixture fixture;
    fixture.page->appear();
    fixture.run();
    // A choice without a folder leaves the path as it was.
    fixture.page->chooseCacheFolder(std::nullopt);
    fixture.run();
    EXPECT_EQ(fixture.settings.cachePath, "/models/external");
    fixture.page->chooseCacheFolder(std::filesystem::path("/data/hub"));
    fixture.run();
    EXPECT_EQ(fixture.settings.cachePath, "/data/hub");
    // Two refreshes for three steps: one with the path the settings began with, one with the
    // chosen folder.
    EXPECT_EQ(fixture.hub->calls, (std::vector<std::string>{"refresh \"/models/external\"", "refresh \"/data/hub\""}));
}

} // namespace
} // namespace TavikDesktop
