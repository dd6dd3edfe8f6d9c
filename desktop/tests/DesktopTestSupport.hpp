#pragma once

// Main-loop helpers for the desktop model's tests.

#include <memory>
#include <optional>
#include <string>

#include "preferences/AppPreferences.hpp"
#include "Async/Async.hpp"
#include "Foundation/ServiceError.hpp"
#include "clock/MainThread.h"
#include "run/StartupStage.hpp"

namespace TavikDesktop::support {

// Default preferences listening to `source`, with the chosen application and microphone.
inline AppPreferences withSource(std::string source, std::optional<std::string> application,
                                 std::optional<std::string> microphone) {
    AppPreferences preferences = AppPreferences::defaults("/tmp/models");
    preferences.configuration.source = TavikServices::CaptureSourceName(std::move(source));
    preferences.configuration.applicationExecutable = std::move(application);
    preferences.microphoneUID = std::move(microphone);
    return preferences;
}

// Runs `operation` as a task on `loop` until the loop is idle; "done", "cancelled", the
// ServiceError's code, "other" or "running" (the task still waits).
inline std::string outcome(tavik::platform::ManualMainLoop& loop, TavikServices::Async<void> operation) {
    std::shared_ptr<tavik::platform::MainExecutor> executor(&loop, [](auto*) {});
    auto task = TavikServices::spawn(executor, std::move(operation));
    loop.runUntilIdle();
    if (!task.isDone()) return "running";
    try {
        task.result();
    } catch (const TavikServices::ServiceError& error) {
        return error.code();
    } catch (const TavikServices::TaskCancelled&) {
        return "cancelled";
    } catch (...) {
        return "other";
    }
    return "done";
}

// Where a start-up resource preparation ended: "done", "cancelled", "running", or
// "<speech|translation>:<code>" for a StartupResourceFailure caused by a ServiceError.
inline std::string resourcesOutcome(const TavikServices::Task<void>& task) {
    if (!task.isDone()) return "running";
    try {
        task.result();
    } catch (const StartupResourceFailure& failure) {
        try {
            std::rethrow_exception(failure.cause);
        } catch (const TavikServices::ServiceError& error) {
            return std::string(failure.translation ? "translation:" : "speech:") + error.code();
        } catch (...) {
        }
        return "other";
    } catch (const TavikServices::TaskCancelled&) {
        return "cancelled";
    }
    return "done";
}

} // namespace TavikDesktop::support
