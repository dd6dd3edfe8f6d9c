/*
 * Runs an EngineRuntime against StubEngine, so that a test decides what the engine answers, and
 * builds the JSON records those answers need. The constructor installs one handler: commands are
 * logged and take their reply from a queue, while status, snapshot and read calls are answered
 * from plain fields. Tests fill the queues before they trigger the commands, then read the log
 * back. The runtime must end while the handler's fields still exist, which the destructor and the
 * member order see to.
 */
#pragma once

// The engine runtime over a scripted engine: each command type answers from a queue of replies.

#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "RuntimeTestSupport.hpp"
#include "stub_engine/StubEngine.hpp"

namespace TavikServices::testing {

// An update record as the engine writes it.
inline std::string update(const std::string& effects = "[]", const std::string& translation = "null",
                          std::uint64_t version = 1, const std::string& warnings = "[]") {
    return R"({"effects":)" + effects + R"(,"ignored":false,"records":[],"translation":)" + translation +
           R"(,"version":)" + std::to_string(version) + R"(,"warnings":)" + warnings + "}";
}

// Only the id, the final flag and the text vary, so two jobs share one key and revision. The text
// goes in unescaped and must already be valid inside a JSON string.
inline std::string job(std::uint64_t id, bool finalRequest, const std::string& text = "Hello") {
    return R"({"context":[],"final_request":)" + std::string(finalRequest ? "true" : "false") + R"(,"id":)" +
           std::to_string(id) +
           R"(,"key":{"epoch":1,"segment":2,"source":0},"lineage":1,"source_locale":"en-US","source_revision":3,"target":"zh-CN","target_generation":1,"text":")" +
           text + R"("})";
}

struct StubbedRuntime {
    StubbedRuntime() {
        stub.handler = [this](const StubEngine::Call& call) -> std::optional<std::string> {
            if (call.function == "command") {
                std::lock_guard lock(mutex);
                sent.push_back(call.json);
                auto& queue = replies[typeOf(call.json)];
                // With nothing queued the command still succeeds, with an empty update at version
                // 1, so a test scripts just the replies it cares about.
                if (queue.empty()) return StubEngine::ok(update());
                std::string reply = queue.front();
                queue.pop_front();
                return reply;
            }
            if (call.function == "source_status") {
                std::lock_guard lock(mutex);
                return StubEngine::ok(status);
            }
            if (call.function == "snapshot") {
                std::lock_guard lock(mutex);
                return StubEngine::ok(snapshot);
            }
            if (call.function == "read") {
                std::lock_guard lock(mutex);
                // The end is raised to the start so that the unsigned subtraction below cannot
                // wrap. With audioEnd at 4,000, reading 1,600 from 3,200 gives count 800 and end
                // 4,000; reading from 4,800 gives count 0.
                const std::uint64_t end = std::max(audioEnd, call.start);
                const std::uint64_t count = std::min<std::uint64_t>(call.count, end - call.start);
                return StubEngine::ok(R"({"available_end":)" + std::to_string(end) + R"(,"count":)" + std::to_string(count) +
                                      R"(,"end":)" + std::to_string(call.start + count) + R"(,"start":)" +
                                      std::to_string(call.start) + "}");
            }
            if (call.function == "create") return StubEngine::ok(R"({"handle":7})");
            if (call.function == "destroy") return StubEngine::ok("null");
            return StubEngine::ok(update());
        };
        // Replaces the client the harness put in its options. This has to happen before runtime()
        // first builds the runtime from them.
        harness.options.core = std::make_shared<CoreClient>(JSON::parse("{}"), StubEngine::table());
    }
    // Finishes the runtime here and resets harness.made, so that ~RuntimeHarness finds nothing
    // left to finish.
    ~StubbedRuntime() {
        if (harness.made) {
            // An exception must not leave the destructor, and idle() has to be awaited even when
            // finish fails.
            try {
                await(harness.made->finish(false));
            } catch (...) {
            }
            await(harness.made->idle());
            harness.made.reset();
        }
    }

    // Queues an "ok" reply for the next command of `type`; `body` is the update record.
    void reply(const std::string& type, const std::string& body) {
        std::lock_guard lock(mutex);
        replies[type].push_back(StubEngine::ok(body));
    }
    // Shares the queue with reply(), so successes and refusals come out in the order they were
    // queued.
    void refuse(const std::string& type, const std::string& code, const std::string& message) {
        std::lock_guard lock(mutex);
        replies[type].push_back(R"({"error":{"code":")" + code + R"(","message":")" + message + R"("},"ok":false})");
    }
    std::vector<std::string> commands() {
        std::lock_guard lock(mutex);
        return sent;
    }
    std::vector<std::string> commandsOfType(const std::string& type) {
        std::vector<std::string> found;
        // Works on the copy from commands(), so the mutex is not held while the texts are parsed.
        for (const auto& command : commands()) {
            if (typeOf(command) == type) found.push_back(command);
        }
        return found;
    }
    std::vector<std::string> types() {
        std::vector<std::string> found;
        for (const auto& command : commands()) found.push_back(typeOf(command));
        return found;
    }
    std::shared_ptr<EngineRuntime> runtime() { return harness.runtime(); }

    StubEngine stub;
    // The handler holds this while it reads the fields below; a test that changes one while the
    // runtime is running needs it too.
    std::mutex mutex;
    std::map<std::string, std::deque<std::string>> replies;
    std::vector<std::string> sent;
    // A running source awaiting the answer to selection request 77.
    std::string status =
        R"({"automatic":true,"backend":"apple-speech","epoch":1,"language_request":77,"locale":"en-US","session":1,"source":0,"state":"running"})";
    std::string snapshot = StubEngine::emptySnapshot();
    // At 0 a read finds nothing available, whatever its start.
    std::uint64_t audioEnd = 0;
    // Declared last and so destroyed first, before the fields above.
    RuntimeHarness harness{R"({"target":null})"};
};

} // namespace TavikServices::testing
