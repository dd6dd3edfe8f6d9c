#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "observation/Observation.h"

namespace tavik::platform {

// The user's settings: one byte value per key ("preferences.v1", "subtitle.position.v1", the
// shortcut names). Keys are plain names: 1 to 200 bytes of letters, digits, ".", "_" and "-", not
// starting with "."; any other key is refused with std::invalid_argument. Safe from any thread.
class SettingsStore {
public:
    virtual ~SettingsStore() = default;

    // The stored bytes, or none when the key has no value.
    virtual std::optional<std::string> data(std::string_view key) = 0;
    // Replaces the value as a whole: a reader sees the old bytes or the new ones, never a mix.
    // Throws std::system_error when the value cannot be stored; the old value then stays.
    virtual void set(std::string_view key, std::string_view bytes) = 0;
    // Removes the value; nothing happens when there is none. Throws std::system_error.
    virtual void remove(std::string_view key) = 0;
    // Moves the value to another key, replacing the value there; nothing happens when there is none.
    // Throws std::system_error.
    virtual void rename(std::string_view from, std::string_view to) = 0;
    // Where the value lives, for diagnostics: a file path, or the key itself for the in-memory store.
    virtual std::string location(std::string_view key) const = 0;

    // What `change` makes of the value as stored at this moment (by this program or another), in
    // one step no other writer comes between: `change` is given the stored bytes, none when the key
    // has no value, and returns the bytes to store, or none to store nothing. Returns the bytes stored
    // now. Throws std::system_error when the value cannot be read or stored (the old value stays),
    // and what `change` throws.
    using Change = std::function<std::optional<std::string>(const std::optional<std::string>& stored)>;
    virtual std::optional<std::string> update(std::string_view key, const Change& change) = 0;
    // Calls `changed`, on any thread, after the key's value was replaced, by this store or another
    // program, until the observation ends (which waits for a call in progress: never end it from
    // inside `changed`). Empty when the value cannot be watched.
    virtual Observation watch(std::string_view key, std::function<void()> changed) = 0;

    // Throws std::invalid_argument for a key outside the rules above.
    static void checkKey(std::string_view key);
    // Whether `error`, thrown by a read of a value, says that what stands under the key can never
    // be a value (larger than any setting, a folder, a pipe, a device): only moving it away lets
    // the key hold one again.
    static bool unusableValue(const std::system_error& error) noexcept;
};

// One file per key in a folder; every read reads the file as it is now. A file over 16 MiB fails
// with std::errc::file_too_large, a folder under the key's name with std::errc::is_a_directory and
// any other file that is not a regular one (a pipe, a device) with std::errc::invalid_argument; none
// is opened in a way that waits (a pipe for its writer). A write goes to a temporary
// file in the same folder, is synced and renamed over the old file, then the folder is synced; a
// failed folder sync after the rename is not a failed write. Every change holds an advisory lock
// (flock) on the folder meanwhile, so that programs sharing the folder take turns; a change that
// cannot have the lock within `Options::lockWait` fails with std::errc::device_or_resource_busy.
// Under the lock, temporary files a crashed writer left are removed. A watch follows the folder with
// inotify: writes, removals and moves of the key's file, and the folder removed or moved away and
// made again.
class FileSettingsStore final : public SettingsStore {
public:
    struct Options {
        // How long a change waits for another program's lock on the folder before it fails.
        std::chrono::milliseconds lockWait = std::chrono::seconds(2);
        // Syncs the folder after a rename; throws std::system_error. Null: fsync.
        std::function<void(const std::string& directory)> syncFolder{};
    };

    explicit FileSettingsStore(std::string directory);
    FileSettingsStore(std::string directory, Options options);

    // $XDG_CONFIG_HOME/tavik, else $HOME/.config/tavik (a relative XDG_CONFIG_HOME is ignored, as
    // the base-directory rules say). Reads the environment it is given (processEnvironment()).
    static std::string standardDirectory(const std::map<std::string, std::string>& environment);

    std::optional<std::string> data(std::string_view key) override;
    void set(std::string_view key, std::string_view bytes) override;
    void remove(std::string_view key) override;
    void rename(std::string_view from, std::string_view to) override;
    std::string location(std::string_view key) const override;
    std::optional<std::string> update(std::string_view key, const Change& change) override;
    Observation watch(std::string_view key, std::function<void()> changed) override;

    const std::string& directory() const noexcept { return directory_; }

private:
    // Writes the key's file; the caller holds `mutex_` and the folder's lock.
    void write(std::string_view key, std::string_view bytes);
    void syncFolder() const;

    std::string directory_;
    Options options_;
    std::mutex mutex_; // one change of this store at a time
};

// In-memory store for tests; can be told to fail writes. Its watches are called on the writing
// thread, after the write.
class MemorySettingsStore final : public SettingsStore {
public:
    std::optional<std::string> data(std::string_view key) override;
    void set(std::string_view key, std::string_view bytes) override;
    void remove(std::string_view key) override;
    void rename(std::string_view from, std::string_view to) override;
    std::string location(std::string_view key) const override;
    std::optional<std::string> update(std::string_view key, const Change& change) override;
    Observation watch(std::string_view key, std::function<void()> changed) override;

    void failWrites(bool fail);
    std::size_t writes() const;

private:
    struct Watch {
        std::string key;
        std::function<void()> changed;
    };
    void store(std::string_view key, std::optional<std::string_view> bytes);
    void notify(std::string_view key);

    mutable std::mutex mutex_;
    std::map<std::string, std::string, std::less<>> values_;
    bool failWrites_ = false;
    std::size_t writes_ = 0;
    std::recursive_mutex watchMutex_; // held while a watch is called
    std::vector<std::shared_ptr<Watch>> watches_;
};

} // namespace tavik::platform
