/*
 * Assembles the details of one model and works out which buttons its state permits. modelDetails
 * takes the state line from the catalogue's statusText and the languages from detailLanguages,
 * then adds either the status and buttons of the hub's job or the buttons of modelActions, not
 * both. usingModel belongs to the use button: it works on its own copy of the settings and returns
 * it, so nothing takes effect until the caller applies the result.
 */
#include "models/ModelDetails.hpp"

#include <algorithm>
#include <set>

#include "Foundation/TextJoin.hpp"
#include "Hub/ModelRuntime.hpp"
#include "models/ModelCatalogue.hpp"
#include "Models/ModelLanguages.hpp"
#include "models/ModelsText.hpp"

namespace TavikDesktop {

using TavikServices::joinedText;
using TavikServices::LocalModel;
using TavikServices::ModelCategory;

namespace {

// Called only for a model without a job. A model that is neither located nor owned gets a download
// button or nothing; one that is either gets buttons by category, and repair and delete are added
// only when it is owned, so a borrowed model never shows them.
std::vector<ModelActionButton> modelActions(const LocalModel& model, const ModelsPageContext& context, bool inUse,
                                            bool compatible) {
    const DesktopLocalization& text = context.text;
    const bool located = context.hub.located(model.name());
    const bool owned = context.hub.owns(model.name());
    const auto dependencies = model.dependencies();
    // Nothing to download that could not be had or could not run here.
    if ((!model.available() || !TavikOnDevice::runsOnThisSystem(model)) && !located && !owned) return {};
    if (!located && !owned)
        return {{ModelAction::download, localizedText(dependencies.empty() ? "hub.download" : "hub.download_dependencies", text)}};
    std::vector<ModelActionButton> actions;
    const ModelCategory category = model.category();
    if (category == ModelCategory::recognition || category == ModelCategory::translation) {
        // all_of is true for an empty list, so a model without dependencies passes. The use button
        // is shown even when it is disabled: a located, compatible translator with one of its two
        // dependencies missing has it greyed out until the second is located.
        const bool dependenciesLocated = std::all_of(dependencies.begin(), dependencies.end(),
                                                     [&](const std::string& name) { return context.hub.located(name); });
        actions.push_back({ModelAction::use, localizedText("hub.use", text), located && compatible && dependenciesLocated && !inUse});
    }
    // Stands in place of the use button, in line with usingModel, which leaves the settings
    // unchanged for this category.
    if (category == ModelCategory::languageDetection)
        actions.push_back({ModelAction::recognitionSettings, localizedText("hub.recognition_settings", text)});
    if (owned) {
        // Shown so the user sees they exist; repairing and deleting are not offered yet.
        actions.push_back({ModelAction::repair, localizedText("hub.repair", text), false});
        actions.push_back({ModelAction::remove, localizedText("hub.delete", text), false, true});
    }
    return actions;
}

} // namespace

std::vector<std::string> detailLanguages(const LocalModel& model, const ModelsPageContext& context) {
    std::vector<std::string> codes = context.settings.configuration.recognitionLocales();
    if (model.category() == ModelCategory::translation) codes.push_back(context.settings.configuration.target);
    codes.insert(codes.end(), model.locales().begin(), model.locales().end());
    // A row names its language as the translation lists do, so codes of one such language ("en-US"
    // and "en") are one row; a recogniser's regional locales are languages of their own to it.
    const bool regional = model.category() == ModelCategory::recognition;
    const auto language = [regional](const std::string& code) {
        namespace Languages = TavikServices::ModelLanguages;
        return regional ? Languages::normalized(code) : Languages::translationLanguage(code);
    };
    std::set<std::string> seen;
    std::vector<std::string> out;
    for (const std::string& code : codes) {
        // The test for duplicates comes before the search on purpose: a code that the search hides
        // still claims its language. If "en-US" comes first and does not match, a translator's
        // "en" is not shown in its place, so a language keeps the same code however the search
        // narrows the list.
        if (!seen.insert(language(code)).second) continue;
        const std::string searchText = code + " " + languageDisplayName(code, true, context.text);
        if (containsIgnoringCase(searchText, context.state.localeSearch, context.text)) out.push_back(code);
    }
    return out;
}

// Joins with exactly one slash whether or not the base ends in one: "host/x" and "host/x/" with
// "a/b" both give "host/x/a/b". An empty base gives the repository alone, without a leading slash.
std::string repositoryAddress(std::string_view webBase, const std::string& repository) {
    std::string address(webBase);
    if (!address.empty() && address.back() != '/') address += '/';
    return address + repository;
}

ModelDetailsView modelDetails(const LocalModel& model, const ModelsPageContext& context, std::string_view webBase) {
    const DesktopLocalization& text = context.text;
    const std::string& name = model.name();
    // In use follows the desktop model's preferences, while the problems below follow the page's
    // settings, the same split as in the catalogue rows.
    const bool inUse = context.modelPreferences.configuration.requiredLocalModelNames().count(name) != 0;
    const auto problems = incompatibilities(model, context.settings.configuration, text);

    ModelDetailsView view;
    view.backTitle = localizedText("hub.back", text);
    view.title = model.title();
    view.state = statusText(model, context);
    view.repository = model.repository();
    // Left empty for a model that is not available, though the repository id itself is still
    // filled in.
    if (model.available()) view.repositoryAddress = repositoryAddress(webBase, model.repository());
    view.revealTitle = localizedText("hub.reveal", text);
    // Size and folder are set together from one entry, so the reveal line has both or neither.
    if (auto it = context.hub.installed.find(name); it != context.hub.installed.end()) {
        view.size = byteCountText(context.hub.size(name), text);
        view.revealFolder = it->second;
    }
    if (!problems.empty()) view.warning = localizedText("hub.incompatible", {joinedText(problems, ", ")}, text);
    if (!model.dependencies().empty())
        view.dependencies = localizedText("hub.dependencies", {joinedText(model.dependencies(), ", ")}, text);
    view.languagesHeading = localizedText("hub.languages", text);
    if (model.locales().empty()) {
        view.noLocale = localizedText("hub.no_locale", text);
    } else {
        view.languageSearchPlaceholder = localizedText("hub.search_languages", text);
        if (model.category() == ModelCategory::translation)
            view.languageNotes.push_back(localizedText("hub.translation_languages_note", text));
        if (model.category() == ModelCategory::languageDetection)
            view.languageNotes.push_back(localizedText("hub.automatic_note", text));
        // A model that cannot run here supports no language here: only the ones it lacks are marked.
        const bool runs = TavikOnDevice::runsOnThisSystem(model);
        // The list begins with the settings' own languages, which the model may lack, so each code
        // is checked against the model. A model with no locales never gets here and shows only its
        // note.
        for (const std::string& code : detailLanguages(model, context)) {
            const bool supported = model.supports(code);
            const std::string mark = !supported ? localizedText("hub.unsupported", text)
                                     : runs     ? localizedText("hub.supported", text)
                                                : std::string();
            view.languages.push_back({code, languageDisplayName(code, true, text), mark, supported});
        }
    }
    // A job replaces the model's actions, so a download that is queued, paused or failed is
    // handled through the job's buttons and cannot be offered a second time.
    if (const HubJob* job = context.hub.job(name)) {
        view.job = *job;
        view.jobStatus = jobStatus(*job, text, context.now);
        if (job->detail) view.jobDetail = jobDetailText(*job->detail, text);
        view.jobActions = jobActions(*job, text);
    } else {
        view.actions = modelActions(model, context, inUse, problems.empty());
        // Owned counts as located here, as in statusKey, so an owned model with missing files is
        // not given the cannot-run note. Being in use is tested first and wins over both.
        const bool located = context.hub.located(name) || context.hub.owns(name);
        if (inUse)
            view.note = localizedText("hub.in_use_note", text);
        else if (!located && !TavikOnDevice::runsOnThisSystem(model))
            view.note = localizedText("hub.cannot_run_note", text);
    }
    return view;
}

// A translator is stored by its own name, but the recogniser branch goes by category alone: every
// recognition model selects the on-device backend with the same locales argument.
AppPreferences usingModel(AppPreferences settings, const LocalModel& model) {
    if (model.category() == ModelCategory::translation)
        settings.configuration.translation = TavikServices::TranslationServiceName(model.name());
    else if (model.category() == ModelCategory::recognition)
        settings.selectEngine(TavikServices::RecognitionBackend::onDevice, TavikServices::ModelLanguages::nemotron());
    return settings;
}

} // namespace TavikDesktop
