/*
 * Edits a working copy of the preferences and keeps the copy taken at the start beside it.
 * committed() compares the recognition choices of the two and, if they differ, carries just those
 * choices onto the preferences stored by then, so other settings changed in the meantime survive.
 * commit() passes the result to the model.
 */
#include "tray/RecognitionMenuDraft.hpp"

#include <algorithm>

#include "model/DesktopModel.hpp"

namespace TavikDesktop {
namespace {

// Preferences without remembered settings get a set derived from their configuration, so callers
// have values to read and compare either way.
RememberedSettings rememberedOf(const AppPreferences& preferences) {
    return preferences.remembered ? *preferences.remembered : RememberedSettings::from(preferences.configuration);
}

} // namespace

std::vector<std::string> RecognitionMenuDraft::candidates(const std::optional<std::vector<std::string>>& whenOff) const {
    if (!value.configuration.candidates.empty()) return value.configuration.candidates;
    // A present but empty `whenOff` still wins over the remembered candidates; only an absent one
    // falls through.
    return whenOff ? *whenOff : rememberedOf(value).automaticCandidates;
}

void RecognitionMenuDraft::toggle(const std::string& locale, const std::optional<std::vector<std::string>>& whenOff) {
    if (value.configuration.allLanguages) {
        value.useAutomaticRecognition(std::vector<std::string>{locale});
        return;
    }
    auto list = candidates(whenOff);
    if (std::find(list.begin(), list.end(), locale) == list.end()) {
        // At the limit the draft stays as it was: with a limit of 4 and four candidates, a fifth
        // is ignored.
        if (list.size() >= value.configuration.candidateLimit()) return;
        list.push_back(locale);
    } else {
        if (list.size() <= 1) return;
        std::erase(list, locale);
    }
    value.useAutomaticRecognition(list);
}

void RecognitionMenuDraft::selectAutomatic(std::optional<std::vector<std::string>> candidates) {
    value.useAutomaticRecognition(candidates);
}

void RecognitionMenuDraft::selectFixed(const std::string& locale) {
    // Runs once while the configuration still holds the mode being left and again below with the
    // fixed locale in place, so it sees both states.
    value.updateRemembered();
    value.configuration.allLanguages = false;
    value.configuration.locale = locale;
    value.configuration.candidates.clear();
    value.updateRemembered();
}

void RecognitionMenuDraft::selectAllLanguages() {
    // Candidates and locale stay in the draft; only the flag changes.
    value.configuration.allLanguages = true;
}

std::optional<AppPreferences> RecognitionMenuDraft::committed(const AppPreferences& current) const {
    const auto& before = original.configuration;
    const auto& after = value.configuration;
    const auto rememberedBefore = rememberedOf(original);
    const auto rememberedAfter = rememberedOf(value);
    // Compared by value and in order: an edit that is undone counts as none, but {en, de} and {de,
    // en} differ.
    if (before.allLanguages == after.allLanguages && before.candidates == after.candidates && before.locale == after.locale &&
        rememberedBefore.automaticCandidates == rememberedAfter.automaticCandidates &&
        rememberedBefore.automaticLocale == rememberedAfter.automaticLocale &&
        rememberedBefore.fixedLocale == rememberedAfter.fixedLocale)
        return std::nullopt;
    if (current.configuration.backend != after.backend) return std::nullopt; // edits of another engine
    auto result = current;
    result.configuration.allLanguages = after.allLanguages;
    result.configuration.candidates = after.candidates;
    result.configuration.locale = after.locale;
    // Starts from the stored remembered settings, so fields other than the three set below keep
    // their present values.
    auto remembered = rememberedOf(current);
    remembered.automaticCandidates = rememberedAfter.automaticCandidates;
    remembered.automaticLocale = rememberedAfter.automaticLocale;
    remembered.fixedLocale = rememberedAfter.fixedLocale;
    result.remembered = remembered;
    return result;
}

bool RecognitionMenuDraft::commit(DesktopModel& model) const {
    auto preferences = committed(model.preferences());
    return preferences && model.applyPreferences(std::move(*preferences));
}

} // namespace TavikDesktop
