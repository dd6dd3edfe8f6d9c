#pragma once

// The models page's list of catalogued models: the four filters the user sets (category, installed
// only, compatible only, search) and the language settings a model cannot serve. Pure functions of
// the page's values; they change nothing and never fail.

#include <string>
#include <vector>

#include "localization/Localization.hpp"
#include "Models/LocalModel.hpp"
#include "models/ModelsPageHub.hpp"
#include "SessionConfiguration.hpp"

namespace TavikDesktop {

struct ModelsFilter {
    std::string category = "all"; // "all" or a ModelCategory raw value; anything else matches nothing
    std::string search{};
    bool installedOnly = false;
    bool compatibleOnly = false;
};

// The names of the recognition locales (and, for a translator, the target) the model does not
// support, in order, as the lists name them (a translator's by their written names); a language
// identifier also gets the text of "hub.ambiguous_candidates" when two recognition locales share
// one language.
std::vector<std::string> incompatibilities(const TavikServices::LocalModel& model,
                                           const TavikSession::SessionConfiguration& configuration,
                                           const DesktopLocalization& localization);

// The text the search looks in: title, repository, then each locale with its language's name.
std::string modelSearchText(const TavikServices::LocalModel& model, const DesktopLocalization& localization);

bool matchesFilter(const TavikServices::LocalModel& model, const ModelsFilter& filter, const ModelHubState& hub,
                   const TavikSession::SessionConfiguration& configuration, const DesktopLocalization& localization);

// The catalog entries that pass the filters, ordered by category (stable within one).
std::vector<TavikServices::LocalModel> filteredModels(const ModelsFilter& filter, const ModelHubState& hub,
                                                      const TavikSession::SessionConfiguration& configuration,
                                                      const DesktopLocalization& localization,
                                                      const std::vector<TavikServices::LocalModel>& catalog =
                                                          TavikServices::LocalModel::catalog());

} // namespace TavikDesktop
