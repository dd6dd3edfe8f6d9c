#pragma once

// One model on the models page: its state, repository link, place and size on disk, why it cannot
// serve the current settings, its languages with a search, and either its download job or the
// actions its state allows (download, use, recognition settings; repair and delete are shown but
// not offered).

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "models/DownloadsList.hpp"
#include "models/ModelsPageState.hpp"

namespace TavikDesktop {

enum class ModelAction { download, use, recognitionSettings, repair, remove };

struct ModelActionButton {
    ModelAction action;
    std::string title;
    bool enabled = true;
    bool destructive = false;

    friend bool operator==(const ModelActionButton&, const ModelActionButton&) = default;
};

struct LanguageRowView {
    std::string code;
    std::string name; // with translation naming
    std::string mark; // "hub.supported" or "hub.unsupported"; empty for a model that cannot run here
    bool supported = true;

    friend bool operator==(const LanguageRowView&, const LanguageRowView&) = default;
};

struct ModelDetailsView {
    std::string backTitle;
    std::string title;
    std::string state;
    std::string repository;
    std::string repositoryAddress; // the repository's web page
    std::optional<std::string> size{};                 // the reveal line, for a located model
    std::optional<std::filesystem::path> revealFolder{};
    std::string revealTitle;
    std::optional<std::string> warning{};
    std::optional<std::string> dependencies{};
    std::string languagesHeading;
    std::optional<std::string> noLocale{}; // in place of the whole language section
    std::string languageSearchPlaceholder;
    std::vector<std::string> languageNotes; // above the list: the translation or the automatic note
    std::vector<LanguageRowView> languages;
    std::optional<HubJob> job{}; // with a job: its status block and buttons, no model actions
    std::optional<JobStatusView> jobStatus{};
    std::optional<std::string> jobDetail{}; // why the job failed or waits to retry, as the downloads list says it
    std::vector<JobActionButton> jobActions;
    std::vector<ModelActionButton> actions;
    // Without a job: "hub.in_use_note", or why a model that cannot run here has no download.
    std::optional<std::string> note{};
};

// The settings' recognition locales (and a translator's target) first, then the model's locales,
// each language once at its first place (a recogniser's locales each once); narrowed by the
// language search.
std::vector<std::string> detailLanguages(const TavikServices::LocalModel& model, const ModelsPageContext& context);

// The base web address of the hosting service followed by the repository id.
std::string repositoryAddress(std::string_view webBase, const std::string& repository);

ModelDetailsView modelDetails(const TavikServices::LocalModel& model, const ModelsPageContext& context,
                              std::string_view webBase);

// The settings after the use button: a translator becomes the translation service, a recogniser's
// engine is selected with its locales; other models change nothing.
AppPreferences usingModel(AppPreferences settings, const TavikServices::LocalModel& model);

} // namespace TavikDesktop
