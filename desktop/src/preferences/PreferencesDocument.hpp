#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "preferences/AppPreferences.hpp"
#include "settings/SettingsStore.h"

namespace TavikDesktop {

inline constexpr std::string_view preferencesKey = "preferences.v1";

using DiagnosticLine = std::function<void(const std::string&)>;

// The stored preferences as one document that several programs write (the desktop, the models
// page, another version of either): each saves only the members it changed since it last loaded,
// saved or followed the document, over the document as it is at that moment, leaving every other
// member as stored (one it does not know included), and follows what the others saved. A document
// that cannot be taken (too large, not JSON, a required member unreadable, a folder or a pipe in
// its place) is kept aside under a backup key ("preferences.v1.unreadable", then "-2"...) before
// anything replaces it; a diagnostic line names the backup. One thread uses it.
class PreferencesDocument {
public:
    PreferencesDocument(tavik::platform::SettingsStore& store, AppPreferences defaults, DiagnosticLine diagnostic);

    // Reads the stored preferences and brings them into the range the desktop offers; writes them
    // back when that changed anything stored (not for an opacity or mode outside their range alone,
    // which are corrected in memory). A member or profile that cannot be read is dropped alone, with
    // a diagnostic line. A document that cannot be taken is kept aside and the defaults are used.
    AppPreferences load();

    struct SaveFailure {
        std::string line;    // the diagnostic line
        bool locked = false; // another program kept the settings folder locked
    };
    // Writes what `preferences` changed from the value last loaded, saved or followed (before any
    // load: every member this program knows); nothing when it changed nothing. A stored document
    // that cannot be taken is kept aside and a fresh one written. False, with a diagnostic line
    // (also in `failure`), when it cannot be written: the stored value stays, and the next save
    // writes the change again.
    bool save(const AppPreferences& preferences, SaveFailure* failure = nullptr);

    struct Change {
        // What to hold: the stored document, sanitised as a load does, with this program's unsaved
        // changes on top.
        AppPreferences preferences;
        AppPreferences stored; // the document as stored
    };
    // The document as stored now, read afresh, when another program changed it since it was last
    // loaded, saved or followed (a removed document reads as the defaults); none when nothing changed
    // there or it cannot be taken (a diagnostic line says so, once for the same bytes).
    std::optional<Change> changedElsewhere(const AppPreferences& preferences);
    // The change is in force: later saves are measured against it.
    void follow(const Change& change);
    // Calls `changed`, on any thread, after the document was replaced or removed, until the holder is
    // released; null, with a diagnostic line, where it cannot be watched.
    tavik::platform::Observation watch(std::function<void()> changed) const;
    std::string location() const;
    // Where the last load or save kept a document aside; none once taken.
    std::optional<std::string> takeKeptAside() { return std::exchange(keptAside_, std::nullopt); }

private:
    // The stored bytes as preferences, each member that cannot be read dropped with a diagnostic
    // line; throws when the document itself cannot be read.
    AppPreferences parsed(const std::string& bytes) const;
    // Keeps unreadable bytes (or, without them, the stored document as it is) under the first free
    // backup key, with a diagnostic line that names it and ends in `then`; `keptAside_` names it
    // unless `newOnly` and the same bytes were kept there before.
    void keepAside(const std::optional<std::string>& bytes, const std::string& why, const std::string& then, bool newOnly);

    tavik::platform::SettingsStore& store_;
    AppPreferences defaults_;
    DiagnosticLine diagnostic_;
    std::optional<AppPreferences> base_; // none before a load: a save then writes every member it knows
    std::optional<std::string> seen_; // the stored bytes last loaded, saved or looked at
    std::optional<std::string> keptAside_;
};

} // namespace TavikDesktop
