#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "preferences/AppPreferences.hpp"
#include "settings/SettingsStore.h"

namespace TavikDesktop {

inline constexpr std::string_view preferencesKey = "preferences.v1";

using DiagnosticLine = std::function<void(const std::string&)>;

// Reads the stored preferences and brings them into the range the desktop offers; writes them
// back when that changed anything stored (not for an opacity or mode outside their range alone,
// which are corrected in memory). A member or profile that cannot be read is dropped alone, with a
// diagnostic line. A document whose required members cannot be read is copied to a backup key first
// and a diagnostic line names the backup; the defaults are used then.
AppPreferences loadPreferences(tavik::platform::SettingsStore& store, const AppPreferences& defaults, const DiagnosticLine& diagnostic);

// Writes the whole document (a first start's, where nothing is stored yet); false when it cannot be written (a non-finite number, a failing store),
// in which case the stored value stays as it was.
bool savePreferences(tavik::platform::SettingsStore& store, const AppPreferences& preferences, const DiagnosticLine& diagnostic = {});

// The stored preferences as one document that several programs write (the desktop, the models
// page): each saves only the members it changed since it last loaded, saved or followed the
// document, over the document as it is at that moment, and follows what the others saved. One
// thread uses it.
class PreferencesDocument {
public:
    PreferencesDocument(tavik::platform::SettingsStore& store, AppPreferences defaults, DiagnosticLine diagnostic);

    // What loadPreferences gives (it is that function); later saves are measured against the value
    // as then stored.
    AppPreferences load();
    // Writes the members of `preferences` that differ from the value last loaded, saved or followed
    // over the stored document (records member by member) and leaves every other member as it is
    // stored; a stored document that cannot be read is replaced, after a copy of it is kept. False,
    // with a diagnostic line (also in `failure`), when it cannot be written.
    bool save(const AppPreferences& preferences, std::string* failure = nullptr);

    struct Change {
        AppPreferences preferences; // what to hold: the stored document with this program's unsaved changes
        AppPreferences stored;      // the document as stored
    };
    // The document as stored now, when another program changed it since it was last loaded, saved
    // or followed, with this program's unsaved changes in `preferences` on top; none when nothing
    // changed elsewhere or it cannot be read (a diagnostic line says so).
    std::optional<Change> changedElsewhere(const AppPreferences& preferences) const;
    // The change is in force: later saves are measured against it.
    void follow(const Change& change);
    // Calls `changed`, on any thread, after the document was replaced, until the holder is released;
    // null, with a diagnostic line, where it cannot be watched.
    tavik::platform::Observation watch(std::function<void()> changed) const;
    std::string location() const;

private:
    // The stored bytes as preferences, each member that cannot be read dropped with a diagnostic
    // line; throws when the document itself cannot be read.
    AppPreferences parsed(const std::string& bytes) const;
    // The stored bytes as preferences, sanitised as a load does; none, with a diagnostic line
    // ending in `unreadable`, when they cannot be read.
    std::optional<AppPreferences> read(const std::string& bytes, const char* unreadable) const;
    std::string keptCopy(const std::string& bytes) const;

    tavik::platform::SettingsStore& store_;
    AppPreferences defaults_;
    DiagnosticLine diagnostic_;
    AppPreferences base_;
};

} // namespace TavikDesktop
