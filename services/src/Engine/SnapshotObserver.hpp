#pragma once

#include <cstdint>
#include <exception>
#include <memory>
#include <optional>
#include <thread>

#include "Async/Task.hpp"
#include "Records/EngineRecords.hpp"

namespace TavikServices {

class CoreClient;

// A stream of snapshots that keeps only the newest undelivered one. One consumer.
class SnapshotStream {
public:
    SnapshotStream();

    // The newest snapshot not yet taken, waiting for one; nullopt once the stream has ended without
    // an error (after the snapshots still held). The ending error is thrown once; after that the
    // stream reads as ended. Cancelling the waiting task ends the wait with TaskCancelled.
    Async<std::optional<EngineSnapshot>> next();

    // Producer side. yield replaces an untaken snapshot; both are ignored once finished.
    void yield(EngineSnapshot snapshot);
    void finish(std::exception_ptr error = nullptr);

private:
    struct State;
    std::shared_ptr<State> state_;
};

// Long-polls the engine client's snapshot changes on its own thread ("tavik.snapshots"), keeps the
// history captions already received and merges every change set into a complete snapshot, which it
// yields to `snapshots()`. Shut-down: cancel(), close the client, then wait(); the destructor
// cancels and joins the thread, waiting for at most the engine call under way.
class SnapshotObserver {
public:
    static constexpr std::uint32_t waitMilliseconds = 250;

    SnapshotObserver(std::shared_ptr<CoreClient> core, std::int64_t historyLimit);
    ~SnapshotObserver(); // cancels and joins the polling thread
    SnapshotObserver(const SnapshotObserver&) = delete;
    SnapshotObserver& operator=(const SnapshotObserver&) = delete;

    // Ends without an error after a cancellation, with the engine client's error otherwise.
    SnapshotStream& snapshots() noexcept { return snapshots_; }

    // Asks the loop to stop; does not wait.
    void cancel();
    // Completes once the polling loop has ended. Never fails.
    Async<void> wait();

private:
    struct Shared;
    static void poll(std::shared_ptr<CoreClient> core, std::int64_t historyLimit, SnapshotStream stream,
                     const std::shared_ptr<Shared>& shared);

    SnapshotStream snapshots_;
    std::shared_ptr<Shared> shared_;
    std::thread thread_;
};

} // namespace TavikServices
