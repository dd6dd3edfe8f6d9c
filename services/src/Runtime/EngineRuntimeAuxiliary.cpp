// Auxiliary analysis of a source: preparation, feeding, its events and switching it off.
#include <algorithm>
#include <chrono>

#include "Runtime/EngineRuntimeInternal.hpp"

namespace TavikServices {
namespace {

// Applies only in real time. The error text in auxiliaryDeadline spells out the same five seconds,
// so the two have to change together.
constexpr auto preparationDeadline = std::chrono::seconds(5);
constexpr double samplesPerSecond = 16000.0;
// The greatest age, in seconds, at which the end of a stretch of speech is still reported as
// activity.
constexpr double freshSpeechSeconds = 1.0;

// Wraps plain work as a coroutine, the form in which auxiliaryPump hands it to runOn.
Async<void> call(std::function<void()> work) {
    work();
    co_return;
}

// Only asks the task to stop and does not wait for it; a source without a task is left alone.
void cancelAndForget(std::map<std::uint32_t, Task<void>>& tasks, std::uint32_t source) {
    if (const auto found = tasks.find(source); found != tasks.end()) {
        found->second.cancel();
        tasks.erase(found);
    }
}

} // namespace

// Begins the life of one auxiliary session: preparation starts the consumer and the pump, and
// either stopAuxiliary or disableAuxiliary ends them. The slot is registered before the
// preparation is spawned, because the preparation checks that it is still the registered one.
void EngineRuntime::startAuxiliary(std::uint32_t source, std::uint64_t session,
                                   std::shared_ptr<AuxiliarySession> backend) {
    auto slot = std::make_shared<AuxiliarySlot>(session, std::move(backend));
    auxiliaries_[source] = slot;
    auto self = shared_from_this();
    auxiliaryPreparations_[source] =
        spawnHere([self, source, slot] { return self->auxiliaryPreparation(source, slot); });
    // Outside real time no audio is waiting on the clock, so preparation may take as long as it
    // needs.
    if (realtime_)
        auxiliaryDeadlines_[source] = spawnHere([self, source, slot] { return self->auxiliaryDeadline(source, slot); });
}

Async<void> EngineRuntime::auxiliaryPreparation(std::uint32_t source, std::shared_ptr<AuxiliarySlot> slot) {
    // The failure comes back as a value, null on success, so that a real failure and a preparation
    // that finished too late share the exit below.
    std::exception_ptr error = co_await runtime::failureOf(slot->backend->prepare());
    if (!error) {
        const auto current = auxiliaries_.find(source);
        // The source may have been disabled, cancelled or given another session during the wait.
        // Comparing the slot pointers tells this session from a successor under the same source
        // number.
        if (current != auxiliaries_.end() && current->second == slot && !disabledAuxiliaries_.contains(source) &&
            !cancelledSources_.contains(source)) {
            // Without this the deadline would still run out and disable a session that was ready
            // in time.
            cancelAndForget(auxiliaryDeadlines_, source);
            startAuxiliaryTasks(source, slot);
            co_return;
        }
        // Success that comes too late ends as a cancellation, so a stopAuxiliary awaiting this
        // task takes its failure path and does not go on as if the session were running.
        error = runtime::cancellation();
    }
    disableAuxiliary(source, slot, error);
    std::rethrow_exception(error);
}

Async<void> EngineRuntime::auxiliaryDeadline(std::uint32_t source, std::shared_ptr<AuxiliarySlot> slot) {
    try {
        co_await sleepFor(clocks_.continuous, preparationDeadline);
    } catch (...) {
        co_return;
    }
    // The cancellation can arrive when the sleep has already run out, in which case the sleep
    // itself throws nothing.
    if (isCancelled()) co_return;
    disableAuxiliary(source, slot,
                     std::make_exception_ptr(
                         ServiceError("auxiliary_prepare_timeout", "Optional model preparation exceeded 5 seconds")));
}

void EngineRuntime::startAuxiliaryTasks(std::uint32_t source, const std::shared_ptr<AuxiliarySlot>& slot) {
    auto self = shared_from_this();
    // The consumer runs on the runtime because handleAuxiliaryEvent reads and writes the runtime's
    // maps directly; the pump runs away from it and comes back only for short reports.
    auxiliaryConsumers_[source] = spawnHere([self, source, slot] { return self->auxiliaryConsumer(source, slot); });
    auxiliaryPumps_[source] = spawnAway([self, source, slot] { return self->auxiliaryPump(source, slot); });
}

Async<void> EngineRuntime::auxiliaryConsumer(std::uint32_t source, std::shared_ptr<AuxiliarySlot> slot) {
    std::exception_ptr error;
    try {
        Mailbox<AuxiliaryEvent> events = slot->backend->events();
        while (true) {
            checkCancellation();
            std::optional<AuxiliaryEvent> event = co_await events.next();
            // The end of the events is a normal finish and leaves the source enabled; only an
            // exception, a cancellation included, leads to disableAuxiliary.
            if (!event) co_return;
            handleAuxiliaryEvent(*event, source, slot);
        }
    } catch (...) {
        error = std::current_exception();
    }
    disableAuxiliary(source, slot, error);
    std::rethrow_exception(error);
}

// Off the runtime: waits for inputs and for the session, and steps onto the runtime only to report.
Async<void> EngineRuntime::auxiliaryPump(std::uint32_t source, std::shared_ptr<AuxiliarySlot> slot) {
    std::exception_ptr error;
    try {
        Mailbox<AuxiliaryInput> inputs = slot->inputs;
        while (true) {
            checkCancellation();
            std::optional<AuxiliaryInput> input = co_await inputs.next();
            if (!input) co_return;
            // Counted before the move below, which may leave the input empty.
            const std::uint64_t samples = input->block.samples.size();
            auto pushing = slot->backend->push(std::move(*input));
            co_await std::move(pushing);
            // The backlog shrinks only after the push has completed, so a block the session is
            // still taking counts as waiting.
            auto signal = runOn(executor_, call([this, samples, source, slot] { signalAuxiliaryConsumed(samples, source, slot); }));
            co_await std::move(signal);
        }
    } catch (...) {
        // C++ allows no co_await inside a catch block, so the error is carried out of it and the
        // report is awaited below.
        error = std::current_exception();
    }
    // disableAuxiliary closes the events too, but it returns early for a cancelled or replaced
    // source; closing them here keeps the consumer from waiting on a pump that has died.
    slot->backend->events().finish(error);
    auto disabling = runOn(executor_, call([this, source, slot, error] { disableAuxiliary(source, slot, error); }));
    co_await std::move(disabling);
    std::rethrow_exception(error);
}

// The source must have a slot, or at() throws. The shutdown goes from the inputs to the events:
// preparation, pump, session, consumer. The map entries go last, once none of these tasks is
// running.
Async<void> EngineRuntime::stopAuxiliary(std::uint32_t source, bool drain) {
    const std::shared_ptr<AuxiliarySlot> slot = auxiliaries_.at(source);
    std::exception_ptr error;
    try {
        // The pump and the consumer exist only after preparation has succeeded, so looking them up
        // earlier could miss them. A failed preparation throws into the handler below.
        if (Task<void> preparation = runtime::taskOf(auxiliaryPreparations_, source)) co_await preparation.value();
        Task<void> pump = runtime::taskOf(auxiliaryPumps_, source);
        if (!drain || disabledAuxiliaries_.contains(source)) {
            slot->inputs.cancel();
            pump.cancel();
            co_await settle(pump);
        } else {
            // Closing instead of cancelling lets the pump work through the inputs and end by
            // itself, and awaiting its value brings a push failure to the handler.
            slot->inputs.finish();
            if (pump) co_await pump.value();
        }
        // Both sets are read again after the waits above, since the source can be cancelled or
        // disabled while it drains.
        co_await slot->backend->finish(drain && !cancelledSources_.contains(source) &&
                                       !disabledAuxiliaries_.contains(source));
        // Awaited after the session has finished, so that events it yields while finishing are
        // still handled.
        if (Task<void> consumer = runtime::taskOf(auxiliaryConsumers_, source)) co_await consumer.value();
    } catch (...) {
        error = std::current_exception();
    }
    if (error) {
        slot->inputs.cancel();
        // Ends the consumer's wait for events; otherwise settling it below might never return.
        slot->backend->events().finish(error);
        co_await settle(runtime::taskOf(auxiliaryPumps_, source));
        co_await settle(runtime::taskOf(auxiliaryConsumers_, source));
        // disableAuxiliary has already reported a source it switched off, so only a failure first
        // met here is written out.
        if (!cancelledSources_.contains(source) && !disabledAuxiliaries_.contains(source))
            emit("auxiliary event=disabled source=" + std::to_string(source) + " reason=" + runtime::describe(error));
        try {
            // The first error has been dealt with by now, and a second one must not keep the
            // entries below from being erased.
            co_await slot->backend->finish(false);
        } catch (...) {
        }
    }
    // A cleanup left by disableAuxiliary may still be using the tasks and the session, so it has
    // to end before they are forgotten.
    co_await settle(runtime::taskOf(auxiliaryCleanups_, source));
    auxiliaryCleanups_.erase(source);
    cancelAndForget(auxiliaryDeadlines_, source);
    auxiliaryPreparations_.erase(source);
    auxiliaries_.erase(source);
    auxiliaryPumps_.erase(source);
    auxiliaryConsumers_.erase(source);
}

void EngineRuntime::signalAuxiliaryConsumed(std::uint64_t samples, std::uint32_t source,
                                            const std::shared_ptr<AuxiliarySlot>& slot) {
    const auto current = auxiliaries_.find(source);
    if (current == auxiliaries_.end() || current->second != slot || disabledAuxiliaries_.contains(source)) return;
    // Every taken input was counted when offered; the count still never passes below zero.
    std::uint64_t& backlog = auxiliarySamples_[source];
    // The numbers are unsigned and would wrap: 8000 less 1600 leaves 6400, but 1000 less 1600
    // gives 0.
    backlog = backlog >= samples ? backlog - samples : 0;
    // Outside real time each input taken also puts a token into consumed. A refused token is
    // ignored, as the count above is already right.
    if (!realtime_) {
        try {
            slot->consumed.offer(true);
        } catch (...) {
        }
    }
}

// Preparation, deadline, consumer and pump can all fail for one cause, and each calls this. The
// first call wins: insert reports a source already in the set, and the later calls return. The
// insert stands last in the condition, so a call from a replaced slot does not mark its successor
// as disabled.
void EngineRuntime::disableAuxiliary(std::uint32_t source, const std::shared_ptr<AuxiliarySlot>& slot,
                                     std::exception_ptr error) {
    const auto current = auxiliaries_.find(source);
    if (current == auxiliaries_.end() || current->second != slot || cancelledSources_.contains(source) ||
        !disabledAuxiliaries_.insert(source).second) {
        return;
    }
    try {
        // A failure to tell the engine is only reported, because the tasks and mailboxes below
        // must be shut down regardless.
        sendAndApply(JSON::Object{{"type", runtime::command("auxiliary_disabled")},
                                  {"source", runtime::number(source)},
                                  {"session", runtime::number(slot->session)}},
                     true);
    } catch (...) {
        emit("auxiliary state update failed source=" + std::to_string(source) +
             " reason=" + runtime::describe(std::current_exception()));
    }
    const auto backlog = auxiliarySamples_.find(source);
    emit("auxiliary event=disabled source=" + std::to_string(source) +
         " backlog_samples=" + std::to_string(backlog == auxiliarySamples_.end() ? 0 : backlog->second) +
         " reason=" + runtime::describe(error));
    // The mailboxes are closed with the cause before the tasks are cancelled, so that the cause is
    // there for whoever waits on them.
    slot->inputs.finish(error);
    slot->backend->events().finish(error);
    slot->consumed.finish(error);
    Task<void> preparation = runtime::taskOf(auxiliaryPreparations_, source);
    // If preparation is what failed, there is no pump or consumer yet and these handles are empty.
    Task<void> pump = runtime::taskOf(auxiliaryPumps_, source);
    Task<void> consumer = runtime::taskOf(auxiliaryConsumers_, source);
    pump.cancel();
    consumer.cancel();
    preparation.cancel();
    // When the deadline itself led here, this cancels the task that is running this function; that
    // does no harm, since it awaits nothing more.
    cancelAndForget(auxiliaryDeadlines_, source);
    // The waiting is left to a task of its own because the caller may be one of the three tasks,
    // and would then wait for itself.
    auxiliaryCleanups_[source] = spawnAway([preparation, pump, consumer, backend = slot->backend]() -> Async<void> {
        // A coroutine lambda keeps its parameters in its own frame but not its captures, which die
        // with the closure. The handles are therefore passed as parameters.
        return [](Task<void> preparation, Task<void> pump, Task<void> consumer,
                  std::shared_ptr<AuxiliarySession> backend) -> Async<void> {
            co_await settle(preparation);
            co_await settle(pump);
            co_await settle(consumer);
            try {
                // The session is finished only when no task is left that could still push to it or
                // read its events.
                co_await backend->finish(false);
            } catch (...) {
            }
        }(preparation, pump, consumer, backend);
    });
}

void EngineRuntime::handleAuxiliaryEvent(const AuxiliaryEvent& event, std::uint32_t source,
                                         const std::shared_ptr<AuxiliarySlot>& slot) {
    const auto current = auxiliaries_.find(source);
    if (current == auxiliaries_.end() || current->second != slot || disabledAuxiliaries_.contains(source)) return;
    const SourceStatus status = core_->sourceStatus(source);
    // Drops events of an earlier session of the source, whose sample positions mean nothing in the
    // present one.
    if (status.session != slot->session) return;
    const auto clock = captureClocks_.find(source);
    // Sample positions can be compared with the capture clock only if the clock belongs to the
    // same session.
    const bool clocked = clock != captureClocks_.end() && clock->second.session == status.session;
    const std::string sourceText = std::to_string(source);

    if (const auto* segment = event.as<AuxiliaryEvent::SpeechSegment>()) {
        // A segment that claims audio beyond what has been captured, or a safe point beyond its
        // own reach, is dropped whole.
        if (!languageSelector_ || abandoning_ || cancelledSources_.contains(source) ||
            segment->safeThrough > segment->through || !clocked || clock->second.end < segment->through) {
            return;
        }
        // A segment with neither a start nor an end only moves the frontier below; the engine
        // hears nothing of it.
        if (segment->start || segment->end) {
            sendAndApply(JSON::Object{{"type", runtime::command("speech_segment")},
                                      {"source", runtime::number(source)},
                                      {"session", runtime::number(status.session)},
                                      {"sequence", runtime::number(segment->sequence)},
                                      {"through", runtime::number(segment->through)},
                                      {"start", segment->start ? runtime::number(*segment->start) : JSON::null()},
                                      {"end", segment->end ? runtime::number(*segment->end) : JSON::null()}},
                         true);
            // A speech onset makes the engine drop its selection request: its probe would only
            // hold the selector up.
            if (segment->start) dropUnheldSelection(source);
        }
        const auto previous = speechFrontiers_.find(source);
        // Within a session the frontier never moves back: with 32000 stored, a safe point of 30000
        // leaves 32000. A new session starts from its own value.
        const std::uint64_t through = previous != speechFrontiers_.end() && previous->second.session == status.session
                                          ? std::max(segment->safeThrough, previous->second.through)
                                          : segment->safeThrough;
        speechFrontiers_[source] = SpeechFrontier{status.session, through};
        // The recogniser is woken after the new frontier is stored, so that it sees the new value.
        if (const auto recogniser = slots_.find(source); recogniser != slots_.end()) {
            try {
                recogniser->second->wake.offer(true);
            } catch (...) {
            }
        }
    } else if (const auto* speech = event.as<AuxiliaryEvent::Speech>()) {
        // Remembers the furthest speech end reported, with 0 for none, so that repeated or older
        // speech is not announced again.
        const auto reported = speechThrough_.find(source);
        if (!speechActivity_ || closing_ || sourceStops_.contains(source) || cancelledSources_.contains(source) ||
            status.state != "running" || speech->epoch != status.epoch || !clocked ||
            (reported == speechThrough_.end() ? 0 : reported->second) >= speech->end || clock->second.end < speech->end) {
            return;
        }
        // Dates the speech by counting back from the clock's last sample. With the clock at sample
        // 48000 and 20.0 s, speech ending at 40000 was heard at 20.0 - 8000 / 16000 = 19.5 s. At
        // 20.2 s it is 0.7 s old and is reported; at 20.6 s it is 1.1 s old and is dropped. The
        // check above keeps the unsigned difference from wrapping.
        const double observedAt =
            clock->second.time - static_cast<double>(clock->second.end - speech->end) / samplesPerSecond;
        if (clocks_.uptime->now().seconds() - observedAt > freshSpeechSeconds) return;
        speechThrough_[source] = speech->end;
        speechActivity_(SpeechActivity{source, status.session, speech->epoch, observedAt});
    } else if (const auto* speakers = event.as<AuxiliaryEvent::Speakers>()) {
        // Speaker results are not held against the capture clock; the session and revision go
        // along with them to the engine.
        sendAndApply(JSON::Object{{"type", runtime::command("speakers")},
                                  {"source", runtime::number(source)},
                                  {"session", runtime::number(status.session)},
                                  {"revision", runtime::number(speakers->revision)},
                                  {"range", JSON::encode(speakers->range)},
                                  {"spans", JSON::encode(speakers->spans)}},
                     true);
    } else if (const auto* evidence = event.as<AuxiliaryEvent::SpeakerEvidence>()) {
        sendAndApply(JSON::Object{{"type", runtime::command("speaker_evidence")},
                                  {"source", runtime::number(source)},
                                  {"session", runtime::number(status.session)},
                                  {"revision", runtime::number(evidence->revision)},
                                  {"range", JSON::encode(evidence->range)},
                                  {"spans", JSON::encode(evidence->spans)},
                                  {"frames", JSON::encode(evidence->frames)}},
                     true);
    } else if (const auto* lid = event.as<AuxiliaryEvent::Lid>()) {
        // The end of the range is checked against the clock first, so the unsigned age that
        // follows cannot wrap. Evidence older than the freshness limit is dropped.
        if (abandoning_ || cancelledSources_.contains(source) || status.languageDetectionDisabled == true || !clocked ||
            clock->second.end < lid->range.end || clock->second.end - lid->range.end > runtime::freshEvidenceSamples) {
            return;
        }
        JSON evidenceJson = JSON::object(JSON::Object{{"range", JSON::encode(lid->range)},
                                                      {"probabilities", JSON::encode(lid->probabilities)},
                                                      {"speech_samples", runtime::number(lid->speechSamples)}});
        // Sent this late, the evidence already passed the engine's settled gate.
        const bool settled = clock->second.end - lid->range.end >= runtime::settledEvidenceSamples;
        // Stored before the engine is told, so that whatever the reply sets off already finds this
        // evidence.
        latestLanguageEvidence_[source] = LanguageEvidence{status.session, lid->range.end, evidenceJson, settled};
        const auto frontier = speechFrontiers_.find(source);
        // With a speech frontier in this session the evidence goes out under the source's present
        // epoch, otherwise under the one it came with: evidence from epoch 3 while the source is
        // at 4 is sent as 4 or as 3.
        const std::uint64_t epoch =
            frontier != speechFrontiers_.end() && frontier->second.session == status.session ? status.epoch : lid->epoch;
        // Sent and applied in two steps, unlike the other events, because the reply is searched
        // for a recogniser stop before its effects are carried out.
        const EngineUpdate reply = core_->send(JSON::Object{{"type", runtime::command("lid")},
                                                            {"source", runtime::number(source)},
                                                            {"epoch", runtime::number(epoch)},
                                                            {"evidence", evidenceJson}});
        const bool stops = std::any_of(reply.effects.begin(), reply.effects.end(),
                                       [](const EngineEffect& effect) { return effect.type == "stop_asr"; });
        if (lidDebug_ && stops) {
            emit("lid switch source=" + sourceText + " replay-window=" + std::to_string(lid->range.start) + ".." +
                 std::to_string(lid->range.end));
        }
        apply(reply, true);
    } else if (const auto* diagnostic = event.as<AuxiliaryEvent::Diagnostic>()) {
        emit(diagnostic->text);
    } else if (const auto* disabled = event.as<AuxiliaryEvent::CapabilityDisabled>()) {
        const std::string capability(rawValue(disabled->capability));
        sendAndApply(JSON::Object{{"type", runtime::command("auxiliary_capability_disabled")},
                                  {"source", runtime::number(source)},
                                  {"session", runtime::number(status.session)},
                                  {"capability", runtime::text(capability)}},
                     true);
        // Only this capability goes; the session itself runs on. A selection in progress and the
        // stored evidence both rest on language detection, so they are dropped with it.
        if (disabled->capability == AuxiliaryCapability::languageDetection) {
            cancelSelection(source);
            latestLanguageEvidence_.erase(source);
        }
        emit("auxiliary event=disabled source=" + sourceText + " capability=" + capability + " reason=" + disabled->reason);
    }
}

} // namespace TavikServices
