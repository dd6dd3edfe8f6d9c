// Ending an utterance on request, and retiring a recogniser.
#include <chrono>

#include "Runtime/EngineRuntimeInternal.hpp"

namespace TavikServices {
namespace {

// Ends recognition in two ways: `utterance` finishes a session at a requested point and tells the
// engine how far it got, while stopASR hands the source's tasks to a retirement that ends them and
// clears the source's entries. An entry in retirements_ makes the other activities leave the
// ending to it. A drain goes in the order pump, session, consumer, so that the last audio has
// become commands before the source is reported as retired. Deadlines bound the waits for a
// session that hangs.
constexpr auto utteranceDeadline = std::chrono::seconds(10);

JSON::Object retired(std::uint32_t source, std::uint64_t epoch) {
    return JSON::Object{{"type", runtime::command("retired")},
                        {"source", runtime::number(source)},
                        {"epoch", runtime::number(epoch)}};
}

// Finishes a retiring session and waits until its activities have ended: with drain, until the
// consumer has turned the last results into commands.
Async<void> endSession(std::shared_ptr<ASRSession> backend, bool drain, Task<void> pump, Task<void> consumer) {
    // The consumer runs until its event stream ends, so the session is told to finish before the
    // consumer is joined.
    co_await backend->finish(drain);
    if (drain) {
        // A consumer error leaves from here and fails the drain. The pump needs no join, because
        // the retirement has already waited for it.
        co_await join(consumer);
        co_return;
    }
    // Whatever their outcome; the retirement's deadline still ends these waits.
    try {
        co_await join(pump);
    } catch (...) {
    }
    // The catch above also swallows a cancellation of this task; the check brings it back before
    // the next wait.
    checkCancellation();
    try {
        co_await join(consumer);
    } catch (...) {
    }
}

} // namespace

// Without a stored cursor no pump has started, so nothing past the origin was handed over.
std::uint64_t EngineRuntime::consumedThrough(std::uint32_t source, const Slot& slot) const {
    const auto cursor = asrCursors_.find(source);
    return cursor == asrCursors_.end() ? slot.spec.origin : cursor->second;
}

Async<void> EngineRuntime::utterance(std::uint32_t source, std::uint64_t epoch, Task<void> pump,
                                     std::shared_ptr<Slot> slot, Task<void> consumer, std::uint64_t session,
                                     std::uint64_t requestId) {
    Task<void> deadline = spawnHere(
        [self = shared_from_this(), source, epoch, slot] { return self->utteranceDeadlineExpiry(source, epoch, slot); });
    std::exception_ptr error;
    try {
        // The pump ends by itself once its cursor reaches the utterance's target, so the session
        // is finished only after it has all the audio of the utterance.
        co_await join(pump);
        checkCancellation();
        co_await slot->backend->finish(true);
        co_await join(consumer);
        checkCancellation();
        // A retirement that has begun reports for itself what was consumed, and a replaced slot
        // must not speak for its successor.
        if (isCurrent(slot) && !retirements_.contains(source)) {
            sendAndApply(JSON::Object{{"type", runtime::command("utterance_consumed")},
                                      {"source", runtime::number(source)},
                                      {"session", runtime::number(session)},
                                      {"epoch", runtime::number(epoch)},
                                      {"request_id", runtime::number(requestId)},
                                      {"through", runtime::number(consumedThrough(source, *slot))}},
                         true);
            reportLanguageEvidence(source);
        }
    } catch (...) {
        error = std::current_exception();
    }
    // A cancellation comes from a stop or teardown, not from the recogniser, and must not fail the
    // source.
    if (error && !isCancellation(error)) fail(slot, error);
    // Reached after success and failure alike, so the deadline does not run on after the utterance
    // has ended.
    deadline.cancel();
    utterances_.erase(source);
}

Async<void> EngineRuntime::utteranceDeadlineExpiry(std::uint32_t source, std::uint64_t epoch, std::shared_ptr<Slot> slot) {
    // A recogniser still working through its backlog towards the utterance's end has the time it
    // keeps making progress in.
    try {
        // Each round compares progress over its own 10 seconds. With 5 at the start, 7 after 10
        // seconds and still 7 after 20, the utterance fails at 20 seconds.
        for (std::uint64_t before = slot->backend->progress();; before = slot->backend->progress()) {
            co_await sleepFor(clocks_.continuous, utteranceDeadline);
            if (slot->backend->progress() == before) break;
        }
    } catch (...) {
        // A cancelled sleep means the utterance ended in time, so nothing fails.
        co_return;
    }
    try {
        failUtterance(source, epoch);
    } catch (...) {
    }
}

void EngineRuntime::failUtterance(std::uint32_t source, std::uint64_t epoch) {
    const auto slot = slots_.find(source);
    // Checked again because time has passed: the source may have a recogniser of another epoch by
    // now, or the utterance may be over.
    if (slot == slots_.end() || slot->second->spec.epoch != epoch || !utterances_.contains(source)) return;
    finaliseShown(slot->second);
    tearDown(source);
    sendAndApply(JSON::Object{{"type", runtime::command("failure")},
                              {"source", runtime::number(source)},
                              {"epoch", runtime::number(epoch)},
                              {"message", runtime::text("ASR did not finish the utterance before its deadline")}},
                 true);
}

// Returns without waiting; the engine learns of the end through "retired". While a retirement
// runs, a further stop of the source changes nothing about it, not even its choice of drain.
void EngineRuntime::stopASR(std::uint32_t source, std::uint64_t epoch, bool drain) {
    cancelSelection(source);
    if (retirements_.contains(source)) return;
    const auto found = slots_.find(source);
    // Nothing of this epoch is left to end, so the engine gets its answer at once and does not
    // wait for a retirement that will not come.
    if (found == slots_.end() || found->second->spec.epoch != epoch) {
        try {
            sendAndApply(retired(source, epoch), true);
        } catch (...) {
        }
        return;
    }
    std::shared_ptr<Slot> slot = found->second;
    Task<void> preparation = runtime::taskOf(preparations_, source);
    Task<void> pump = runtime::taskOf(pumps_, source);
    Task<void> consumer = runtime::taskOf(consumers_, source);
    Task<void> utterance = runtime::taskOf(utterances_, source);
    if (!drain) utterance.cancel();
    preparation.cancel();
    if (drain) {
        // The mark is set before the wake, since the pump looks for it on its next pass. Without
        // the wake a pump that has no audio left would sleep on and hold up the retirement.
        drainSources_.insert(source);
        try {
            slot->wake.offer(true);
        } catch (...) {
        }
    } else {
        pump.cancel();
        slot->wake.cancel();
    }
    retirements_[source] = spawnHere([self = shared_from_this(), preparation, pump, consumer, utterance, drain, source,
                                      slot, epoch] {
        return self->retirement(preparation, pump, consumer, utterance, drain, source, slot, epoch);
    });
}

Async<void> EngineRuntime::retirement(Task<void> preparation, Task<void> pump, Task<void> consumer,
                                      Task<void> utterance, bool drain, std::uint32_t source,
                                      std::shared_ptr<Slot> slot, std::uint64_t epoch) {
    co_await settle(preparation);
    std::exception_ptr error;
    try {
        bool effectiveDrain = false;
        if (drain) {
            if (!cancelledSources_.contains(source) && pump) co_await pump.value();
            // Asked again after the wait for the pump, during which the source may have been
            // cancelled; the session is then ended without its last results.
            effectiveDrain = !cancelledSources_.contains(source);
        }
        Task<void> ending = spawnHere([backend = slot->backend, effectiveDrain, pump, consumer] {
            return endSession(backend, effectiveDrain, pump, consumer);
        });
        sessionEnds_[source] = ending;
        // Covers a source that was cancelled before this task existed and could be found in
        // sessionEnds_.
        if (cancelledSources_.contains(source)) ending.cancel();
        // A draining finish may run a long second pass: it has the time it keeps making progress in.
        // Named: GCC 12 destroys a temporary function object in the co_await too early.
        std::function<std::uint64_t()> progress = [backend = slot->backend] { return backend->progress(); };
        co_await joinWithin(ending, clocks_.continuous, runtime::recogniserDeadline,
                                     runtime::stalled("The recogniser did not finish within 10 seconds of the stop"), progress);
        if (effectiveDrain) {
            if (!cancelledSources_.contains(source)) {
                const SourceStatus status = core_->sourceStatus(source);
                sendAndApply(JSON::Object{{"type", runtime::command("utterance_consumed")},
                                          {"source", runtime::number(source)},
                                          {"session", runtime::number(status.session)},
                                          {"epoch", runtime::number(epoch)},
                                          {"request_id", runtime::number(0)},
                                          {"through", runtime::number(consumedThrough(source, *slot))}},
                             true);
            }
        }
    } catch (...) {
        error = std::current_exception();
    }
    if (error) {
        Mailbox<ASREvent> events = slot->backend->events();
        // Ends the event stream from this side, so that the consumer does not wait on a session
        // that hangs.
        events.finish(error);
        consumer.cancel();
        co_await settle(consumer);
        try {
            // A session must therefore accept finish(false) after an earlier finish. This wait is
            // not extended by progress, and its outcome is ignored because the first error is the
            // one reported.
            Task<void> abandoning = spawnHere([backend = slot->backend] { return backend->finish(false); });
            co_await joinWithin(abandoning, clocks_.continuous, runtime::recogniserDeadline,
                                         runtime::stalled("The recogniser did not end"));
        } catch (...) {
        }
        if (!cancelledSources_.contains(source)) {
            traceFailureNow(error, source, "retire", events.count());
            if (runtime::isStall(error)) {
                // A recogniser that hangs fails its source like any other recogniser failure; the
                // engine and the runtime are sound.
                reportFailure(slot, error);
            } else {
                recordFailure(ServiceError::wrapping("retirement_failed", error));
                try {
                    core_->send(JSON::Object{{"type", runtime::command("failure")},
                                             {"source", runtime::number(source)},
                                             {"epoch", runtime::number(epoch)},
                                             {"message", runtime::text("ASR retirement failed; restart the engine")}});
                } catch (...) {
                }
            }
        }
    }
    // Releases a start that still waits for this recogniser with an error.
    slot->ready.finish(ServiceError("cancelled", "Source stopped before startup completed"));
    if (isCurrent(slot)) slots_.erase(source);
    preparations_.erase(source);
    // The utterance task still uses the cursor and its own entry, so it must end before they are
    // erased.
    co_await settle(utterance);
    utterances_.erase(source);
    utteranceTargets_.erase(source);
    asrCursors_.erase(source);
    pumps_.erase(source);
    consumers_.erase(source);
    drainSources_.erase(source);
    sessionEnds_.erase(source);
    retirements_.erase(source);
    try {
        // Sent last, when the slot and the source's entries are gone: startASR refuses a new
        // recogniser while the old slot is still there.
        sendAndApply(retired(source, epoch), true);
    } catch (...) {
        recordFailure(ServiceError::wrapping("retirement_failed", std::current_exception()));
    }
}

} // namespace TavikServices
