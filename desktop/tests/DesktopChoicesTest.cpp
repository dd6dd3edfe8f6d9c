/*
 * Pins down how languages and recognition engines are chosen and offered, from matching a locale
 * against a supported list to the lists and notes the settings show. The functions under test are
 * given the preferences, the supported locales and the marks of what this computer lacks, so no
 * engine or model is loaded. An empty supported list means "not known", and the code then falls
 * back to stored or default locales instead of offering nothing. Several tests change one
 * AppPreferences step by step, so the order of their statements matters: a later check builds on
 * the configuration and the remembered settings left by earlier ones.
 */
#include "model/DesktopChoices.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace TavikDesktop;
using Locales = std::vector<std::string>;

namespace {

// Shared by the tests and constant; each takes a copy before changing anything.
const AppPreferences defaults = AppPreferences::defaults("/models");
// Holds two regions for some languages, to show that one per language is picked.
const Locales systemLocales = {"en-US", "en-GB", "zh-CN", "zh-TW", "fr-FR", "fr-CA", "de-DE", "ja-JP"};

} // namespace

TEST(DesktopChoicesTest, Matching) {
    // Two language codes can mean the same language: nb is matched by no, and fil by tl.
    EXPECT_EQ(matchingSupportedLocale("nb-NO", {"de", "no"}), "no");
    EXPECT_TRUE(localeIsSupported("fil-PH", {"tl"}));
    EXPECT_FALSE(localeIsSupported("fr-FR", {"en-US"}));
    // With nothing known to be supported, the locale comes back as it is.
    EXPECT_EQ(matchingSupportedLocale("fr-CA", {}), "fr-CA");
    // The region may change even when the exact locale is on the list: French is represented by
    // fr-FR.
    EXPECT_EQ(matchingSupportedLocale("fr-CA", {"en-US", "fr-FR", "fr-CA"}), "fr-FR");
    EXPECT_EQ(matchingSupportedLocales({"en-US", "en-US", "fr-FR"}, {}), (Locales{"en-US", "fr-FR"}));
    // Both inputs map to en-US, which is listed once.
    EXPECT_EQ(matchingSupportedLocales({"en-GB", "en-US"}, {"en-US"}), (Locales{"en-US"}));
}

TEST(DesktopChoicesTest, OrderedLocaleChoices) {
    // With supported locales given, extra is ignored, so ja-JP is absent from the first result; it
    // is used when supported is empty. Otherwise one region per language survives, such as zh-CN
    // over zh-TW and yue-HK over yue-CN, in an order that does not depend on the input's.
    struct Case {
        Locales supported, extra, expected;
    } cases[] = {
        {{"zh-TW", "zh-CN", "ko-KR", "en-US", "de-DE"}, {"ja-JP"}, {"en-US", "zh-CN", "ko-KR", "de-DE"}},
        {{}, {"ja-JP", "fr-FR"}, {"ja-JP", "fr-FR"}},
        {{}, {}, {}},
        {{"yue-CN", "yue-HK", "sw-TZ", "sw-KE", "en-GB", "ar-AE"}, {}, {"en-GB", "ar-AE", "sw-TZ", "yue-HK"}},
        {{"fr-CA", "fr-FR", "pt-PT"}, {}, {"fr-FR", "pt-PT"}},
    };
    for (const auto& c : cases) EXPECT_EQ(orderedLocaleChoices(c.supported, c.extra), c.expected);
}

TEST(DesktopChoicesTest, SwitchingEnginesSavesAndRestoresProfiles) {
    AppPreferences p = defaults;
    const Locales soniox = speechLocales(TavikServices::RecognitionBackend::cloud, {});
    p.selectEngine(TavikServices::RecognitionBackend::cloud, soniox);
    EXPECT_EQ(p.configuration.backend, TavikServices::RecognitionBackend::cloud);
    // The cloud engine names its languages without a region, so the candidates are rewritten on
    // the way in.
    EXPECT_EQ(p.configuration.candidates, (Locales{"en", "zh"}));
    p.configuration.allLanguages = true;
    p.configuration.diarization = true;
    p.configuration.locale = "fr";

    // Leaving an engine stores its settings in its profile; the system engine starts without the
    // two flags just set.
    p.selectEngine(TavikServices::RecognitionBackend::system, systemLocales);
    EXPECT_FALSE(p.configuration.diarization);
    EXPECT_FALSE(p.configuration.allLanguages);
    // The bare codes get back the regions that the system's list knows.
    EXPECT_EQ(p.configuration.candidates, (Locales{"en-US", "zh-CN"}));
    EXPECT_EQ(p.recognitionProfiles.at("soniox").locale, "fr");
    EXPECT_TRUE(p.recognitionProfiles.at("soniox").diarization);

    // Chosen while on the other engine: stays.
    p.configuration.applicationExecutable = "org.example.player";
    p.configuration.translation = TavikServices::TranslationService::web;
    // Copies the direct edits above into the remembered settings.
    p.updateRemembered();

    // Coming back takes languages and flags from the profile, while the application and the
    // translation service stay as last chosen.
    p.selectEngine(TavikServices::RecognitionBackend::cloud, soniox);
    EXPECT_TRUE(p.configuration.allLanguages);
    EXPECT_TRUE(p.configuration.diarization);
    EXPECT_EQ(p.configuration.locale, "fr");
    EXPECT_EQ(p.remembered->applicationExecutable, "org.example.player");
    EXPECT_EQ(p.remembered->translationService, TavikServices::TranslationService::web);

    AppPreferences same = p;
    // Choosing the engine already in use changes nothing, even with an empty list of locales.
    same.selectEngine(TavikServices::RecognitionBackend::cloud, {});
    EXPECT_EQ(same, p);

    // A profile that says diarization never turns it on for another engine.
    p.recognitionProfiles["nemotron-0.6b"] = RecognitionProfile{"en-US", {}, false, true, RememberedSettings::from(p.configuration)};
    p.selectEngine(TavikServices::RecognitionBackend::onDevice, speechLocales(TavikServices::RecognitionBackend::onDevice, {}));
    EXPECT_FALSE(p.configuration.diarization);
}

TEST(DesktopChoicesTest, EngineWithoutProfileKeepsLocalesNormalised) {
    AppPreferences p = defaults;
    p.configuration.candidates = {"en-GB", "fr-CA"};
    p.configuration.locale = "fr-CA";
    // No profile exists for this engine, so the current languages are carried over and mapped:
    // en-GB to en-US, fr-CA to fr-FR.
    p.selectEngine(TavikServices::RecognitionBackend::onDevice, speechLocales(TavikServices::RecognitionBackend::onDevice, {}));
    EXPECT_EQ(p.configuration.candidates, (Locales{"en-US", "fr-FR"}));
    EXPECT_EQ(p.configuration.locale, "fr-FR");
    EXPECT_FALSE(p.configuration.diarization);
}

TEST(DesktopChoicesTest, AutomaticAndFixedRecognition) {
    AppPreferences p = defaults;
    p.configuration.candidates = {"en-US", "fr-FR"};
    p.configuration.locale = "de-DE";
    // The current locale is not among the candidates, so the first candidate is taken.
    EXPECT_EQ(p.automaticLocale(), "en-US");

    AppPreferences none = defaults;
    none.configuration.candidates = {};
    none.remembered = RememberedSettings{{}, "", "ja-JP", std::nullopt, TavikServices::TranslationService::system};
    // With no candidates and an empty remembered locale the result is en-US; the ja-JP remembered
    // beside it is not used.
    EXPECT_EQ(none.automaticLocale(), "en-US");

    AppPreferences fixed = defaults;
    fixed.configuration.candidates = {};
    fixed.configuration.locale = "ja-JP";
    // Keeps the fixed language for a later return, then moves the current one to the first of the
    // new candidates.
    fixed.useAutomaticRecognition(Locales{"fr-FR", "ja-JP"});
    EXPECT_EQ(fixed.configuration.candidates, (Locales{"fr-FR", "ja-JP"}));
    EXPECT_EQ(fixed.remembered->fixedLocale, "ja-JP");
    EXPECT_EQ(fixed.configuration.locale, "fr-FR");

    AppPreferences unchanged = fixed;
    // A language outside the candidates is refused without a trace; ja-JP below is one of them and
    // is also remembered.
    unchanged.setAutomaticLocale("de-DE");
    EXPECT_EQ(unchanged, fixed);
    fixed.setAutomaticLocale("ja-JP");
    EXPECT_EQ(fixed.configuration.locale, "ja-JP");
    EXPECT_EQ(fixed.remembered->automaticLocale, "ja-JP");

    // Languages the identifier cannot tell turn its assistance off.
    AppPreferences assisted = defaults;
    assisted.configuration.lidAssistance = true;
    assisted.useAutomaticRecognition(Locales{"en-US", "yue-HK"});
    EXPECT_FALSE(assisted.configuration.lidAssistance);
}

TEST(DesktopChoicesTest, NormalisationLeavesAllLanguagesAlone) {
    AppPreferences p = defaults;
    p.configuration.allLanguages = true;
    p.configuration.candidates = {"en-GB"};
    p.remembered = RememberedSettings{{"en-GB"}, "en-GB", "fr-CA", std::nullopt, TavikServices::TranslationService::system};
    // Both en-GB and fr-CA could be mapped onto this list, but recognition of all languages leaves
    // them untouched.
    EXPECT_EQ(p.normalized({"en-US", "fr-FR"}), p);

    AppPreferences fixed = defaults;
    fixed.configuration.candidates = {};
    fixed.configuration.locale = "fr-CA";
    AppPreferences n = fixed.normalized({"en-US", "fr-FR"});
    EXPECT_EQ(n.configuration.locale, "fr-FR");
    // The remembered fixed language follows the configuration, so the two do not drift apart.
    EXPECT_EQ(n.remembered->fixedLocale, "fr-FR");
}

TEST(DesktopChoicesTest, ListsOffered) {
    AppPreferences p = defaults;
    p.configuration.backend = TavikServices::RecognitionBackend::system;
    p.configuration.candidates = {"ko-KR"};
    p.configuration.locale = "ko-KR";
    p.remembered = RememberedSettings{{"en-US", "zh-CN"}, "zh-CN", "ja-JP", std::nullopt, TavikServices::TranslationService::system};
    // The system list is not loaded: the stored locales are offered.
    EXPECT_EQ(recognitionLocaleChoices(p, {}), (Locales{"en-US", "zh-CN", "ja-JP", "ko-KR"}));
    // Once the list is loaded it decides: ko-KR is dropped although it is the stored choice, and
    // each language appears with one region.
    EXPECT_EQ(recognitionLocaleChoices(p, systemLocales), (Locales{"en-US", "zh-CN", "ja-JP", "fr-FR", "de-DE"}));

    p.configuration.translation = TavikServices::TranslationService::none;
    p.configuration.target = "sw-KE";
    Locales expected = defaultTranslationTargets();
    // The current target is added at the end when the defaults lack it, so the selection stays
    // visible.
    expected.push_back("sw-KE");
    EXPECT_EQ(translationTargetChoices(p, {}), expected);

    p.configuration.translation = TavikServices::TranslationService::system;
    p.configuration.target = "zh-CN";
    EXPECT_EQ(translationTargetChoices(p, {}), defaultTranslationTargets());
    // Script codes become regions, zh-Hans to zh-CN and zh-Hant to zh-TW, and nl stays bare. The
    // result has its own order, not the system's.
    EXPECT_EQ(translationTargetChoices(p, {"fr", "zh-Hant", "en-GB", "zh-Hans", "nl"}), (Locales{"en-US", "zh-CN", "zh-TW", "fr-FR", "nl"}));

    // A stored target written without its region takes the place of its language's entry.
    struct StoredCase {
        std::string target;
        Locales system;
        Locales expected;
    };
    // In the first row es stands where es-ES would, so Spanish is not listed twice; fr does the
    // same within the default list. A target the system does not offer, such as sw, is put at the
    // end.
    const StoredCase storedCases[] = {
        {"es", {"en", "es", "ca"}, {"en-US", "es", "ca"}},
        {"es-ES", {"en", "es", "ca"}, {"en-US", "es-ES", "ca"}},
        {"fr", {}, {"en-US", "zh-CN", "zh-TW", "ja-JP", "ko-KR", "fr", "de-DE", "es-ES", "it-IT", "pt-BR", "ru-RU", "ar-SA", "hi-IN"}},
        {"sw", {"en", "es"}, {"en-US", "es-ES", "sw"}},
    };
    for (const auto& c : storedCases) {
        SCOPED_TRACE(c.target);
        // The translation service is still the system's from the checks above; only the target
        // changes per case.
        p.configuration.target = c.target;
        EXPECT_EQ(translationTargetChoices(p, c.system), c.expected);
    }

    p.configuration.translation = TavikServices::TranslationService::onDevice;
    Locales local = translationTargetChoices(p, {});
    // Compares the start of the list alone, which therefore needs at least three entries.
    EXPECT_EQ(Locales(local.begin(), local.begin() + 3), (Locales{"en-US", "zh-CN", "zh-TW"}));
}

TEST(DesktopChoicesTest, CandidateSummary) {
    const auto en = DesktopLocalization::english();
    EXPECT_EQ(candidateLanguageSummary({}, en, {}), "");
    EXPECT_EQ(candidateLanguageSummary({"fr-FR"}, en, {}), "French");
    // The first language is named and the others are counted: three candidates give "+2".
    EXPECT_EQ(candidateLanguageSummary({"fr-FR", "de-DE", "ja-JP"}, en, {}), "French +2");
}

// Switching automatic detection on takes the remembered candidates this computer can recognise.
TEST(DesktopChoicesTest, AutomaticDetectionTakesWhatCanBeRecognisedHere) {
    const Locales offered{"en-US", "zh-CN", "fr-FR", "de-DE"};
    // A locale present in the marks cannot be recognised here; an empty map marks none.
    const LanguageMarks mandarinMissing{{"zh-CN", {}}};
    struct Case {
        const char* name;
        Locales remembered;
        std::string locale;
        LanguageMarks marks;
        Locales candidates;
    };
    const Case cases[] = {
        {"both recognisable", {"en-US", "zh-CN"}, "en-US", {}, {"en-US", "zh-CN"}},
        {"Mandarin not installed", {"en-US", "zh-CN"}, "en-US", mandarinMissing, {"en-US"}},
        {"matched onto the offered locales", {"fr", "zh-CN", "de"}, "fr-FR", mandarinMissing, {"fr-FR", "de-DE"}},
        {"none recognisable: the current language", {"zh-CN"}, "fr-FR", mandarinMissing, {"fr-FR"}},
        {"nothing recognisable at all: as remembered", {"zh-CN"}, "zh-CN",
         {{"en-US", {}}, {"zh-CN", {}}, {"fr-FR", {}}, {"de-DE", {}}}, {"zh-CN"}},
    };
    for (const Case& c : cases) {
        auto preferences = AppPreferences::defaults("/tmp/models");
        preferences.configuration.locale = c.locale;
        preferences.configuration.candidates.clear();
        preferences.remembered = RememberedSettings::from(preferences.configuration);
        // Set after the copy from the configuration, which would otherwise overwrite it with the
        // emptied candidates.
        preferences.remembered->automaticCandidates = c.remembered;
        // Third case traced: fr becomes fr-FR, zh-CN is dropped as marked, de becomes de-DE. If
        // nothing is left, the current language is used, and if that is marked too, the remembered
        // list is returned unchanged.
        EXPECT_EQ(automaticCandidatesHere(preferences, offered, c.marks), c.candidates) << c.name;
    }

    // The note while fewer than two candidates can be recognised here names what can.
    const auto keys = DesktopLocalization::keys();
    auto automatic = AppPreferences::defaults("/tmp/models");
    automatic.configuration.candidates = {"en-US", "zh-CN"};
    EXPECT_EQ(automaticDetectionNote(automatic, offered, {}, keys), std::nullopt);
    // One of the two candidates is marked, so the note appears. It names the offered languages
    // that work here, en-US, fr-FR and de-DE, not just the chosen ones.
    EXPECT_EQ(automaticDetectionNote(automatic, offered, mandarinMissing, keys),
              localizedText("recognition.automatic_needs_two", {languageListDisplayName({"en-US", "fr-FR", "de-DE"}, keys)}, keys));
    // The sole offered language is marked, so there is none to name and a different text is used;
    // this localization gives the key itself as the text.
    EXPECT_EQ(automaticDetectionNote(automatic, {"zh-CN"}, mandarinMissing, keys), "recognition.automatic_none_here");
    automatic.configuration.candidates.clear(); // one fixed language: no note
    EXPECT_EQ(automaticDetectionNote(automatic, offered, mandarinMissing, keys), std::nullopt);
}
