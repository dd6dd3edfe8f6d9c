// One recogniser per source: making, preparing, pumping engine audio into it, and its events.
#include <algorithm>

#include "Runtime/EngineRuntimeInternal.hpp"

namespace TavikServices {
namespace {

// Runs the recogniser of each source: startASR makes the session and its slot, then starts a
// consumer for the results and a preparation that tells the engine when the session is ready. The
// pump copies audio from the engine's history into the session, held back by utterance targets and
// speech detection, and consume turns events into engine commands. Pump and consume compare their
// slot with the one in slots_, so activities left over from an earlier recogniser do not act for
// its successor. Positions count samples, 16 to the millisecond.
constexpr std::int64_t pumpChunk = 1600;

// A segment number belongs to one recogniser run, so source and epoch go into the key to keep
// captions of different runs apart.
JSON key(const ASRSpec& spec, std::uint64_t segment) {
    return JSON::encode(CaptionKey{spec.source, spec.epoch, segment});
}

} // namespace

// Compares the slot object itself, not its epoch: the answer turns false as soon as the slot is
// erased or another one takes its place.
bool EngineRuntime::isCurrent(const std::shared_ptr<Slot>& slot) const {
    const auto found = slots_.find(slot->spec.source);
    return found != slots_.end() && found->second == slot;
}

// A session that cannot be made is not thrown to the caller: the engine learns of it through a
// "failure" command for this source and epoch, and no slot is left behind. Errors of that command
// are swallowed, as the failure was already recorded.
void EngineRuntime::startASR(const ASRSpec& spec) {
    std::exception_ptr cause;
    std::shared_ptr<ASRSession> session;
    // The old slot must be gone first. Overwriting it would leave its tasks running without an
    // entry, and its retirement clears the maps by source, which would hit the new recogniser's
    // entries.
    if (slots_.contains(spec.source)) {
        cause = std::make_exception_ptr(
            ServiceError("overlapping_asr", "Old ASR must retire before creating the next session"));
    } else {
        try {
            session = factory_->make(spec);
            if (!session) throw ServiceError("asr_unavailable", "No recogniser session was made");
        } catch (...) {
            cause = std::current_exception();
        }
    }
    if (cause) {
        ServiceError error = ServiceError::wrapping("backend_unavailable", cause);
        recordFailure(error);
        try {
            sendAndApply(JSON::Object{{"type", runtime::command("failure")},
                                      {"source", runtime::number(spec.source)},
                                      {"epoch", runtime::number(spec.epoch)},
                                      {"message", runtime::text(error.description())}},
                         true);
        } catch (...) {
        }
        return;
    }
    auto slot = std::make_shared<Slot>(spec, std::move(session));
    // The slot is entered before its tasks are started, since consume drops events of a slot that
    // is not in slots_.
    slots_[spec.source] = slot;
    auto self = shared_from_this();
    // Consumer and preparation run side by side, so an event stream that breaks while the session
    // still prepares is noticed at once.
    consumers_[spec.source] = spawnHere([self, slot] { return self->consumer(slot); });
    preparations_[spec.source] = spawnHere([self, slot] { return self->preparation(slot); });
}

Async<void> EngineRuntime::preparation(std::shared_ptr<Slot> slot) {
    const std::uint32_t source = slot->spec.source;
    // A recogniser that never gets ready must neither hold its start for ever nor, by ignoring its
    // cancellation, every stop behind it: the preparation is waited for with a deadline, and a
    // cancelled wait leaves a preparation that goes on to end by itself, holding only its session.
    Task<void> preparing = spawn(executor_, [backend = slot->backend] { return backend->prepare(); });
    const std::exception_ptr error = co_await runtime::failureOf(
        joinWithin(preparing, clocks_.continuous, recogniserPreparationDeadline,
                   recogniserNotReady(slot->spec.backend, slot->spec.locale)));
    // A cancelled preparation ends here too, even if the session got ready in the meantime, so a
    // stopped source sends no "ready".
    if (error) {
        fail(slot, error);
        co_return;
    }
    // Once a retirement is under way the recogniser is being ended, and announcing it as ready
    // would contradict that.
    if (retirements_.contains(source)) co_return;
    try {
        sendAndApply(JSON::Object{{"type", runtime::command("ready")},
                                  {"source", runtime::number(source)},
                                  {"epoch", runtime::number(slot->spec.epoch)}},
                     true);
    } catch (...) {
        fail(slot, std::current_exception());
    }
}

// Takes the session's events one at a time and waits for each to be consumed before reading the
// next, so the engine gets the commands in the order of the events.
Async<void> EngineRuntime::consumer(std::shared_ptr<Slot> slot) {
    const std::uint32_t source = slot->spec.source;
    std::exception_ptr error;
    try {
        Mailbox<ASREvent> events = slot->backend->events();
        while (true) {
            checkCancellation();
            std::optional<ASREvent> event = co_await events.next();
            if (!event) {
                // The end of the stream is expected only while a retirement or an utterance end is
                // finishing the session. At other times the recogniser gave up by itself, which
                // fails the source.
                if (retirements_.contains(source) || utterances_.contains(source)) co_return;
                throw ServiceError("asr_early_eof", "ASR ended before the source was stopped");
            }
            co_await consume(*event, slot);
        }
    } catch (...) {
        error = std::current_exception();
    }
    fail(slot, error);
    // Rethrown so that whoever joins this task, an utterance end or a draining retirement, does
    // not take a failed consumer for one that delivered its last results.
    std::rethrow_exception(error);
}

// Reads up to 1600 samples (100 ms) a pass from `origin` on. The cursor moves only after the
// session took the samples, and asrCursors_ repeats it for consumedThrough. The pump ends quietly
// when it is cancelled or superseded, when it reaches the utterance's target, or when a drain
// finds nothing more to hand over; with no audio to give it sleeps on `wake`.
Async<void> EngineRuntime::pump(std::shared_ptr<Slot> slot, std::uint64_t origin) {
    const std::uint32_t source = slot->spec.source;
    // Remembered at the start: the slot stays the same when a new pump is started for it, so
    // isCurrent alone could not tell the two pumps apart.
    const std::uint64_t generation = slot->pumpGeneration;
    const auto superseded = [&] { return !isCurrent(slot) || slot->pumpGeneration != generation; };
    asrCursors_[source] = origin;
    std::uint64_t cursor = origin;
    std::exception_ptr error;
    try {
        while (true) {
            if (isCancelled() || superseded()) co_return;
            const SourceStatus status = core_->sourceStatus(source);
            const auto target = utteranceTargets_.find(source);
            if (target != utteranceTargets_.end() && cursor >= target->second) co_return;
            SampleRange held;
            PCMBlock block;
            try {
                block = core_->read(source, cursor, pumpChunk);
            } catch (const ServiceError& unavailable) {
                if (unavailable.code() != "audio_unavailable") throw;
                held = heldAudio(source);
                // Only audio from before the held range is lost. If the cursor lies within or
                // after it, the read failed for another reason and skipping would not help, so the
                // error goes on.
                if (cursor >= held.start) throw;
            }
            if (cursor < held.start) {
                cursor = co_await skipLostAudio(slot, cursor, held);
                // Checked after each wait on the session, before the cursor is stored: a newer
                // pump may have set asrCursors_ meanwhile, and this one would overwrite its
                // position.
                if (superseded()) co_return;
                asrCursors_[source] = cursor;
                continue;
            }
            std::uint64_t limit = block.end();
            // With the cursor at 32000, a block up to 33600 and a target of 33000, the limit is
            // 33000: 1000 samples are pushed, and the next pass ends at the target check above.
            if (target != utteranceTargets_.end()) limit = std::min(limit, target->second);
            // Recognition waits for speech detection to settle where the language may still change.
            const auto frontier = speechFrontiers_.find(source);
            // A drain lifts the hold, since the stopped source's remaining audio must still be
            // recognised. A frontier of another session is ignored, because its position does not
            // apply to this session's audio.
            if ((status.automatic || status.languageStatus == "rejected") && status.auxiliaryDisabled != true &&
                !drainSources_.contains(source) && frontier != speechFrontiers_.end() &&
                frontier->second.session == status.session) {
                limit = std::min(limit, frontier->second.through);
            }
            // A limit at or behind the cursor means there is nothing to hand over yet, either
            // because no new audio came or because speech detection holds it back. The subtraction
            // below relies on this check, as both values are unsigned.
            if (limit > cursor) {
                std::vector<float> samples = std::move(block.samples);
                samples.resize(std::min<std::size_t>(samples.size(), static_cast<std::size_t>(limit - cursor)));
                co_await pushToRecogniser(slot, std::move(samples));
                if (superseded()) co_return;
                asrCursors_[source] = limit;
                cursor = limit;
                notePace(slot, cursor);
                if (selectionQueue_.contains(source)) runNextSelection(); // a probe that waited for it
                continue;
            }
            // Reached only when a pass had nothing to push, so a drain ends the pump after the
            // last audio, not in front of it.
            if (drainSources_.contains(source)) co_return;
            slot->pace.waiting();
            if (selectionQueue_.contains(source)) runNextSelection();
            Mailbox<bool> wake = slot->wake;
            // A wake mailbox that has ended, as after a stop without drain, ends the pump as well.
            if (!co_await wake.next()) co_return;
        }
    } catch (...) {
        error = std::current_exception();
    }
    if (slot->pumpGeneration != generation) co_return; // a newer pump took over; this one was cancelled
    fail(slot, error);
    std::rethrow_exception(error);
}

// A recogniser that stops taking audio fails its source instead of holding captions and every
// later stop behind it; a slow one, or one still working through a long push (a second pass), is
// given the time it keeps making progress in.
Async<void> EngineRuntime::awaitRecogniser(const std::shared_ptr<Slot>& slot, Task<void> work) {
    // Named: GCC 12 destroys a temporary function object in the co_await too early.
    std::function<std::uint64_t()> progress = [backend = slot->backend] { return backend->progress(); };
    co_await joinWithin(work, clocks_.continuous, runtime::recogniserStoppedAfter,
                        runtime::stalled("The recogniser took no audio for 60 seconds"), progress);
}

// The push runs as a task of its own because awaitRecogniser watches a task. The closure owns the
// session pointer and the samples, so it does not depend on this frame if the wait gives up first.
Async<void> EngineRuntime::pushToRecogniser(const std::shared_ptr<Slot>& slot, std::vector<float> samples) {
    // The lambda is built outside the await (see Async/Async.hpp).
    Task<void> pushing = spawnHere([backend = slot->backend, samples = std::move(samples)]() mutable {
        return backend->push(std::move(samples));
    });
    auto waiting = awaitRecogniser(slot, std::move(pushing));
    co_await std::move(waiting);
}

// The audio the recogniser needs next has left the history: it goes on where its pace says, the
// session is told where the gap is, the diagnostics get a line for it and the user is told once.
Async<std::uint64_t> EngineRuntime::skipLostAudio(const std::shared_ptr<Slot>& slot, std::uint64_t cursor,
                                                  SampleRange held) {
    const std::uint32_t source = slot->spec.source;
    // The pace may ask for a later point, but never for one whose audio is gone. With the cursor
    // at 16000, held audio from 48000 and a pace answer of 40000, it resumes at 48000: the gap is
    // 32000 samples, logged as 2000 ms. The pump calls this only with the cursor before
    // held.start, so the gap cannot wrap around.
    const std::uint64_t resume = std::max(slot->pace.resumeAt(held), held.start);
    Task<void> skipping = spawnHere([backend = slot->backend, gap = resume - cursor] { return backend->skip(gap); });
    auto waiting = awaitRecogniser(slot, std::move(skipping));
    co_await std::move(waiting);
    slot->pace.skipped(cursor, resume);
    emit("recogniser audio skipped source=" + std::to_string(source) + " start=" + std::to_string(cursor) +
         " end=" + std::to_string(resume) + " skipped_ms=" + std::to_string((resume - cursor) / 16));
    tellLag(RecognitionLag::skippedAudio, slot->spec.backend);
    co_return resume;
}

// Reports only the change from keeping up to falling behind: the state is read before and after
// the pace takes in the new position, so a recogniser that stays slow does not log a line for each
// push.
void EngineRuntime::notePace(const std::shared_ptr<Slot>& slot, std::uint64_t cursor) {
    const std::uint32_t source = slot->spec.source;
    const auto clock = captureClocks_.find(source);
    if (clock == captureClocks_.end()) return;
    const bool slower = slot->pace.slowerThanSpeech();
    slot->pace.handed(clocks_.continuous->now(), cursor, clock->second.end);
    if (slower || !slot->pace.slowerThanSpeech()) return;
    // The cursor is capped at the capture's end to keep the unsigned difference from wrapping.
    // Capture at 96000 and cursor at 64000 give a backlog of 2000 ms.
    emit("recogniser slower than speech source=" + std::to_string(source) +
         " backlog_ms=" + std::to_string((clock->second.end - std::min(cursor, clock->second.end)) / 16));
    tellLag(RecognitionLag::slowerThanSpeech, slot->spec.backend);
}

// The flags belong to the runtime, not to a slot, so the two kinds of lag are told once each,
// whichever source or recogniser shows them first. The flag is set even without a listener.
void EngineRuntime::tellLag(RecognitionLag lag, const RecognitionBackendName& backend) {
    bool& told = lag == RecognitionLag::skippedAudio ? toldSkipped_ : toldSlower_;
    if (told) return;
    told = true;
    if (recognitionLagging_) recognitionLagging_(lag, backend);
}

// The sample that is read is thrown away; the call is made for the range it writes to its last
// argument. It asks at the newest captured position, or at 0 before the first capture.
SampleRange EngineRuntime::heldAudio(std::uint32_t source) {
    const auto clock = captureClocks_.find(source);
    SampleRange held;
    core_->read(source, clock == captureClocks_.end() ? 0 : clock->second.end, 1, &held);
    return held;
}

// An event is handled as the first kind that fits: a skip notice, a finalised position or a
// result. The first two return early, so other fields of such an event are not looked at.
Async<void> EngineRuntime::consume(const ASREvent& event, const std::shared_ptr<Slot>& slot) {
    if (!isCurrent(slot)) co_return;
    const ASRSpec& spec = slot->spec;
    if (event.skippedAudio) {
        if (audioSkipped_) {
            auto told = audioSkipped_(spec.source, *event.skippedAudio);
            co_await std::move(told);
        }
        co_return;
    }
    if (event.finalizedThrough) {
        // The partial is settled only if the position covers all of it. With `through` at 48000, a
        // partial ending at 48000 is cleared and one ending at 50000 stays open.
        if (slot->partial && slot->partial->end <= *event.finalizedThrough) slot->partial.reset();
        sendAndApply(JSON::Object{{"type", runtime::command("asr_finalized")},
                                  {"source", runtime::number(spec.source)},
                                  {"epoch", runtime::number(spec.epoch)},
                                  {"sequence", runtime::number(event.sequence)},
                                  {"through", runtime::number(*event.finalizedThrough)}},
                     true);
        co_return;
    }
    const auto noteShown = [&] {
        // Such an event sends no recognition text, so the last partial stays as it was.
        if (event.translationBoundaryOnly) return;
        if (event.isFinal) slot->partial.reset();
        else slot->partial = Slot::Partial{event.sequence, event.range.end};
    };
    // Cloud results carry their own translation boundaries: the text goes first, then a boundary
    // under the same key and sequence. An event that is only a boundary sends just the second
    // command.
    if (spec.backend == RecognitionBackend::cloud) {
        noteShown();
        if (!event.translationBoundaryOnly) {
            sendAndApply(JSON::Object{{"type", runtime::command("provider_recognition")},
                                      {"key", key(spec, event.segment)},
                                      {"sequence", runtime::number(event.sequence)},
                                      {"range", JSON::encode(event.range)},
                                      {"text", runtime::text(event.text)},
                                      {"is_final", JSON::boolean(event.isFinal)},
                                      {"words", JSON::encode(event.words)},
                                      {"locale", runtime::text(event.language.value_or(spec.locale))},
                                      {"speakers", JSON::encode(event.speakers)}},
                         false);
        }
        // A missing or negative count becomes 0 before the cast; -1 would otherwise turn into a
        // huge unsigned number.
        const auto confirmed = static_cast<std::uint64_t>(std::max<std::int64_t>(event.confirmedBytes.value_or(0), 0));
        sendAndApply(JSON::Object{{"type", runtime::command("translation_boundary")},
                                  {"key", key(spec, event.segment)},
                                  {"sequence", runtime::number(event.sequence)},
                                  {"confirmed_bytes", runtime::number(confirmed)},
                                  {"utterance_end", JSON::boolean(event.utteranceEnd)}},
                     true);
        co_return;
    }
    try {
        sendAndApply(JSON::Object{{"type", runtime::command("recognition")},
                                  {"key", key(spec, event.segment)},
                                  {"sequence", runtime::number(event.sequence)},
                                  {"range", JSON::encode(event.range)},
                                  {"text", runtime::text(event.text)},
                                  {"is_final", JSON::boolean(event.isFinal)},
                                  {"words", JSON::encode(event.words)}},
                     false);
    } catch (const ServiceError& refused) {
        // A result a late recogniser made of audio whose captions were already committed: what was
        // shown stays, the result is left out.
        if (refused.code() != "committed_history") throw;
        emit("recognition dropped source=" + std::to_string(spec.source) + " epoch=" + std::to_string(spec.epoch) +
             " segment=" + std::to_string(event.segment) + " start=" + std::to_string(event.range.start) +
             " end=" + std::to_string(event.range.end) + " reason=" + refused.description());
        co_return;
    }
    // Noted only after the engine took the result, so a refused one does not become the open
    // partial.
    noteShown();
    // Either value alone is worth sending; the absent one goes out as null.
    if (event.language || event.confidence) {
        sendAndApply(JSON::Object{{"type", runtime::command("formal_language")},
                                  {"key", key(spec, event.segment)},
                                  {"sequence", runtime::number(event.sequence)},
                                  {"language", event.language ? runtime::text(*event.language) : JSON::null()},
                                  {"confidence", event.confidence ? JSON::number(*event.confidence) : JSON::null()}},
                     false);
    }
    // A final that ends its utterance closes its sentence for translation, punctuated or not.
    if (event.isFinal && event.utteranceEnd) {
        // The whole text is confirmed, so the count is its size in bytes, not in characters.
        sendAndApply(JSON::Object{{"type", runtime::command("translation_boundary")},
                                  {"key", key(spec, event.segment)},
                                  {"sequence", runtime::number(event.sequence)},
                                  {"confirmed_bytes", runtime::number(event.text.size())},
                                  {"utterance_end", JSON::boolean(true)}},
                     false);
    }
    scheduleTranslation();
}

// May be called at any time: it checks the latest evidence against the source's present state and
// sends nothing if the source is being given up, has changed session, is not running or does not
// choose its language automatically.
void EngineRuntime::reportLanguageEvidence(std::uint32_t source) {
    if (abandoning_ || cancelledSources_.contains(source)) return;
    const auto evidence = latestLanguageEvidence_.find(source);
    if (evidence == latestLanguageEvidence_.end()) return;
    const SourceStatus status = core_->sourceStatus(source);
    const auto clock = captureClocks_.find(source);
    // The order of the tests matters, as the difference is unsigned and would wrap if the evidence
    // ended after the capture. Evidence ending at 100000 is fresh up to a capture of 132000 and
    // stale from 132001 on.
    const bool fresh = clock != captureClocks_.end() && clock->second.session == evidence->second.session &&
                       clock->second.end >= evidence->second.end &&
                       clock->second.end - evidence->second.end <= runtime::freshEvidenceSamples;
    if (evidence->second.session != status.session || status.state != "running" || !status.automatic || !fresh ||
        (status.languageStatus != "pending" && status.languageStatus != "rejected" &&
         status.languageStatus != "accepted")) {
        return;
    }
    sendAndApply(JSON::Object{{"type", runtime::command("lid")},
                              {"source", runtime::number(source)},
                              {"epoch", runtime::number(status.epoch)},
                              {"evidence", evidence->second.evidence}},
                 true);
}

// Evidence goes to the engine as soon as its window is cut, but the engine asks about it only once
// the speech after it settled: it is reported once more when that much audio followed it. Evidence
// the engine then refuses came from the analysis, which is switched off.
void EngineRuntime::reportSettledEvidence(std::uint32_t source, std::uint64_t session, std::uint64_t captured) {
    // Evidence ending at 80000 is reported again by the first block that brings the capture to
    // 89600 or beyond.
    const auto evidence = latestLanguageEvidence_.find(source);
    if (evidence == latestLanguageEvidence_.end() || evidence->second.session != session ||
        evidence->second.settledReported || captured < evidence->second.end + runtime::settledEvidenceSamples) {
        return;
    }
    // Set before the report, so that evidence the engine refuses is not sent again with each
    // following block.
    evidence->second.settledReported = true;
    try {
        reportLanguageEvidence(source);
    } catch (...) {
        const auto auxiliary = auxiliaries_.find(source);
        if (auxiliary != auxiliaries_.end()) disableAuxiliary(source, auxiliary->second, std::current_exception());
    }
}

} // namespace TavikServices
