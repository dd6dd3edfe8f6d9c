/*
 * Narrows the model catalogue to what the user's filters let through and names the languages a
 * model lacks for the current settings. filteredModels puts each entry through matchesFilter,
 * which turns to incompatibilities for the compatible-only filter and to modelSearchText for the
 * search. Nothing is kept between calls, so a result holds only for the settings, hub state and
 * localization passed in.
 */
#include "models/ModelsFilter.hpp"

#include <algorithm>
#include <set>

#include "Models/ModelLanguages.hpp"
#include "models/ModelsText.hpp"

namespace TavikDesktop {

using TavikServices::LocalModel;
using TavikServices::ModelCategory;

namespace {

std::vector<std::string> unsupported(const LocalModel& model, const std::vector<std::string>& locales,
                                     const DesktopLocalization& localization) {
    const bool written = model.category() == ModelCategory::translation;
    std::vector<std::string> out;
    for (const std::string& locale : locales)
        if (!model.supports(locale)) out.push_back(languageDisplayName(locale, written, localization));
    return out;
}

// Two locales of one language (a locale listed twice counts) leave the identifier no way to tell
// them apart.
bool sharesLanguage(const std::vector<std::string>& locales) {
    std::set<std::string> languages;
    for (const std::string& locale : locales) languages.insert(TavikServices::ModelLanguages::language(locale));
    // The set drops repeats: if "en-US" and "en-GB" both give the language "en", one language
    // stands against two locales, and 1 < 2 answers true.
    return languages.size() < locales.size();
}

} // namespace

std::vector<std::string> incompatibilities(const LocalModel& model, const TavikSession::SessionConfiguration& configuration,
                                           const DesktopLocalization& localization) {
    std::vector<std::string> locales = configuration.recognitionLocales();
    switch (model.category()) {
    case ModelCategory::recognition: return unsupported(model, locales, localization);
    case ModelCategory::translation:
        // The target goes into the local copy of the list, behind the recognition locales, so its
        // name comes last in the result.
        locales.push_back(configuration.target);
        return unsupported(model, locales, localization);
    case ModelCategory::languageDetection: {
        std::vector<std::string> out = unsupported(model, locales, localization);
        if (locales.size() >= 2 && sharesLanguage(locales))
            out.push_back(localizedText("hub.ambiguous_candidates", localization));
        return out;
    }
    case ModelCategory::components: return {};
    }
    // Reached only by a category value outside the cases above, which then counts as compatible.
    return {};
}

std::string modelSearchText(const LocalModel& model, const DesktopLocalization& localization) {
    std::string text = model.title() + " " + model.repository() + " ";
    bool first = true;
    for (const std::string& locale : model.locales()) {
        if (!first) text += ' ';
        first = false;
        text += locale + " " + languageDisplayName(locale, false, localization);
    }
    return text;
}

bool matchesFilter(const LocalModel& model, const ModelsFilter& filter, const ModelHubState& hub,
                   const TavikSession::SessionConfiguration& configuration, const DesktopLocalization& localization) {
    // The checks stop at the first that fails, so the search text is built only for a model that
    // passed the others, and only when there is something to search for.
    if (filter.category != "all" && filter.category != TavikServices::rawValue(model.category())) return false;
    if (filter.installedOnly && !hub.located(model.name())) return false;
    if (filter.compatibleOnly && !incompatibilities(model, configuration, localization).empty()) return false;
    return filter.search.empty() || containsIgnoringCase(modelSearchText(model, localization), filter.search, localization);
}

std::vector<LocalModel> filteredModels(const ModelsFilter& filter, const ModelHubState& hub,
                                       const TavikSession::SessionConfiguration& configuration,
                                       const DesktopLocalization& localization, const std::vector<LocalModel>& catalog) {
    std::vector<LocalModel> out;
    for (const LocalModel& model : catalog)
        if (matchesFilter(model, filter, hub, configuration, localization)) out.push_back(model);
    // Categories follow the numeric order of their enumerators. Models of one category keep their
    // catalogue order, which a plain sort would not promise.
    std::stable_sort(out.begin(), out.end(), [](const LocalModel& a, const LocalModel& b) {
        return static_cast<int>(a.category()) < static_cast<int>(b.category());
    });
    return out;
}

} // namespace TavikDesktop
