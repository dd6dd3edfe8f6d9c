/*
 * Checks the speech recognition rows and the edits behind them, without a window. The edit
 * functions change a preferences value in place, and the rows are then worked out from that value
 * and the locales on offer. Engine and language mode each have remembered choices, so the tests
 * switch away and back to see them return. The locale choices depend on the settings, so they are
 * asked for again after an engine change.
 */
#include "settings/SettingsRecognitionSection.hpp"

#include <gtest/gtest.h>

#include "model/DesktopChoices.hpp"

namespace TavikDesktop {
namespace {

const std::vector<std::string> systemLocales{"en-US", "zh-CN", "fr-FR", "de-DE"};
// Texts come out as their keys, with arguments in brackets, so the expectations do not depend on a
// translation.
const DesktopLocalization keys = DesktopLocalization::keys();

// Builds settings for the cloud engine. The locale follows the first candidate, or is \"ja-JP\"
// without any: {\"ja\", \"ko\"} gives \"ja\". Tests for another engine change the backend
// afterwards.
AppPreferences cloud(std::vector<std::string> candidates, bool diarization) {
    AppPreferences settings = AppPreferences::defaults("/tmp/models");
    settings.configuration.backend = TavikServices::RecognitionBackend::cloud;
    settings.configuration.candidates = std::move(candidates);
    settings.configuration.locale = settings.configuration.candidates.empty() ? "ja-JP" : settings.configuration.candidates[0];
    settings.configuration.allLanguages = false;
    settings.configuration.diarization = diarization;
    return settings;
}

std::vector<std::string> choicesFor(const AppPreferences& settings) {
    return recognitionLocaleChoices(settings, systemLocales);
}

// Selecting an engine puts the current languages and speaker setting aside under the old engine
// and brings back those of the new one. Without separate profiles the French chosen for the system
// recogniser would end up in the cloud service's list.
TEST(SettingsRecognitionSection, EngineRoundTripRestoresEachEnginesOwnProfile) {
    AppPreferences settings = cloud({"ja", "ko"}, true); // the cloud service's own codes

    selectRecognitionEngine(settings, "apple-speech", systemLocales);
    EXPECT_EQ(settings.configuration.backend, TavikServices::RecognitionBackend::system);
    // The switch has to turn this off, as the system recogniser gets no speakers row; the cloud
    // profile still remembers it as on.
    EXPECT_FALSE(settings.configuration.diarization);
    setDetectLanguage(settings, false, choicesFor(settings));
    setFixedRecognitionLocale(settings, "fr-FR");

    selectRecognitionEngine(settings, "soniox", systemLocales);
    // The codes come back as \"ja\" and \"ko\", not widened to regional forms such as \"ja-JP\".
    EXPECT_EQ(settings.configuration.candidates, (std::vector<std::string>{"ja", "ko"}));
    EXPECT_EQ(settings.configuration.locale, "ja");
    EXPECT_FALSE(settings.configuration.allLanguages);
    EXPECT_TRUE(settings.configuration.diarization);

    // And back again: the system recogniser's fixed French.
    selectRecognitionEngine(settings, "apple-speech", systemLocales);
    EXPECT_TRUE(settings.configuration.candidates.empty());
    EXPECT_EQ(settings.configuration.locale, "fr-FR");
    EXPECT_FALSE(settings.configuration.diarization);
}

TEST(SettingsRecognitionSection, RowsFollowTheEngineAndTheLanguageMode) {
    using Languages = SpeechRecognitionRows::Languages;
    AppPreferences sonioxAutomatic = cloud({"en-US", "zh-CN"}, false);
    AppPreferences sonioxAll = cloud({}, false);
    sonioxAll.configuration.allLanguages = true;
    AppPreferences systemFixed = cloud({}, false);
    systemFixed.configuration.backend = TavikServices::RecognitionBackend::system;
    systemFixed.configuration.locale = "de-DE";
    AppPreferences systemAutomatic = cloud({"en-US", "fr-FR"}, false);
    systemAutomatic.configuration.backend = TavikServices::RecognitionBackend::system;
    systemAutomatic.configuration.locale = "fr-FR";
    // A copy of the fixed case that differs in one flag, which a stored document can hold although
    // the system recogniser has no row for it. The rows then show a note instead of a language
    // list.
    AppPreferences systemAll = systemFixed;
    systemAll.configuration.allLanguages = true;

    struct Case {
        const char* name;
        AppPreferences settings;
        bool cloudRows; // engine help, speakers, all languages
        bool scopeNote;
        bool detect;
        Languages languages;
        // The row for the first language needs both the system recogniser and a list of
        // candidates; in the table just one case has both.
        bool initialRow;
        bool sonioxNote;
    };
    const Case cases[] = {
        {"cloud, candidates", sonioxAutomatic, true, false, true, Languages::candidates, false, true},
        {"cloud, all languages", sonioxAll, true, false, true, Languages::none, false, false},
        {"system, fixed", systemFixed, false, false, false, Languages::fixed, false, false},
        {"system, candidates", systemAutomatic, false, false, true, Languages::candidates, true, false},
        {"system, stored all languages", systemAll, false, true, true, Languages::none, false, false},
    };
    for (const Case& c : cases) {
        const SpeechRecognitionRows rows = speechRecognitionRows(c.settings, choicesFor(c.settings), keys);
        EXPECT_EQ(rows.engineHelp, c.cloudRows) << c.name;
        EXPECT_EQ(rows.speakersRow, c.cloudRows) << c.name;
        EXPECT_EQ(rows.allLanguagesRow, c.cloudRows) << c.name;
        EXPECT_EQ(rows.scopeNote, c.scopeNote) << c.name;
        EXPECT_EQ(rows.detectLanguage, c.detect) << c.name;
        EXPECT_EQ(rows.languages, c.languages) << c.name;
        EXPECT_EQ(rows.initialLanguageRow, c.initialRow) << c.name;
        EXPECT_EQ(rows.sonioxScopeNote, c.sonioxNote) << c.name;
    }

    const SpeechRecognitionRows rows = speechRecognitionRows(systemAutomatic, choicesFor(systemAutomatic), keys);
    EXPECT_EQ(rows.engines, (std::vector<SettingsChoice>{{"recognition.apple", "apple-speech"}, {"recognition.soniox", "soniox"}}));
    // The on-device recogniser shows only while it is the engine (the models page chooses it).
    AppPreferences onDevice = systemAutomatic;
    // Changes the engine alone, so the extra entry at the end of the list comes from the backend
    // in use.
    onDevice.configuration.backend = TavikServices::RecognitionBackend::onDevice;
    EXPECT_EQ(speechRecognitionRows(onDevice, choicesFor(onDevice), keys).engines.back(),
              (SettingsChoice{"recognition.nemotron", "nemotron-0.6b"}));
    // Just the two candidates are offered, not the four system locales, and each title is the
    // language without its region.
    EXPECT_EQ(rows.initialChoices, (std::vector<SettingsChoice>{{"en", "en-US"}, {"fr", "fr-FR"}}));
    EXPECT_EQ(rows.initialSelection, "fr-FR");
    const SpeechRecognitionRows fixed = speechRecognitionRows(systemFixed, choicesFor(systemFixed), keys);
    EXPECT_EQ(fixed.fixedSelection, "de-DE");
    EXPECT_EQ(fixed.fixedChoices.size(), systemLocales.size());
}

// The same locales are unsupported in different positions: as some of the candidates, as the whole
// list, and as the fixed language. Removal is offered for candidates, while a fixed language has
// to be replaced by choosing another.
TEST(SettingsRecognitionSection, UnsupportedLanguagesAreNamedAndRemovedOnlyFromCandidates) {
    const std::vector<std::string> choices{"en-US", "fr-FR"};
    AppPreferences settings = cloud({"en-US", "ja-JP", "ko-KR"}, false);
    settings.configuration.backend = TavikServices::RecognitionBackend::system;

    SpeechRecognitionRows rows = speechRecognitionRows(settings, choices, keys);
    // Both missing languages are named in one note, in candidate order and without their regions.
    EXPECT_EQ(rows.unsupportedNote, "recognition.unsupported_selection(ja, ko)");
    EXPECT_TRUE(rows.removeUnsupported);
    removeUnsupportedLanguages(settings, choices);
    EXPECT_EQ(settings.configuration.candidates, (std::vector<std::string>{"en-US"}));
    EXPECT_FALSE(speechRecognitionRows(settings, choices, keys).unsupportedNote);

    // None left: a fixed language still to be chosen.
    AppPreferences none = cloud({"ja-JP", "ko-KR"}, false);
    none.configuration.backend = TavikServices::RecognitionBackend::system;
    removeUnsupportedLanguages(none, choices);
    EXPECT_TRUE(none.configuration.candidates.empty());
    // The locale is emptied as well. Keeping \"ja-JP\" would leave a fixed language that the
    // recogniser does not support.
    EXPECT_EQ(none.configuration.locale, "");
    EXPECT_EQ(speechRecognitionRows(none, choices, keys).languages, SpeechRecognitionRows::Languages::fixed);

    // A fixed language that is not supported is named, without a button.
    AppPreferences fixed = cloud({}, false);
    fixed.configuration.backend = TavikServices::RecognitionBackend::system;
    fixed.configuration.locale = "ja-JP";
    rows = speechRecognitionRows(fixed, choices, keys);
    EXPECT_TRUE(rows.unsupportedNote);
    EXPECT_FALSE(rows.removeUnsupported);
}

// Turning detection off and on again must not lose either mode's choices: German for the fixed
// mode, and the candidates with their initial language for the automatic one.
TEST(SettingsRecognitionSection, DetectLanguageSwitchBringsBackEachModesLastChoices) {
    AppPreferences settings = cloud({}, false);
    settings.configuration.backend = TavikServices::RecognitionBackend::system;
    settings.configuration.locale = "de-DE";
    const std::vector<std::string> choices = choicesFor(settings);

    setDetectLanguage(settings, true, choices);
    ASSERT_TRUE(settings.configuration.automaticRecognition());
    // Nothing was remembered for the automatic mode yet, so the switch has to fill in candidates
    // itself; an empty list would leave the mode fixed.
    EXPECT_EQ(settings.configuration.candidates, (std::vector<std::string>{"en-US", "zh-CN"}));
    setInitialRecognitionLocale(settings, "zh-CN", choices);
    EXPECT_EQ(settings.automaticLocale(), "zh-CN");

    setDetectLanguage(settings, false, choices);
    EXPECT_TRUE(settings.configuration.candidates.empty());
    EXPECT_EQ(settings.configuration.locale, "de-DE");

    setDetectLanguage(settings, true, choices);
    EXPECT_EQ(settings.configuration.candidates, (std::vector<std::string>{"en-US", "zh-CN"}));
    // The initial language chosen before comes back too, and not the first candidate, which would
    // be \"en-US\".
    EXPECT_EQ(settings.configuration.locale, "zh-CN");

    // An initial language that is not a candidate changes nothing.
    setInitialRecognitionLocale(settings, "fr-FR", choices);
    EXPECT_EQ(settings.configuration.locale, "zh-CN");
}

} // namespace
} // namespace TavikDesktop
