/*
 * Builds the catalogue view from the page's context: the filter controls, a row for each model
 * that filteredModels returns, the entries for services the system manages and the storage texts.
 * A row's state comes from statusKey, which weighs what the hub has located, what it owns and what
 * the preferences require. The model details take their state line from the same functions, so
 * both places agree. Everything here reads the context and changes nothing in it.
 */
#include "models/ModelCatalogue.hpp"

#include "Foundation/TextJoin.hpp"
#include "Hub/ModelRuntime.hpp"
#include "models/ModelsText.hpp"

namespace TavikDesktop {

using TavikServices::joinedText;
using TavikServices::LocalModel;

namespace {

// These entries have no LocalModel and do not pass through filteredModels, so the filter is
// applied to them here. They have no install state, so the installed-only filter hides them.
bool systemEntryShown(const ModelsFilter& filter, const char* category, const char* name, const DesktopLocalization& text) {
    if (filter.installedOnly) return false;
    if (filter.category != "all" && filter.category != category) return false;
    return filter.search.empty() || containsIgnoringCase(name, filter.search, text);
}

} // namespace

// Several conditions can hold at once, so the order of the tests decides. The first two apply only
// when nothing is located or owned; a model already on disk is described by that instead. A model
// that is owned, located and in use gives "hub.selected", while one that is in use but neither
// located nor owned can still give "hub.not_installed".
std::string statusKey(const LocalModel& model, const ModelHubState& hub, const AppPreferences& modelPreferences) {
    const bool located = hub.located(model.name());
    const bool owned = hub.owns(model.name());
    const bool inUse = modelPreferences.configuration.requiredLocalModelNames().count(model.name()) != 0;
    if (!model.available() && !located && !owned) return "hub.identifier_unavailable";
    if (!TavikOnDevice::runsOnThisSystem(model) && !located && !owned) return "hub.cannot_run";
    // Has to come before the plain test for owned below, which would report a model with missing
    // files as installed.
    if (owned && !located) return "hub.needs_repair";
    if (inUse && located) return "hub.selected";
    if (owned) return "hub.installed";
    if (!located) return "hub.not_installed";
    // What is left is located but not owned: the hub found it without having installed it.
    return "hub.borrowed";
}

std::string statusText(const LocalModel& model, const ModelsPageContext& context) {
    return localizedText(statusKey(model, context.hub, context.modelPreferences), context.text);
}

std::string languageSummary(const LocalModel& model, const DesktopLocalization& localization) {
    const auto& locales = model.locales();
    if (locales.empty()) return localizedText("hub.no_locale", localization);
    std::vector<std::string> entries;
    for (std::size_t index = 0; index < locales.size() && index < 4; ++index)
        entries.push_back(languageDisplayName(locales[index], true, localization) + " " + locales[index]);
    // The ellipsis says "and more" even for a short list: the details page has the full one.
    return joinedText(entries, " \u00B7 ") + " \u2026";
}

// Sums over the owned names only, so a borrowed model adds nothing to the total.
std::int64_t managedSize(const ModelHubState& hub) {
    std::int64_t total = 0;
    for (const std::string& name : hub.owned) total += hub.size(name);
    return total;
}

ModelCatalogueView modelCatalogue(const ModelsPageContext& context) {
    const DesktopLocalization& text = context.text;
    const auto& configuration = context.settings.configuration;
    const ModelsFilter& filter = context.state.filter;
    ModelCatalogueView view;
    view.currentLanguages = localizedText("hub.current_languages",
                                          {languageListDisplayName(configuration.recognitionLocales(), text),
                                           languageDisplayName(configuration.target, true, text)},
                                          text);
    view.searchPlaceholder = localizedText("hub.search", text);
    view.categoryLabel = localizedText("hub.category", text);
    // The value "all" is the one systemEntryShown takes as no category filter, so the two have to
    // stay the same. The other values are raw category names, and only the titles are localized.
    view.categories.push_back({localizedText("hub.all", text), "all"});
    for (TavikServices::ModelCategory category : TavikServices::allModelCategories()) {
        const std::string raw(TavikServices::rawValue(category));
        view.categories.push_back({localizedText("hub.category." + raw, text), raw});
    }
    // Counts every job whatever its phase, so paused and failed ones are included, and the filter
    // has no effect on it.
    view.downloadsTitle = localizedText("hub.downloads", {std::to_string(context.hub.jobs.size())}, text);
    view.installedOnlyTitle = localizedText("hub.installed_only", text);
    view.compatibleOnlyTitle = localizedText("hub.compatible_only", text);

    for (const LocalModel& model : filteredModels(filter, context.hub, configuration, text)) {
        CatalogueRow row{model, model.title(), localizedText("hub.details", text)};
        row.stateLine = localizedText("hub.category." + std::string(TavikServices::rawValue(model.category())), text) +
                        " \u00B7 " + statusText(model, context);
        row.languages = languageSummary(model, text);
        // Judged against context.settings, whereas the in-use state in statusText follows
        // context.modelPreferences. When the two differ, a row can read as selected and still
        // carry a warning.
        const auto problems = incompatibilities(model, configuration, text);
        if (!problems.empty()) row.warning = localizedText("hub.incompatible", {joinedText(problems, ", ")}, text);
        if (const HubJob* job = context.hub.job(model.name())) row.job = jobStatus(*job, text, context.now);
        view.rows.push_back(std::move(row));
    }

    const std::string managed = localizedText("hub.system_managed", text);
    // The search sees the bare name, not the label, so typing a word from the localized system
    // note does not find the entry.
    if (systemEntryShown(filter, "recognition", "PocketSphinx", text)) view.speechEntry = "PocketSphinx \u00B7 " + managed;
    if (systemEntryShown(filter, "translation", "Apertium", text)) view.translationEntry = "Apertium \u00B7 " + managed;
    view.onlineService = "Google \u00B7 " + localizedText("hub.online_service", text);

    view.managedSize = localizedText("hub.managed_size", {byteCountText(managedSize(context.hub), text)}, text);
    view.storageTitle = localizedText("hub.storage", text);
    view.storageHelp = context.hub.root.string();
    view.cacheTitle = localizedText("hub.existing_cache", text);
    view.cachePath = context.settings.cachePath;
    view.chooseCacheTitle = localizedText("hub.choose_cache", text);
    view.chooseCachePrompt = localizedText("recognition.use_folder", text);
    view.cacheNote = localizedText("hub.cache_note", text);
    return view;
}

} // namespace TavikDesktop
