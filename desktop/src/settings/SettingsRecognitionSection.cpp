/*
 * Builds the speech-recognition rows from the stored preferences and applies the user's changes to
 * them. The configuration has three shapes that the code tells apart in this order: all languages,
 * one fixed locale when there are no candidates, or a list of candidates. The setters move between
 * these shapes, and most of them call updateRemembered around the change so that a choice left
 * behind can be restored. They edit the preferences in place, so the rows must be built again
 * afterwards.
 */
#include "settings/SettingsRecognitionSection.hpp"

#include "model/DesktopChoices.hpp"
#include "tray/TrayEngineMenu.hpp"

namespace TavikDesktop {
namespace {

std::vector<SettingsChoice> languageChoices(const std::vector<std::string>& codes, const LanguageMarks& marks,
                                            const DesktopLocalization& localization) {
    std::vector<SettingsChoice> choices;
    for (const std::string& code : codes) choices.push_back({markedLanguageTitle(code, false, marks, localization), code});
    return choices;
}

} // namespace

SpeechRecognitionRows speechRecognitionRows(const AppPreferences& settings, const std::vector<std::string>& choices,
                                            const DesktopLocalization& localization, const LanguageMarks& marks,
                                            bool cloudSetUp) {
    const SessionConfiguration& c = settings.configuration;
    const bool soniox = c.backend == TavikServices::RecognitionBackend::cloud;
    SpeechRecognitionRows rows;
    // The service's name is its own in every language. The on-device recogniser is chosen on the
    // models page, where its model is installed; here it shows while it is the engine, and can be left.
    for (const auto& engine : offeredEngines(c.backend))
        rows.engines.push_back({engineTitle(engine, cloudSetUp, localization),
                                engine.backend == c.backend ? c.backend.spelling() : std::string(storedName(engine.backend))});
    // The loop gives the current engine this same spelling instead of storedName, so the selection
    // matches its entry even where the two differ.
    rows.engine = c.backend.spelling();
    rows.engineHelp = soniox;
    if (soniox && !cloudSetUp) rows.setupNote = localizedText("recognition.cloud_setup", localization);
    rows.speakersRow = soniox;

    std::vector<std::string> unsupported;
    for (const std::string& locale : c.recognitionLocales())
        if (!localeIsSupported(locale, choices)) unsupported.push_back(locale);
    if (!unsupported.empty()) {
        rows.unsupportedNote =
            localizedText("recognition.unsupported_selection", {languageListDisplayName(unsupported, localization)}, localization);
        // Removal is offered only for a candidate list. A single fixed locale is replaced by
        // picking another one.
        rows.removeUnsupported = !c.candidates.empty();
    }
    rows.scopeNote = c.allLanguages && !soniox;
    rows.detectLanguage = c.automaticRecognition();
    rows.automaticNote = automaticDetectionNote(settings, choices, marks, localization);
    rows.allLanguagesRow = soniox;

    // Comes after the notes and switches, which apply to all languages too. The language lists
    // below are then left at their defaults.
    if (c.allLanguages) return rows;
    if (c.candidates.empty()) {
        rows.languages = SpeechRecognitionRows::Languages::fixed;
        rows.fixedChoices = languageChoices(choices, marks, localization);
        // Goes through the same matching as the support check, so the selection is one of the
        // offered choices and not the stored spelling.
        rows.fixedSelection = matchingSupportedLocale(c.locale, choices);
        return rows;
    }
    rows.languages = SpeechRecognitionRows::Languages::candidates;
    rows.sonioxScopeNote = soniox;
    if (!soniox) {
        rows.initialLanguageRow = true;
        // Only candidates that match a supported choice can be picked as the initial language; the
        // others are covered by the note above.
        rows.initialChoices = languageChoices(matchingSupportedLocales(c.candidates, choices), marks, localization);
        rows.initialSelection = matchingSupportedLocale(settings.automaticLocale(), choices);
    }
    return rows;
}

void selectRecognitionEngine(AppPreferences& settings, const std::string& engine,
                             const std::vector<std::string>& systemSpeechLocales) {
    // The locales are looked up for the new engine, not the one still stored, since each engine
    // may support different ones.
    const TavikServices::RecognitionBackendName backend(engine);
    settings.selectEngine(backend, speechLocales(backend, systemSpeechLocales));
}

void removeUnsupportedLanguages(AppPreferences& settings, const std::vector<std::string>& choices) {
    // Keeps the order of the candidates. If A, B and C are stored and only B is supported,
    // automatic recognition goes on with B alone.
    std::vector<std::string> kept;
    for (const std::string& locale : settings.configuration.candidates)
        if (localeIsSupported(locale, choices)) kept.push_back(locale);
    if (!kept.empty()) {
        settings.useAutomaticRecognition(kept);
        return;
    }
    // The empty locale stays until the user picks a language; the model refuses it meanwhile.
    settings.updateRemembered();
    // All three fields change together. With the flag off and no candidates the configuration
    // counts as one fixed locale, here an empty one, and the second updateRemembered call must see
    // the finished state.
    settings.configuration.allLanguages = false;
    settings.configuration.locale.clear();
    settings.configuration.candidates.clear();
    settings.updateRemembered();
}

void setDetectLanguage(AppPreferences& settings, bool on, const std::vector<std::string>& choices,
                       const LanguageMarks& marks) {
    if (on) {
        settings.useAutomaticRecognition(automaticCandidatesHere(settings, choices, marks));
    } else {
        settings.updateRemembered(); // leaves `remembered` present, holding the last fixed locale
        settings.configuration.allLanguages = false;
        // Has to follow the first updateRemembered call, which makes sure `remembered` holds a
        // value to read. Clearing the candidates next is what makes this a fixed choice.
        settings.configuration.locale = settings.remembered->fixedLocale;
        settings.configuration.candidates.clear();
        settings.updateRemembered();
    }
    // Runs for both directions, so whichever shape was just set is brought in line with the
    // supported choices.
    settings = settings.normalized(choices);
}

void setFixedRecognitionLocale(AppPreferences& settings, const std::string& locale) {
    // Called before the fields change so that it sees the outgoing choice, and again at the end
    // for the new one. Clearing the candidates in between matters, because a leftover list would
    // make speechRecognitionRows show candidates instead of the fixed locale.
    settings.updateRemembered();
    settings.configuration.allLanguages = false;
    settings.configuration.locale = locale;
    settings.configuration.candidates.clear();
    settings.updateRemembered();
}

void setInitialRecognitionLocale(AppPreferences& settings, const std::string& locale,
                                 const std::vector<std::string>& choices) {
    // Normalising comes first, so the initial locale is set on the candidates as they will be
    // stored and is not altered by a later pass here.
    settings = settings.normalized(choices);
    settings.setAutomaticLocale(locale);
}

} // namespace TavikDesktop
