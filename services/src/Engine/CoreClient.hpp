#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <vector>

#include "Engine/EngineLibrary.hpp"
#include "Records/EngineRecords.hpp"

namespace TavikServices {

// The one caller of the caption engine's C interface. Holds one engine handle; every method is a
// synchronous engine call that takes and returns records, releases every reply it receives and
// reports failures as ServiceError (or JsonError for text that cannot be read or written).
// Safe to call from several threads at once; close() does not wait for calls in progress.
class CoreClient {
public:
    struct Borrowing {
        std::uint64_t handle;
    };

    // Creates an engine from the configuration; the client owns it and destroys it on close.
    explicit CoreClient(const JSON& configuration, const EngineLibrary& library = EngineLibrary::system());
    // Uses an engine created elsewhere; it is validated with a snapshot and never destroyed.
    explicit CoreClient(Borrowing borrowing, const EngineLibrary& library = EngineLibrary::system());
    ~CoreClient();

    CoreClient(const CoreClient&) = delete;
    CoreClient& operator=(const CoreClient&) = delete;

    std::uint64_t handle() const noexcept { return handle_; }

    // Destroys an owned engine once; later operations fail with "closed". Never fails.
    void close() noexcept;

    EngineUpdate send(const JSON::Object& command);
    EngineUpdate push(std::uint32_t source, std::uint64_t session, const PCMBlock& block);
    // Up to `capacity` (1 to 16,000) retained samples from `start`; may be empty. `held`, when
    // given, receives what the source's history holds now.
    PCMBlock read(std::uint32_t source, std::uint64_t start, std::int64_t capacity, SampleRange* held = nullptr);
    EngineSnapshot snapshot();
    // The current snapshot with its newest `historyLimit` history captions in `retainedCaptions`.
    EngineSnapshot snapshot(std::int64_t historyLimit);
    // The same, merged into `retained` (see SnapshotChanges::apply).
    EngineSnapshot snapshot(std::int64_t historyLimit, RetainedCaptions& retained);
    // Changes after `after` for a caller that holds `knownKeys`, waiting up to the time-out for a
    // newer snapshot; absent when none came.
    std::optional<SnapshotChanges> snapshotChanges(std::uint64_t after, std::int64_t historyLimit,
                                                   const std::vector<CaptionKey>& knownKeys,
                                                   std::uint32_t timeoutMilliseconds);
    SourceStatus sourceStatus(std::uint32_t source);
    std::optional<EngineSnapshot> waitSnapshot(std::uint64_t after, std::uint32_t timeoutMilliseconds);

private:
    void ensureOpen() const;
    template <class T> std::optional<T> readReply(char* reply) const;
    template <class T> T requireValue(char* reply) const;

    EngineLibrary library_;
    std::uint64_t handle_ = 0;
    bool ownsHandle_ = false;
    mutable std::mutex lock_;
    bool closed_ = false;
};

using EngineClient = CoreClient;

} // namespace TavikServices
