#include "tray/RecognitionSection.hpp"

#include <algorithm>

#include "model/DesktopChoices.hpp"

namespace TavikDesktop {

RecognitionSection recognitionSection(const AppPreferences& stored, const RecognitionMenuDraft* draft,
                                      const std::vector<std::string>& offeredLocales,
                                      const DesktopLocalization& localization, const LanguageMarks& marks) {
    const AppPreferences& preferences = draft ? draft->value : stored;
    const auto& configuration = preferences.configuration;
    const auto remembered = preferences.remembered ? *preferences.remembered : RememberedSettings::from(configuration);
    // While one language is in force the boxes show what switching detection on would take here.
    const auto whenOff = automaticCandidatesHere(preferences, offeredLocales, marks);
    const auto list = draft ? draft->candidates(whenOff)
                            : (configuration.candidates.empty() ? whenOff : remembered.automaticCandidates);
    const bool soniox = configuration.backend == TavikServices::RecognitionBackend::cloud;

    RecognitionSection section;
    section.automatic = configuration.automaticRecognition();
    section.allLanguages = configuration.allLanguages;
    section.countHidden = configuration.allLanguages;
    section.countTitle = configuration.allLanguages
                             ? localizedText("recognition.all_languages", localization)
                             : localizedText(soniox ? "recognition.soniox_count" : "recognition.count",
                                             {std::to_string(list.size())}, localization);
    for (const auto& locale : offeredLocales) {
        RecognitionSection::Candidate candidate{locale};
        if (!configuration.allLanguages) {
            candidate.ticked = std::find(list.begin(), list.end(), locale) != list.end();
            // Never untick the last candidate, never tick beyond the engine's limit.
            candidate.enabled = candidate.ticked ? list.size() > 1 : list.size() < configuration.candidateLimit();
        }
        section.candidates.push_back(std::move(candidate));
    }
    section.initialLanguageHidden = soniox;
    section.initialLanguages = list;
    section.initialLocale = preferences.automaticLocale();
    // One language ticks what is stored: the locale itself while it is in force, else the one the
    // mode would take up again; matched by language onto the offered list.
    const bool fixed = !configuration.allLanguages && configuration.candidates.empty();
    section.automaticNote = automaticDetectionNote(preferences, offeredLocales, marks, localization);
    section.fixedLocale = matchingSupportedLocale(fixed ? configuration.locale : remembered.fixedLocale, offeredLocales);
    return section;
}

} // namespace TavikDesktop
