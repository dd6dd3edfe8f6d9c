#pragma once

// The engine runtime over the real engine library, with scripted services and a virtual clock;
// every command the runtime sends is recorded as JSON text.

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "Async/Async.hpp"
#include "Engine/CoreClient.hpp"
#include "Runtime/EngineRuntime.hpp"
#include "ScriptedRecogniser.hpp"
#include "ScriptedServices.hpp"
#include "clock/Clock.h"

namespace TavikServices::testing {

// Every command text the engine received, in order. One log per process at a time.
class CommandLog {
public:
    static CommandLog& shared() {
        static CommandLog log;
        return log;
    }
    void record(std::string text) {
        std::lock_guard lock(mutex_);
        commands_.push_back(std::move(text));
    }
    std::vector<std::string> commands() const {
        std::lock_guard lock(mutex_);
        return commands_;
    }
    void clear() {
        std::lock_guard lock(mutex_);
        commands_.clear();
    }

private:
    mutable std::mutex mutex_;
    std::vector<std::string> commands_;
};

inline EngineLibrary recordingLibrary() {
    EngineLibrary table = EngineLibrary::system();
    table.engineCommand = [](std::uint64_t handle, const std::uint8_t* json, std::size_t length) {
        CommandLog::shared().record(std::string(reinterpret_cast<const char*>(json), length));
        return EngineLibrary::system().engineCommand(handle, json, length);
    };
    return table;
}

// The "type" of a command text.
inline std::string typeOf(const std::string& command) {
    const JSON json = JSON::parse(command);
    return *json.find("type")->asString();
}

// Waits (polling) until `condition` holds; fails the test after `limit` of real time (work over
// real models is given a limit that a slow, busy machine never meets).
inline bool eventually(const std::function<bool()>& condition, std::chrono::seconds limit = std::chrono::seconds(10)) {
    const auto giveUp = std::chrono::steady_clock::now() + limit;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > giveUp) {
            ADD_FAILURE() << "condition not reached";
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

// How a task that should end (a stop, a finish) ended: "none", the ServiceError's description, or
// "the stop did not return".
inline std::string outcomeOf(const Task<void>& task) {
    if (!eventually([&] { return task.isDone(); })) return "the stop did not return";
    try {
        task.get();
    } catch (const ServiceError& error) {
        return error.description();
    }
    return "none";
}

template <class T> T await(Async<T> operation) {
    return spawn(ThreadPool::shared().executor(), std::move(operation)).get();
}

// Pushes source 0's audio from `from` to `to` in blocks of 1,600 samples.
inline void pushAudio(EngineRuntime& runtime, std::uint64_t session, std::uint64_t from, std::uint64_t to) {
    for (std::uint64_t start = from; start < to; start += 1600) {
        PCMBlock block{start, std::vector<float>(1600, 0.1f)};
        await(runtime.push(0, session, std::move(block)));
    }
}

// The runtime under test with its collaborators. Options may be changed before runtime() is first called.
struct RuntimeHarness {
    explicit RuntimeHarness(std::string configuration = R"({"target":null})")
        : core(std::make_shared<CoreClient>(JSON::parse(configuration), recordingLibrary())) {
        CommandLog::shared().clear();
        options.core = core;
        options.factory = factory;
        options.clocks = tavik::platform::Clocks::single(clock);
        options.diagnostic = [this](const std::string& line) {
            std::lock_guard lock(mutex);
            lines.push_back(line);
        };
    }
    ~RuntimeHarness() {
        if (made) {
            try {
                await(made->finish(false));
            } catch (...) {
            }
            await(made->idle());
        }
    }

    std::shared_ptr<EngineRuntime> runtime() {
        if (!made) made = EngineRuntime::make(options);
        return made;
    }
    std::vector<std::string> diagnostics() {
        std::lock_guard lock(mutex);
        return lines;
    }
    static std::vector<std::string> commands() { return CommandLog::shared().commands(); }
    static std::vector<std::string> commandsOfType(const std::string& type) {
        std::vector<std::string> found;
        for (const auto& command : commands()) {
            if (typeOf(command) == type) found.push_back(command);
        }
        return found;
    }
    static std::vector<std::string> types() {
        std::vector<std::string> found;
        for (const auto& command : commands()) found.push_back(typeOf(command));
        return found;
    }
    // Advances the virtual clock once `timers` timers wait on it.
    void advanceWhenWaiting(std::size_t timers, tavik::platform::Duration by) {
        eventually([&] { return clock->pendingTimers() >= timers; });
        clock->advance(by);
    }

    std::shared_ptr<tavik::platform::VirtualClock> clock = std::make_shared<tavik::platform::VirtualClock>();
    std::shared_ptr<CoreClient> core;
    std::shared_ptr<ScriptedRecogniserFactory> factory = std::make_shared<ScriptedRecogniserFactory>();
    EngineRuntime::Options options;
    std::shared_ptr<EngineRuntime> made;
    std::mutex mutex;
    std::vector<std::string> lines;
};

// The recogniser reports progress at three fifths of the deadline, for three deadlines, while the
// deadline runs; the deadline then passes once more with the last progress made since it started,
// and nothing has failed yet. Each progress waits for the deadline to be armed again: one that passes
// during an advance restarts at the instant it passed, so progress made before its restart would
// count towards the next period instead.
inline void makeProgressForThreeDeadlines(RuntimeHarness& h, ScriptedRecogniserSession& session, std::chrono::seconds deadline) {
    const auto step = deadline * 3 / 5;
    for (auto elapsed = std::chrono::seconds(0); elapsed < 3 * deadline; elapsed += step) {
        h.advanceWhenWaiting(1, step);
        eventually([&] { return h.clock->pendingTimers() >= 1; });
        session.makeProgress();
    }
    h.advanceWhenWaiting(1, deadline);
    eventually([&] { return h.clock->pendingTimers() >= 1; });
    EXPECT_TRUE(h.commandsOfType("failure").empty());
}

} // namespace TavikServices::testing
