#include "preferences/PreferencesStorage.hpp"

#include <algorithm>
#include <exception>
#include <optional>
#include <set>

namespace TavikDesktop {
namespace {

using TavikServices::JSON;

void report(const DiagnosticLine& diagnostic, const std::string& line) {
    if (diagnostic) diagnostic(line);
}

// Keeps unreadable bytes under the first free backup key; returns where they went.
std::optional<std::string> keepBackup(tavik::platform::SettingsStore& store, const std::string& bytes) {
    for (int n = 1; n <= 100; ++n) {
        std::string key = std::string(preferencesKey) + ".unreadable" + (n == 1 ? "" : "-" + std::to_string(n));
        std::optional<std::string> existing = store.data(key);
        if (existing && *existing != bytes) continue;
        if (!existing) store.set(key, bytes);
        return store.location(key);
    }
    return std::nullopt;
}

// Every "zh-TW" becomes "zh-CN"; later duplicates go, keeping the first of each.
void rewriteTraditionalChineseCandidates(std::vector<std::string>& candidates) {
    if (std::find(candidates.begin(), candidates.end(), "zh-TW") == candidates.end()) return;
    std::vector<std::string> result;
    std::set<std::string> seen;
    for (std::string candidate : candidates) {
        if (candidate == "zh-TW") candidate = "zh-CN";
        if (seen.insert(candidate).second) result.push_back(candidate);
    }
    candidates = std::move(result);
}

} // namespace

AppPreferences loadPreferences(tavik::platform::SettingsStore& store, const AppPreferences& defaults, const DiagnosticLine& diagnostic) {
    AppPreferences preferences = defaults;
    std::optional<std::string> bytes;
    try {
        bytes = store.data(preferencesKey);
    } catch (const std::exception& error) {
        report(diagnostic, "Preferences " + store.location(preferencesKey) + " cannot be read (" + error.what() + "); using the defaults");
    }
    if (bytes) {
        try {
            std::vector<std::string> dropped;
            preferences = readPreferences(JSON::parse(*bytes), defaults, &dropped);
            for (const std::string& what : dropped)
                report(diagnostic, "Preferences " + store.location(preferencesKey) + ": " + what + " cannot be read; it is dropped and the rest is kept");
        } catch (const std::exception& error) {
            // The user's settings are not dropped silently: the bytes stay beside the document.
            std::string kept;
            try {
                std::optional<std::string> backup = keepBackup(store, *bytes);
                kept = backup ? "kept a copy as " + *backup : "no backup slot left";
            } catch (const std::exception& backupError) {
                kept = std::string("could not keep a copy: ") + backupError.what();
            }
            report(diagnostic, "Preferences " + store.location(preferencesKey) + " are unreadable (" + error.what() + "); " + kept +
                                   "; using the defaults");
            preferences = defaults;
        }
    }

    const AppPreferences loaded = preferences;
    preferences.applyEngineRestrictions();
    preferences.configuration.fileURL.reset();
    preferences.configuration.allowSystemAssetDownload = false;
    rewriteTraditionalChineseCandidates(preferences.configuration.candidates);
    if (!(preferences == loaded)) savePreferences(store, preferences, diagnostic);

    // Corrected in memory only; they reach the store with the next save.
    preferences.appearance.opacity = std::min(std::max(preferences.appearance.opacity, 0.0), 0.9);
    const std::string& mode = preferences.appearance.mode;
    if (mode != "bilingual" && mode != "original" && mode != "translation") preferences.appearance.mode = "bilingual";
    return preferences;
}

bool savePreferences(tavik::platform::SettingsStore& store, const AppPreferences& preferences, const DiagnosticLine& diagnostic) {
    try {
        store.set(preferencesKey, writePreferences(preferences));
        return true;
    } catch (const std::exception& error) {
        report(diagnostic, std::string("Preferences cannot be saved: ") + error.what());
        return false;
    }
}

} // namespace TavikDesktop
