/*
 * Holds a transcription session's audio and runs its life from preparation to shutdown. Samples go
 * into one buffer addressed by absolute position; its front is cut once the text is confirmed and
 * no stream has yet to send it, or sooner in live sessions. prepare(), push() and finish() first
 * switch to the session's executor, where the run loop and stream tasks also run. When the loop
 * ends, the streams are closed before the readiness and event mailboxes.
 */
#include "Soniox/SonioxSession.hpp"

#include <cmath>
#include <cstdio>
#include <random>

#include "Async/Sleep.hpp"
#include "Foundation/ServiceError.hpp"
#include "Soniox/SonioxWebSocket.hpp"

namespace TavikServices {

// Formats 128 random bits as an upper-case UUID: 32 hex digits and four hyphens make 36
// characters, and the terminator fills the 37th.
std::string makeStreamID() {
    static thread_local std::mt19937_64 random{std::random_device{}()};
    std::uint64_t high = random(), low = random();
    high = (high & ~0xF000ULL) | 0x4000ULL;                      // version 4
    low = (low & 0x3FFFFFFFFFFFFFFFULL) | 0x8000000000000000ULL; // variant 1
    char text[37];
    std::snprintf(text, sizeof text, "%08X-%04X-%04X-%04X-%012llX", static_cast<unsigned>(high >> 32),
                  static_cast<unsigned>((high >> 16) & 0xFFFF), static_cast<unsigned>(high & 0xFFFF),
                  static_cast<unsigned>(low >> 48), static_cast<unsigned long long>(low & 0xFFFFFFFFFFFFULL));
    return text;
}

// Judges the lag, in milliseconds, across calls; low and healthy carry the history. Below 2000
// counts towards health, from there to below 6000 (10000 in live sessions) gives no verdict, and
// from that limit on the lag must keep shrinking.
SonioxBacklogWatch::Verdict SonioxBacklogWatch::observe(std::uint64_t lag, std::uint64_t through, Instant now) {
    using namespace std::chrono_literals;
    // Tested before the 5 s grace period, so a live session 15 s behind recovers even on a new
    // stream.
    if (realtime && lag > 14999) return Verdict::recover;
    if (now - connectedAt < 5s) return Verdict::none;
    if (lag >= 2000) {
        healthy.reset();
        if (lag < (realtime ? 10000u : 6000u)) {
            low.reset();
            return Verdict::none;
        }
        if (!low) {
            low = Low{lag, now};
            return Verdict::watching;
        }
        std::uint64_t improvement = realtime ? 250 : 1;
        // Testing lag >= low->lag first keeps the unsigned subtraction from wrapping. In a live
        // session with a mark of 12000, a lag of 11800 gains too little and leads to recovery once
        // the mark is 3 s old; 11750 sets a new mark and restarts the 3 s.
        if (lag >= low->lag || low->lag - lag < improvement) return now - low->time >= 3s ? Verdict::recover : Verdict::none;
        low = Low{lag, now};
        return Verdict::none;
    }
    low.reset();
    if (!healthy) healthy = Healthy{through, now};
    // Time alone is not enough: the processed position must also have moved since the spell began.
    // The verdict repeats on later calls while the spell lasts.
    return now - healthy->time >= 30s && healthy->through < through ? Verdict::healthy : Verdict::none;
}

SonioxSession::SonioxSession(SonioxSessionEnvironment environment, std::uint64_t origin, const std::string& locale)
    : configuration_(std::move(environment.configuration)), realtime_(environment.realtime),
      diagnostic_(std::move(environment.diagnostic)), key_(std::move(environment.key)),
      connect_(std::move(environment.connect)), continuous_(std::move(environment.continuous)),
      wall_(std::move(environment.wall)), executor_(std::move(environment.executor)),
      backlogWatch_{continuous_->now(), false, {}, {}}, bufferStart_(origin),
      results_(origin, SonioxLanguages::code(locale)) {
    if (!executor_) executor_ = SerialExecutor::make();
}

// Methods call shared_from_this(), which needs a shared_ptr to own the object already; the
// constructor therefore starts no task.
std::shared_ptr<SonioxSession> SonioxSession::make(SonioxSessionEnvironment environment, std::uint64_t origin,
                                                   const std::string& locale) {
    return std::shared_ptr<SonioxSession>(new SonioxSession(std::move(environment), origin, locale));
}

void SonioxSession::log(const std::string& line) const {
    if (diagnostic_) diagnostic_(line);
}

// Samples between a position and the buffer end. A position past the end gives 0 instead of an
// unsigned wrap.
std::uint64_t SonioxSession::lagOf(std::uint64_t position) const {
    std::uint64_t end = bufferEnd();
    return end - std::min(position, end);
}

// --- start and stop ----------------------------------------------------------------------------

Async<void> SonioxSession::prepare() {
    co_await switchTo(executor_);
    auto self = shared_from_this();
    // Repeated calls share one run task and one readiness wait. Sessions that are not live return
    // without waiting for a stream.
    if (!task_) task_ = spawn(executor_, [self] { return self->runTask(); });
    if (!realtime_) co_return;
    if (!preparation_) preparation_ = spawn(executor_, [self] { return self->waitReady(); });
    Task<void> preparation = preparation_;
    CancellationHandler onCancel([readiness = readiness_] { readiness.cancel(); });
    co_await preparation.value();
}

Async<void> SonioxSession::waitReady() {
    std::optional<bool> ready = co_await readiness_.next();
    if (!ready) throw TaskCancelled();
}

Async<void> SonioxSession::runTask() {
    std::exception_ptr error;
    try {
        co_await run();
    } catch (...) {
        error = std::current_exception();
    }
    co_await closeStreams();
    // A null error ends the mailboxes normally. The rethrow below passes a failure on to finish(),
    // which awaits this task.
    readiness_.finish(error);
    events_.finish(error);
    if (error) std::rethrow_exception(error);
}

Async<void> SonioxSession::finish(bool drain) {
    co_await switchTo(executor_);
    // Set before any wait on the task: pushNow() then refuses audio, no new renewal starts and the
    // run loop can end once the buffer is sent.
    stopping_ = true;
    if (drain) {
        if (!task_) {
            // Never prepared: nothing will ever finish the mailboxes but this.
            readiness_.finish();
            events_.finish();
            co_return;
        }
        Task<void> task = task_;
        std::exception_ptr error;
        try {
            co_await task.value();
        } catch (...) {
            error = std::current_exception();
        }
        if (error && !cancelled_) std::rethrow_exception(error);
        co_return;
    }
    // Raised before the task is cancelled, so run() treats the errors that follow as cancellation.
    // The last wait ignores the task's error but ensures it has ended before this returns.
    cancelled_ = true;
    if (task_) task_.cancel();
    readiness_.cancel();
    events_.cancel();
    co_await closeStreams();
    if (task_) {
        Task<void> task = task_;
        try {
            co_await task.value();
        } catch (...) {
        }
    }
}

// --- audio intake ------------------------------------------------------------------------------

Async<void> SonioxSession::push(std::vector<float> samples) {
    co_await switchTo(executor_);
    pushNow(std::move(samples));
}

void SonioxSession::pushNow(std::vector<float> samples) {
    if (stopping_ || cancelled_) throw TaskCancelled();
    // The whole chunk is checked before a sample is stored, so a rejected chunk leaves the buffer
    // as it was.
    for (float sample : samples)
        if (!std::isfinite(sample)) throw ServiceError("invalid_audio", "Expected finite audio samples");
    if (realtime_) {
        audio_.insert(audio_.end(), samples.begin(), samples.end());
        if (liveJumpRequested_ || !active_ || !active_->configured) {
            trimLiveBuffer();
            return;
        }
        if (lagOf(active_->processedThrough) >= static_cast<std::uint64_t>(liveJumpLag) ||
            static_cast<std::int64_t>(audio_.size()) > bufferLimit)
            requestLiveJump();
        return;
    }
    if (static_cast<std::int64_t>(audio_.size() + samples.size()) <= bufferLimit) {
        audio_.insert(audio_.end(), samples.begin(), samples.end());
        return;
    }
    auto measure = [&](auto value) { return active_ ? std::to_string(value / 16) : std::string("unavailable"); };
    log("Soniox audio buffer full retained_ms=" + std::to_string(audio_.size() / 16) +
        " incoming_ms=" + std::to_string(samples.size() / 16) + " limit_ms=30000 send_backlog_ms=" +
        measure(active_ ? lagOf(active_->cursor) : 0) +
        " processing_lag_ms=" + measure(active_ ? lagOf(active_->processedThrough) : 0) +
        " warming=" + (warming_ ? "true" : "false"));
    throw ServiceError("soniox_buffer",
                       "Soniox cannot keep up: the 30-second audio buffer is full. Transcription stopped; audio may be "
                       "missing.",
                       "soniox_audio_backlog");
}

void SonioxSession::trimLiveBuffer() {
    if (audio_.size() <= static_cast<std::size_t>(liveTail)) return;
    // Drops confirmed audio and also unconfirmed audio older than the live tail. The size test
    // above keeps the subtraction from going below the buffer start.
    std::uint64_t keepFrom = std::max(results_.confirmedEnd(), bufferEnd() - liveTail);
    if (keepFrom <= bufferStart_) return;
    audio_.erase(audio_.begin(), audio_.begin() + static_cast<std::ptrdiff_t>(keepFrom - bufferStart_));
    bufferStart_ = keepFrom;
}

// Only raises the flag and trims; the run loop closes the streams on its next pass. Until then
// stream() hides them from their own tasks.
void SonioxSession::requestLiveJump() {
    if (liveJumpRequested_) return;
    log("Soniox live jump requested processing_lag_ms=" +
        std::to_string(active_ ? lagOf(active_->processedThrough) / 16 : 0) +
        " retained_ms=" + std::to_string(audio_.size() / 16));
    liveJumpRequested_ = true;
    trimLiveBuffer();
}

// Cuts only audio that is confirmed and that both streams have sent. With a confirmed end of
// 96000, cursors at 128000 and 80000 and a buffer start of 48000, it removes 32000 samples, or 2
// s.
void SonioxSession::trimAudio() {
    std::uint64_t keep = results_.confirmedEnd();
    if (active_) keep = std::min(keep, active_->cursor);
    if (warming_) keep = std::min(keep, warming_->cursor);
    keep = std::min(keep, bufferEnd());
    if (bufferStart_ >= keep) return;
    audio_.erase(audio_.begin(), audio_.begin() + static_cast<std::ptrdiff_t>(keep - bufferStart_));
    bufferStart_ = keep;
}

// --- streams -----------------------------------------------------------------------------------

std::shared_ptr<SonioxStream> SonioxSession::stream(const std::string& id) const {
    if (liveJumpRequested_) return nullptr;
    if (active_ && active_->id == id) return active_;
    if (warming_ && warming_->id == id) return warming_;
    return nullptr;
}

Async<void> SonioxSession::runStream(std::string id) {
    if (!stream(id)) co_return;
    std::exception_ptr error;
    try {
        co_await runStreamGroup(id);
    } catch (...) {
        error = std::current_exception();
    }
    if (!error) co_return;
    // Looked up again after the wait: a stream replaced or closed meanwhile gets no failure
    // recorded.
    auto current = stream(id);
    if (current && !isCancelled()) current->failure = error;
}

// Closes the socket, cancels the task and waits for it, ignoring its errors. A stream's own task
// must not call this, as it would wait for itself.
Async<void> SonioxSession::close(std::shared_ptr<SonioxStream> stream) {
    if (!stream) co_return;
    stream->socket->close();
    if (!stream->task) co_return;
    Task<void> task = stream->task;
    task.cancel();
    try {
        co_await task.value();
    } catch (...) {
    }
}

// Empties the members before the first wait, so finish() and the run loop can both call this
// without closing a stream twice. The renewal is cancelled before the streams close but awaited
// last.
Async<void> SonioxSession::closeStreams() {
    auto active = std::move(active_);
    auto warming = std::move(warming_);
    Task<void> renewal = std::move(renewalTask_);
    active_ = nullptr;
    warming_ = nullptr;
    renewalTask_ = Task<void>();
    if (renewal) renewal.cancel();
    co_await close(std::move(active));
    co_await close(std::move(warming));
    if (renewal) {
        try {
            co_await renewal.value();
        } catch (...) {
        }
    }
}

// --- factory -----------------------------------------------------------------------------------

SonioxSessionEnvironment sonioxServiceEnvironment(const SonioxEndpoints& endpoints, SonioxConfiguration configuration,
                                                  bool realtime, std::function<void(const std::string&)> diagnostic) {
    endpoints.validate();
    SonioxSessionEnvironment environment;
    environment.configuration = std::move(configuration);
    environment.realtime = realtime;
    environment.diagnostic = std::move(diagnostic);
    environment.continuous = tavik::platform::Clock::continuous();
    environment.wall = tavik::platform::Clock::wall();
    // Takes the wall clock assigned just above, so the order of these lines matters.
    environment.key = temporaryKeyProvider(endpoints, environment.wall);
    environment.connect = webSocketConnect(endpoints.streamURL);
    return environment;
}

SonioxFactory::SonioxFactory(SonioxSessionEnvironment environment) : environment_(std::move(environment)) {
    if (!environment_.continuous) environment_.continuous = tavik::platform::Clock::continuous();
    if (!environment_.wall) environment_.wall = tavik::platform::Clock::wall();
}

std::shared_ptr<ASRSession> SonioxFactory::make(const ASRSpec& spec) {
    SonioxSessionEnvironment environment = environment_;
    environment.executor = nullptr; // every session gets its own strand
    // A shared executor is wrapped anew for each session; without one, the session's constructor
    // makes its own.
    if (environment_.executor) environment.executor = SerialExecutor::over(environment_.executor);
    return SonioxSession::make(std::move(environment), spec.origin, spec.locale);
}

} // namespace TavikServices
