/*
 * Checks which models a filter lets through and in what order, which text a search looks in, and
 * which languages make a model unfit for the settings. The tested functions get the filter, hub
 * state, configuration and texts as arguments. Results are reduced to names, so one comparison
 * covers a whole list with its order.
 */
#include <gtest/gtest.h>

#include "models/ModelsFilter.hpp"

namespace TavikDesktop {
namespace {

using TavikServices::LocalModel;
using TavikSession::SessionConfiguration;

std::vector<std::string> names(const std::vector<LocalModel>& models) {
    std::vector<std::string> out;
    for (const LocalModel& model : models) out.push_back(model.name());
    return out;
}

// The defaults stand for a hub that has scanned nothing and for untouched settings. English texts
// are used because the search also looks at language names.
std::vector<std::string> filtered(const ModelsFilter& filter, const ModelHubState& hub = {},
                                  SessionConfiguration configuration = {}) {
    return names(filteredModels(filter, hub, configuration, DesktopLocalization::english()));
}

TEST(ModelsFilter, CategoryAndInstalledFilters) {
    struct Case {
        ModelsFilter filter;
        std::vector<std::string> expected;
    };
    ModelHubState hub;
    hub.installed["ecapa"] = "/cache/ecapa";
    hub.owned.insert("nemotron-3.5"); // owned but no longer resolving: not installed
    // Installed-only goes by the folder, so ecapa passes without being owned and the owned
    // recogniser does not. A category must match exactly, case included, and an unknown one gives
    // an empty list instead of falling back to all models.
    const std::vector<Case> cases{
        {{"all"}, {"nemotron-3.5", "hy-mt2-1.8b-8bit", "ecapa"}},
        {{"translation"}, {"hy-mt2-1.8b-8bit"}},
        {{"languageDetection"}, {"ecapa"}},
        {{"components"}, {}},
        {{"Recognition"}, {}}, // not a raw value
        {{"all", "", true}, {"ecapa"}},
        {{"recognition", "", true}, {}},
    };
    for (const Case& c : cases) EXPECT_EQ(filtered(c.filter, hub), c.expected) << c.filter.category;
    EXPECT_TRUE(filtered({"all", "", true}).empty()) << "nothing scanned yet";
}

TEST(ModelsFilter, OrdersByCategoryKeepingCatalogOrderWithinOne) {
    // Given in a different order from the expected result, so the list has to be sorted:
    // recognition, translation, language detection, then the model without locales.
    const std::vector<LocalModel> catalog{LocalModel::named("ecapa"), LocalModel::named("hy-mt2-1.8b-8bit"),
                                          LocalModel("zz-components", "org/zz", {}, "main"),
                                          LocalModel::named("nemotron-3.5")};
    EXPECT_EQ(names(filteredModels({}, {}, {}, DesktopLocalization::english(), catalog)),
              (std::vector<std::string>{"nemotron-3.5", "hy-mt2-1.8b-8bit", "ecapa", "zz-components"}));
}

TEST(ModelsFilter, SearchLooksInTitleRepositoryLocalesAndLanguageNamesIgnoringCase) {
    struct Case {
        std::string search;
        std::vector<std::string> expected;
    };
    // "mlx-community/HY" spans the slash of a repository name. "fr-ca" is a locale that only the
    // recogniser lists, while "thai" is no code and is found through the English language names.
    const std::vector<Case> cases{
        {"NEMOTRON", {"nemotron-3.5"}},
        {"mlx-community/HY", {"hy-mt2-1.8b-8bit"}},
        {"fr-ca", {"nemotron-3.5"}},
        {"thai", {"hy-mt2-1.8b-8bit", "ecapa"}},
        {"no such model", {}},
    };
    for (const Case& c : cases) EXPECT_EQ(filtered({"all", c.search}), c.expected) << c.search;
    // A model without locales ends its search text after the repository.
    const LocalModel bare("bare", "org/bare", {}, "main");
    // The space at the end belongs to the expected text: the separator is written even when no
    // locale follows it.
    EXPECT_EQ(modelSearchText(bare, DesktopLocalization::english()), bare.title() + " org/bare ");
}

TEST(ModelsFilter, IncompatibilitiesFollowTheRecognitionLocalesAndTarget) {
    struct Case {
        std::string model;
        std::vector<std::string> candidates;
        bool allLanguages;
        std::string target;
        std::vector<std::string> expected;
    };
    // The recogniser answers for the candidates, unless all languages are on, and not for the
    // target. The translator answers for the target alone: "fr-FR" and "xx-XX" among its
    // candidates are not reported. The identifier needs candidates of different languages, so the
    // same locale twice is as ambiguous as two regions. A reported code loses its region, as in
    // "xx" for "xx-XX".
    const std::vector<Case> cases{
        {"nemotron-3.5", {"en-US", "xx-XX"}, false, "zh-CN", {"xx"}},
        {"nemotron-3.5", {"xx-XX"}, true, "zh-CN", {}},
        {"hy-mt2-1.8b-8bit", {"en-US", "fr-FR"}, false, "xx", {"xx"}},
        {"hy-mt2-1.8b-8bit", {"xx-XX"}, true, "yy", {"yy"}},
        {"ecapa", {"en-US", "en-GB"}, false, "zh-CN", {"hub.ambiguous_candidates"}},
        {"ecapa", {"en-US", "en-US"}, false, "zh-CN", {"hub.ambiguous_candidates"}},
        {"ecapa", {"en-US"}, false, "zh-CN", {}},
        {"ecapa", {"yue-HK", "en-US"}, false, "zh-CN", {"language.cantonese"}},
    };
    for (const Case& c : cases) {
        SessionConfiguration configuration;
        configuration.candidates = c.candidates;
        configuration.allLanguages = c.allLanguages;
        configuration.target = c.target;
        EXPECT_EQ(incompatibilities(LocalModel::named(c.model), configuration, DesktopLocalization::keys()), c.expected)
            << c.model << " " << c.target;
    }
    // Languages by the names a person reads, never their codes.
    SessionConfiguration catalan;
    catalan.candidates = {"en-US"};
    catalan.target = "ca";
    EXPECT_EQ(incompatibilities(LocalModel::named("hy-mt2-1.8b-8bit"), catalan, DesktopLocalization::english()),
              std::vector<std::string>{"Catalan"});
    // Same model and settings as above; only the text table differs, so the name follows the
    // interface language.
    EXPECT_EQ(incompatibilities(LocalModel::named("hy-mt2-1.8b-8bit"), catalan, DesktopLocalization::simplifiedChinese()),
              std::vector<std::string>{"加泰罗尼亚语"});
}

TEST(ModelsFilter, CompatibleOnlyDropsModelsThatCannotServeTheSettings) {
    SessionConfiguration configuration;
    // Two regions of English rule out the identifier and the target "xx" rules out the translator.
    // The recogniser serves both regions and does not look at the target, so it alone remains.
    configuration.candidates = {"en-US", "en-GB"};
    configuration.target = "xx";
    EXPECT_EQ(filtered({"all", "", false, true}, {}, configuration), (std::vector<std::string>{"nemotron-3.5"}));
}

} // namespace
} // namespace TavikDesktop
