/*
 * Calls the engine library's functions and turns their JSON replies into typed records or
 * ServiceErrors. Operations first check that the client is open, then pass the handle and give the
 * returned text to readReply, which also releases it. requireValue adds the rule that a value must
 * be present; the calls that take a timeout may return none instead. The lock covers just the
 * closed flag and is not held during engine calls, so a close can overlap a call under way.
 */
#include "Engine/CoreClient.hpp"

#include <algorithm>
#include <string>

#include "Foundation/ServiceError.hpp"

namespace TavikServices {
namespace {

constexpr std::uint64_t maxReadCapacity = 16000;
constexpr std::uint64_t maxRetained = 200;

ServiceError abiResponse(std::string message) { return ServiceError("abi_response", std::move(message)); }

void checkAbiVersion(const EngineLibrary& library) {
    if (library.abiVersion() != 1)
        throw ServiceError("abi_version", "The engine library's interface version is not supported");
}

struct Created {
    std::uint64_t handle = 0;
};

void readJson(const JSON& json, Created& out) {
    ObjectReader r(json, "Created");
    r.required("handle", out.handle);
}

struct ReadResult {
    std::int64_t count = 0;
    std::uint64_t end = 0;
    std::uint64_t availableEnd = 0;
    std::optional<std::uint64_t> availableStart; // absent from an engine that does not tell
};

void readJson(const JSON& json, ReadResult& out) {
    ObjectReader r(json, "ReadResult");
    r.required("count", out.count);
    r.required("end", out.end);
    r.required("availableEnd", out.availableEnd);
    r.optional("availableStart", out.availableStart);
}

// Releases a reply exactly once.
class ReplyText {
public:
    // Takes over a reply that must not be null: view() measures it up to its terminating zero, and
    // readReply rejects null beforehand.
    ReplyText(char* text, void (*release)(char*)) : text_(text), release_(release) {}
    ~ReplyText() { release_(text_); }
    ReplyText(const ReplyText&) = delete;
    ReplyText& operator=(const ReplyText&) = delete;
    std::string_view view() const { return text_; }

private:
    char* text_;
    void (*release_)(char*);
};

// The pointer is good only while the string lives and is unchanged, so callers keep the text in a
// local until the engine call returns.
const std::uint8_t* bytes(const std::string& text) { return reinterpret_cast<const std::uint8_t*>(text.data()); }

} // namespace

// Checks and decodes one reply. An ok reply without a value gives nullopt, which is how a caller
// learns that there was nothing to return; a reply that is not ok always ends in an exception.
template <class T> std::optional<T> CoreClient::readReply(char* reply) const {
    if (!reply) throw abiResponse("The engine returned a null response");
    JSON json;
    {
        // The inner block releases the engine's text as soon as parsing ends, also when parsing
        // throws. Everything after it works from the parsed JSON.
        ReplyText text(reply, library_.stringFree);
        json = JSON::parse(text.view());
    }
    ObjectReader r(json, "Reply");
    bool ok = false;
    std::optional<T> value;
    r.required("ok", ok);
    r.optional("value", value);
    std::optional<ServiceError> error;
    // The error is decoded before ok is acted on, and a null member counts as no error.
    if (const JSON* member = r.member("error"); member && !member->isNull()) {
        try {
            error = ServiceError::fromJson(*member);
        } catch (const JsonError&) {
            rethrowJsonAt("error");
        }
    }
    if (!ok) {
        // A call still under way when the client was closed may find the handle already released;
        // what it ran into is the close, whatever the engine answered.
        ensureOpen();
        if (error) throw *error;
        throw abiResponse("The engine operation failed without an error");
    }
    return value;
}

// For operations where a missing value breaks the contract: it turns the nullopt of readReply into
// "abi_response".
template <class T> T CoreClient::requireValue(char* reply) const {
    std::optional<T> value = readReply<T>(reply);
    if (!value) throw abiResponse("The engine's response is missing its value");
    return std::move(*value);
}

CoreClient::CoreClient(const JSON& configuration, const EngineLibrary& library) : library_(library) {
    checkAbiVersion(library_);
    const std::string text = configuration.dump();
    // If this throws, the object was never constructed and its destructor does not run, so close
    // is not called with a handle that was never obtained.
    handle_ = requireValue<Created>(library_.engineCreate(bytes(text), text.size())).handle;
    ownsHandle_ = true;
}

CoreClient::CoreClient(Borrowing borrowing, const EngineLibrary& library) : library_(library) {
    checkAbiVersion(library_);
    handle_ = borrowing.handle;
    ownsHandle_ = false;
    // The snapshot is discarded. It is taken so that a handle the engine answers with an error
    // fails here, at construction, and not at the first real call.
    requireValue<EngineSnapshot>(library_.snapshot(handle_));
}

CoreClient::~CoreClient() { close(); }

void CoreClient::close() noexcept {
    {
        std::lock_guard guard(lock_);
        if (closed_) return;
        // Set under the lock so that one caller alone gets past the check. Repeated or
        // simultaneous closes, including the destructor's, cannot destroy the engine twice.
        closed_ = true;
    }
    // The reply is released unread, since close is noexcept and has no way to report an error. A
    // borrowed handle is left for its owner to destroy.
    if (ownsHandle_) library_.stringFree(library_.engineDestroy(handle_));
}

void CoreClient::ensureOpen() const {
    std::lock_guard guard(lock_);
    if (closed_) throw ServiceError("closed", "Engine client is closed");
}

EngineUpdate CoreClient::send(const JSON::Object& command) {
    ensureOpen();
    const std::string text = toJsonText(command);
    return requireValue<EngineUpdate>(library_.engineCommand(handle_, bytes(text), text.size()));
}

EngineUpdate CoreClient::push(std::uint32_t source, std::uint64_t session, const PCMBlock& block) {
    ensureOpen();
    return requireValue<EngineUpdate>(
        library_.pushAudio(handle_, source, session, block.start, block.samples.data(), block.samples.size()));
}

PCMBlock CoreClient::read(std::uint32_t source, std::uint64_t start, std::int64_t capacity, SampleRange* held) {
    ensureOpen();
    // A negative capacity wraps to a huge unsigned number, so the upper bound refuses it too: -1
    // becomes 2^64 - 1, far above 16,000.
    const auto requested = static_cast<std::uint64_t>(capacity);
    if (requested < 1 || requested > maxReadCapacity) throw ServiceError("invalid_audio", "Invalid audio read capacity");
    // The engine writes straight into this buffer, so it has its full requested size before the
    // call and is cut to the delivered count afterwards.
    PCMBlock block{start, std::vector<float>(requested, 0.0f)};
    const ReadResult result =
        requireValue<ReadResult>(library_.readAudio(handle_, source, start, block.samples.data(), requested));
    // Checked before the resize, because a count above the request would extend the block with
    // zeros that pass for audio.
    if (result.count < 0 || static_cast<std::uint64_t>(result.count) > requested)
        throw abiResponse("The engine returned an invalid sample count");
    block.samples.resize(static_cast<std::size_t>(result.count));
    // A missing start counts as 0, and the minimum keeps the start from passing the end: start 500
    // with end 300 gives an empty range at 300.
    if (held) *held = SampleRange{std::min(result.availableStart.value_or(0), result.availableEnd), result.availableEnd};
    return block;
}

EngineSnapshot CoreClient::snapshot() {
    ensureOpen();
    return requireValue<EngineSnapshot>(library_.snapshot(handle_));
}

EngineSnapshot CoreClient::snapshot(std::int64_t historyLimit) {
    RetainedCaptions retained;
    return snapshot(historyLimit, retained);
}

EngineSnapshot CoreClient::snapshot(std::int64_t historyLimit, RetainedCaptions& retained) {
    // Cursor 0, no known keys and a zero timeout ask for the state at once, so a reply without
    // changes is an error here, unlike in snapshotChanges itself.
    std::optional<SnapshotChanges> changes = snapshotChanges(0, historyLimit, {}, 0);
    if (!changes) throw abiResponse("Immediate snapshot is missing");
    return std::move(*changes).apply(retained);
}

std::optional<SnapshotChanges> CoreClient::snapshotChanges(std::uint64_t after, std::int64_t historyLimit,
                                                           const std::vector<CaptionKey>& knownKeys,
                                                           std::uint32_t timeoutMilliseconds) {
    ensureOpen();
    // The same wrap refuses a negative limit. The bound is inclusive and applies separately to the
    // limit and to the known keys: 200 passes, 201 does not.
    const auto limit = static_cast<std::uint64_t>(historyLimit);
    if (limit > maxRetained || knownKeys.size() > maxRetained)
        throw ServiceError("invalid_snapshot_cursor", "Expected at most 200 retained captions");
    JSON::Object cursor;
    cursor.emplace("after", JSON::uint(after));
    cursor.emplace("history_limit", JSON::uint(limit));
    cursor.emplace("known_keys", JSON::encode(knownKeys));
    const std::string text = toJsonText(cursor);
    return readReply<SnapshotChanges>(library_.snapshotChanges(handle_, bytes(text), text.size(), timeoutMilliseconds));
}

SourceStatus CoreClient::sourceStatus(std::uint32_t source) {
    ensureOpen();
    return requireValue<SourceStatus>(library_.sourceStatus(handle_, source));
}

std::optional<EngineSnapshot> CoreClient::waitSnapshot(std::uint64_t after, std::uint32_t timeoutMilliseconds) {
    ensureOpen();
    // Uses readReply directly, so an ok reply without a snapshot reaches the caller as nullopt and
    // not as an exception.
    return readReply<EngineSnapshot>(library_.waitSnapshot(handle_, after, timeoutMilliseconds));
}

} // namespace TavikServices
