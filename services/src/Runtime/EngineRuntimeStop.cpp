// Stopping a source, tearing it down at once, and shutting the whole runtime down.
#include "Runtime/EngineRuntimeInternal.hpp"

namespace TavikServices {
namespace {

// Waits for the captured activities of a torn-down source, then ends both of its sessions without
// draining. Holds no reference to the runtime.
Async<void> abortSource(Task<void> selection, Task<void> preparation, Task<void> auxiliaryPreparation, Task<void> pump,
                        Task<void> auxiliaryPump, std::shared_ptr<ASRSession> recogniser,
                        std::shared_ptr<AuxiliarySession> auxiliary, ExecutorRef pool) {
    // The sessions are ended only after the tasks that may still be using them have settled. An
    // empty task stands for an activity the source did not have.
    co_await settle(selection);
    co_await settle(preparation);
    co_await settle(auxiliaryPreparation);
    co_await settle(pump);
    co_await settle(auxiliaryPump);
    // Both ends are started before either is awaited, so a slow recogniser does not delay the end
    // of the auxiliary session.
    Task<void> endRecogniser;
    Task<void> endAuxiliary;
    if (recogniser) {
        endRecogniser = spawn(pool, [recogniser]() -> Async<void> { return recogniser->finish(false); });
    }
    if (auxiliary) {
        endAuxiliary = spawn(pool, [auxiliary]() -> Async<void> { return auxiliary->finish(false); });
    }
    co_await settle(endRecogniser);
    co_await settle(endAuxiliary);
}

} // namespace

// Callers that stop the same source share one task. A stop without drain that arrives during a
// draining one tears the source down first and then joins the running stop, which notices this
// through cancelledSources_.
Async<void> EngineRuntime::stopOnRuntime(std::uint32_t source, bool drain) {
    if (!drain) tearDown(source);
    Task<void> stopping = runtime::taskOf(sourceStops_, source);
    if (!stopping) {
        stopping = spawnHere([self = shared_from_this(), source, drain] { return self->stopSource(source, drain); });
        sourceStops_[source] = stopping;
    }
    // value() passes the shared stop's error on to each caller that waits here.
    co_await stopping.value();
    co_await settle(runtime::taskOf(aborts_, source));
}

// Lets the source finish in stages: preparation, auxiliary session, utterances, language probe,
// then retirement, and only then sends the engine its stop command. A tear-down can come in during
// any wait, so cancelledSources_ is read again after the waits instead of being remembered.
Async<void> EngineRuntime::stopSource(std::uint32_t source, bool drain) {
    std::exception_ptr error;
    try {
        // A recogniser getting ready gets the stop's own deadline to do so; one that is not ready by
        // then has taken no audio, and the stop goes on without drain.
        if (Task<void> preparing = runtime::taskOf(preparations_, source);
            drain && preparing && !preparing.isDone() && !cancelledSources_.contains(source)) {
            // Missing the deadline leads to tearDown, which puts the source in cancelledSources_.
            // The later drain steps are then skipped and the engine is told that the source did
            // not drain.
            if (!co_await endsWithin(preparing, clocks_.continuous, runtime::recogniserDeadline) &&
                !cancelledSources_.contains(source))
                tearDown(source);
        }
        if (drain) {
            // This mark lets selectLanguage accept probes for the stopping source and keeps
            // probeWaits from holding them back.
            drainingSelectionSources_.insert(source);
        } else {
            cancelSelection(source);
        }
        if (auxiliaries_.contains(source)) co_await stopAuxiliary(source, drain);
        if (drain && !cancelledSources_.contains(source)) {
            // The mark is set before the wake-up is offered, so that whatever wakes finds the
            // source already draining.
            drainSources_.insert(source);
            if (const auto slot = slots_.find(source); slot != slots_.end()) {
                try {
                    slot->second->wake.offer(true);
                } catch (...) {
                }
            }
            co_await settle(runtime::taskOf(utterances_, source));
        }
        if (!drain || cancelledSources_.contains(source)) cancelSelection(source);
        if ((activeSelection_ && activeSelection_->source == source) || selectionQueue_.contains(source)) {
            // A probe that was held back because the recogniser was behind may start now, since a
            // draining source does not wait.
            runNextSelection();
            co_await settle(selectionTask_);
        }
        if (drain) {
            // Looked up again because the answer to the probe may have led to another utterance
            // since the first wait.
            if (!cancelledSources_.contains(source)) co_await settle(runtime::taskOf(utterances_, source));
            if (!cancelledSources_.contains(source)) {
                co_await settle(runtime::taskOf(retirements_, source));
                co_await settle(runtime::taskOf(preparations_, source));
            }
        }
        // Worked out after the waits: a stop that began with drain but was torn down on the way
        // sends drain as false.
        const bool drained = drain && !cancelledSources_.contains(source);
        sendAndApply(JSON::Object{{"type", runtime::command("stop")},
                                  {"source", runtime::number(source)},
                                  {"drain", JSON::boolean(drained)}},
                     true);
        // The task is fetched afresh, since applying the reply to the stop command may have
        // started a retirement.
        co_await settle(runtime::taskOf(retirements_, source));
        // A failure the runtime noted itself is reported ahead of the error in the engine's
        // status.
        if (const auto failed = sourceFailures_.find(source); failed != sourceFailures_.end())
            throw ServiceError::wrapping("source_failed", failed->second.error);
        const EngineSnapshot snapshot = core_->snapshot();
        for (const auto& status : snapshot.sources) {
            if (status.source != source) continue;
            if (status.error) throw ServiceError("source_failed", *status.error);
            break;
        }
    } catch (...) {
        // Kept rather than thrown at once, so that the draining mark is removed on success and on
        // failure alike.
        error = std::current_exception();
    }
    drainingSelectionSources_.erase(source);
    if (error) std::rethrow_exception(error);
}

// Does not wait for anything: it marks the source, cancels its activities and leaves the waiting
// to one abortSource task in aborts_. It can be called again for the same source.
void EngineRuntime::tearDown(std::uint32_t source) {
    // Marked before the cancellations, so code that they resume already finds the source
    // cancelled.
    cancelledSources_.insert(source);
    runtime::taskOf(utterances_, source).cancel();
    cancelSelection(source);
    if (const auto deadline = replayDeadlines_.find(source); deadline != replayDeadlines_.end()) {
        deadline->second.cancel();
        replayDeadlines_.erase(deadline);
    }
    runtime::taskOf(preparations_, source).cancel();
    runtime::taskOf(pumps_, source).cancel();
    runtime::taskOf(consumers_, source).cancel();
    runtime::taskOf(sessionEnds_, source).cancel();
    const auto slot = slots_.find(source);
    if (slot != slots_.end()) {
        slot->second->wake.cancel();
        slot->second->ready.cancel();
    }
    const auto auxiliary = auxiliaries_.find(source);
    if (auxiliary != auxiliaries_.end()) {
        auxiliary->second->inputs.cancel();
        auxiliary->second->consumed.cancel();
    }
    runtime::taskOf(auxiliaryPreparations_, source).cancel();
    if (const auto deadline = auxiliaryDeadlines_.find(source); deadline != auxiliaryDeadlines_.end()) {
        deadline->second.cancel();
        auxiliaryDeadlines_.erase(deadline);
    }
    runtime::taskOf(auxiliaryPumps_, source).cancel();
    runtime::taskOf(auxiliaryConsumers_, source).cancel();
    // A repeated call cancels again but starts no second abort, so the sessions are not finished
    // twice from here.
    if (aborts_.contains(source)) return;
    // The tasks and session pointers are captured by value now, so the abort does not need the
    // runtime's maps later. The selection task is included only when the active probe belongs to
    // this source; otherwise the abort would wait for another source's probe.
    aborts_[source] = spawnAway(
        [selection = activeSelection_ && activeSelection_->source == source ? selectionTask_ : Task<void>(),
         preparation = runtime::taskOf(preparations_, source),
         auxiliaryPreparation = runtime::taskOf(auxiliaryPreparations_, source), pump = runtime::taskOf(pumps_, source),
         auxiliaryPump = runtime::taskOf(auxiliaryPumps_, source),
         recogniser = slot != slots_.end() ? slot->second->backend : nullptr,
         auxiliarySession = auxiliary != auxiliaries_.end() ? auxiliary->second->backend : nullptr, pool = pool_] {
            return abortSource(selection, preparation, auxiliaryPreparation, pump, auxiliaryPump, recogniser,
                               auxiliarySession, pool);
        });
}

// Callers share one shutdown. A call without drain may follow one with drain: it sets abandoning_,
// tears the sources down and then waits for the shutdown already under way.
Async<void> EngineRuntime::finishOnRuntime(bool drain) {
    if (!drain) {
        // Set before the tear-downs, because scheduleTranslation and runNextSelection start no new
        // work once it is true.
        abandoning_ = true;
        translationWake_.cancel();
        translationWake_ = Task<void>();
        translationTask_.cancel();
        for (const std::uint32_t source : sourcesToEnd(false)) tearDown(source);
    }
    if (!finishTask_) {
        // Set before shutdown runs, because scheduleTranslation passes it to the pacing when
        // asking whether to hold.
        closing_ = true;
        finishTask_ = spawnHere([self = shared_from_this()] { return self->shutdown(); });
    }
    Task<void> finishing = finishTask_;
    co_await finishing.value();
}

std::vector<std::uint32_t> EngineRuntime::sourcesToEnd(bool runningOnly, std::vector<std::string>* failures) const {
    std::set<std::uint32_t> sources;
    try {
        for (const auto& status : core_->snapshot().sources) {
            if (!runningOnly || status.state != "stopped") sources.insert(status.source);
        }
    } catch (...) {
        // An engine that no longer answers still gets every source this runtime started ended.
        if (failures) failures->push_back(runtime::describe(std::current_exception()));
        // The three maps overlap, and the set removes duplicates: slots 1 and 3 with capture
        // clocks 1 and 2 give 1, 2, 3. Without the engine's status runningOnly cannot be applied,
        // so stopped sources may be included.
        for (const auto& [source, slot] : slots_) sources.insert(source);
        for (const auto& [source, auxiliary] : auxiliaries_) sources.insert(source);
        for (const auto& [source, clock] : captureClocks_) sources.insert(source);
    }
    return {sources.begin(), sources.end()};
}

// Ends sources first, then translations, then the record output, since each stage can still
// produce work for the next. Errors are collected so that one failure does not skip the later
// stages, and are thrown together at the end.
Async<void> EngineRuntime::shutdown() {
    std::vector<std::string> failures;
    for (const std::uint32_t source : sourcesToEnd(true, &failures)) {
        try {
            // abandoning_ is read for each source, so a finish without drain that arrives midway
            // also changes how the remaining sources are stopped.
            co_await stopOnRuntime(source, !abandoning_);
        } catch (...) {
            failures.push_back(runtime::describe(std::current_exception()));
        }
    }
    for (auto& [source, deadline] : replayDeadlines_) deadline.cancel();
    replayDeadlines_.clear();
    // Copied first, because aborts_ may change while this coroutine is suspended.
    std::vector<Task<void>> aborts;
    for (const auto& [source, abort] : aborts_) aborts.push_back(abort);
    for (const auto& abort : aborts) co_await settle(abort);
    translationWake_.cancel();
    translationWake_ = Task<void>();

    try {
        scheduleTranslation();
    } catch (...) {
        failures.push_back(runtime::describe(std::current_exception()));
    }
    // translationJob clears translationTask_ before it applies its result. After the wait the
    // member is therefore empty or holds a following job, and the loop goes on until none follows.
    while (translationTask_) {
        Task<void> job = translationTask_;
        co_await settle(job);
    }
    // Jobs the engine still has are pulled and each answered with an error instead of being
    // translated, until it hands out no more.
    if (abandoning_) {
        try {
            while (true) {
                EngineUpdate reply = core_->send(JSON::Object{{"type", runtime::command("next_translation")}});
                std::optional<TranslationJob> job = std::move(reply.translation);
                reply.translation.reset();
                if (!reply.effects.empty() || !reply.records.empty() || !reply.warnings.empty()) apply(reply, false);
                if (!job) break;
                if (translationTrace_) {
                    translationTrace_("translation event=cancel request=" + std::to_string(job->id) +
                                      " reason=shutdown_before_execution");
                }
                EngineUpdate answered = core_->send(JSON::Object{{"type", runtime::command("translation")},
                                                                 {"request_id", runtime::number(job->id)},
                                                                 {"sequence", runtime::number(1)},
                                                                 {"text", runtime::text("")},
                                                                 {"complete", JSON::boolean(true)},
                                                                 {"error", runtime::text("Translation cancelled before execution")}});
                runtime::dropCancelledJobWarning(answered);
                apply(answered, true);
            }
        } catch (...) {
            failures.push_back(runtime::describe(std::current_exception()));
        }
    }

    // No reply is applied after this point, so no more records come from here. The writer is
    // awaited next, and the sink is flushed only if the writer did not fail.
    records_.finish();
    bool flush = true;
    if (writer_) {
        try {
            co_await writer_.value();
        } catch (...) {
            failures.push_back(runtime::describe(std::current_exception()));
            flush = false;
        }
    }
    if (flush && sink_) {
        try {
            co_await sink_->flush();
        } catch (...) {
            failures.push_back(runtime::describe(std::current_exception()));
        }
    }
    // A failure recorded earlier by the runtime is added last, also when the shutdown itself went
    // well.
    if (failure_) failures.push_back(failure_->code() + ": " + failure_->message());
    if (failures.empty()) co_return;
    std::string message;
    for (const auto& text : failures) message += (message.empty() ? "" : "; ") + text;
    throw ServiceError("shutdown_failed", message);
}

} // namespace TavikServices
