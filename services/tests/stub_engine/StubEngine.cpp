/*
 * Implements the engine's C function table on top of one live StubEngine object. Each table
 * function except the version and release ones packs its arguments into a Call and hands it to
 * answer, which records the call, gets the reply text from the test's handler or the defaults, and
 * returns a heap copy. The caller gives that copy back through release, which checks it against
 * the set of outstanding replies. A StubEngine must exist before a table function is called, since
 * they find it through a global pointer. The mutex guards the counters, the last calls and the
 * outstanding set, but is not held while a handler runs.
 */
#include "stub_engine/StubEngine.hpp"

#include <cstring>
#include <stdexcept>

namespace TavikServices::testing {
namespace {

// The C functions carry no context argument, so this pointer is how they reach the stub.
StubEngine* active = nullptr;

// The bytes come with a length and need no terminator; a null pointer gives an empty string.
std::string text(const std::uint8_t* json, std::size_t length) {
    return json ? std::string(reinterpret_cast<const char*>(json), length) : std::string();
}

// Reads the field directly, so version queries do not show up in calls().
std::uint32_t abiVersion() { return StubEngine::current().version; }

char* create(const std::uint8_t* json, std::size_t length) {
    return StubEngine::current().answer({.function = "create", .json = text(json, length)});
}

char* destroy(std::uint64_t handle) { return StubEngine::current().answer({.function = "destroy", .handle = handle}); }

char* command(std::uint64_t handle, const std::uint8_t* json, std::size_t length) {
    return StubEngine::current().answer({.function = "command", .handle = handle, .json = text(json, length)});
}

// The samples are dropped; a handler sees just their count.
char* push(std::uint64_t handle, std::uint32_t source, std::uint64_t session, std::uint64_t start, const float*,
           std::size_t count) {
    return StubEngine::current().answer(
        {.function = "push", .handle = handle, .source = source, .session = session, .start = start, .count = count});
}

// The out pointer is passed on so that a handler can fill in samples. The default reply leaves the
// buffer untouched.
char* read(std::uint64_t handle, std::uint32_t source, std::uint64_t start, float* out, std::size_t count) {
    return StubEngine::current().answer(
        {.function = "read", .handle = handle, .source = source, .start = start, .count = count, .out = out});
}

char* snapshot(std::uint64_t handle) { return StubEngine::current().answer({.function = "snapshot", .handle = handle}); }

char* changes(std::uint64_t handle, const std::uint8_t* json, std::size_t length, std::uint32_t timeout) {
    return StubEngine::current().answer(
        {.function = "snapshot_changes", .handle = handle, .json = text(json, length), .timeout = timeout});
}

char* status(std::uint64_t handle, std::uint32_t source) {
    return StubEngine::current().answer({.function = "source_status", .handle = handle, .source = source});
}

char* wait(std::uint64_t handle, std::uint64_t after, std::uint32_t timeout) {
    return StubEngine::current().answer({.function = "wait_snapshot", .handle = handle, .start = after, .timeout = timeout});
}

void release(char* reply) { StubEngine::current().release(reply); }

} // namespace

StubEngine::StubEngine() {
    // Throwing before the assignment keeps the first stub active, as the destructor does not run
    // for an object whose constructor threw.
    if (active) throw std::logic_error("one stub engine at a time");
    active = this;
}

StubEngine::~StubEngine() { active = nullptr; }

StubEngine& StubEngine::current() {
    if (!active) throw std::logic_error("no stub engine");
    return *active;
}

EngineLibrary StubEngine::table() {
    // The release entry needs its qualifier: inside a member function the plain name would find
    // StubEngine::release, which is not a free function.
    return EngineLibrary{abiVersion, create, destroy, command, push, read, snapshot, changes, status, wait, testing::release};
}

char* StubEngine::answer(Call call) {
    {
        // The lock ends with this block, so a handler may call calls() or lastCall() without
        // deadlock, and one that blocks does not hold up other threads. The current call is
        // already counted by then.
        std::lock_guard guard(mutex_);
        ++calls_[call.function];
        last_[call.function] = call;
    }
    std::optional<std::string> reply = handler ? handler(call) : defaultReply(call);
    // A null reply still counts as a call but is never outstanding, so nothing has to be released
    // for it.
    if (!reply) return nullptr;
    // The extra byte holds the terminating zero that c_str() supplies.
    char* out = new char[reply->size() + 1];
    std::memcpy(out, reply->c_str(), reply->size() + 1);
    std::lock_guard guard(mutex_);
    outstanding_.insert(out);
    return out;
}

void StubEngine::release(char* reply) {
    if (!reply) return;
    std::lock_guard guard(mutex_);
    // An unknown pointer is counted and not deleted, so releasing a reply twice in a row shows up
    // as one valid and one invalid release instead of a double delete.
    if (outstanding_.erase(reply) == 0) {
        ++invalidReleases_;
        return;
    }
    ++released_;
    delete[] reply;
}

std::optional<std::string> StubEngine::defaultReply(const Call& call) const {
    if (call.function == "create") return ok(R"({"handle":7})");
    if (call.function == "destroy") return ok("null");
    if (call.function == "command" || call.function == "push") return ok(quietUpdate());
    // Pretends that the whole requested range exists: start 100 with count 50 reports end and
    // available_end as 150.
    if (call.function == "read")
        return ok(R"({"available_end":)" + std::to_string(call.start + call.count) + R"(,"count":)" +
                  std::to_string(call.count) + R"(,"end":)" + std::to_string(call.start + call.count) +
                  R"(,"start":)" + std::to_string(call.start) + "}");
    if (call.function == "snapshot" || call.function == "wait_snapshot") return ok(emptySnapshot());
    if (call.function == "snapshot_changes")
        return ok(std::string(R"({"caption_changes":[],"history_members":[],"snapshot":)") + emptySnapshot() + "}");
    if (call.function == "source_status")
        return ok(R"({"automatic":false,"auxiliary_disabled":false,"backend":"apple-speech","diarization_disabled":false,)"
                  R"("epoch":1,"error":null,"language_detection_disabled":false,"locale":"en-US","session":1,)"
                  R"("source":)" + std::to_string(call.source) + R"(,"state":"running"})");
    // A function name without a default becomes a null pointer in answer.
    return std::nullopt;
}

int StubEngine::calls(const std::string& function) const {
    std::lock_guard guard(mutex_);
    auto it = calls_.find(function);
    return it == calls_.end() ? 0 : it->second;
}

// Returns a copy, so the result stays valid when later calls overwrite the entry.
std::optional<StubEngine::Call> StubEngine::lastCall(const std::string& function) const {
    std::lock_guard guard(mutex_);
    auto it = last_.find(function);
    if (it == last_.end()) return std::nullopt;
    return it->second;
}

// Zero means that every non-null reply handed out has been given back.
int StubEngine::outstandingReplies() const {
    std::lock_guard guard(mutex_);
    return static_cast<int>(outstanding_.size());
}

int StubEngine::releasedReplies() const {
    std::lock_guard guard(mutex_);
    return released_;
}

int StubEngine::invalidReleases() const {
    std::lock_guard guard(mutex_);
    return invalidReleases_;
}

} // namespace TavikServices::testing
