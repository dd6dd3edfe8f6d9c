#pragma once

// The models page's catalogue: the filters, one row per model that passes them (its install state,
// languages, a warning when it cannot serve the current settings and its download job), the two
// language resources the system manages, the disk space of the models the hub installed and the
// external model folder.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "models/DownloadsList.hpp"
#include "models/ModelsPageState.hpp"

namespace TavikDesktop {

struct CatalogueChoice {
    std::string title;
    std::string value;

    friend bool operator==(const CatalogueChoice&, const CatalogueChoice&) = default;
};

struct CatalogueRow {
    TavikServices::LocalModel model;
    std::string title;
    std::string detailsTitle;
    std::string stateLine{}; // the category, " · ", the install state
    std::string languages{};
    std::optional<std::string> warning{};
    std::optional<JobStatusView> job{};
};

struct ModelCatalogueView {
    std::string currentLanguages;
    std::string searchPlaceholder;
    std::string categoryLabel;
    std::vector<CatalogueChoice> categories;
    std::string downloadsTitle;
    std::string installedOnlyTitle;
    std::string compatibleOnlyTitle;
    std::vector<CatalogueRow> rows;
    std::optional<std::string> speechEntry{};      // its label, when shown
    std::optional<std::string> translationEntry{}; // its label, when shown
    std::string onlineService;                     // the web translator's line, shown with the translation entry
    std::string managedSize;
    std::string storageTitle;
    std::string storageHelp; // the model root's path
    std::string cacheTitle;
    std::string cachePath;
    std::string chooseCacheTitle;
    std::string chooseCachePrompt;
    std::string cacheNote;
};

// The key of the model's install state: "hub.identifier_unavailable", "hub.cannot_run",
// "hub.needs_repair", "hub.selected", "hub.installed", "hub.not_installed" or "hub.borrowed". In use
// means needed by the desktop model's preferences.
std::string statusKey(const TavikServices::LocalModel& model, const ModelHubState& hub,
                      const AppPreferences& modelPreferences);
std::string statusText(const TavikServices::LocalModel& model, const ModelsPageContext& context);

// Up to four "<name> <code>" entries joined with " · " and an ellipsis, or "hub.no_locale".
std::string languageSummary(const TavikServices::LocalModel& model, const DesktopLocalization& localization);

// Bytes of the models the hub installed itself.
std::int64_t managedSize(const ModelHubState& hub);

ModelCatalogueView modelCatalogue(const ModelsPageContext& context);

} // namespace TavikDesktop
