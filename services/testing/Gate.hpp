#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "Async/Task.hpp"

namespace TavikServices::testing {

// A door that scripted services wait at until a test opens it. Waiting ends with TaskCancelled when
// the waiting task is cancelled. Copies share one door; safe from any thread.
class Gate {
public:
    Gate();
    void open();
    bool isOpen() const;
    // Tasks waiting now.
    std::size_t waiting() const;
    Async<void> wait() const;
    // Waits for the door to open even when the waiting task is cancelled (as a blocking call would).
    Async<void> waitIgnoringCancellation() const;

private:
    struct State {
        mutable std::mutex mutex;
        bool open = false;
        std::uint64_t nextId = 1;
        std::vector<std::pair<std::uint64_t, Continuation<void>>> waiters;
    };
    std::shared_ptr<State> state_;
};

} // namespace TavikServices::testing
