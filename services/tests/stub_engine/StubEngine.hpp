#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>

#include "Engine/EngineLibrary.hpp"

namespace TavikServices::testing {

// A scripted stand-in for the engine library. While one exists, `table()` routes the eleven C
// functions to it; every reply it hands out is tracked until released.
class StubEngine {
public:
    struct Call {
        std::string function{}; // "create", "destroy", "command", "push", "read", "snapshot",
                              // "snapshot_changes", "source_status", "wait_snapshot"
        std::uint64_t handle = 0;
        std::string json{};     // create, command, snapshot_changes
        std::uint32_t source = 0;
        std::uint64_t session = 0;
        std::uint64_t start = 0; // push, read; "after" of wait_snapshot
        std::size_t count = 0;   // push, read
        float* out = nullptr;    // read
        std::uint32_t timeout = 0;
    };
    // The reply text for a call, or nullopt for a null pointer.
    using Handler = std::function<std::optional<std::string>(const Call&)>;

    StubEngine();
    ~StubEngine();

    static EngineLibrary table();

    std::uint32_t version = 1;
    Handler handler; // default: ok replies with plausible values

    int calls(const std::string& function) const;
    std::optional<Call> lastCall(const std::string& function) const;
    int outstandingReplies() const;
    int releasedReplies() const;
    int invalidReleases() const; // releases of a pointer not handed out (or released twice)

    // Replies handed out by the default handler.
    static std::string ok(const std::string& value) { return R"({"ok":true,"value":)" + value + "}"; }
    static const char* quietUpdate() {
        return R"({"effects":[],"ignored":false,"records":[],"translation":null,"version":1,"warnings":[]})";
    }
    static const char* emptySnapshot() { return R"({"caption_members":[],"captions":[],"sources":[],"target":"zh-CN","version":0})"; }

    // Used by the table's functions.
    static StubEngine& current();
    char* answer(Call call);
    void release(char* reply);

private:
    std::optional<std::string> defaultReply(const Call& call) const;

    mutable std::mutex mutex_;
    std::map<std::string, int> calls_{};
    std::map<std::string, Call> last_{};
    std::set<char*> outstanding_;
    int released_ = 0;
    int invalidReleases_ = 0;
};

} // namespace TavikServices::testing
