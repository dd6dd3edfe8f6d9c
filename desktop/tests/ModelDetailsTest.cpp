/*
 * Checks the details of one model: the languages it lists, the actions it offers, what a job puts
 * in their place, and where the actions lead. Most tests set fields on a drawing and compare the
 * computed view, with localisation keys as text. The last test goes through a page fixture
 * instead: a model is opened first, actions are run on it, and the hub's recorded calls, the
 * events and the settings show what each one did.
 */
#include <gtest/gtest.h>

#include "models/ModelDetails.hpp"
#include "ModelsPageTestSupport.hpp"

namespace TavikDesktop {
namespace {

using support::ModelsPageFixture;
using TavikServices::LocalModel;

// Looks the model up by name and computes its view from the current fields at each call, with a
// fixed base for repository links.
struct DetailsDrawing : support::PageDrawing {
    ModelDetailsView details(const std::string& name) const {
        return modelDetails(LocalModel::named(name), context(), "https://models.example");
    }
};

std::vector<std::string> buttons(const ModelDetailsView& view) {
    std::vector<std::string> out;
    for (const auto& button : view.actions) out.push_back(button.title + (button.enabled ? "" : " (disabled)"));
    return out;
}

TEST(ModelDetails, LanguagesListTheSettingsFirstThenTheModelsOwnEachOnce) {
    DetailsDrawing drawing;
    // One code the model does not know and one it does. Together with the target they form the
    // head of the list, followed by the model's own codes.
    drawing.settings.configuration.candidates = {"xx-XX", "zh"};
    drawing.settings.configuration.target = "fr";
    const auto codes = detailLanguages(LocalModel::named("hy-mt2-1.8b-8bit"), drawing.context());
    // The iterators below would run past the end of a shorter list.
    ASSERT_GE(codes.size(), 4u);
    EXPECT_EQ(std::vector<std::string>(codes.begin(), codes.begin() + 4),
              (std::vector<std::string>{"xx-XX", "zh", "fr", "zh-Hant"}));
    // Three codes come from the settings, but zh and fr are also the model's own, so only xx-XX
    // adds to its count.
    EXPECT_EQ(codes.size(), 1 + LocalModel::named("hy-mt2-1.8b-8bit").locales().size()) << "zh and fr appear once";

    const auto view = drawing.details("hy-mt2-1.8b-8bit");
    // The name drops the region, so xx-XX is shown as xx. A code from the settings is listed even
    // when the model does not serve it, and is marked as such.
    EXPECT_EQ(view.languages[0], (LanguageRowView{"xx-XX", "xx", "hub.unsupported", false}));
    EXPECT_EQ(view.languageNotes, (std::vector<std::string>{"hub.translation_languages_note"}));

    // The search ignores case and also filters the settings' codes: xx-XX, zh and fr do not
    // contain "zh-h", so only zh-Hant is left.
    drawing.state.localeSearch = "ZH-h";
    EXPECT_EQ(detailLanguages(LocalModel::named("hy-mt2-1.8b-8bit"), drawing.context()),
              (std::vector<std::string>{"zh-Hant"}));
    // A search without a match empties the rows but keeps the placeholder and the note, so the
    // page still shows the field to search in.
    drawing.state.localeSearch = "nothing like it";
    const auto empty = drawing.details("hy-mt2-1.8b-8bit");
    EXPECT_TRUE(empty.languages.empty());
    EXPECT_EQ(empty.languageSearchPlaceholder, "hub.search_languages");
    EXPECT_EQ(empty.languageNotes, (std::vector<std::string>{"hub.translation_languages_note"}));
}

// A row is named as the translation lists name languages, so the settings' "en-US" and a model's
// "en" are one row; a recogniser's regional locales stay apart.
TEST(ModelDetails, EachLanguageIsListedOnce) {
    struct Case {
        std::string model;
        std::vector<std::string> candidates;
        std::vector<std::string> first;   // the list starts so
        std::vector<std::string> shown;   // further codes listed
        std::vector<std::string> dropped; // codes of a language already listed
    };
    // For the translator, en-US and es-ES stand for its own en and es, which are dropped. zh-HK
    // does not stand for zh, so the identifier lists both. For the recogniser, en_US with an
    // underscore is the same locale as en-US, while es-MX leaves es-US and es-ES in the list.
    const Case cases[] = {
        {"hy-mt2-1.8b-8bit", {"en-US", "es-ES"}, {"en-US", "es-ES", "zh", "zh-Hant", "fr"}, {}, {"en", "es"}},
        {"ecapa", {"en-US", "zh-HK"}, {"en-US", "zh-HK", "ab"}, {"zh"}, {"en"}},
        {"nemotron-3.5", {"en_US", "es-MX"}, {"en_US", "es-MX", "en-GB", "es-US", "es-ES"}, {}, {"en-US"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.model);
        DetailsDrawing drawing;
        drawing.settings.configuration.candidates = c.candidates;
        // The target joins the head of the list only for the translator, where it is already a
        // candidate and appears once. For the other two the model's own codes follow the
        // candidates directly: the recogniser has en-GB and es-US before es-ES.
        drawing.settings.configuration.target = "es-ES";
        const auto codes = detailLanguages(LocalModel::named(c.model), drawing.context());
        ASSERT_GE(codes.size(), c.first.size());
        EXPECT_EQ(std::vector<std::string>(codes.begin(), codes.begin() + c.first.size()), c.first);
        const auto listed = [&](const std::string& code) { return std::find(codes.begin(), codes.end(), code) != codes.end(); };
        for (const auto& code : c.shown) EXPECT_TRUE(listed(code)) << code;
        for (const auto& code : c.dropped) EXPECT_FALSE(listed(code)) << code;
    }
}

TEST(ModelDetails, ActionsFollowTheModelsStateUseAndCompatibility) {
    struct Case {
        std::string name;
        bool owned, located, inUse, compatible;
        std::vector<std::string> buttons;
        std::optional<std::string> note;
    };
    // An owned model shows repair and delete, both disabled, and can be used only if it has a
    // folder and is not in use already. A model that is located but not owned shows no repair or
    // delete. An unfit language disables use without removing it. The language identifier leads to
    // the recognition settings, since there is nothing to switch to it.
    const std::vector<Case> cases{
        {"nemotron-3.5", false, false, false, true, {"hub.download"}, std::nullopt},
        {"nemotron-3.5", true, true, false, true,
         {"hub.use", "hub.repair (disabled)", "hub.delete (disabled)"}, std::nullopt},
        {"nemotron-3.5", true, true, true, true,
         {"hub.use (disabled)", "hub.repair (disabled)", "hub.delete (disabled)"}, "hub.in_use_note"},
        {"nemotron-3.5", true, false, false, true,
         {"hub.use (disabled)", "hub.repair (disabled)", "hub.delete (disabled)"}, std::nullopt},
        {"nemotron-3.5", false, true, false, false, {"hub.use (disabled)"}, std::nullopt},
        {"hy-mt2-1.8b-8bit", false, true, false, true, {"hub.use"}, std::nullopt},
        // The translator cannot run here: no download, and the note says why.
        {"hy-mt2-1.8b-8bit", false, false, false, true, {}, "hub.cannot_run_note"},
        {"ecapa", false, true, false, true, {"hub.recognition_settings"}, std::nullopt},
    };
    for (const Case& c : cases) {
        DetailsDrawing drawing;
        // The unknown candidate is what makes the recogniser unfit; the rows for other models all
        // use the known one.
        drawing.settings.configuration.candidates = c.compatible ? std::vector<std::string>{"en-US"}
                                                                  : std::vector<std::string>{"xx-XX"};
        if (c.owned) drawing.hub.owned.insert(c.name);
        if (c.located) drawing.hub.installed[c.name] = "/folder/" + c.name;
        // Use is read from the desktop model's preferences, not from the settings that the page
        // edits, so this sets modelPreferences.
        if (c.inUse) drawing.modelPreferences.configuration.backend = TavikServices::RecognitionBackend::onDevice;
        const auto view = drawing.details(c.name);
        EXPECT_EQ(buttons(view), c.buttons) << c.name << c.owned << c.located << c.inUse << c.compatible;
        EXPECT_EQ(view.note, c.note) << c.name;
        // The warning is tied to compatibility alone: ownership, folder and use do not bring it up
        // in any row.
        EXPECT_EQ(view.warning.has_value(), !c.compatible) << c.name;
    }
}

TEST(ModelDetails, AModelWithAJobShowsTheJobInsteadOfActions) {
    DetailsDrawing drawing;
    // With this folder and no job, the model would offer the recognition settings, as in the last
    // row of the table above. The paused job takes that button away.
    drawing.hub.installed["ecapa"] = "/folder/ecapa";
    drawing.hub.jobs = {support::makeJob("ecapa", HubJob::Phase::paused)};
    const auto view = drawing.details("ecapa");
    EXPECT_TRUE(view.actions.empty());
    EXPECT_FALSE(view.note);
    ASSERT_TRUE(view.jobStatus);
    EXPECT_EQ(view.jobStatus->phase, "hub.phase.paused");
    EXPECT_EQ(view.jobActions.size(), 3u);
    EXPECT_EQ(view.languageNotes, (std::vector<std::string>{"hub.automatic_note"}));
    EXPECT_FALSE(view.jobDetail);
    // No phase speaks of deleting, which the details do not offer; a failed or retrying job says why,
    // as the downloads list does.
    struct Case {
        HubJob job;
        std::optional<std::string> detail;
    };
    // Without an error text there is no detail. A known error such as "http_connection" goes
    // through jobDetailText, while "posix (28)" is shown as it stands.
    const Case cases[] = {
        {support::makeJob("ecapa", HubJob::Phase::downloading, 10, 100), std::nullopt},
        {support::makeJob("ecapa", HubJob::Phase::retrying, 10, 100, 2, std::nullopt, "http_connection"),
         jobDetailText("http_connection", drawing.text)},
        {support::makeJob("ecapa", HubJob::Phase::failed, 10, 100, 3, std::nullopt, "posix (28)"), "posix (28)"},
    };
    for (const auto& c : cases) {
        // Replaces the whole list, so each case sees its own job and nothing left from the one
        // before.
        drawing.hub.jobs = {c.job};
        const auto shown = drawing.details("ecapa");
        EXPECT_FALSE(shown.note) << rawValue(c.job.phase);
        EXPECT_EQ(shown.jobDetail, c.detail) << rawValue(c.job.phase);
    }
}

TEST(ModelDetails, LocationSizeAndRepositoryLink) {
    DetailsDrawing drawing;
    auto view = drawing.details("hy-mt2-1.8b-8bit");
    // Without a folder there is no size at all, which differs from the zero shown further down for
    // a located model.
    EXPECT_FALSE(view.size);
    EXPECT_EQ(view.repository, "mlx-community/Hy-MT2-1.8B-8bit");
    // The link is the base address, a slash and the repository name.
    EXPECT_EQ(view.repositoryAddress, "https://models.example/mlx-community/Hy-MT2-1.8B-8bit");
    drawing.hub.installed["ecapa"] = "/folder/ecapa";
    view = drawing.details("ecapa");
    EXPECT_EQ(view.size, "0 bytes") << "no size entry counts as zero";
    EXPECT_EQ(view.revealFolder, std::filesystem::path("/folder/ecapa"));
    EXPECT_EQ(DetailsDrawing().details("nemotron-3.5").noLocale, std::nullopt);
    // An empty locale list gives the "no locale" text in place of rows; the recogniser above has
    // locales and leaves that text unset.
    const auto bare = modelDetails(LocalModel("bare", "org/bare", {}, "main"), drawing.context(), "");
    EXPECT_EQ(bare.noLocale, "hub.no_locale");
    EXPECT_TRUE(bare.languages.empty());
}

// The language identifier has no repository until its settings name one, and no runtime here even
// then: the page says why, offers nothing to download and claims no language as supported.
TEST(ModelDetails, AnIdentifierWithoutARepositoryIsNotAvailable) {
    DetailsDrawing drawing;
    drawing.settings.configuration.candidates = {"en-US", "zh-HK"};
    const auto view = drawing.details("ecapa");
    EXPECT_EQ(view.state, "hub.identifier_unavailable");
    EXPECT_TRUE(view.actions.empty());
    EXPECT_EQ(view.note, "hub.cannot_run_note");
    // Without a repository the link is empty, not the bare base address.
    EXPECT_EQ(view.repositoryAddress, "");
    ASSERT_GE(view.languages.size(), 2u);
    // An empty mark claims nothing: the identifier knows the language but has no runtime here to
    // serve it. A language it does not know is still marked as unsupported.
    EXPECT_EQ(view.languages[0].mark, "") << "en-US";
    EXPECT_EQ(view.languages[1].mark, "hub.unsupported") << "zh-HK";
    const LocalModel configured = LocalModel::languageIdentifier("org/lid", std::string(40, 'a'));
    // A repository changes the state from unavailable to cannot run, and the list of actions stays
    // empty.
    const auto withRepository = modelDetails(configured, drawing.context(), "https://models.example");
    EXPECT_TRUE(withRepository.actions.empty());
    EXPECT_EQ(withRepository.state, "hub.cannot_run");
    // A model that runs here marks what it serves.
    EXPECT_EQ(drawing.details("nemotron-3.5").languages[0].mark, "hub.supported");
}

TEST(ModelDetails, UseSwitchesTheTranslatorOrTheRecognitionEngine) {
    AppPreferences settings = AppPreferences::defaults("/external");
    settings.configuration.candidates = {"en-US"};
    EXPECT_EQ(usingModel(settings, LocalModel::named("hy-mt2-1.8b-8bit")).configuration.translation, TavikServices::TranslationService::onDevice);
    EXPECT_EQ(usingModel(settings, LocalModel::named("nemotron-3.5")).configuration.backend, TavikServices::RecognitionBackend::onDevice);
    // The identifier is neither a translator nor a recognition engine, so using it gives back
    // equal settings.
    EXPECT_EQ(usingModel(settings, LocalModel::named("ecapa")), settings);
}

TEST(ModelDetailsPage, ActionsReachTheHubTheSettingsAndTheRecognitionSettings) {
    ModelsPageFixture fixture;
    // Makes the recogniser fit for the settings, so that its use button is enabled once it is
    // installed.
    fixture.settings.configuration.candidates = {"en-US"};
    fixture.page->openDetails(ModelsPageFixture::model("nemotron-3.5"));
    EXPECT_EQ(fixture.page->mode(), ModelsPageMode::details);
    fixture.page->runModelAction(ModelAction::use); // not installed: no use button
    fixture.page->runModelAction(ModelAction::download);
    // One call only: the use action before it left no trace in the hub. The job that enqueue
    // creates then replaces the actions in the view.
    EXPECT_EQ(fixture.hub->calls, (std::vector<std::string>{"enqueue nemotron-3.5"}));
    EXPECT_TRUE(fixture.page->details()->jobStatus);
    EXPECT_TRUE(fixture.page->details()->actions.empty());

    // Puts the hub in the state of a finished download: no job, a folder and ownership. With the
    // job still there, the view would offer no actions to run.
    fixture.hub->current.jobs.clear();
    fixture.hub->current.installed["nemotron-3.5"] = "/folder/nemotron";
    fixture.hub->current.owned.insert("nemotron-3.5");
    // Both buttons are shown but disabled for an owned model, so running them must neither begin a
    // deletion nor leave an error.
    fixture.page->runModelAction(ModelAction::repair);
    fixture.page->runModelAction(ModelAction::remove);
    // Lets work that the two actions might have started come to light before the checks.
    fixture.run();
    EXPECT_FALSE(fixture.page->state().deleting);
    EXPECT_FALSE(fixture.page->state().operationError);
    fixture.page->runModelAction(ModelAction::use);
    EXPECT_EQ(fixture.settings.configuration.backend, TavikServices::RecognitionBackend::onDevice);
    fixture.page->revealModel();

    fixture.hub->current.installed["ecapa"] = "/folder/ecapa";
    // Opens another model while the first is still open; the actions that follow apply to the new
    // one.
    fixture.page->openDetails(ModelsPageFixture::model("ecapa"));
    fixture.page->runModelAction(ModelAction::recognitionSettings);
    // The events are in order of the actions: use changed the settings once, then the folder was
    // revealed, then the recognition settings were opened. The use action tried before
    // installation added none.
    EXPECT_EQ(fixture.events, (std::vector<std::string>{"settings", "reveal /folder/nemotron", "open recognition"}));
    fixture.page->closeDetails();
    EXPECT_EQ(fixture.page->mode(), ModelsPageMode::catalogue);
}

} // namespace
} // namespace TavikDesktop
