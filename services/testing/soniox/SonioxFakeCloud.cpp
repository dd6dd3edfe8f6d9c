/*
 * Simulates streaming transcription without recognising any speech: the value of a connection's
 * first sample gives its place on the capture timeline, and scripted words are reported as the
 * count of received samples passes them. FakeCloud::receive() takes every client message, updates
 * the connection's log, applies a planned fault and otherwise lets respond() build the token
 * message. FakeCloudSocket passes payloads to that core and hands the replies to a suspended
 * receiver or queues them. Cloud and socket each guard their state with their own mutex. Faults
 * have to be added before the connection they are meant for is opened.
 */
#include "SonioxFakeCloud.hpp"

#include <cmath>
#include <cstring>
#include <ctime>

#include "Records/RecordCoding.hpp"

namespace TavikServices::testing {

// Positions up to 2^24 are exact in a float; beyond that neighbouring positions can round to the
// same value.
std::vector<float> positionedAudio(std::uint64_t start, std::size_t count) {
    std::vector<float> samples(count);
    for (std::size_t i = 0; i < count; ++i) samples[i] = positionSample(start + i);
    return samples;
}

// With the default lengths each word begins 6400 samples after the previous one, so from start 0 "
// w1" covers 6400 to 11200, and " w5." carries the first full stop. A sentence length of zero is
// not allowed, as it is used as a divisor.
std::vector<ScriptWord> regularScript(std::uint64_t start, std::size_t count, std::uint64_t duration, std::uint64_t gap,
                                      std::size_t sentence) {
    std::vector<ScriptWord> words;
    std::uint64_t at = start;
    for (std::size_t i = 0; i < count; ++i) {
        std::string text = " w" + std::to_string(i);
        if ((i + 1) % sentence == 0) text += ".";
        words.push_back(ScriptWord{text, at, at + duration});
        at += duration + gap;
    }
    return words;
}

std::string scriptText(const std::vector<ScriptWord>& script) {
    std::string text;
    for (const auto& word : script) text += word.text;
    return text;
}

FakeCloud::FakeCloud(std::vector<ScriptWord> script, std::uint64_t finalLag)
    : script_(std::move(script)), finalLag_(finalLag) {}

// open() copies the fault into the connection, so adding one for an index already open has no
// effect. A second fault for the same index replaces the first.
void FakeCloud::addFault(std::size_t connection, CloudFault fault) {
    std::lock_guard lock(mutex_);
    faults_[connection] = std::move(fault);
}

std::size_t FakeCloud::open() {
    std::lock_guard lock(mutex_);
    Connection connection;
    // One flag per scripted word keeps a word from being sent as final twice on a connection. A
    // new connection starts with all flags clear.
    connection.finalSent.assign(script_.size(), false);
    // The current size is the index this connection is about to get.
    if (auto it = faults_.find(connections_.size()); it != faults_.end()) connection.fault = it->second;
    connections_.push_back(std::move(connection));
    return connections_.size() - 1;
}

void FakeCloud::clientClosed(std::size_t connection) {
    std::lock_guard lock(mutex_);
    connections_.at(connection).log.closedByClient = true;
}

std::vector<CloudConnectionLog> FakeCloud::connections() const {
    std::lock_guard lock(mutex_);
    std::vector<CloudConnectionLog> logs;
    for (const auto& c : connections_) logs.push_back(c.log);
    return logs;
}

std::size_t FakeCloud::connectionCount() const {
    std::lock_guard lock(mutex_);
    return connections_.size();
}

namespace {

// Assumes 16 samples per millisecond, so 4800 samples give 300.
void writeMilliseconds(JsonWriter& w, const char* key, std::uint64_t samples) {
    w.key(key);
    w.value(static_cast<double>(samples) / 16.0);
}

} // namespace

// Needs mutex_ held and the origin known. Words ending by finalEdge are sent as final, later ones
// that are fully received as provisional. With origin 0, a lag of 4800 and 12000 samples received,
// finalEdge is 7200: a word at 0 to 4800 is final, one at 6400 to 11200 is provisional, and the
// reply reports 400 ms final and 750 ms total.
std::vector<CloudReply> FakeCloud::respond(Connection& c, bool finishing) {
    std::uint64_t origin = *c.log.origin;
    std::uint64_t received = origin + c.log.samples;
    // The comparison comes before the subtraction because the values are unsigned: until more than
    // finalLag_ samples have arrived the edge stays at the origin instead of wrapping. Finishing
    // drops the lag.
    std::uint64_t finalEdge = finishing ? received : (received > origin + finalLag_ ? received - finalLag_ : origin);
    JsonWriter w;
    w.beginObject();
    w.key("tokens");
    w.beginArray();
    std::uint64_t finalThrough = finalEdge;
    auto token = [&](const ScriptWord& word, bool final) {
        w.beginObject();
        w.key("text");
        w.value(std::string_view(word.text));
        w.key("is_final");
        w.value(final);
        writeMilliseconds(w, "start_ms", word.start - origin);
        writeMilliseconds(w, "end_ms", word.end - origin);
        w.key("language");
        w.value(std::string_view("en"));
        w.endObject();
    };
    for (std::size_t i = 0; i < script_.size(); ++i) {
        const auto& word = script_[i];
        // A word that began before this stream is left out, since its start relative to the origin
        // would wrap below zero.
        if (word.start < origin || c.finalSent[i]) continue;
        if (word.end <= finalEdge) {
            token(word, true);
            c.finalSent[i] = true;
        } else if (word.start < finalEdge) {
            // A word straddling the edge pulls the reported final position back to its start, so
            // that position never cuts through an unfinished word.
            finalThrough = std::min(finalThrough, word.start);
        }
    }
    // Provisional words follow the final ones and set no flag, so they are repeated in each reply
    // until they become final.
    for (std::size_t i = 0; i < script_.size(); ++i) {
        const auto& word = script_[i];
        if (word.start >= origin && !c.finalSent[i] && word.end <= received) token(word, false);
    }
    w.endArray();
    writeMilliseconds(w, "final_audio_proc_ms", finalThrough - origin);
    writeMilliseconds(w, "total_audio_proc_ms", received - origin);
    w.endObject();
    std::vector<CloudReply> replies{CloudReply{std::move(w).text()}};
    if (finishing) replies.push_back(CloudReply{R"({"tokens":[],"finished":true})"});
    return replies;
}

// Replies are returned rather than sent, and the caller must act on them in order. An ended
// connection ignores whatever still arrives, without logging it.
std::vector<CloudReply> FakeCloud::receive(std::size_t index, bool text, const std::string& payload) {
    std::lock_guard lock(mutex_);
    Connection& c = connections_.at(index);
    if (c.ended) return {};
    if (text) {
        // The first non-empty text is taken as the configuration, whatever it holds. The key is
        // moved to its own log field so the stored configuration doesn't contain it.
        if (!c.log.configuration && !payload.empty()) {
            JSON config = JSON::parse(payload);
            auto object = *config.asObject();
            if (auto* key = config.find("api_key"); key && key->asString()) c.log.apiKey = *key->asString();
            object.erase("api_key");
            c.log.configuration = JSON::object(std::move(object));
            return {};
        }
        if (payload == R"({"type":"keepalive"})") {
            ++c.log.keepAlives;
            return {};
        }
        // An empty text message marks the end of the audio. Without any audio there is no origin
        // for respond() to work from, so a bare finished message is the answer; a stalled
        // connection stays silent.
        if (payload.empty()) {
            c.log.endOfAudio = true;
            if (c.stalled || !c.log.origin) return c.stalled ? std::vector<CloudReply>{}
                                                             : std::vector<CloudReply>{CloudReply{R"({"finished":true})"}};
            c.ended = true;
            return respond(c, true);
        }
        return {};
    }
    // Samples are 4-byte floats, and an incomplete one at the end is not counted: 10 bytes give 2
    // samples.
    std::size_t count = payload.size() / 4;
    if (count == 0) return {};
    if (!c.log.origin) {
        float first;
        std::memcpy(&first, payload.data(), 4);
        // Reverses positionSample(): a first sample of 0.5 means position 8388608. Later chunks
        // are only counted, so the stream is taken as continuous from here.
        c.log.origin = static_cast<std::uint64_t>(std::llround(static_cast<double>(first) * 16777216.0));
    }
    c.log.samples += count;
    // Fires once, on the chunk that brings the count to afterSamples; zero means the first audio
    // chunk. The oversized and nonJson kinds replace just this chunk's reply, and the next chunk
    // is answered normally.
    if (c.fault && !c.faultFired && c.log.samples >= c.fault->afterSamples) {
        c.faultFired = true;
        switch (c.fault->kind) {
        case CloudFault::Kind::errorReply:
            c.ended = true;
            return {CloudReply{R"({"error_code":)" + std::to_string(c.fault->status) +
                               (c.fault->type.empty() ? "" : R"(,"error_type":")" + c.fault->type + "\"") + "}"},
                    CloudReply{"", true}};
        case CloudFault::Kind::abruptClose:
            c.ended = true;
            return {CloudReply{"", true}};
        case CloudFault::Kind::stall:
            c.stalled = true;
            // Leaves the switch and reaches the stalled check below, so this chunk already goes
            // unanswered.
            break;
        case CloudFault::Kind::oversized:
            // One byte above the limit that deliver() enforces.
            return {CloudReply{std::string(1048577, ' ')}};
        case CloudFault::Kind::nonJson:
            return {CloudReply{"this is not JSON"}};
        case CloudFault::Kind::earlyFinished:
            c.ended = true;
            return {CloudReply{R"({"finished":true})"}};
        }
    }
    if (c.stalled) return {};
    return respond(c, false);
}

// --- in-memory socket --------------------------------------------------------------------------

void FakeCloudSocket::deliver(std::vector<CloudReply> replies) {
    for (auto& reply : replies) {
        std::optional<Continuation<std::string>> waiter;
        {
            std::lock_guard lock(mutex_);
            // Once closed, the remaining replies are dropped.
            if (closed_) return;
            if (reply.close) {
                closed_ = true;
                waiter = std::exchange(waiting_, std::nullopt);
                if (waiter) waiter->resumeThrowing(SonioxTransportError("WebSocket closed by the service"));
                return;
            }
            if (reply.bytes.size() > 1048576) {
                closed_ = true;
                waiter = std::exchange(waiting_, std::nullopt);
                if (waiter) waiter->resumeThrowing(SonioxTransportError("WebSocket message too big"));
                return;
            }
            if (waiting_) {
                // Taking the continuation out of waiting_ under the lock ensures it is resumed
                // only once.
                waiter = std::exchange(waiting_, std::nullopt);
            } else {
                inbox_.push_back(std::move(reply.bytes));
                continue;
            }
        }
        // Resumed after the lock is released, so code that runs on from here can use the socket
        // again.
        waiter->resume(std::move(reply.bytes));
    }
}

// The cloud answers within the call, so by the time the send completes its replies are already
// queued or handed to the receiver.
Async<void> FakeCloudSocket::sendText(std::string text) {
    if (closed()) throw SonioxTransportError("WebSocket is closed");
    deliver(cloud_->receive(index_, true, text));
    co_return;
}

Async<void> FakeCloudSocket::sendBinary(std::string bytes) {
    if (closed()) throw SonioxTransportError("WebSocket is closed");
    deliver(cloud_->receive(index_, false, bytes));
    co_return;
}

// Queued messages are handed out before the closed state is reported, so replies that came ahead
// of a close are not lost. waiting_ has room for one continuation, so only one receive may be
// pending at a time. Capturing self keeps the socket alive meanwhile.
Async<std::string> FakeCloudSocket::receive() {
    auto self = shared_from_this();
    auto registrar = [self](Continuation<std::string> continuation) {
        std::unique_lock lock(self->mutex_);
        if (!self->inbox_.empty()) {
            std::string next = std::move(self->inbox_.front());
            self->inbox_.pop_front();
            lock.unlock();
            continuation.resume(std::move(next));
        } else if (self->closed_) {
            lock.unlock();
            continuation.resumeThrowing(SonioxTransportError("WebSocket is closed"));
        } else {
            self->waiting_ = continuation;
        }
    };
    // Cancellation and delivery both take waiting_ under the lock, so whichever comes first
    // resumes the receiver and the other finds nothing.
    CancellationHandler onCancel([self] {
        std::optional<Continuation<std::string>> waiter;
        {
            std::lock_guard lock(self->mutex_);
            waiter = std::exchange(self->waiting_, std::nullopt);
        }
        if (waiter) waiter->resumeThrowing(TaskCancelled());
    });
    co_return co_await suspendWith<std::string>(registrar);
}

void FakeCloudSocket::close() {
    std::optional<Continuation<std::string>> waiter;
    {
        std::lock_guard lock(mutex_);
        // Closing twice does nothing, and a socket the service closed first is not logged as
        // closed by the client.
        if (closed_) return;
        closed_ = true;
        waiter = std::exchange(waiting_, std::nullopt);
    }
    cloud_->clientClosed(index_);
    if (waiter) waiter->resumeThrowing(SonioxTransportError("WebSocket closed"));
}

bool FakeCloudSocket::closed() const {
    std::lock_guard lock(mutex_);
    return closed_;
}

// Expects an instant at or after the Unix epoch, since the remainder supplies the milliseconds:
// 1500 ms gives "1970-01-01T00:00:01.500Z".
std::string internetDateTime(tavik::platform::Instant instant) {
    auto millis = std::chrono::duration_cast<std::chrono::milliseconds>(instant.sinceOrigin).count();
    std::time_t seconds = static_cast<std::time_t>(millis / 1000);
    std::tm utc{};
    gmtime_r(&seconds, &utc);
    char text[96];
    std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", utc.tm_year + 1900, utc.tm_mon + 1,
                  utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec, static_cast<int>(millis % 1000));
    return text;
}

} // namespace TavikServices::testing
