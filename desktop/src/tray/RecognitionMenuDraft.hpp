#pragma once

// Recognition-language edits made while the status menu is open (or in the candidate picker): they
// change only this draft, which is applied once, after the menu closes. Edits made for an engine
// that is no longer the stored one when the draft is applied are dropped.

#include <optional>
#include <string>
#include <vector>

#include "preferences/AppPreferences.hpp"

namespace TavikDesktop {

class DesktopModel;

class RecognitionMenuDraft {
public:
    explicit RecognitionMenuDraft(AppPreferences preferences) : original(preferences), value(std::move(preferences)) {}

    const AppPreferences original;
    AppPreferences value;

    // The candidates being edited: the configuration's, else `whenOff` (those switching detection on
    // takes on this computer), else the remembered automatic ones.
    std::vector<std::string> candidates(const std::optional<std::vector<std::string>>& whenOff = std::nullopt) const;
    // Adds or removes a candidate of `candidates(whenOff)` within the engine's limit, never removing
    // the last one; with all languages on, the locale becomes the only candidate.
    void toggle(const std::string& locale, const std::optional<std::vector<std::string>>& whenOff = std::nullopt);
    // Automatic detection among `candidates`, else the remembered ones.
    void selectAutomatic(std::optional<std::vector<std::string>> candidates = std::nullopt);
    void selectFixed(const std::string& locale);
    void selectAllLanguages();

    // The preferences to store given the stored ones; none when nothing was edited or the engine changed.
    std::optional<AppPreferences> committed(const AppPreferences& current) const;
    // Applies the edits; true only when the model accepted a change.
    bool commit(DesktopModel& model) const;
};

} // namespace TavikDesktop
