/*
 * Loads, repairs, merges and saves the desktop's preferences, stored as one JSON text under
 * preferencesKey. Stored bytes are parsed against the defaults, brought into range by sanitised
 * and remembered in base_, the value later saves are measured against. A save merges base_, the
 * caller's value and the stored document inside the store's update, so what another program
 * changed in other members survives. changedElsewhere runs the same merge to give the value to
 * hold, and follow must then be called to move base_ to what was stored. Store and parse errors
 * caught here end as diagnostic lines.
 */
#include "preferences/PreferencesStorage.hpp"

#include <algorithm>
#include <exception>
#include <optional>
#include <set>

namespace TavikDesktop {
namespace {

using TavikServices::JSON;

// Calling an empty std::function throws, and savePreferences has an empty one as its default.
void report(const DiagnosticLine& diagnostic, const std::string& line) {
    if (diagnostic) diagnostic(line);
}

// Keeps unreadable bytes under the first free backup key; returns where they went.
std::optional<std::string> keepBackup(tavik::platform::SettingsStore& store, const std::string& bytes) {
    // The first key has no number, the second ends in "-2" and the last one tried in "-100".
    for (int n = 1; n <= 100; ++n) {
        std::string key = std::string(preferencesKey) + ".unreadable" + (n == 1 ? "" : "-" + std::to_string(n));
        std::optional<std::string> existing = store.data(key);
        // Other bytes are an earlier backup and stay untouched. A slot with the same bytes is used
        // again, so loading one unreadable document at several starts takes up one slot.
        if (existing && *existing != bytes) continue;
        if (!existing) store.set(key, bytes);
        return store.location(key);
    }
    return std::nullopt;
}

// Every "zh-TW" becomes "zh-CN"; later duplicates go, keeping the first of each.
void rewriteTraditionalChineseCandidates(std::vector<std::string>& candidates) {
    // A list without "zh-TW" keeps even its duplicates, so load sees no difference and has nothing
    // to write back.
    if (std::find(candidates.begin(), candidates.end(), "zh-TW") == candidates.end()) return;
    std::vector<std::string> result;
    std::set<std::string> seen;
    for (std::string candidate : candidates) {
        if (candidate == "zh-TW") candidate = "zh-CN";
        // The rewrite comes before the duplicate test: "zh-TW", "en", "zh-CN" becomes "zh-CN",
        // "en".
        if (seen.insert(candidate).second) result.push_back(candidate);
    }
    candidates = std::move(result);
}

// Brings a stored value into the range the desktop offers.
AppPreferences sanitised(AppPreferences preferences) {
    // load saves when this function changed something, so a correction added here reaches the
    // store at once, unlike one added to corrected.
    preferences.applyEngineRestrictions();
    preferences.configuration.fileURL.reset();
    preferences.configuration.allowSystemAssetDownload = false;
    rewriteTraditionalChineseCandidates(preferences.configuration.candidates);
    return preferences;
}

// Corrected in memory only; they reach the store with the next save.
AppPreferences corrected(AppPreferences preferences) {
    // An opacity of 1.0 becomes 0.9 and one of -0.2 becomes 0.
    preferences.appearance.opacity = std::min(std::max(preferences.appearance.opacity, 0.0), 0.9);
    const std::string& mode = preferences.appearance.mode;
    if (mode != "bilingual" && mode != "original" && mode != "translation") preferences.appearance.mode = "bilingual";
    return preferences;
}

} // namespace

AppPreferences loadPreferences(tavik::platform::SettingsStore& store, const AppPreferences& defaults, const DiagnosticLine& diagnostic) {
    // The document object and its base_ end with this call; a program that goes on to save its
    // changes member by member has to keep a PreferencesDocument instead.
    return PreferencesDocument(store, defaults, diagnostic).load();
}

bool savePreferences(tavik::platform::SettingsStore& store, const AppPreferences& preferences, const DiagnosticLine& diagnostic) {
    try {
        // There is no merge here: whatever is stored, another program's changes included, is
        // replaced.
        store.set(preferencesKey, writePreferences(preferences));
        return true;
    } catch (const std::exception& error) {
        report(diagnostic, std::string("Preferences cannot be saved: ") + error.what());
        return false;
    }
}

namespace {

// `stored` with what changed from `base` to `mine` on top: a member that `mine` changed is its
// value, or, when the three are objects, the three merged member by member; any other member is the
// stored one. None for a member to leave out.
std::optional<JSON> merged(const JSON* base, const JSON* mine, const JSON* stored) {
    // With one side null the pointers differ, so a member added or removed by `mine` counts as
    // changed; two nulls are equal and count as unchanged.
    const bool changed = base && mine ? !(*base == *mine) : base != mine;
    if (!changed) return stored ? std::optional<JSON>(*stored) : std::nullopt;
    if (!mine) return std::nullopt;
    const JSON::Object* baseObject = base ? base->asObject() : nullptr;
    const JSON::Object* mineObject = mine->asObject();
    const JSON::Object* storedObject = stored ? stored->asObject() : nullptr;
    // Arrays are not objects, so a changed list is taken whole from `mine` and never mixed with
    // the stored one.
    if (!baseObject || !mineObject || !storedObject) return *mine;
    std::set<std::string> names;
    for (const JSON::Object* object : {baseObject, mineObject, storedObject})
        for (const auto& member : *object) names.insert(member.first);
    JSON::Object out;
    // For base {a:1, b:2}, mine {a:1, b:3} and stored {a:5, b:2} the result is {a:5, b:3}: b was
    // changed here, a elsewhere.
    for (const std::string& name : names)
        if (auto value = merged(base->find(name), mine->find(name), stored->find(name))) out.emplace(name, std::move(*value));
    return JSON(std::move(out));
}

// Values are compared in their written form; this throws when they cannot be written, so callers
// keep it inside their try.
JSON document(const AppPreferences& preferences) { return JSON::parse(writePreferences(preferences)); }

} // namespace

PreferencesDocument::PreferencesDocument(tavik::platform::SettingsStore& store, AppPreferences defaults, DiagnosticLine diagnostic)
    : store_(store), defaults_(std::move(defaults)), diagnostic_(std::move(diagnostic)) {}

std::string PreferencesDocument::location() const { return store_.location(preferencesKey); }

AppPreferences PreferencesDocument::parsed(const std::string& bytes) const {
    std::vector<std::string> dropped;
    // A parse error passes through to the caller: load answers it with the defaults, read with
    // none.
    AppPreferences preferences = readPreferences(JSON::parse(bytes), defaults_, &dropped);
    for (const std::string& what : dropped)
        report(diagnostic_, "Preferences " + location() + ": " + what + " cannot be read; it is dropped and the rest is kept");
    return preferences;
}

std::optional<AppPreferences> PreferencesDocument::read(const std::string& bytes, const char* unreadable) const {
    try {
        return sanitised(parsed(bytes));
    } catch (const std::exception& error) {
        report(diagnostic_, "Preferences " + location() + " are unreadable (" + error.what() + "); " + unreadable);
        return std::nullopt;
    }
}

AppPreferences PreferencesDocument::load() {
    std::optional<std::string> bytes;
    try {
        bytes = store_.data(preferencesKey);
    } catch (const std::exception& error) {
        report(diagnostic_, "Preferences " + location() + " cannot be read (" + error.what() + "); using the defaults");
    }
    AppPreferences loaded = defaults_;
    if (bytes) {
        try {
            loaded = parsed(*bytes);
        } catch (const std::exception& error) {
            // The user's settings are not dropped silently: the bytes stay beside the document.
            report(diagnostic_, "Preferences " + location() + " are unreadable (" + error.what() + "); " + keptCopy(*bytes) +
                                    "; using the defaults");
        }
    }
    // Set before the save below, which measures against it: the corrections made by sanitised then
    // count as this program's changes and get written.
    base_ = loaded;
    AppPreferences preferences = sanitised(loaded);
    // The result can be ignored: a failed save leaves base_ at the loaded value, so the next save
    // tries the same corrections again.
    if (!(preferences == loaded)) save(preferences);
    // base_ keeps the uncorrected opacity and mode. With 1.0 stored, the caller holds 0.9, and its
    // next save sees a change and writes 0.9.
    return corrected(std::move(preferences));
}

// Gives a part of a sentence for the caller's diagnostic line. A failing backup is put into words
// too, so it does not stop the load or save that asked for it.
std::string PreferencesDocument::keptCopy(const std::string& bytes) const {
    try {
        std::optional<std::string> backup = keepBackup(store_, bytes);
        return backup ? "kept a copy as " + *backup : "no backup slot left";
    } catch (const std::exception& error) {
        return std::string("could not keep a copy: ") + error.what();
    }
}

bool PreferencesDocument::save(const AppPreferences& preferences, std::string* failure) {
    std::optional<std::string> replaced;
    try {
        const JSON base = document(base_);
        const JSON mine = document(preferences);
        // The merge runs inside the update, on the bytes the store hands over, not on those seen
        // at the last load.
        store_.update(preferencesKey, [&](const std::optional<std::string>& bytes) -> std::optional<std::string> {
            std::optional<AppPreferences> stored;
            if (bytes) {
                stored = read(*bytes, "it is replaced");
                if (!stored) replaced = bytes;
            }
            // With nothing stored, or nothing readable, there is nothing to merge with and the
            // whole value is written.
            if (!stored) return writePreferences(preferences);
            const JSON now = document(*stored);
            // The merge cannot be empty here, since `mine` and `now` are both given.
            return writePreferences(readPreferences(*merged(&base, &mine, &now), defaults_));
        });
    } catch (const std::exception& error) {
        const std::string line = std::string("Preferences cannot be saved: ") + error.what();
        report(diagnostic_, line);
        if (failure) *failure = line;
        return false;
    }
    if (replaced) report(diagnostic_, "Preferences " + location() + " replaced an unreadable document; " + keptCopy(*replaced));
    // Reached after a successful write; moving it earlier would make a failed change look saved,
    // and later saves would leave it out.
    base_ = preferences;
    return true;
}

std::optional<PreferencesDocument::Change> PreferencesDocument::changedElsewhere(const AppPreferences& preferences) const {
    std::optional<AppPreferences> stored;
    try {
        // Read as it is now, not as this process last read it.
        const std::optional<std::string> bytes =
            store_.update(preferencesKey, [](const std::optional<std::string>&) { return std::optional<std::string>(); });
        if (bytes) stored = read(*bytes, "they are not followed");
        // A removed document ends here as well, so it is not reported as a change.
        if (!stored || *stored == base_) return std::nullopt;
        const JSON base = document(base_), mine = document(preferences), now = document(*stored);
        // base_ is left as it was: until follow is called, the same change is reported again.
        return Change{corrected(readPreferences(*merged(&base, &mine, &now), defaults_)), *stored};
    } catch (const std::exception& error) {
        report(diagnostic_, "Preferences " + location() + " cannot be followed (" + error.what() + ")");
        return std::nullopt;
    }
}

// Takes `stored`, not `preferences`: this program's unsaved changes still differ from base_ and go
// out with the next save.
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
