/*
 * Works out which languages cannot be used yet and words their list entries. Two functions query
 * the recogniser and the translator and build maps that hold only languages lacking something. The
 * title function then looks a code up in such a map, so an absent entry gives the plain name.
 */
#include "model/LanguageMarks.hpp"

#include <algorithm>

#include "Models/ModelLanguages.hpp"

namespace TavikDesktop {

using tavik::platform::TranslationPairStatus;
using tavik::platform::speech::AssetStatus;

LanguageMarks speechModelMarks(const tavik::platform::speech::SpeechSystem& speech, const std::vector<std::string>& locales,
                               const ModelPackage& packageOf) {
    LanguageMarks marks;
    for (const std::string& locale : locales) {
        if (speech.status(locale) == AssetStatus::installed) continue;
        // The lookup may be unset; without a package the default mark, `missing`, applies.
        const auto package = packageOf ? packageOf(locale) : std::nullopt;
        marks[locale] = package ? LanguageMark{LanguageMark::Kind::package, *package} : LanguageMark{};
    }
    return marks;
}

LanguageMarks translationPairMarks(const tavik::platform::SystemTranslator& translator, const std::vector<std::string>& sources,
                                   const std::vector<std::string>& targets) {
    LanguageMarks marks;
    for (const std::string& target : targets) {
        bool missing = false;
        std::vector<std::string> packages;
        for (const std::string& source : sources) {
            // The start-up asks nothing of a source in the target's own language.
            if (TavikServices::ModelLanguages::sameTranslationLanguage(source, target)) continue;
            const TranslationPairStatus status = translator.status(source, target);
            if (status == TranslationPairStatus::installed) continue;
            // A package is asked for only when the pair is supported; any other status that is not
            // installed counts as having none.
            const auto package = status == TranslationPairStatus::supported ? translator.configuration(source, target).package
                                                                            : std::nullopt;
            if (!package) {
                // One pair without a package decides the whole target, so the remaining sources
                // are not queried.
                missing = true;
                break;
            }
            // Several sources may need the same package, which is listed once.
            if (std::find(packages.begin(), packages.end(), *package) == packages.end()) packages.push_back(*package);
        }
        // `missing` outranks packages already collected: if one source needs package A and another
        // has none, A is not shown.
        if (missing) {
            marks[target] = LanguageMark{};
        } else if (!packages.empty()) {
            std::string joined;
            for (const auto& package : packages) joined += (joined.empty() ? "" : ", ") + package;
            marks[target] = LanguageMark{LanguageMark::Kind::package, joined};
        }
    }
    return marks;
}

std::string markedLanguageTitle(const std::string& code, bool byScript, const LanguageMarks& marks,
                                const DesktopLocalization& localization) {
    std::string name = languageDisplayName(code, byScript, localization);
    auto it = marks.find(code);
    if (it == marks.end()) return name;
    if (it->second.kind == LanguageMark::Kind::package)
        return localizedText("language.needs_package", {name, it->second.package}, localization);
    return localizedText("language.not_installed", {name}, localization);
}

} // namespace TavikDesktop
