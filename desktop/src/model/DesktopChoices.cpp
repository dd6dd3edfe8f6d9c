/*
 * Turns stored language settings and engine language lists into the choices a user sees, and keeps
 * the preferences consistent as those choices change. The free functions match locales by language
 * and reduce a list to one locale per language. On top of them sit the recognition, translation
 * target and automatic detection lists, filtered by the marks for this computer. The
 * AppPreferences methods pass through updateRemembered, which saves the side in use (automatic or
 * fixed) before another takes its place. An engine change stores the old engine's profile,
 * restores the new one's if present, then normalizes the result onto the supported locales.
 */
#include "model/DesktopChoices.hpp"

#include <algorithm>
#include <map>

#include <unicode/locid.h>

#include "LanguageCatalogs.hpp"

namespace TavikDesktop {
namespace {

namespace Catalogs = TavikSession::LanguageCatalogs;

bool contains(const std::vector<std::string>& list, const std::string& value) {
    return std::find(list.begin(), list.end(), value) != list.end();
}

// The locale completed with its likely script and region ("yue" gives "yue-Hant-HK").
std::string maximal(const std::string& locale) {
    std::string tag = locale;
    std::replace(tag.begin(), tag.end(), '_', '-');
    UErrorCode status = U_ZERO_ERROR;
    icu::Locale parsed = icu::Locale::forLanguageTag(tag, status);
    // A tag ICU cannot parse or complete comes back with only its underscores changed to hyphens,
    // so two such tags still compare equal when their text is the same.
    if (U_FAILURE(status)) return tag;
    parsed.addLikelySubtags(status);
    if (U_FAILURE(status)) return tag;
    std::string out = parsed.toLanguageTag<std::string>(status);
    return U_SUCCESS(status) ? out : tag;
}

// Picks the one locale that stands for a language, returned in the group's own spelling. The
// priority list's locale wins if the group has it, then the member with the language's likely
// script and region ("pl-PL" for "pl"), then the first in text order. The group is taken by value,
// so sorting it leaves the caller's list alone and makes the result independent of input order.
std::string representative(const std::string& language, std::vector<std::string> group) {
    if (group.empty()) return {};
    std::sort(group.begin(), group.end());
    for (const auto& preferred : languagePriority()) {
        if (Catalogs::language(preferred) != language) continue;
        const std::string target = Catalogs::normalized(preferred);
        for (const auto& member : group)
            if (Catalogs::normalized(member) == target) return member;
        // Only the first priority locale of the language counts; if the group lacks it, the
        // likely-region test below decides.
        break;
    }
    const std::string bare = maximal(language);
    for (const auto& member : group)
        if (maximal(member) == bare) return member;
    return group.front();
}

// Stands in for settings not remembered yet by deriving them from the current configuration. It
// returns a copy and stores nothing, so const callers can use it; updateRemembered does the
// storing.
RememberedSettings rememberedOr(const AppPreferences& preferences) {
    return preferences.remembered.value_or(RememberedSettings::from(preferences.configuration));
}

} // namespace

std::optional<TavikServices::CaptureSourceKind> startableSource(const TavikSession::SessionConfiguration& configuration) {
    using TavikServices::CaptureSourceKind;
    const auto kind = configuration.source.kind();
    if (kind == CaptureSourceKind::system || kind == CaptureSourceKind::microphone) return kind;
    return std::nullopt;
}

const std::vector<std::string>& languagePriority() {
    static const std::vector<std::string> locales = {"en-US", "zh-CN", "ja-JP", "ko-KR", "fr-FR", "de-DE",
                                                     "es-ES", "it-IT", "pt-BR", "ru-RU", "ar-SA", "hi-IN"};
    return locales;
}

const std::vector<std::string>& defaultTranslationTargets() {
    static const std::vector<std::string> locales = {"en-US", "zh-CN", "zh-TW", "ja-JP", "ko-KR", "fr-FR", "de-DE",
                                                     "es-ES", "it-IT", "pt-BR", "ru-RU", "ar-SA", "hi-IN"};
    return locales;
}

bool localeIsSupported(const std::string& locale, const std::vector<std::string>& supported) {
    const std::string code = Catalogs::cloudCode(locale);
    return std::any_of(supported.begin(), supported.end(), [&](const std::string& s) { return Catalogs::cloudCode(s) == code; });
}

std::string matchingSupportedLocale(const std::string& locale, const std::vector<std::string>& supported) {
    const std::string code = Catalogs::cloudCode(locale);
    for (const auto& candidate : supported)
        if (Catalogs::cloudCode(candidate) == code) return candidate;
    // The unmatched locale comes back unchanged, so the result alone does not show whether there
    // was a match. A caller that needs to know must also ask localeIsSupported, as
    // automaticCandidatesHere does.
    return locale;
}

std::vector<std::string> matchingSupportedLocales(const std::vector<std::string>& locales, const std::vector<std::string>& supported) {
    std::vector<std::string> result;
    std::vector<std::string> languages;
    for (const auto& locale : locales) {
        std::string matched = matchingSupportedLocale(locale, supported);
        // Duplicates are judged on the matched locale's language, not on its full text. With an
        // empty supported list, "en-US" followed by "en-GB" therefore still yields just "en-US".
        // Input order is kept, so the earlier candidate wins.
        std::string language = Catalogs::language(matched);
        if (contains(languages, language)) continue;
        languages.push_back(language);
        result.push_back(std::move(matched));
    }
    return result;
}

std::vector<std::string> orderedLocaleChoices(const std::vector<std::string>& supported, const std::vector<std::string>& extra) {
    std::map<std::string, std::vector<std::string>> groups;
    for (const auto& locale : supported) groups[Catalogs::language(locale)].push_back(locale);
    // Until the supported list is loaded, the caller's own locales are grouped instead, so the
    // current choice still has an entry to show. Once the list has entries, a stored locale
    // outside it adds nothing.
    if (supported.empty())
        for (const auto& locale : extra) groups[Catalogs::language(locale)].push_back(locale);

    std::vector<std::string> priority;
    for (const auto& locale : languagePriority()) priority.push_back(Catalogs::language(locale));
    auto rank = [&](const std::string& language) {
        auto it = std::find(priority.begin(), priority.end(), language);
        return static_cast<std::size_t>(it - priority.begin()); // 12 when not a priority language
    };
    std::vector<std::string> languages;
    for (const auto& [language, group] : groups) languages.push_back(language);
    // The map is in key order already, so a stable sort by rank keeps equal ranks in key order.
    std::stable_sort(languages.begin(), languages.end(), [&](const auto& a, const auto& b) { return rank(a) < rank(b); });

    std::vector<std::string> result;
    for (const auto& language : languages) {
        std::string chosen = representative(language, groups[language]);
        if (!chosen.empty()) result.push_back(std::move(chosen));
    }
    return result;
}

std::vector<std::string> speechLocales(const TavikServices::RecognitionBackendName& engine, const std::vector<std::string>& systemSpeechLocales) {
    if (engine == TavikServices::RecognitionBackend::cloud) return Catalogs::cloudCodes();
    if (engine == TavikServices::RecognitionBackend::onDevice) return Catalogs::recogniserLocales();
    return systemSpeechLocales;
}

std::vector<std::string> recognitionLocaleChoices(const AppPreferences& preferences, const std::vector<std::string>& systemSpeechLocales) {
    const auto& c = preferences.configuration;
    const RememberedSettings remembered = rememberedOr(preferences);
    // Collects the locales in use and the remembered ones from both modes. They matter only while
    // speechLocales returns an empty list, as it can for the system recogniser.
    std::vector<std::string> extra = c.candidates;
    extra.push_back(c.locale);
    extra.insert(extra.end(), remembered.automaticCandidates.begin(), remembered.automaticCandidates.end());
    extra.push_back(remembered.fixedLocale);
    return orderedLocaleChoices(speechLocales(c.backend, systemSpeechLocales), extra);
}

TavikServices::TranslationServiceName offeredTranslationService(const AppPreferences& preferences) {
    const auto& chosen = preferences.configuration.translation;
    return chosen == TavikServices::TranslationService::none ? rememberedOr(preferences).translationService : chosen;
}

std::vector<std::string> translationTargetChoices(const AppPreferences& preferences,
                                                  const std::vector<std::string>& systemTranslationLocales,
                                                  const LanguageMarks& marks) {
    const auto service = offeredTranslationService(preferences);
    const auto& defaults = defaultTranslationTargets();
    // The defaults remain the source for services without a list of their own here, and for the
    // system service while its list is empty.
    std::vector<std::string> source = defaults;
    if (service == TavikServices::TranslationService::onDevice)
        source = Catalogs::translatorLanguages();
    else if (service == TavikServices::TranslationService::system && !systemTranslationLocales.empty())
        source = systemTranslationLocales;

    std::vector<std::string> targets;
    for (const auto& entry : source) {
        // Each entry is rewritten to the spelling used in the defaults, because both the mark
        // lookup and the duplicate test below compare exact text. The two Chinese scripts are
        // separate languages here and keep separate entries; a language absent from the defaults
        // keeps the service's spelling.
        const std::string language = Catalogs::translationLanguage(entry);
        std::string target = entry;
        if (language == "zh") {
            target = "zh-CN";
        } else if (language == "zh-Hant") {
            target = "zh-TW";
        } else {
            auto match = std::find_if(defaults.begin(), defaults.end(),
                                      [&](const std::string& d) { return Catalogs::translationLanguage(d) == language; });
            if (match != defaults.end()) target = *match;
        }
        auto mark = marks.find(target);
        // Only a mark of kind missing removes a target; one with any other mark stays in the list.
        // recognisableLocales is stricter and drops a locale for any mark.
        if (mark != marks.end() && mark->second.kind == LanguageMark::Kind::missing) continue;
        if (!contains(targets, target)) targets.push_back(std::move(target));
    }
    // The stored target stands in for the entry of its language ("es" for "es-ES"), so the list
    // never names one language twice and the stored one is the entry ticked.
    const std::string& stored = preferences.configuration.target;
    // This runs after the mark filter, so the current target is put back even if it was marked
    // missing.
    const std::string storedLanguage = Catalogs::translationLanguage(stored);
    auto same = std::find_if(targets.begin(), targets.end(),
                             [&](const std::string& t) { return Catalogs::translationLanguage(t) == storedLanguage; });
    if (same != targets.end())
        *same = stored;
    else
        targets.push_back(stored);

    // Ranks by language rather than text, so a stored "es" gets the position of "es-ES", 7. A
    // language outside the defaults gets 13, the list's length, and such entries follow in text
    // order.
    auto rank = [&](const std::string& locale) {
        const std::string language = Catalogs::translationLanguage(locale);
        return static_cast<std::size_t>(
            std::find_if(defaults.begin(), defaults.end(),
                         [&](const std::string& d) { return Catalogs::translationLanguage(d) == language; }) -
            defaults.begin());
    };
    std::sort(targets.begin(), targets.end(), [&](const auto& a, const auto& b) {
        std::size_t ra = rank(a), rb = rank(b);
        return ra != rb ? ra < rb : a < b;
    });
    return targets;
}

std::vector<std::string> recognisableLocales(const std::vector<std::string>& locales, const LanguageMarks& marks) {
    std::vector<std::string> found;
    for (const std::string& locale : locales)
        if (!marks.contains(locale)) found.push_back(locale);
    return found;
}

std::vector<std::string> automaticCandidatesHere(const AppPreferences& preferences, const std::vector<std::string>& offered,
                                                 const LanguageMarks& marks) {
    const RememberedSettings remembered = rememberedOr(preferences);
    const std::vector<std::string> candidates = matchingSupportedLocales(remembered.automaticCandidates, offered);
    std::vector<std::string> here = recognisableLocales(candidates, marks);
    if (!here.empty()) return here;
    const std::string current = matchingSupportedLocale(preferences.configuration.locale, offered);
    // Support is checked as well as the marks, because a locale without a match comes back as it
    // was and would have no mark either.
    if (!marks.contains(current) && localeIsSupported(current, offered)) return {current};
    const std::vector<std::string> anyHere = recognisableLocales(offered, marks);
    if (!anyHere.empty()) return {anyHere.front()};
    // Nothing can be recognised here, so the matched candidates are returned despite their marks.
    // The result is empty if none were remembered.
    return candidates;
}

std::optional<std::string> automaticDetectionNote(const AppPreferences& preferences, const std::vector<std::string>& offered,
                                                  const LanguageMarks& marks, const DesktopLocalization& localization) {
    const SessionConfiguration& c = preferences.configuration;
    if (!c.automaticRecognition() || c.allLanguages) return std::nullopt;
    // Matching first merges variants of one language, so two English candidates count as one and
    // the note still appears. Exactly two recognisable languages are enough to suppress it.
    if (recognisableLocales(matchingSupportedLocales(c.candidates, offered), marks).size() >= 2) return std::nullopt;
    const std::vector<std::string> here = recognisableLocales(offered, marks);
    if (here.empty()) return localizedText("recognition.automatic_none_here", localization);
    return localizedText("recognition.automatic_needs_two", {languageListDisplayName(here, localization)}, localization);
}

std::string candidateLanguageSummary(const std::vector<std::string>& candidates, const DesktopLocalization& localization,
                                     const std::vector<std::string>& supported) {
    // The count is taken after matching, so it is of distinct languages: "en-US", "en-GB" and
    // "ja-JP" give the English name and " +1", not " +2". An empty list is left to
    // languageListDisplayName.
    std::vector<std::string> matched = matchingSupportedLocales(candidates, supported);
    if (matched.size() <= 1) return languageListDisplayName(matched, localization);
    return languageListDisplayName({matched.front()}, localization) + " +" + std::to_string(matched.size() - 1);
}

// --- AppPreferences ------------------------------------------------------------------------------

void AppPreferences::updateRemembered() {
    // Starts from what was remembered and overwrites only the side in use, so the fixed locale
    // survives a spell of automatic detection and the candidates survive a spell of fixed
    // recognition. Having no application, or translation switched off, likewise keeps the last
    // value. Afterwards `remembered` holds a value, which selectEngine and useAutomaticRecognition
    // rely on when they dereference it.
    RememberedSettings r = rememberedOr(*this);
    const auto& c = configuration;
    if (!c.candidates.empty()) {
        r.automaticCandidates = c.candidates;
        // Keeps the remembered start locale a member of the remembered candidates.
        r.automaticLocale = contains(c.candidates, c.locale) ? c.locale : c.candidates.front();
    } else {
        r.fixedLocale = c.locale;
    }
    if (c.applicationExecutable) r.applicationExecutable = c.applicationExecutable;
    if (c.translation != TavikServices::TranslationService::none) r.translationService = c.translation;
    remembered = std::move(r);
}

void AppPreferences::selectEngine(const TavikServices::RecognitionBackendName& engine, const std::vector<std::string>& supportedLocales) {
    if (engine == configuration.backend) return;
    // Must come first: it fills `remembered`, which is dereferenced next, and brings it up to date
    // before it goes into the old engine's profile. That profile is filed under the old backend's
    // spelling, so the backend may change only afterwards.
    updateRemembered();
    recognitionProfiles[configuration.backend.spelling()] =
        RecognitionProfile{configuration.locale, configuration.candidates, configuration.allLanguages, configuration.diarization, *remembered};
    if (auto it = recognitionProfiles.find(engine.spelling()); it != recognitionProfiles.end()) {
        const RecognitionProfile profile = it->second;
        configuration.locale = profile.locale;
        configuration.candidates = profile.candidates;
        configuration.allLanguages = profile.allLanguages;
        configuration.diarization = profile.diarization;
        // The application and the translation service do not change with the engine.
        remembered = RememberedSettings{profile.remembered.automaticCandidates, profile.remembered.automaticLocale,
                                        profile.remembered.fixedLocale, remembered->applicationExecutable, remembered->translationService};
    } else {
        // Without a stored profile the locale, candidates and all-languages choice carry over from
        // the old engine, to be matched below. Speaker diarization starts switched off.
        configuration.diarization = false;
    }
    configuration.backend = engine;
    // Diarization stays on only for the cloud engine, even if a restored profile had it on.
    if (engine != TavikServices::RecognitionBackend::cloud) configuration.diarization = false;
    *this = normalized(orderedLocaleChoices(supportedLocales, {}));
}

std::string AppPreferences::automaticLocale() const {
    std::vector<std::string> list = configuration.candidates;
    std::string locale = configuration.locale;
    // With a fixed locale in use there are no current candidates, so the answer is where automatic
    // detection would start if switched on. A start outside the list gives way to the first
    // candidate, and an empty list gives "en-US".
    if (list.empty()) {
        const RememberedSettings r = rememberedOr(*this);
        list = r.automaticCandidates;
        locale = r.automaticLocale;
    }
    if (contains(list, locale)) return locale;
    return list.empty() ? "en-US" : list.front();
}

void AppPreferences::useAutomaticRecognition(const std::optional<std::vector<std::string>>& candidates) {
    // Saves the outgoing state before the candidates are replaced; otherwise a fixed locale in use
    // would be lost. It also makes `remembered` safe to dereference below.
    updateRemembered();
    configuration.allLanguages = false;
    configuration.candidates = candidates ? *candidates : remembered->automaticCandidates;
    // One candidate that language identification does not support turns the assistance off. A
    // later list without such a language does not turn it back on here.
    if (!configuration.unsupportedLIDLanguages().empty()) configuration.lidAssistance = false;
    const auto& list = configuration.candidates;
    // The previous start is kept if the new list still has it, else the first candidate takes
    // over. The second updateRemembered then records the new list and start together.
    if (contains(list, remembered->automaticLocale))
        configuration.locale = remembered->automaticLocale;
    else
        configuration.locale = list.empty() ? "en-US" : list.front();
    updateRemembered();
}

void AppPreferences::setAutomaticLocale(const std::string& locale) {
    std::vector<std::string> list =
        configuration.candidates.empty() ? rememberedOr(*this).automaticCandidates : configuration.candidates;
    // A locale outside the list is ignored and nothing changes, not even the mode. The comparison
    // is by exact text, so the locale must already be matched.
    if (!contains(list, locale)) return;
    useAutomaticRecognition(list);
    // Has to follow useAutomaticRecognition, which sets the locale to the remembered start and
    // would overwrite this one. The update after it makes the new start the remembered one.
    configuration.locale = locale;
    updateRemembered();
}

AppPreferences AppPreferences::normalized(const std::vector<std::string>& supportedLocales) const {
    AppPreferences copy = *this;
    // With all languages on there is no selection to match, so the copy is returned as it is, its
    // remembered settings included.
    if (configuration.allLanguages) return copy;
    if (!configuration.candidates.empty()) {
        std::vector<std::string> candidates = matchingSupportedLocales(configuration.candidates, supportedLocales);
        std::string start = matchingSupportedLocale(automaticLocale(), supportedLocales);
        // The setters run only on a real difference, so matching settings keep their LID
        // assistance as stored. Merging can drop the start: with no supported locales, "en-US" and
        // "en-GB" starting at "en-GB" become "en-US" alone. setAutomaticLocale then ignores
        // "en-GB", and the "en-US" chosen by useAutomaticRecognition stands.
        if (candidates != configuration.candidates || start != configuration.locale) {
            copy.useAutomaticRecognition(candidates);
            copy.setAutomaticLocale(start);
        }
    } else {
        std::string locale = matchingSupportedLocale(configuration.locale, supportedLocales);
        if (locale != configuration.locale) {
            copy.updateRemembered();
            copy.configuration.allLanguages = false;
            copy.configuration.locale = locale;
            copy.configuration.candidates.clear();
            copy.updateRemembered();
        }
    }
    // The remembered settings are matched even if the current selection needed no change, since
    // the mode not in use may hold locales of another engine. Settings never remembered stay
    // unset.
    if (copy.remembered) {
        RememberedSettings& r = *copy.remembered;
        r.automaticCandidates = matchingSupportedLocales(r.automaticCandidates, supportedLocales);
        std::string start = matchingSupportedLocale(r.automaticLocale, supportedLocales);
        // The matched start is kept if it is among the candidates or there are none to choose
        // from; otherwise the first candidate replaces it.
        r.automaticLocale = r.automaticCandidates.empty() || contains(r.automaticCandidates, start) ? start : r.automaticCandidates.front();
        r.fixedLocale = matchingSupportedLocale(r.fixedLocale, supportedLocales);
    }
    return copy;
}

} // namespace TavikDesktop
