#include "preferences/PreferencesDocument.hpp"

#include <algorithm>
#include <exception>
#include <optional>
#include <set>
#include <system_error>

#include "preferences/DocumentMerge.hpp"

namespace TavikDesktop {
namespace {

using TavikServices::JSON;

void report(const DiagnosticLine& diagnostic, const std::string& line) {
    if (diagnostic) diagnostic(line);
}

// What a read of something that can never be settings (too large, a folder or a pipe in the file's
// place) makes of it: it is kept aside by moving it, as the bytes of an unreadable one are copied.
bool unusable(const std::system_error& error) { return tavik::platform::SettingsStore::unusableValue(error); }

std::string whyUnusable(const std::system_error& error) {
    return std::string(error.code() == std::errc::file_too_large ? "are too large to be settings (" : "are not a file (") +
           error.what() + ")";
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

// Brings a stored value into the range the desktop offers.
AppPreferences sanitised(AppPreferences preferences) {
    preferences.applyEngineRestrictions();
    preferences.configuration.fileURL.reset();
    preferences.configuration.allowSystemAssetDownload = false;
    rewriteTraditionalChineseCandidates(preferences.configuration.candidates);
    return preferences;
}

// Corrected in memory only; they reach the store with the next save.
AppPreferences corrected(AppPreferences preferences) {
    preferences.appearance.opacity = std::min(std::max(preferences.appearance.opacity, 0.0), 0.9);
    const std::string& mode = preferences.appearance.mode;
    if (mode != "bilingual" && mode != "original" && mode != "translation") preferences.appearance.mode = "bilingual";
    return preferences;
}

std::string backupKey(int n) { return std::string(preferencesKey) + ".unreadable" + (n == 1 ? "" : "-" + std::to_string(n)); }

} // namespace

PreferencesDocument::PreferencesDocument(tavik::platform::SettingsStore& store, AppPreferences defaults, DiagnosticLine diagnostic)
    : store_(store), defaults_(std::move(defaults)), diagnostic_(std::move(diagnostic)) {}

std::string PreferencesDocument::location() const { return store_.location(preferencesKey); }

AppPreferences PreferencesDocument::parsed(const std::string& bytes) const {
    std::vector<std::string> dropped;
    AppPreferences preferences = readPreferences(JSON::parse(bytes), defaults_, &dropped);
    for (const std::string& what : dropped)
        report(diagnostic_, "Preferences " + location() + ": " + what + " cannot be read; it is dropped and the rest is kept");
    return preferences;
}

void PreferencesDocument::keepAside(const std::optional<std::string>& bytes, const std::string& why, const std::string& then,
                                    bool newOnly) {
    for (int n = 1; n <= 100; ++n) {
        const std::string key = backupKey(n);
        std::optional<std::string> existing;
        try {
            existing = store_.data(key);
        } catch (const std::system_error& error) {
            if (!unusable(error)) throw;
            continue; // an earlier document that could never be settings
        }
        if (existing && (!bytes || *existing != *bytes)) continue;
        if (!existing) {
            if (bytes) store_.set(key, *bytes);
            else store_.rename(preferencesKey, key);
        }
        const std::string kept = store_.location(key);
        if (!existing || !newOnly) keptAside_ = kept;
        report(diagnostic_, "Preferences " + location() + " " + why + "; kept a copy as " + kept + "; " + then);
        return;
    }
    report(diagnostic_, "Preferences " + location() + " " + why + "; no backup slot left; " + then);
}

AppPreferences PreferencesDocument::load() {
    std::optional<std::string> bytes;
    AppPreferences loaded = defaults_;
    // The user's settings are not dropped silently: what cannot be taken stays beside the document.
    const auto keep = [&](const std::optional<std::string>& unreadable, const std::string& why) {
        try {
            keepAside(unreadable, why, "using the defaults", false);
        } catch (const std::exception& error) {
            report(diagnostic_, "Preferences " + location() + " " + why + "; could not keep a copy (" + error.what() +
                                    "); using the defaults");
        }
    };
    try {
        bytes = store_.data(preferencesKey);
    } catch (const std::system_error& error) {
        if (unusable(error)) keep(std::nullopt, whyUnusable(error));
        else report(diagnostic_, "Preferences " + location() + " cannot be read (" + error.what() + "); using the defaults");
    }
    if (bytes) {
        try {
            loaded = parsed(*bytes);
        } catch (const std::exception& error) {
            keep(bytes, std::string("are unreadable (") + error.what() + ")");
        }
    }
    seen_ = bytes;
    base_ = loaded;
    AppPreferences preferences = sanitised(loaded);
    if (!(preferences == loaded)) save(preferences);
    return corrected(std::move(preferences));
}

bool PreferencesDocument::save(const AppPreferences& preferences, SaveFailure* failure) {
    try {
        const std::string mine = writePreferences(preferences);
        const std::string base = base_ ? writePreferences(*base_) : "{}";
        if (mine == base) return true;
        // A document that cannot be taken is kept aside first, outside the store's update (which
        // holds the folder), and only then replaced.
        std::optional<std::string> kept;
        for (int attempt = 0;; ++attempt) {
            std::optional<std::string> unreadable;
            std::optional<std::string> now;
            try {
                now = store_.update(preferencesKey, [&](const std::optional<std::string>& bytes) -> std::optional<std::string> {
                    if (!bytes) return mine;
                    try {
                        std::vector<std::string> dropped; // told when the document is followed
                        readPreferences(JSON::parse(*bytes), defaults_, &dropped);
                    } catch (const std::exception&) {
                        if (bytes == kept || attempt > 2) return mine;
                        unreadable = bytes;
                        return std::nullopt;
                    }
                    return mergedDocument(base, mine, *bytes);
                });
            } catch (const std::system_error& error) {
                if (!unusable(error) || attempt > 2) throw;
                keepAside(std::nullopt, whyUnusable(error), "a fresh document is saved", true);
                continue;
            }
            if (unreadable) {
                keepAside(unreadable, "are unreadable", "a fresh document is saved", true);
                kept = unreadable;
                continue;
            }
            seen_ = now;
            break;
        }
    } catch (const std::exception& error) {
        const std::string line = std::string("Preferences cannot be saved: ") + error.what();
        report(diagnostic_, line);
        if (failure) {
            const auto* system = dynamic_cast<const std::system_error*>(&error);
            *failure = SaveFailure{line, system && system->code() == std::errc::device_or_resource_busy};
        }
        return false;
    }
    base_ = preferences;
    return true;
}

std::optional<PreferencesDocument::Change> PreferencesDocument::changedElsewhere(const AppPreferences& preferences) {
    std::optional<std::string> bytes;
    try {
        bytes = store_.data(preferencesKey);
    } catch (const std::exception& error) {
        report(diagnostic_, "Preferences " + location() + " cannot be followed (" + error.what() + ")");
        return std::nullopt;
    }
    if (bytes == seen_) return std::nullopt;
    seen_ = bytes;
    AppPreferences stored = defaults_;
    try {
        if (bytes) stored = parsed(*bytes);
        if (stored == base_) return std::nullopt;
        const std::string merged = mergedDocument(base_ ? writePreferences(*base_) : "{}", writePreferences(preferences),
                                                  writePreferences(stored));
        return Change{corrected(sanitised(readPreferences(JSON::parse(merged), defaults_))), stored};
    } catch (const std::exception& error) {
        report(diagnostic_, "Preferences " + location() + " are unreadable (" + error.what() + "); they are not followed");
        return std::nullopt;
    }
}

void PreferencesDocument::follow(const Change& change) { base_ = change.stored; }

tavik::platform::Observation PreferencesDocument::watch(std::function<void()> changed) const {
    try {
        return store_.watch(preferencesKey, std::move(changed));
    } catch (const std::exception& error) {
        report(diagnostic_, "Preferences " + location() + " cannot be watched (" + error.what() + "); changes made by other programs are seen after a restart");
        return {};
    }
}

} // namespace TavikDesktop
