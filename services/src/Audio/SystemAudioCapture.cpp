/*
 * Runs one system audio session: it races the driver's start against a time limit and ends the
 * block mailbox when that start fails. Both start() and stop() switch to the main executor before
 * they touch the flags and startupTask_ they share. A stop during a pending start cancels it and
 * hands the tear-down to a detached task, while a stop after a completed start awaits the driver.
 */
#include "Audio/SystemAudioCapture.hpp"

#include "Async/Executors.hpp"
#include "Async/Sleep.hpp"
#include "Audio/AudioDevices.hpp"
#include "Audio/MicrophoneCapture.hpp"

namespace TavikServices {

using namespace tavik::platform;

namespace {

// Both tasks report through one slot, and the wait ends with what arrives there. Neither task is
// awaited after the cancel, so a driver start that hangs cannot hold the caller past the limit.
Async<void> raceAgainstDeadline(std::shared_ptr<SystemAudioDriver> driver, ExecutorRef tasks, ClockRef clock) {
    Mailbox<bool> slot(1);
    Task<void> operation = spawn(tasks, [driver, slot]() -> Async<void> {
        std::exception_ptr failure;
        try {
            co_await driver->start();
            if (isCancelled()) throw TaskCancelled();
            slot.offer(true);
        } catch (...) {
            failure = std::current_exception();
        }
        if (failure) slot.finish(failure);
    });
    Task<void> deadline = spawn(tasks, [clock, slot]() -> Async<void> {
        try {
            co_await sleepFor(clock, std::chrono::seconds(30));
        } catch (...) {
            // A cancelled sleep means the race is already decided, so the slot is left alone.
            co_return;
        }
        slot.finish(ServiceError("system_audio_unavailable", "System audio connection timed out",
                                 std::string("system_audio_timeout")));
    });
    std::exception_ptr failure;
    try {
        co_await slot.next();
    } catch (...) {
        failure = std::current_exception();
    }
    operation.cancel();
    deadline.cancel();
    if (failure) std::rethrow_exception(failure);
}

// The task shares ownership of the driver, so the tear-down can outlast the capture object. Errors
// are dropped because nobody waits for them.
void detachedStop(const ExecutorRef& main, std::shared_ptr<SystemAudioDriver> driver) {
    spawn(main, [driver]() -> Async<void> {
        try {
            co_await driver->stop();
        } catch (...) {
        }
    });
}

} // namespace

SystemAudioCapture::SystemAudioCapture(std::optional<std::string> applicationExecutable, Options options)
    : options_(std::move(options)) {
    // The defaults must be filled in before the driver is made, since its context copies these
    // values.
    if (!options_.port) options_.port = defaultAudioPort();
    if (!options_.main) options_.main = defaultMainExecutor();
    if (!options_.driver) options_.driver = SystemAudioDriver::controlExecutor();
    if (!options_.tasks) options_.tasks = ThreadPool::shared().executor();
    if (!options_.clock) options_.clock = Clock::continuous();
    driver_ = std::make_shared<SystemAudioDriver>(
        blocks_, std::move(applicationExecutable),
        SystemAudioDriver::Context{options_.port, options_.driver, options_.main});
}

Async<void> SystemAudioCapture::start() {
    co_await switchTo(options_.main);
    if (started_ || ended_) throw ServiceError("capture_lifecycle", "Create a new system audio source for each session");
    started_ = true;
    startupTask_ = spawn(options_.main, raceAgainstDeadline(driver_, options_.tasks, options_.clock));
    std::exception_ptr failure;
    {
        Task<void> startup = startupTask_;
        CancellationHandler hook([startup] { startup.cancel(); });
        try {
            co_await startup.value();
        } catch (...) {
            failure = std::current_exception();
        }
    }
    // A stop may have run during the wait, so even a start that succeeded becomes a cancellation;
    // the caller must not take a stopped capture for a running one.
    if (!failure && (isCancelled() || ended_)) failure = std::make_exception_ptr(TaskCancelled());
    startupTask_ = {};
    if (!failure) co_return;
    ended_ = true;
    abandoned_ = true;
    blocks_.finish(failure);
    detachedStop(options_.main, driver_);
    std::rethrow_exception(failure);
}

Async<void> SystemAudioCapture::stop() {
    co_await switchTo(options_.main);
    ended_ = true;
    if (startupTask_) startupTask_.cancel();
    // A set startupTask_ means start() is still waiting, and abandoned_ means a detached stop was
    // already issued. In both cases this returns without waiting for the driver.
    if (startupTask_ || abandoned_) {
        abandoned_ = true;
        blocks_.cancel();
        detachedStop(options_.main, driver_);
        co_return;
    }
    co_await driver_->stop();
}

} // namespace TavikServices
