#pragma once

// A stand-in for the cloud speech-to-text service. Test audio carries its own position: the sample
// at capture position p has the value p / 2^24, so the fake knows where each stream starts and
// answers the scripted words whose audio it has received. One core serves the in-memory socket of
// the virtual-clock tests and the WebSocket server of the transport tests.

#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "Records/Json.hpp"
#include "Soniox/SonioxSession.hpp"
#include "clock/Clock.h"

namespace TavikServices::testing {

// The value of the test sample at capture position `position`.
inline float positionSample(std::uint64_t position) { return static_cast<float>(position) / 16777216.0f; }
// `count` test samples starting at `start`.
std::vector<float> positionedAudio(std::uint64_t start, std::size_t count);

struct ScriptWord {
    std::string text;
    std::uint64_t start; // capture positions
    std::uint64_t end;
};

// Words of `duration` samples with gaps of `gap`, from `start`, as " w0 w1. w2 ..." with a full stop
// every `sentence` words.
std::vector<ScriptWord> regularScript(std::uint64_t start, std::size_t count, std::uint64_t duration = 4800,
                                      std::uint64_t gap = 1600, std::size_t sentence = 6);
std::string scriptText(const std::vector<ScriptWord>& script);

struct CloudFault {
    enum class Kind { errorReply, abruptClose, stall, oversized, nonJson, earlyFinished };
    Kind kind;
    std::uint64_t afterSamples = 0; // on this connection
    std::int64_t status = 0;
    std::string type;
};

struct CloudConnectionLog {
    std::optional<JSON> configuration; // without "api_key"
    std::string apiKey;
    std::optional<std::uint64_t> origin;
    std::uint64_t samples = 0;
    int keepAlives = 0;
    bool endOfAudio = false;
    bool closedByClient = false;
};

// What the fake does in answer: send a message, or close the connection.
struct CloudReply {
    std::string bytes;
    bool close = false;
};

class FakeCloud {
public:
    explicit FakeCloud(std::vector<ScriptWord> script, std::uint64_t finalLag = 4800);

    // Faults for the connection with this index (0 is the first).
    void addFault(std::size_t connection, CloudFault fault);

    std::size_t open();
    std::vector<CloudReply> receive(std::size_t connection, bool text, const std::string& payload);
    void clientClosed(std::size_t connection);

    std::vector<CloudConnectionLog> connections() const;
    std::size_t connectionCount() const;

private:
    struct Connection {
        CloudConnectionLog log;
        std::vector<bool> finalSent;
        std::optional<CloudFault> fault;
        bool faultFired = false;
        bool stalled = false;
        bool ended = false;
    };
    std::vector<CloudReply> respond(Connection& c, bool finishing);

    std::vector<ScriptWord> script_;
    std::uint64_t finalLag_;
    mutable std::mutex mutex_;
    std::vector<Connection> connections_;
    std::map<std::size_t, CloudFault> faults_;
};

// An in-memory socket over a FakeCloud, for sessions on a manual executor and a virtual clock.
class FakeCloudSocket : public SonioxSocket, public std::enable_shared_from_this<FakeCloudSocket> {
public:
    FakeCloudSocket(std::shared_ptr<FakeCloud> cloud) : cloud_(std::move(cloud)), index_(cloud_->open()) {}
    Async<void> sendText(std::string text) override;
    Async<void> sendBinary(std::string bytes) override;
    Async<std::string> receive() override;
    void close() override;
    bool closed() const;

private:
    void deliver(std::vector<CloudReply> replies);
    void fail();
    std::shared_ptr<FakeCloud> cloud_;
    std::size_t index_;
    mutable std::mutex mutex_;
    std::deque<std::string> inbox_;
    bool closed_ = false;
    std::optional<Continuation<std::string>> waiting_;
};

// An ISO 8601 internet date-time in UTC with milliseconds.
std::string internetDateTime(tavik::platform::Instant instant);

} // namespace TavikServices::testing
