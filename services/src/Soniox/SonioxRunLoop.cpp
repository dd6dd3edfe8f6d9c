// The session's run loop (keys, streams, backlog verdicts, failure classification, reconnects)
// and stream rotation (renewal, warm stream, hand-off).

#include "Async/Sleep.hpp"
#include "Foundation/ServiceError.hpp"
#include "Soniox/SonioxSession.hpp"

namespace TavikServices {

using namespace std::chrono_literals;

namespace {

// 2^attempts seconds; none once the shift would overflow.
Duration backoff(std::int64_t attempts) {
    if (attempts >= 63 || attempts < 0) return Duration::zero();
    // run() passes 0, 1 and 2, for waits of 1, 2 and 4 s, and gives up on the next failure.
    // Renewals pass a count already raised, so their first wait is 2 s.
    return std::chrono::duration_cast<Duration>(std::chrono::seconds(std::int64_t{1} << attempts));
}

enum class PassEnd { again, done };

} // namespace

// Opens a stream and makes it the active one, with renewal and backlog state reset. No stream owns
// the socket until makeStream() succeeds, so a throw there closes it here.
Async<void> SonioxSession::openStream(SonioxCredential credential) {
    checkCancellation();
    credential.expiration(wall_->now());
    std::shared_ptr<SonioxSocket> socket = connect_();
    // Confirmed audio is not sent again, and audio cut from the buffer cannot be. With a confirmed
    // end of 48000 and a buffer start of 64000 after live trimming, the stream starts at 64000.
    std::uint64_t origin = std::max(results_.confirmedEnd(), bufferStart_);
    std::shared_ptr<SonioxStream> stream;
    try {
        stream = makeStream(socket, origin, bufferEnd(), credential);
    } catch (...) {
        socket->close();
        throw;
    }
    results_.rebase(origin, std::nullopt);
    active_ = stream;
    renewalAttempts_ = 0;
    nextRenewal_ = Instant{Duration::min()};
    backlogWatch_ = freshWatch();
    auto self = shared_from_this();
    stream->task = spawn(executor_, [self, id = stream->id] { return self->runStream(id); });
    co_return;
}

// Repeats passes until one reports done or a failure rules out a retry. Both counters span
// reconnects and are cleared only by a healthy verdict.
Async<void> SonioxSession::run() {
    auto self = shared_from_this();
    std::int64_t reconnects = 0;
    std::int64_t unauthorised = 0;
    // One pass; throws the failures that go to classification.
    auto pass = [self, &reconnects, &unauthorised]() -> Async<PassEnd> {
        SonioxSession& s = *self;
        checkCancellation();
        // The flag stays up until the streams are closed, because stream() finds nothing while it
        // is set. The block below then opens a new stream on the trimmed buffer.
        if (s.liveJumpRequested_) {
            co_await s.closeStreams();
            s.liveJumpRequested_ = false;
            checkCancellation();
        }
        if (!s.active_) {
            SonioxCredential credential = co_await s.key_();
            co_await s.openStream(std::move(credential));
        }
        if (s.stopping_) {
            if (s.renewalTask_) s.renewalTask_.cancel();
            if (auto warm = std::move(s.warming_)) {
                s.warming_ = nullptr;
                co_await s.close(warm);
                s.trimAudio();
            }
        }
        if (s.warming_ && s.active_) {
            HandoffStep step = co_await s.handOffStep();
            if (step == HandoffStep::handedOff) co_return PassEnd::again;
        }
        auto active = s.active_;
        if (!active) co_return PassEnd::again;
        if (!s.stopping_ && !active->failure && (active->configured || !s.realtime_)) {
            // Positions count samples, 16 to a millisecond: an end of 160000 with 32000 processed
            // is a lag of 8000 ms. replay is the audio not yet confirmed.
            std::uint64_t lag = s.lagOf(active->processedThrough);
            std::uint64_t end = s.bufferEnd();
            std::uint64_t replay = end - std::min(s.results_.confirmedEnd(), end);
            switch (s.backlogWatch_.observe(lag / 16, active->processedThrough, s.now())) {
            case SonioxBacklogWatch::Verdict::recover:
                if (s.realtime_) {
                    s.requestLiveJump();
                    co_return PassEnd::again;
                }
                s.log("Soniox slow stream recovery connection=" + active->id + " processing_lag_ms=" +
                      std::to_string(lag / 16) + " replay_ms=" + std::to_string(replay / 16));
                throw SonioxLocalRecovery();
            case SonioxBacklogWatch::Verdict::healthy:
                if (reconnects > 0)
                    s.log("Soniox recovery healthy connection=" + active->id +
                          " retries_reset=" + std::to_string(reconnects));
                reconnects = 0;
                unauthorised = 0;
                break;
            case SonioxBacklogWatch::Verdict::watching:
                s.log("Soniox backlog watching connection=" + active->id + " processing_lag_ms=" +
                      std::to_string(lag / 16) + " replay_ms=" + std::to_string(replay / 16));
                break;
            case SonioxBacklogWatch::Verdict::none:
                break;
            }
        }
        if (active->failure) {
            // While a replacement is being prepared or warmed, the failure is held back and looked
            // at again every 20 ms. If the replacement is dropped, both members are empty and the
            // failure is thrown.
            if (!s.warming_ && !s.renewalTask_) std::rethrow_exception(active->failure);
            co_await sleepFor(s.continuous_, 20ms);
            co_return PassEnd::again;
        }
        if (!active->finished) {
            s.startRenewalIfDue();
            co_await sleepFor(s.continuous_, 20ms);
            co_return PassEnd::again;
        }
        // A finished stream is a proper end only when stopping and with the whole buffer sent;
        // otherwise it counts as a remote failure.
        if (s.stopping_ && s.bufferEnd() == active->sentThrough) co_return PassEnd::done;
        throw SonioxRemoteError(503, "unexpected_stream_end");
    };

    while (!cancelled_) {
        // A handler cannot contain co_await, so the exception is carried out of it and classified
        // before the recovery waits below.
        std::exception_ptr failure;
        try {
            if (co_await pass() == PassEnd::done) co_return;
            continue;
        } catch (...) {
            failure = std::current_exception();
        }
        // Cancellation is tested first, so errors caused by closing the streams are not counted as
        // connection failures.
        if (cancelled_ || isCancelled()) throw TaskCancelled();
        try {
            std::rethrow_exception(failure);
        } catch (const SonioxRemoteError& error) {
            log(error.what());
            if (error.status() == 401) ++unauthorised;
            // One 401 does not by itself end the session, as the next pass requests a key again; a
            // second without a healthy verdict in between does.
            if (!error.isRecoverable() || unauthorised > 1)
                throw ServiceError("soniox_remote", "Soniox rejected the stream (HTTP " + std::to_string(error.status()) +
                                                        ", " + error.type() + "); check service access and retry");
        } catch (const ServiceError& error) {
            // Of the service errors, only a key failure is retried. Types not named here reach the
            // empty handler and are retried too.
            if (error.code() != "soniox_key") throw;
        } catch (...) {
        }
        // Recovery.
        co_await closeStreams();
        if (reconnects >= 3)
            throw ServiceError("soniox_connection", "Soniox connection failed after three retries; transcription stopped",
                               "soniox_recovery_exhausted");
        std::uint64_t end = bufferEnd();
        log("Soniox reconnecting (attempt " + std::to_string(reconnects + 1) + "/3); replay samples " +
            std::to_string(std::min(results_.confirmedEnd(), end)) + "..<" + std::to_string(end));
        co_await sleepFor(continuous_, backoff(reconnects));
        ++reconnects;
    }
}

// --- rotation ----------------------------------------------------------------------------------

void SonioxSession::startRenewalIfDue() {
    Instant wallNow = wall_->now();
    // Allows one replacement at a time and at most three attempts per active stream; openStream()
    // and handOff() reset the count.
    if (stopping_ || warming_ || renewalTask_ || renewalAttempts_ > 2 || wallNow < nextRenewal_ || !active_) return;
    Duration keyLeft = active_->expiration - wallNow;
    Duration age = now() - active_->connectedAt;
    std::string reason;
    // Key expiry is tested before age: a key with 25 s left renews a stream 10 s old, while one
    // with 60 s left waits until the stream is 120 s old.
    if (keyLeft <= 30s) reason = "key_expiry";
    else if (age < 120s) return;
    else reason = "session_limit";
    ++renewalAttempts_;
    log("Soniox renewal started connection=" + active_->id + " reason=" + reason +
        " age_ms=" + std::to_string(wholeMilliseconds(age)) + " key_remaining_ms=" +
        std::to_string(wholeMilliseconds(keyLeft)) + " attempt=" + std::to_string(renewalAttempts_));
    auto self = shared_from_this();
    renewalTask_ = spawn(executor_, [self, id = active_->id] { return self->renew(id); });
}

// Starts a second stream beside the active one; the run loop later decides on the hand-off.
// renewalTask_ is this task's own handle and marks a renewal in progress, so the exits clear it.
Async<void> SonioxSession::renew(std::string activeId) {
    Instant started = now();
    std::exception_ptr failure;
    try {
        SonioxCredential credential = co_await key_();
        std::int64_t keyMilliseconds = wholeMilliseconds(now() - started);
        checkCancellation();
        // The key request suspends, so the active stream may have changed meanwhile. The renewal
        // is then dropped without setting a retry delay.
        if (!active_ || active_->id != activeId || stopping_) {
            renewalTask_ = Task<void>();
            co_return;
        }
        credential.expiration(wall_->now());
        std::shared_ptr<SonioxSocket> socket = connect_();
        // The warm stream starts at the present buffer end, so words before that point must come
        // from the old stream.
        std::uint64_t end = bufferEnd();
        std::shared_ptr<SonioxStream> warm;
        try {
            warm = makeStream(socket, end, end, credential);
        } catch (...) {
            socket->close();
            throw;
        }
        warming_ = warm;
        auto self = shared_from_this();
        warm->task = spawn(executor_, [self, id = warm->id] { return self->runStream(id); });
        log("Soniox warming parallel stream connection=" + warm->id + " origin=" + std::to_string(warm->origin) +
            " replay_ms=" + std::to_string((warm->replayEnd - warm->origin) / 16) +
            " key_ms=" + std::to_string(keyMilliseconds));
        renewalTask_ = Task<void>();
        co_return;
    } catch (...) {
        failure = std::current_exception();
    }
    // Cancellation sets no delay. A failure waits 2 s after the first attempt and 4 s after the
    // second; after the third, startRenewalIfDue() starts no more.
    if (!isCancellation(failure)) {
        nextRenewal_ = wall_->now() + backoff(renewalAttempts_);
        log("Soniox key prefetch failed (attempt " + std::to_string(renewalAttempts_) + "/3); keeping current stream");
    }
    renewalTask_ = Task<void>();
}

Async<SonioxSession::HandoffStep> SonioxSession::handOffStep() {
    auto warm = warming_;
    auto active = active_;
    std::uint64_t confirmedEnd = results_.confirmedEnd();
    // The join is complete if the confirmed end reaches the warm origin, or if the old stream has
    // finalised that far and shows nothing beyond the confirmed end. With an origin of 320000, a
    // confirmed and visible end of 318000 and finalised audio to 321000, the second case holds.
    bool withoutGap = confirmedEnd >= warm->origin ||
                      (active->finalizedThrough >= warm->origin && confirmedEnd >= results_.visibleThrough());
    if (!warm->failure && (withoutGap || !active->failure)) {
        // The limit is 15 s if the old stream has failed or the warm one has shown no progress,
        // else 45 s, both counted from connectedAt.
        Duration window = active->failure || warm->progressResponses < 1 ? Duration(15s) : Duration(45s);
        if (now() - warm->connectedAt < window) {
            bool handedOff = co_await handOff(warm, active);
            if (!handedOff) co_return HandoffStep::waiting;
            backlogWatch_ = freshWatch();
            co_return HandoffStep::handedOff;
        }
    }
    warming_ = nullptr;
    co_await close(warm);
    trimAudio();
    nextRenewal_ = wall_->now() + backoff(renewalAttempts_);
    log("Soniox warm stream failed or timed out; keeping current stream");
    co_return HandoffStep::discarded;
}

bool SonioxSession::waitFor(SonioxStream& warm, const SonioxStream& active, const std::string& reason) {
    // The hand-off is tried about every 20 ms, so a repeated reason is logged once in 2 s. The
    // result is false either way, for handOff() to return directly.
    if (warm.lastWaitReason == reason && now() - warm.lastWaitLog < 2s) return false;
    warm.lastWaitReason = reason;
    warm.lastWaitLog = now();
    log("Soniox handoff waiting connection=" + warm.id + " reason=" + reason +
        " old_lag_ms=" + std::to_string(lagOf(active.processedThrough) / 16) +
        " new_lag_ms=" + std::to_string(lagOf(warm.processedThrough) / 16) +
        " send_backlog_ms=" + std::to_string(lagOf(warm.cursor) / 16));
    return false;
}

// Switches only when the warm stream can stand in for what is confirmed and shown. Nothing
// suspends between the checks and the swap, so other work on the executor cannot change the state
// in between.
Async<bool> SonioxSession::handOff(std::shared_ptr<SonioxStream> warm, std::shared_ptr<SonioxStream> active) {
    std::uint64_t floor = results_.confirmedEnd();
    const SonioxResults& r = results_;
    if (warm->progressResponses <= 1) co_return waitFor(*warm, *active, "initial_responses");
    if (floor < warm->origin && (active->finalizedThrough < warm->origin || floor < r.visibleThrough()))
        co_return waitFor(*warm, *active, "old_tail");
    if (warm->finalizedThrough < floor) co_return waitFor(*warm, *active, "final_prefix");
    // A warm stream behind the old one or behind the visible text would make the transcript step
    // back.
    if (warm->processedThrough < std::max(active->processedThrough, r.visibleThrough()))
        co_return waitFor(*warm, *active, "processing");
    if (!active->failure && bufferEnd() > warm->cursor + 1600) co_return waitFor(*warm, *active, "sending");
    std::vector<SonioxToken> tokens = warm->transcript.finals;
    tokens.insert(tokens.end(), warm->transcript.partial.begin(), warm->transcript.partial.end());
    SonioxTokenBoundary boundary;
    boundary.floor = floor;
    boundary.retainedPrefix = !r.confirmed().empty();
    boundary.retainedPunctuation = r.trailingPunctuation();
    std::vector<SonioxToken> kept;
    bool ambiguous = false;
    try {
        kept = boundary.filter(tokens, warm->origin, warm->sentThrough, true);
    } catch (const SonioxBoundaryPending&) {
        ambiguous = true;
    }
    if (ambiguous) co_return waitFor(*warm, *active, "word_boundary");
    // Without this test, text already shown could vanish at the switch.
    if (r.visible() && floor < r.visibleThrough() && !tokensReach(kept, r.visibleThrough(), warm->origin))
        co_return waitFor(*warm, *active, "visible_tail");

    // The change is tried on a copy: if apply() throws, results_ and active_ are unchanged and no
    // event has been offered.
    SonioxResults rebased = results_;
    rebased.rebase(warm->origin, floor);
    SonioxResponse response;
    response.tokens = std::move(tokens);
    response.final_audio_proc_ms = warm->transcript.finalMilliseconds;
    response.total_audio_proc_ms = warm->transcript.totalMilliseconds;
    for (auto& event : rebased.apply(response, warm->sentThrough)) events_.offer(std::move(event));

    results_ = std::move(rebased);
    active_ = warm;
    warming_ = nullptr;
    warm->transcript = SonioxHandoff();
    renewalAttempts_ = 0;
    nextRenewal_ = Instant{Duration::min()};
    log("Soniox parallel handoff connection=" + warm->id + " floor=" + std::to_string(floor) +
        " warm_ms=" + std::to_string(wholeMilliseconds(now() - warm->connectedAt)) +
        " replay_ms=" + std::to_string((warm->replayEnd - warm->origin) / 16) +
        " old_lag_ms=" + std::to_string(lagOf(active->processedThrough) / 16) +
        " new_lag_ms=" + std::to_string(lagOf(warm->processedThrough) / 16));
    trimAudio();
    // By now stream() no longer finds the old stream, so a late error from it is not recorded.
    co_await close(active);
    co_return true;
}

} // namespace TavikServices
