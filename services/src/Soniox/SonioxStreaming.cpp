// A stream's three activities: the sender (configuration, alignment, audio under the send window,
// keep-alive, end of audio), the watchdog, and the receiver that routes the service's replies.

#include <array>

#include "Async/Sleep.hpp"
#include "Foundation/ServiceError.hpp"
#include "Soniox/SonioxSession.hpp"

namespace TavikServices {

using namespace std::chrono_literals;

namespace {

// Keeps ASCII letters and "_" and at most 80 of them; "unknown" when the service named no type.
std::string errorType(const std::optional<std::string>& raw) {
    // Only a missing type gives "unknown"; a type without a single allowed character gives an
    // empty string.
    if (!raw) return "unknown";
    std::string type;
    for (char c : *raw) {
        bool letter = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_';
        // Other characters are dropped without ending the scan, so "rate-limit 429" becomes
        // "ratelimit".
        if (letter && type.size() < 80) type.push_back(c);
    }
    return type;
}

using ChildErrors = std::array<std::exception_ptr, 3>;

} // namespace

// Builds the record only. The stream's activities look it up by id, so it must be registered with
// the session before runStreamGroup() starts, or that returns at once.
std::shared_ptr<SonioxStream> SonioxSession::makeStream(std::shared_ptr<SonioxSocket> socket, std::uint64_t origin,
                                                        std::uint64_t replayEnd, const SonioxCredential& credential) {
    auto stream = std::make_shared<SonioxStream>();
    stream->id = makeStreamID();
    Instant created = now();
    // The ages count from creation, so the watchdog can time out a stream that has never received
    // a reply.
    stream->lastReceived = stream->connectedAt = stream->lastPublicationLog = stream->lastWaitLog = created;
    stream->socket = std::move(socket);
    stream->replayEnd = replayEnd;
    // Positions are absolute sample counts, 16 to the millisecond. Starting them all at the origin
    // means nothing is sent and no reply is owed.
    stream->origin = stream->cursor = stream->sentThrough = stream->processedThrough = stream->finalizedThrough = origin;
    stream->expiration = credential.expiration(wall_->now());
    stream->message = configurationMessage(credential.apiKey, configuration_.languages, configuration_.strict,
                                           configuration_.diarization);
    return stream;
}

namespace {

// Runs one activity and turns its end, normal or by exception, into its index in the mailbox. The
// body's closure stays in this frame and keeps the session alive while the activity runs.
Async<void> streamChild(std::function<Async<void>()> body, std::size_t which,
                        Mailbox<std::size_t> ended, std::shared_ptr<ChildErrors> errors) {
    try {
        co_await body();
    } catch (...) {
        (*errors)[which] = std::current_exception();
    }
    try {
        // Offered only after the error is stored, so whoever takes the index finds the error in
        // place.
        ended.offer(which);
    } catch (...) {
    }
}

} // namespace

// Runs the three activities until the first one ends, then stops the others. That first ending
// alone decides the outcome: if the watchdog throws 408, the receiver's failure on the closed
// socket is dropped and 408 is rethrown.
Async<void> SonioxSession::runStreamGroup(std::string id) {
    auto self = shared_from_this();
    auto stream = this->stream(id);
    if (!stream) co_return;
    Mailbox<std::size_t> ended(3);
    auto errors = std::make_shared<ChildErrors>();
    std::array<std::function<Async<void>()>, 3> bodies{
        [self, id] { return self->runSender(id); },
        [self, id] { return self->runReceiver(id); },
        [self, id] { return self->runWatchdog(id); },
    };
    std::array<Task<void>, 3> children;
    for (std::size_t i = 0; i < 3; ++i) children[i] = spawnChild(executor_, streamChild(bodies[i], i, ended, errors));
    std::optional<std::size_t> first;
    std::exception_ptr waitError;
    try {
        first = co_await ended.next();
    } catch (...) {
        // Kept for later because the clean-up below has to await, which C++ forbids inside a catch
        // block.
        waitError = std::current_exception();
    }
    stream->socket->close();
    for (auto& child : children) child.cancel();
    // Every child is awaited before any error leaves, so no activity still works on the stream
    // when the caller moves on.
    for (auto& child : children) co_await child.value();
    if (waitError) std::rethrow_exception(waitError);
    if (first && (*errors)[*first]) std::rethrow_exception((*errors)[*first]);
}

// Sends the configuration first, then audio in order. The stream is looked up again after each
// wait, because it may have been dropped meanwhile.
Async<void> SonioxSession::runSender(std::string id) {
    auto s = stream(id);
    if (!s) co_return;
    std::string message = s->message;
    co_await s->socket->sendText(std::move(message));
    s = stream(id);
    if (!s) co_return;
    // The live buffer may have been trimmed while the stream was connecting. With origin 0 and a
    // buffer now starting at 48000, the stream starts at 48000. A warming stream keeps its origin.
    if (realtime_ && active_ == s) {
        std::uint64_t live = std::max(s->origin, bufferStart_);
        s->origin = s->cursor = s->sentThrough = s->processedThrough = s->finalizedThrough = live;
        s->replayEnd = bufferEnd();
        for (auto& event : results_.skip(live)) {
            if (auto skipped = event.skippedAudio)
                log("Soniox live audio skipped start=" + std::to_string(skipped->start) + " end=" +
                    std::to_string(skipped->end) + " skipped_ms=" + std::to_string((skipped->end - skipped->start) / 16));
            events_.offer(std::move(event));
        }
        results_.rebase(live, std::nullopt);
        backlogWatch_ = SonioxBacklogWatch{now(), true, {}, {}};
        // Readiness is announced once per session; a later reconnect passes here without repeating
        // it.
        if (!readyPublished_) {
            readyPublished_ = true;
            readiness_.offer(true);
            readiness_.finish();
        }
    }
    // Nothing waits between the lookup after the configuration and this line, so the receiver
    // never sees a half-aligned stream.
    s->configured = true;
    Instant lastFrame = now();
    for (;;) {
        s = stream(id);
        if (!s || s->finished) co_return;
        checkCancellation();
        // After the end of audio nothing more is sent; the loop only waits for the receiver to set
        // finished.
        if (s->eofAt) {
            if (now() - *s->eofAt > 15s)
                throw ServiceError("soniox_timeout", "Soniox did not finish the final audio within 15 seconds");
            co_await sleepFor(continuous_, 20ms);
            continue;
        }
        if (s->cursor >= bufferEnd()) {
            if (stopping_) {
                // Recorded before the send waits, so a final reply that arrives during it is not
                // taken for an unexpected end.
                s->eofThrough = s->cursor;
                s->eofAt = now();
                co_await s->socket->sendText(std::string());
            } else if (now() - lastFrame >= 10s) {
                co_await s->socket->sendText(std::string(keepAliveMessage()));
                lastFrame = now();
            }
            co_await sleepFor(continuous_, 20ms);
            continue;
        }
        // Also protects the unsigned subtraction below, which would wrap if the cursor lay before
        // the buffer.
        if (s->cursor < bufferStart_) throw ServiceError("soniox_buffer", "Unconfirmed audio is no longer available");
        std::uint64_t processed = std::min(s->processedThrough, s->sentThrough);
        // At most 80000 samples, five seconds, may be sent but unprocessed. The minimum above
        // keeps this difference from wrapping.
        if (s->sentThrough - processed >= static_cast<std::uint64_t>(sendWindow)) {
            co_await sleepFor(continuous_, 20ms);
            continue;
        }
        // With 100000 sent and 21000 processed the window has room for 1000, so at most 1000
        // samples go out instead of 1600. The checks above ensure the count is above zero.
        std::uint64_t count = std::min({bufferEnd() - s->cursor, processed + sendWindow - s->sentThrough, std::uint64_t{1600}});
        // The frame is built before the wait, as audio_ may change while the send is pending.
        std::string frame = audioFrame(audio_.data() + (s->cursor - bufferStart_), count);
        // Raised before the send, so a quick reply is measured against audio that includes this
        // frame. The cursor follows only once the transport has accepted it.
        s->sentThrough = s->cursor + count;
        co_await s->socket->sendBinary(std::move(frame));
        s = stream(id);
        if (!s) co_return;
        s->cursor += count;
        lastFrame = now();
        trimAudio();
        if (!s->replaySent && s->cursor >= s->replayEnd) {
            s->replaySent = true;
            log("Soniox initial audio sent connection=" + s->id + " replay_ms=" +
                std::to_string((s->replayEnd - s->origin) / 16) +
                " elapsed_ms=" + std::to_string(wholeMilliseconds(now() - s->connectedAt)));
        }
        // Lets the other activities on this executor run even when sends complete without waiting.
        co_await yieldNow();
    }
}

// Silence counts only while a reply is owed: sent audio is unprocessed, or the session is
// stopping. An idle stream may stay quiet indefinitely. Checks are a second apart, so the error
// comes slightly after the 25 seconds.
Async<void> SonioxSession::runWatchdog(std::string id) {
    for (;;) {
        auto s = stream(id);
        if (!s || s->finished) co_return;
        co_await sleepFor(continuous_, 1s);
        s = stream(id);
        if (!s || s->finished) co_return;
        bool owed = stopping_ || s->processedThrough < s->sentThrough;
        if (owed && now() - s->lastReceived > 25s) throw SonioxRemoteError(408, "response_timeout");
    }
}

Async<void> SonioxSession::runReceiver(std::string id) {
    for (;;) {
        auto s = stream(id);
        if (!s || s->finished) co_return;
        auto socket = s->socket;
        std::string bytes = co_await socket->receive();
        // A message for a stream dropped during the wait is discarded.
        s = stream(id);
        if (!s) co_return;
        handleResponse(*s, std::move(bytes));
    }
}

// Has no waits, so the positions, results and events of one reply change as a single step.
// Anything thrown here ends the receiver and with it the whole stream group.
void SonioxSession::handleResponse(SonioxStream& s, std::string bytes) {
    SonioxResponse response;
    try {
        response = SonioxResponse::decode(bytes);
    } catch (const std::exception&) {
        throw ServiceError("soniox_protocol", "Invalid Soniox response");
    }
    s.lastReceived = now();
    if (!s.firstResponse) {
        s.firstResponse = true;
        log("Soniox first response connection=" + s.id +
            " elapsed_ms=" + std::to_string(wholeMilliseconds(now() - s.connectedAt)));
    }
    if (response.error_code) throw SonioxRemoteError(*response.error_code, errorType(response.error_type));
    bool finished = response.finished.value_or(false);
    // An end is accepted only after the end of audio was sent and with nothing sent beyond it.
    if (finished && (!s.eofThrough || *s.eofThrough != s.sentThrough))
        throw SonioxRemoteError(503, "unexpected_stream_end");
    // Times count from the origin, which the sender may still move until the stream is configured.
    // Earlier replies therefore only refresh lastReceived and report errors.
    if (!s.configured) return;
    if (s.eofThrough) clampProgress(response, static_cast<double>(s.sentThrough - s.origin) / 16.0);
    std::uint64_t processed = processedThrough(response, s.origin, s.sentThrough);
    // A copy reduced to final tokens and final progress, so the same calculation yields the
    // finalized position instead of the processed one.
    SonioxResponse finals;
    if (response.tokens) {
        finals.tokens.emplace();
        for (const auto& token : *response.tokens)
            if (token.is_final) finals.tokens->push_back(token);
    }
    finals.final_audio_proc_ms = response.final_audio_proc_ms;
    std::uint64_t finalized = processedThrough(finals, s.origin, s.sentThrough);
    s.finalizedThrough = std::max(s.finalizedThrough, finalized);
    if (s.processedThrough < processed) {
        ++s.progressResponses;
        s.processedThrough = processed;
    }
    // Only the active stream publishes; another stream's replies are collected in its transcript
    // for the hand-off.
    if (active_ && active_->id == s.id) {
        auto events = results_.apply(response, s.sentThrough);
        if (finished) results_.setConfirmedThrough(s.sentThrough);
        for (auto& event : events) events_.offer(std::move(event));
        // Moving the events out leaves the vector's size unchanged, so this still tells whether
        // something was published.
        if (!events.empty() && now() - s.lastPublicationLog >= 2s) {
            s.lastPublicationLog = now();
            std::uint64_t end = bufferEnd();
            log("Soniox caption connection=" + s.id + " segment=" + std::to_string(results_.segment()) +
                " visible_lag_ms=" + std::to_string(lagOf(results_.visibleThrough()) / 16) +
                " processing_lag_ms=" + std::to_string(lagOf(s.processedThrough) / 16) +
                " replay_ms=" + std::to_string((end - std::min(results_.confirmedEnd(), end)) / 16) +
                " send_backlog_ms=" + std::to_string(lagOf(s.cursor) / 16));
        }
    } else {
        s.transcript.accumulate(response);
    }
    trimAudio();
    // Set last, once the final results are out; each activity stops when it next sees it.
    if (finished) s.finished = true;
}

} // namespace TavikServices
