/*
 * Drives the language resources of the models page: what can be prepared, what rows and buttons
 * say meanwhile, and how a preparation ends. One test calls canPrepareSpeech on a hand-built
 * state. The others act on a fixture's page, whose work is queued, so an action is followed by
 * run() before its outcome is read. Holding a preparation freezes it midway, which exposes the
 * disabled buttons and the cancel button until it is released. The fixture's events record the
 * requests that went out, so an ignored click shows as an entry that is not there.
 */
#include <gtest/gtest.h>

#include "Foundation/ServiceError.hpp"
#include "models/LanguageResources.hpp"
#include "ModelsPageTestSupport.hpp"

namespace TavikDesktop {
namespace {

using support::ModelsPageFixture;
using TavikServices::PairAvailability;
using tavik::platform::speech::AssetStatus;

TEST(LanguageResources, SpeechPrepareNeedsEveryStateNoneUnsupportedAndOneSupported) {
    struct Case {
        std::vector<std::string> locales;
        // A locale absent from this map has not been loaded yet, which is different from being
        // unsupported but blocks the button just the same.
        std::map<std::string, AssetStatus> states;
        bool preparing;
        bool enabled;
    };
    // With en-US supported and fr-FR unknown the button stays off, since fr-FR may still turn out
    // unsupported. Two installed locales leave nothing to prepare. The last two rows hold the same
    // states and differ only in the running preparation, which alone turns the button off.
    const std::vector<Case> cases{
        {{}, {}, false, false},
        {{"en-US", "fr-FR"}, {{"en-US", AssetStatus::supported}}, false, false},
        {{"en-US", "fr-FR"}, {{"en-US", AssetStatus::supported}, {"fr-FR", AssetStatus::unsupported}}, false, false},
        {{"en-US", "fr-FR"}, {{"en-US", AssetStatus::installed}, {"fr-FR", AssetStatus::installed}}, false, false},
        {{"en-US", "fr-FR"}, {{"en-US", AssetStatus::installed}, {"fr-FR", AssetStatus::supported}}, false, true},
        {{"en-US", "fr-FR"}, {{"en-US", AssetStatus::installed}, {"fr-FR", AssetStatus::supported}}, true, false},
    };
    for (const Case& c : cases) {
        ModelsPageState state;
        state.speechStates = c.states;
        state.preparingSpeech = c.preparing;
        EXPECT_EQ(canPrepareSpeech(state, c.locales), c.enabled) << c.locales.size() << " " << c.states.size();
    }
}

TEST(LanguageResources, RowsShowStatesOrCheckingAndPairButtonsOnlyForSupportedPairs) {
    ModelsPageFixture fixture;
    // Rows follow the order of the candidates, so the indexes below stand for en-US, fr-FR, zh-TW
    // and de-DE.
    fixture.settings.configuration.candidates = {"en-US", "fr-FR", "zh-TW", "de-DE"};
    // Gives a second row a button beside en-US, which is needed to see how one preparation affects
    // another pair's button.
    fixture.pairStatus["de-DE"] = PairAvailability::supported;
    fixture.page->appear();
    fixture.run();
    auto speech = fixture.page->speechResources();
    // Stops the test before the rows are indexed out of range.
    ASSERT_EQ(speech.rows.size(), 4u);
    EXPECT_EQ(speech.rows[0].label, "en \u00B7 en-US");
    EXPECT_EQ(speech.rows[0].state, "hub.resource.installed");
    EXPECT_EQ(speech.rows[1].state, "hub.resource.unsupported");
    // Two languages are named while four rows are shown, and French is among them although
    // unsupported, so this text does not come from the candidates or their states.
    EXPECT_EQ(speech.allLanguages, "en (en-US) \u00B7 fr (fr-FR)");

    // Added after the load has run, so the locale gets a row at once but has no state, and the
    // fifth row reads "checking".
    fixture.settings.configuration.candidates.push_back("ja-JP"); // not loaded yet
    auto translation = fixture.page->translationResources();
    ASSERT_EQ(translation.rows.size(), 5u);
    EXPECT_EQ(translation.rows[0].label, "en \u2192 language.chinese_simplified"); // the languages' names
    EXPECT_EQ(translation.rows[0].button, (ResourceButton{"hub.prepare", true}));
    EXPECT_EQ(translation.rows[1].state, "hub.resource.unsupported");
    // An unsupported pair has no button at all, unlike a supported one that is merely disabled for
    // a while.
    EXPECT_FALSE(translation.rows[1].button);
    EXPECT_EQ(translation.rows[4].state, "hub.resource.checking");
    EXPECT_EQ(translation.note, "hub.apple_note");

    // Keeps the next pair preparation unfinished until release(0), so the page can be examined
    // while it runs.
    fixture.holdPairs = true;
    fixture.page->preparePair("de-DE");
    fixture.run();
    translation = fixture.page->translationResources();
    // Row 0 keeps its usual label and is only disabled. Row 3, the pair being prepared, is the one
    // whose label changes.
    EXPECT_EQ(translation.rows[0].button, (ResourceButton{"hub.prepare", false}));
    EXPECT_EQ(translation.rows[3].button, (ResourceButton{"hub.resource.preparing", false}));
    fixture.page->preparePair("en-US"); // disabled while one pair is prepared
    fixture.heldPairs.release(0);
    fixture.run();
    EXPECT_EQ(fixture.page->translationResources().rows[0].button, (ResourceButton{"hub.prepare", true}));
    // Counted after the held pair has finished and the loop has run, so the click on en-US was
    // dropped, not queued for later.
    EXPECT_EQ(std::count(fixture.events.begin(), fixture.events.end(), "prepare pair en-US/zh-CN"), 0);
}

TEST(LanguageResources, AChineseLocaleAndAChineseTargetAreTheSameLanguageAndTheTranslatorIsNotAsked) {
    ModelsPageFixture fixture;
    fixture.settings.configuration.candidates = {"zh-Hans-CN", "en-US"};
    fixture.page->appear();
    fixture.run();
    // Compares the whole map. zh-Hans-CN and the target zh-CN are spelled differently, so matching
    // them takes more than comparing the two strings.
    EXPECT_EQ(fixture.page->state().translationStates,
              (std::map<std::string, PairAvailability>{{"en-US", PairAvailability::supported},
                                                       {"zh-Hans-CN", PairAvailability::same}}));
    // The page settles "same" by itself: no status request for this pair went out.
    EXPECT_EQ(std::count(fixture.events.begin(), fixture.events.end(), "pair status zh-Hans-CN/zh-CN"), 0);
    EXPECT_EQ(fixture.page->translationResources().rows[0].state, "hub.resource.same");
}

TEST(LanguageResources, SpeechPreparationShowsItsProgressAndFailureThenReloadsTheStates) {
    ModelsPageFixture fixture;
    fixture.page->appear();
    fixture.run();
    ASSERT_TRUE(fixture.page->speechResources().prepare.enabled); // en-US installed, zh-CN supported
    // Runs inside the preparation, so it sees the page while the work is in progress. It marks
    // zh-CN installed before throwing, so the page can learn of that state only by reading it
    // again after the failure.
    fixture.speechPreparation = [&] {
        EXPECT_EQ(fixture.page->speechResources().prepare, (ResourceButton{"hub.resource.preparing", false}));
        fixture.speechStatus["zh-CN"] = AssetStatus::installed;
        throw std::system_error(std::make_error_code(std::errc::no_space_on_device));
    };
    fixture.page->prepareSpeech();
    fixture.run();
    // On Linux no_space_on_device is errno 28, which is the number in the details.
    EXPECT_EQ(fixture.page->state().operationError->details, "posix (28)");
    EXPECT_FALSE(fixture.page->state().preparingSpeech);
    EXPECT_EQ(fixture.page->state().speechStates.at("zh-CN"), AssetStatus::installed);
    EXPECT_EQ(std::count(fixture.events.begin(), fixture.events.end(), "prepare speech en-US zh-CN"), 1);
    fixture.page->prepareSpeech(); // everything installed now: the button is disabled
    fixture.run();
    // Still one request: the second click found both locales installed and started nothing.
    EXPECT_EQ(std::count(fixture.events.begin(), fixture.events.end(), "prepare speech en-US zh-CN"), 1);
}

TEST(LanguageResources, TheSamePairAgainRerunsTheSameConfigurationAndFailuresKeepTheStates) {
    ModelsPageFixture fixture;
    fixture.page->appear();
    fixture.run();
    fixture.page->preparePair("en-US");
    fixture.run();
    const auto first = *fixture.page->state().translationConfiguration;
    // The last number tells runs of the same pair apart. It is 0 for the first preparation and 1
    // when en-US to zh-CN is prepared again, so the two configurations do not compare equal.
    EXPECT_EQ(first, (TranslationPairConfiguration{"en-US", "zh-CN", 0}));
    EXPECT_EQ(fixture.page->state().previousPair, "en-US/zh-CN");
    EXPECT_FALSE(fixture.page->state().preparingPair);

    // Changed behind the page's back before the failing run. The state still reading "supported"
    // afterwards shows that a failed pair preparation does not reload, whereas a failed speech
    // preparation does.
    fixture.pairStatus["en-US"] = PairAvailability::installed;
    fixture.pairPreparation = [] { throw std::system_error(std::make_error_code(std::errc::operation_not_permitted)); };
    fixture.page->preparePair("en-US");
    fixture.run();
    EXPECT_EQ(fixture.page->state().translationConfiguration, (TranslationPairConfiguration{"en-US", "zh-CN", 1}));
    // Both preparations were requested, including the one that failed.
    EXPECT_EQ(std::count(fixture.events.begin(), fixture.events.end(), "prepare pair en-US/zh-CN"), 2);
    EXPECT_EQ(fixture.page->state().operationError->details, "posix (1)");
    EXPECT_FALSE(fixture.page->state().preparingPair);
    EXPECT_EQ(fixture.page->state().translationStates.at("en-US"), PairAvailability::supported) << "no refresh after a failure";

    // Refused by the package service: the page reads as the desktop does, not as a code.
    fixture.pairPreparation = [] {
        throw TavikServices::ServiceError("translation_download_required", "Translation download was not approved");
    };
    fixture.page->preparePair("en-US");
    fixture.run();
    // The expected text is looked up by the error's code in the page's own language, so the test
    // does not depend on the wording.
    EXPECT_EQ(fixture.page->failureLine(), localizedText("error.translation_download_required", fixture.page->localization()));
}

TEST(LanguageResources, APairPreparationEndedWithThePageIsNoFailureAndFreesTheButtons) {
    ModelsPageFixture fixture;
    fixture.holdPairs = true;
    fixture.page->appear();
    fixture.run();
    fixture.page->preparePair("en-US");
    fixture.run();
    // Makes sure the preparation is really under way before the page goes away.
    ASSERT_EQ(fixture.page->state().preparingPair, "en-US");
    fixture.page->disappear();
    fixture.run();
    // Leaving the page frees the pair although the held preparation has not been released yet.
    EXPECT_FALSE(fixture.page->state().preparingPair);
    fixture.heldPairs.release(0); // the preparation answers after all
    fixture.run();
    // The late answer arrives after the page was left and must not put an error there for the next
    // visit.
    EXPECT_FALSE(fixture.page->state().operationError);
    fixture.page->appear();
    fixture.run();
    EXPECT_EQ(fixture.page->translationResources().rows[0].button, (ResourceButton{"hub.prepare", true}));
}

// A preparation that waits on the package service (the user has not answered) can be cancelled on
// the page, as in the preparation window: the cancel asks the service and waits for the
// installation's end. Cancelled, the buttons come back and the states are read again; a cancel the
// service refuses is said under the pair until the installation ends as it ends.
TEST(LanguageResources, APreparationThatWaitsCanBeCancelled) {
    struct Case {
        const char* name;
        bool refused;    // the service refuses the cancel, and the preparation goes on
        bool endsCancelled; // else it ends as it would have: installed
    };
    const Case cases[] = {{"cancelled", false, true}, {"refused, then installed", true, false}};
    for (const bool speech : {true, false}) {
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(speech ? "speech: " : "pair: ") + c.name);
            ModelsPageFixture fixture;
            // Both kinds are held, so whichever one is started is still waiting when the cancel is
            // pressed.
            fixture.holdSpeech = fixture.holdPairs = true;
            // Makes the preparation end as cancelled once it is released. In the refused case no
            // hook is set, and it ends normally.
            if (c.endsCancelled) fixture.speechPreparation = fixture.pairPreparation = [] { throw TavikServices::TaskCancelled(); };
            fixture.page->appear();
            fixture.run();
            EXPECT_FALSE(fixture.page->speechResources().cancel);
            EXPECT_FALSE(fixture.page->translationResources().cancel);
            if (speech) fixture.page->prepareSpeech();
            else fixture.page->preparePair("en-US");
            fixture.run();
            // Asks the page each time it is called, since the button changes from offered to
            // cancelling and then goes away.
            auto cancel = [&] { return speech ? fixture.page->speechResources().cancel : fixture.page->translationResources().cancel; };
            ASSERT_EQ(cancel(), (ResourceButton{"hub.cancel", true}));
            // Drops the status requests made when the page appeared, so the one looked for at the
            // end must come from the reload.
            fixture.events.clear();
            fixture.page->cancelPreparation();
            fixture.run();
            // Asked, not yet ended.
            EXPECT_EQ(cancel(), (ResourceButton{"hub.cancelling", false}));
            // Asking for a cancel does not end the preparation: it counts as running until the
            // held work is released.
            EXPECT_EQ(speech ? fixture.page->state().preparingSpeech : fixture.page->state().preparingPair.has_value(), true);
            if (c.refused) {
                (speech ? fixture.speechRefused : fixture.pairRefused)();
                fixture.run();
                EXPECT_EQ(fixture.page->failureLine(), localizedText("error.install_cancel_refused", fixture.page->localization()));
                // A refusal for a pair is tied to that pair's row; for speech there is no pair to
                // name.
                EXPECT_EQ(fixture.page->state().failedPair, speech ? std::nullopt : std::optional<std::string>("en-US"));
            }
            if (speech) fixture.heldSpeech.release(0);
            else fixture.heldPairs.release(0);
            fixture.run();
            EXPECT_FALSE(fixture.page->state().preparingSpeech);
            EXPECT_FALSE(fixture.page->state().preparingPair);
            EXPECT_FALSE(fixture.page->state().cancellingSpeech);
            EXPECT_FALSE(fixture.page->state().cancellingPair);
            EXPECT_FALSE(fixture.page->speechResources().cancel);
            EXPECT_FALSE(fixture.page->translationResources().cancel);
            EXPECT_FALSE(fixture.page->state().operationError) << "neither a cancel nor its refusal is a failure once it ended";
            // Enabled after both endings because no hook changes the fixture's statuses, so the
            // reload finds zh-CN still supported.
            EXPECT_EQ(fixture.page->speechResources().prepare, (ResourceButton{"hub.prepare_languages", true}));
            EXPECT_EQ(fixture.page->translationResources().rows[0].button, (ResourceButton{"hub.prepare", true}));
            EXPECT_NE(std::find(fixture.events.begin(), fixture.events.end(), "speech status zh-CN"), fixture.events.end())
                << "the states are read again";
        }
    }
}

} // namespace
} // namespace TavikDesktop
