#pragma once

// The two language resources the system manages itself, as the models page shows them: the speech
// assets of each recognition locale with one button that prepares the missing ones, and the pair
// from each recognition locale to the translation target with a button for a pair that can be
// prepared. The page holds the states; these are the drawings of them.

#include <optional>
#include <string>
#include <vector>

#include "models/ModelsPageState.hpp"

namespace TavikDesktop {

struct ResourceButton {
    std::string title;
    bool enabled = true;

    friend bool operator==(const ResourceButton&, const ResourceButton&) = default;
};

struct ResourceRowView {
    std::string locale;                  // the recognition locale (the source of a pair)
    std::string label;                   // "<name> · <locale>" or the pair's names, "<source> → <target>"
    std::optional<std::string> state{};  // "hub.resource." + the state, unless the row has a button
    std::optional<ResourceButton> button{};

    friend bool operator==(const ResourceRowView&, const ResourceRowView&) = default;
};

struct SpeechResourcesView {
    std::vector<ResourceRowView> rows;
    ResourceButton prepare;
    std::optional<ResourceButton> cancel{}; // while the preparation runs (it may wait for the user's approval)
    std::string allLanguagesTitle;
    std::string allLanguages; // "<name> (<code>)" joined with " · "
};

struct TranslationResourcesView {
    std::vector<ResourceRowView> rows;
    std::optional<ResourceButton> cancel{}; // while a pair is being prepared
    std::string allLanguagesTitle;
    std::string allLanguages;
    std::string note;
};

// A locale without a stored state is still "checking".
std::string resourceState(const std::map<std::string, tavik::platform::speech::AssetStatus>& states, const std::string& locale);

// Enabled only when every recognition locale has a state, none is unsupported and one is
// supported but not installed.
bool canPrepareSpeech(const ModelsPageState& state, const std::vector<std::string>& recognitionLocales);

SpeechResourcesView speechResources(const ModelsPageContext& context);
TranslationResourcesView translationResources(const ModelsPageContext& context);

} // namespace TavikDesktop
