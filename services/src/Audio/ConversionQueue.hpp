#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <string>

#include "clock/Executor.h"

namespace TavikServices {

// A serial queue on its own thread, with a coalescing signal that a real-time thread may raise:
// `signal()` touches one atomic flag and a semaphore and never locks, allocates or blocks. Each
// signal raised after the last run of the handler causes at least one later run.
class ConversionQueue final : public tavik::platform::Executor {
public:
    explicit ConversionQueue(std::string label);
    ~ConversionQueue() override; // stops the thread; queued work is dropped
    ConversionQueue(const ConversionQueue&) = delete;
    ConversionQueue& operator=(const ConversionQueue&) = delete;

    const std::string& label() const noexcept { return label_; }
    // The signal handler; set once before the first signal.
    void setHandler(std::function<void()> handler);
    void signal() noexcept;
    // Stops running the handler; later signals do nothing.
    void cancelSignal() noexcept;

    void post(tavik::platform::Work work) override;
    bool runningInThisThread() const override;

    struct State;

private:
    std::string label_;
    std::shared_ptr<State> state_;
};

} // namespace TavikServices
