/*
 * Plays a script against the number of samples fed. Each push passes its gate and any pacing
 * first, then under the mutex advances the count and emits the cues and generated events now due;
 * finishing adds the drain events and closes the stream. Script positions start at zero and are
 * moved by the session's origin just before they are offered. The mutex is never held across a
 * wait, so a test can read the counters while a push is blocked.
 */
#include "ScriptedRecogniser.hpp"

#include "Async/Sleep.hpp"

namespace TavikServices::testing {
namespace {

SampleRange shifted(SampleRange range, std::uint64_t origin) { return SampleRange{range.start + origin, range.end + origin}; }

ASREvent placed(ASREvent event, std::uint64_t origin) {
    // An event with this field set has only that position moved; its ranges stay as scripted. With
    // origin 16000, a value of 800 becomes 16800.
    if (event.finalizedThrough) {
        *event.finalizedThrough += origin;
        return event;
    }
    event.range = shifted(event.range, origin);
    for (auto& word : event.words) word.range = shifted(word.range, origin);
    for (auto& speaker : event.speakers) speaker.range = shifted(speaker.range, origin);
    if (event.skippedAudio) event.skippedAudio = shifted(*event.skippedAudio, origin);
    return event;
}

} // namespace

ASREvent recognition(std::uint64_t segment, std::uint64_t sequence, SampleRange range, std::string text, bool isFinal) {
    std::vector<TimedText> words;
    // Empty text yields an event with no words. The word takes a copy, as the text itself is moved
    // into the event below.
    if (!text.empty()) words.push_back(TimedText{text, range});
    return ASREvent(segment, sequence, range, std::move(text), isFinal, std::move(words));
}

ScriptedRecogniserSession::ScriptedRecogniserSession(ASRSpec spec, RecogniserScript script)
    : spec_(std::move(spec)), script_(std::move(script)) {}

void ScriptedRecogniserSession::emit(ASREvent event) {
    try {
        events_.offer(placed(std::move(event), spec_.origin));
    } catch (...) {
        // A full or closed event stream drops the event, as a recogniser that lost its consumer would.
    }
}

Async<void> ScriptedRecogniserSession::prepare() {
    if (script_.prepareGate && script_.prepareIgnoresCancellation) co_await script_.prepareGate->waitIgnoringCancellation();
    else if (script_.prepareGate) co_await script_.prepareGate->wait();
    // Thrown after the gate, so a test can decide when the preparation fails.
    if (script_.prepareError) throw *script_.prepareError;
}

Async<void> ScriptedRecogniserSession::push(std::vector<float> samples) {
    // Compares the samples fed before this push, so a limit of 0 holds the very first one. fed()
    // locks the mutex itself and must be called without it.
    if (script_.pushGate && fed() >= script_.pushGateAfter) co_await script_.pushGate->wait();
    if (script_.clock) {
        bool pauses = false;
        {
            std::lock_guard lock(mutex_);
            // With 1600 samples fed and pauseAfter at 3200, a push of 1600 reaches the limit and
            // pauses. Setting paused_ before the sleep keeps later pushes from pausing again.
            pauses = script_.pause.count() > 0 && !paused_ && fed_ + samples.size() >= script_.pauseAfter;
            paused_ = paused_ || pauses;
        }
        if (pauses) co_await sleepFor(script_.clock, script_.pause);
        // At 16000 samples per second, 1600 samples with a factor of 2 take 0.2 seconds.
        const auto pace = std::chrono::duration<double>(script_.secondsPerSecond * static_cast<double>(samples.size()) / 16000.0);
        if (script_.secondsPerSecond > 0) {
            co_await sleepFor(script_.clock, std::chrono::duration_cast<tavik::platform::Duration>(pace));
            // Only the paced wait raises progress; the pause above leaves it unchanged.
            makeProgress();
        }
    }
    std::lock_guard lock(mutex_);
    // Tested before counting, so a failed push leaves fed_ and pushSizes_ as they were. With a
    // limit of 1600, the push that ends exactly at 1600 succeeds and the next non-empty one
    // throws.
    if (script_.pushError && fed_ + samples.size() > script_.pushErrorAfter) throw *script_.pushError;
    const std::uint64_t before = fed_;
    // Counted before the cues are checked, so the push that reaches a cue emits it. Cues must be
    // in ascending order, since each waits for the one before: with cues at 100, 200 and 300,
    // going from 0 to 250 emits two.
    fed_ += samples.size();
    pushSizes_.push_back(samples.size());
    while (nextCue_ < script_.cues.size() && script_.cues[nextCue_].fed <= fed_) emit(script_.cues[nextCue_++].event);
    if (script_.generator) {
        for (auto& event : script_.generator(before, fed_)) emit(std::move(event));
    }
    // Comes after the generator so that this push's events precede the end. A script without cues
    // never ends this way.
    if (script_.endEventsAfterCues && nextCue_ == script_.cues.size() && !script_.cues.empty()) events_.finish();
    co_return;
}

Async<void> ScriptedRecogniserSession::finish(bool drain) {
    {
        std::lock_guard lock(mutex_);
        // Recorded first, so the call is visible even if it then hangs or throws.
        finishes_.push_back(drain);
    }
    if (drain && script_.drainNeverEnds) {
        // Nothing else holds this gate, so only cancellation can end the wait, by throwing past
        // the code below.
        Gate never;
        co_await never.wait();
    }
    std::lock_guard lock(mutex_);
    // Thrown before the stream is closed, so the events stay open after a failed finish.
    if (script_.finishError) throw *script_.finishError;
    if (drain) {
        for (auto& event : script_.onDrain) emit(event);
        if (script_.drainLeavesEventsOpen) co_return;
    }
    events_.finish();
}

Async<void> ScriptedRecogniserSession::skip(std::uint64_t samples) {
    std::lock_guard lock(mutex_);
    // With 1000 samples fed, skipping 500 records 1000 to 1500. Cues passed by the gap are emitted
    // by the next successful push, not here.
    skips_.push_back(SampleRange{fed_, fed_ + samples});
    fed_ += samples;
    co_return;
}

std::vector<SampleRange> ScriptedRecogniserSession::skips() const {
    std::lock_guard lock(mutex_);
    return skips_;
}

std::uint64_t ScriptedRecogniserSession::fed() const {
    std::lock_guard lock(mutex_);
    return fed_;
}

std::vector<std::size_t> ScriptedRecogniserSession::pushSizes() const {
    std::lock_guard lock(mutex_);
    return pushSizes_;
}

std::vector<bool> ScriptedRecogniserSession::finishes() const {
    std::lock_guard lock(mutex_);
    return finishes_;
}

ScriptedRecogniserFactory::ScriptedRecogniserFactory(RecogniserScript script) : script_(std::move(script)) {}

Async<void> ScriptedRecogniserFactory::prepare(RecognitionBackendName, std::vector<std::string> locales) {
    {
        std::lock_guard lock(mutex_);
        prepared_.push_back(std::move(locales));
    }
    if (prepareError) throw *prepareError;
    co_return;
}

std::shared_ptr<ASRSession> ScriptedRecogniserFactory::make(const ASRSpec& spec) {
    if (makeError) throw *makeError;
    // The session gets its own copy of the script, but copied gates share one state, so opening
    // the test's copy releases the session.
    auto session = std::make_shared<ScriptedRecogniserSession>(spec, scriptFor ? scriptFor(spec) : script_);
    std::lock_guard lock(mutex_);
    sessions_.push_back(session);
    return session;
}

std::vector<std::shared_ptr<ScriptedRecogniserSession>> ScriptedRecogniserFactory::sessions() const {
    std::lock_guard lock(mutex_);
    return sessions_;
}

std::vector<std::vector<std::string>> ScriptedRecogniserFactory::preparedLocales() const {
    std::lock_guard lock(mutex_);
    return prepared_;
}

} // namespace TavikServices::testing
