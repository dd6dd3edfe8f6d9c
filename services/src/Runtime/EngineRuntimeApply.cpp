// Carrying out the engine's replies: warnings, caption records, effects, the attempt trace.
#include <chrono>
#include <unordered_set>

#include "Runtime/EngineRuntimeInternal.hpp"

namespace TavikServices {
namespace {

// How long replayDeadline sleeps on the continuous clock before it tells the engine that the
// replay has run out of time.
constexpr auto replayTimeout = std::chrono::seconds(10);

ServiceError invalidEffect() { return ServiceError("invalid_effect", "The engine's effect is unsupported or incomplete"); }

// Throws when the engine left the field out. The handlers below read their fields through it
// before they change any state, so an incomplete effect leaves nothing half done. The reference
// points into the effect and must not outlive it.
template <class T> const T& need(const std::optional<T>& field) {
    if (!field) throw invalidEffect();
    return *field;
}

// Hands caption batches to the sink until the runtime closes the mailbox; touches nothing else.
Async<void> writeCaptions(Mailbox<std::vector<Caption>> records, std::shared_ptr<CaptionSink> sink) {
    try {
        while (true) {
            checkCancellation();
            std::optional<std::vector<Caption>> batch = co_await records.next();
            if (!batch) co_return;
            co_await sink->append(std::move(*batch));
        }
    } catch (...) {
        // apply only offers into this mailbox and never awaits the writer, so the sink's error is
        // put into the mailbox as well as rethrown to the task.
        records.finish(std::current_exception());
        throw;
    }
}

} // namespace

// Works in a fixed order: warnings, caption records, effects, trace, translation. If the records
// cannot be queued it throws before any effect is carried out; if an effect is invalid, the ones
// before it in the reply have already taken place and nothing after it runs.
void EngineRuntime::apply(const EngineUpdate& update, bool schedule) {
    for (const auto& warning : update.warnings) emit(warning);
    if (!update.records.empty() && sink_) {
        // The writer starts with the first non-empty batch and gets its own mailbox and sink, so
        // it needs nothing from the runtime while it runs elsewhere.
        if (!writer_) writer_ = spawnAway([records = records_, sink = sink_] { return writeCaptions(records, sink); });
        try {
            records_.offer(update.records);
        } catch (...) {
            ServiceError error("journal_backpressure", "Transcript storage failed or cannot keep up");
            recordFailure(error);
            throw error;
        }
    }
    for (const auto& effect : update.effects) carryOut(effect);
    if (translationTrace_) traceAttempts(update.version);
    if (schedule) scheduleTranslation();
}

void EngineRuntime::carryOut(const EngineEffect& effect) {
    const std::string& type = effect.type;
    if (type == "start_asr") {
        startASR(ASRSpec(need(effect.source), need(effect.epoch), need(effect.locale),
                         RecognitionBackendName(need(effect.backend)),
                         need(effect.origin)));
    } else if (type == "stop_asr") {
        // A missing drain flag means stopping without draining; the other two fields are required.
        stopASR(need(effect.source), need(effect.epoch), effect.drain.value_or(false));
    } else if (type == "pump_audio") {
        pumpAudio(effect);
    } else if (type == "finish_utterance") {
        finishUtterance(effect);
    } else if (type == "replay_deadline") {
        armReplayDeadline(need(effect.source), need(effect.epoch));
    } else if (type == "cancel_translation") {
        // A cancellation for request 7 does nothing while request 8 is being translated.
        if (effect.requestId == translating_ && translationTask_) translationTask_.cancel();
    } else if (type == "select_language") {
        // selectLanguage receives the whole effect, so its required fields are checked here in one
        // go.
        if (!effect.source || !effect.session || !effect.epoch || !effect.requestId || !effect.range ||
            !effect.candidates || !effect.outsideHint) {
            throw invalidEffect();
        }
        selectLanguage(effect);
    } else {
        throw invalidEffect();
    }
}

void EngineRuntime::pumpAudio(const EngineEffect& effect) {
    const std::uint32_t source = need(effect.source);
    const std::uint64_t epoch = need(effect.epoch);
    const std::uint64_t origin = need(effect.origin);
    const auto found = slots_.find(source);
    // A pump needs a slot of exactly this epoch; a mismatch is an error here, whereas
    // finishUtterance lets it pass in silence.
    if (found == slots_.end() || found->second->spec.epoch != epoch) throw invalidEffect();
    std::shared_ptr<Slot> slot = found->second;
    const SourceStatus status = core_->sourceStatus(source);
    try {
        // Whoever waits on ready gets the source's status and then the end of the mailbox. A
        // refused offer is swallowed so that the finish still goes out.
        slot->ready.offer(status);
    } catch (...) {
    }
    slot->ready.finish();
    // A second pump of one recogniser would feed it overlapping audio: the earlier one stops first,
    // on a wake mailbox of its own so that its cancellation does not close the new pump's.
    if (Task<void> earlier = runtime::taskOf(pumps_, source); earlier && !earlier.isDone()) {
        earlier.cancel();
        slot->wake = Mailbox<bool>(1);
    }
    ++slot->pumpGeneration;
    pumps_[source] = spawnHere([self = shared_from_this(), slot, origin] { return self->pump(slot, origin); });
}

void EngineRuntime::finishUtterance(const EngineEffect& effect) {
    const std::uint32_t source = need(effect.source);
    const std::uint64_t session = need(effect.session);
    const std::uint64_t epoch = need(effect.epoch);
    const std::uint64_t requestId = need(effect.requestId);
    const SampleRange range = need(effect.range);
    const auto found = slots_.find(source);
    // An outdated epoch, an utterance already being finished or a source being retired makes the
    // effect a no-op, so a repeated effect starts no second task.
    if (found == slots_.end() || found->second->spec.epoch != epoch || utteranceTargets_.contains(source) ||
        retirements_.contains(source)) {
        return;
    }
    std::shared_ptr<Slot> slot = found->second;
    // Set before the wake-up, so that whoever wakes finds the target in place. The entry also
    // turns away a second finish_utterance for this source.
    utteranceTargets_[source] = range.end;
    try {
        slot->wake.offer(true);
    } catch (...) {
    }
    // The pump and consumer are looked up now, so the task works with those that belong to this
    // slot even if the maps change later.
    utterances_[source] = spawnHere([self = shared_from_this(), source, epoch, pump = runtime::taskOf(pumps_, source),
                                     slot, consumer = runtime::taskOf(consumers_, source), session, requestId] {
        return self->utterance(source, epoch, pump, slot, consumer, session, requestId);
    });
}

// Keeps one deadline for each source. Arming again restarts the full wait: armed at 0 s and again
// at 6 s, it fires at 16 s, not at 10 s.
void EngineRuntime::armReplayDeadline(std::uint32_t source, std::uint64_t epoch) {
    if (auto found = replayDeadlines_.find(source); found != replayDeadlines_.end()) {
        found->second.cancel();
        replayDeadlines_.erase(found);
    }
    replayDeadlines_[source] =
        spawnHere([self = shared_from_this(), source, epoch] { return self->replayDeadline(source, epoch); });
}

Async<void> EngineRuntime::replayDeadline(std::uint32_t source, std::uint64_t epoch) {
    try {
        co_await sleepFor(clocks_.continuous, replayTimeout);
        // Sends the epoch given at arming, not the source's present one, so a recogniser started
        // since is not blamed for the old replay.
        sendAndApply(JSON::Object{{"type", runtime::command("replay_timeout")},
                                  {"source", runtime::number(source)},
                                  {"epoch", runtime::number(epoch)}},
                     true);
    } catch (...) {
        const std::exception_ptr error = std::current_exception();
        // Re-arming cancels the sleep, so a cancellation is an ordinary end and is not reported.
        if (!isCancellation(error)) emit("replay timeout failed: " + runtime::describe(error));
    }
}

void EngineRuntime::traceAttempts(std::uint64_t version) {
    // The version remembered is the snapshot's, which may be ahead of the update's: if the
    // snapshot read for update 10 is version 12, later calls for 11 and 12 return here.
    if (lastTracedSnapshotVersion_ && *lastTracedSnapshotVersion_ >= version) return;
    const EngineSnapshot snapshot = core_->snapshot();
    lastTracedSnapshotVersion_ = snapshot.version;
    std::unordered_set<CaptionKey> present;
    for (const auto& caption : snapshot.captions) present.insert(caption.key);
    // Forgets captions that have left the snapshot, so the map does not grow with the length of
    // the session.
    std::erase_if(tracedAttempts_, [&](const auto& entry) { return !present.contains(entry.first); });
    for (const auto& caption : snapshot.captions) {
        if (!caption.translationAttempt) continue;
        const TranslationAttempt& attempt = *caption.translationAttempt;
        std::string value = std::to_string(attempt.requestId) + ":" + attempt.state;
        auto& traced = tracedAttempts_[caption.key];
        // A new caption starts with an empty string, which differs from every "request:state"
        // value, so its first attempt is always traced. After that only a new request id or state
        // gives a line; a changed source revision alone does not.
        if (traced == value) continue;
        traced = std::move(value);
        translationTrace_("translation event=attempt key=" + std::to_string(caption.key.source) + ":" +
                          std::to_string(caption.key.epoch) + ":" + std::to_string(caption.key.segment) +
                          " request=" + std::to_string(attempt.requestId) +
                          " revision=" + std::to_string(attempt.sourceRevision) + " state=" + attempt.state);
    }
}

} // namespace TavikServices
