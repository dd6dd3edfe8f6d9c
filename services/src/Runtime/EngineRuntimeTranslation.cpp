// Pulling translation work from the engine, one job at a time, and returning its results.
#include <chrono>

#include "Runtime/EngineRuntimeInternal.hpp"

namespace TavikServices {
namespace {

// A provider may emit from any executor, so this moves to the runtime's own before touching its
// state. The shared pointer is held by value and keeps the runtime alive until the partial has
// been handled.
Async<void> partialOnRuntime(std::shared_ptr<EngineRuntime> runtime, ExecutorRef executor, std::string text,
                             std::uint64_t requestId,
                             Async<void> (EngineRuntime::*send)(std::string, std::uint64_t)) {
    co_await switchTo(std::move(executor));
    co_await (runtime.get()->*send)(std::move(text), requestId);
}

std::string trueFalse(bool value) { return value ? "true" : "false"; }

} // namespace

namespace runtime {

void dropCancelledJobWarning(EngineUpdate& reply) {
    std::erase(reply.warnings, std::string("translation_failed"));
}

} // namespace runtime

// Starts the next job if none is running. While the pacing gives a hold time, only final
// translations are asked for; without a hold any job may come. Errors from the engine go to the
// caller.
void EngineRuntime::scheduleTranslation() {
    if (translationTask_ || abandoning_) return;
    const tavik::platform::Instant now = clocks_.continuous->now();
    const std::optional<tavik::platform::Instant> hold = translationPacing_.hold(now, realtime_, closing_);
    EngineUpdate reply = core_->send(
        JSON::Object{{"type", runtime::command(hold ? "next_final_translation" : "next_translation")}});
    // The job is taken out of the reply, so that applying the rest of the reply below does not
    // carry it along.
    std::optional<TranslationJob> job = std::move(reply.translation);
    reply.translation.reset();
    if (!job) {
        // Only one wake-up is pending at a time; while it exists, a later hold does not replace
        // it.
        if (hold && !translationWake_)
            translationWake_ = spawnHere([self = shared_from_this(), at = *hold] { return self->translationWakeUp(at); });
    } else {
        // A dispatched job makes the pending wake-up needless. The handle is emptied as well,
        // since a new wake-up is set only when there is none.
        translationWake_.cancel();
        translationWake_ = Task<void>();
        translationPacing_.dispatched(*job, clocks_.continuous->now());
        // Set before the task is spawned, so that the first partial already finds its request id
        // and gets sequence 1.
        translating_ = job->id;
        translationSequence_ = 0;
        if (translationTrace_) {
            translationTrace_("translation event=send key=" + std::to_string(job->key.source) + ":" +
                              std::to_string(job->key.epoch) + ":" + std::to_string(job->key.segment) +
                              " request=" + std::to_string(job->id) + " unit=" + std::to_string(job->unitId.value_or(0)) +
                              " revision=" + std::to_string(job->sourceRevision) +
                              " chars=" + std::to_string(runtime::characterCount(job->text)) +
                              " aligned_pieces=" + std::to_string(job->words ? job->words->size() : 0) +
                              " speaker_spans=" + std::to_string(job->speakers ? job->speakers->size() : 0) +
                              " final=" + trueFalse(job->finalRequest));
        }
        const tavik::platform::Instant started = clocks_.continuous->now();
        translationTask_ = spawnHere(
            [self = shared_from_this(), job = std::move(*job), started] { return self->translationJob(job, started); });
    }
    // The engine may re-plan its translation units while handing out work; what that planning
    // produced (withdrawn jobs, changed captions, warnings) is carried out like any other reply.
    if (!reply.effects.empty() || !reply.records.empty() || !reply.warnings.empty()) apply(reply, false);
}

// Sends the engine one complete answer whether the translation succeeded, failed or was cancelled;
// on failure it has empty text and an error message. The engine's reply is then applied.
Async<void> EngineRuntime::translationJob(TranslationJob job, tavik::platform::Instant started) {
    std::optional<TranslationResult> result;
    std::exception_ptr error;
    try {
        if (!translator_) throw ServiceError("translation_unavailable", "No translation provider is configured");
        // The callback holds the runtime by shared pointer and the job by its id alone, so a
        // partial that comes late can be recognised and dropped.
        TranslationProvider::Emit partial = [self = shared_from_this(), id = job.id](std::string text) {
            return partialOnRuntime(self, self->executor_, std::move(text), id, &EngineRuntime::sendPartialTranslation);
        };
        auto translating = translator_->translate(job, std::move(partial));
        result = co_await std::move(translating);
    } catch (...) {
        error = std::current_exception();
    }
    const auto elapsed =
        std::chrono::duration_cast<std::chrono::milliseconds>(clocks_.continuous->now() - started).count();
    std::string message;
    // This looks at the error, while isCancelled() looks at this task. A provider can report
    // cancellation although the task was not cancelled: that is logged, but translationFailed_ is
    // not called.
    const bool cancelled = error && isCancellation(error);
    if (error) {
        message = cancelled ? "Translation cancelled" : runtime::describe(error);
        if (!isCancelled()) emit("translation failed: " + message);
        if (!cancelled && !isCancelled() && translationFailed_) translationFailed_(error);
    }
    // Cleared before the answer is sent. Partials that arrive later no longer match, and
    // scheduleTranslation is free to start another job.
    translating_.reset();
    translationTask_ = Task<void>();
    // The final answer follows the partials: after two of them, numbered 1 and 2, it is 3; without
    // partials it is 1.
    const std::uint64_t sequence = translationSequence_ + 1;
    if (translationTrace_) {
        std::size_t attributed = 0;
        if (result) {
            for (const auto& run : result->runs) attributed += run.sourceRange ? 1 : 0;
        }
        translationTrace_("translation event=return request=" + std::to_string(job.id) +
                          " sequence=" + std::to_string(sequence) +
                          " chars=" + std::to_string(result ? runtime::characterCount(result->text) : 0) +
                          " attributed_runs=" + std::to_string(attributed) +
                          " complete=true failed=" + trueFalse(error != nullptr) + " elapsed_ms=" + std::to_string(elapsed));
    }
    try {
        EngineUpdate reply = core_->send(JSON::Object{
            {"type", runtime::command("translation")},
            {"request_id", runtime::number(job.id)},
            {"sequence", runtime::number(sequence)},
            {"text", runtime::text(result ? result->text : std::string())},
            {"runs", result ? JSON::encode(result->runs) : JSON::array()},
            {"complete", JSON::boolean(true)},
            {"error", error ? runtime::text(message) : JSON::null()}});
        // A cancelled job is answered with an error, but it should not show up as a failed
        // translation, so that warning is taken out before the reply is applied.
        if (cancelled) runtime::dropCancelledJobWarning(reply);
        if (translationTrace_) {
            translationTrace_("translation event=apply request=" + std::to_string(job.id) +
                              " ignored=" + trueFalse(reply.ignored) + " snapshot=" + std::to_string(reply.version));
        }
        apply(reply, true);
    } catch (...) {
        // Recorded instead of thrown, because shutdown only settles this task and would not see
        // its error.
        recordFailure(ServiceError::wrapping("translation_result", std::current_exception()));
    }
}

Async<void> EngineRuntime::sendPartialTranslation(std::string text, std::uint64_t requestId) {
    // Drops partials of a job that has ended. If job 7 is done and job 8 is running, a late
    // partial of 7 must not use up a sequence number of 8.
    if (!translating_ || *translating_ != requestId) co_return;
    // Raised before sending, so each partial has its own number and the final answer comes after
    // them.
    const std::uint64_t sequence = ++translationSequence_;
    if (translationTrace_) {
        translationTrace_("translation event=return request=" + std::to_string(requestId) +
                          " sequence=" + std::to_string(sequence) +
                          " chars=" + std::to_string(runtime::characterCount(text)) + " complete=false");
    }
    const EngineUpdate reply = core_->send(JSON::Object{{"type", runtime::command("translation")},
                                                        {"request_id", runtime::number(requestId)},
                                                        {"sequence", runtime::number(sequence)},
                                                        {"text", runtime::text(std::move(text))},
                                                        {"complete", JSON::boolean(false)},
                                                        {"error", JSON::null()}});
    if (translationTrace_) {
        translationTrace_("translation event=apply request=" + std::to_string(requestId) +
                          " ignored=" + trueFalse(reply.ignored) + " snapshot=" + std::to_string(reply.version));
    }
    apply(reply, true);
}

Async<void> EngineRuntime::translationWakeUp(tavik::platform::Instant hold) {
    try {
        co_await sleepUntil(clocks_.continuous, hold);
        // A wake-up cancelled just as its sleep ended stops here too, before it can clear a handle
        // that may belong to a newer one.
        checkCancellation();
    } catch (...) {
        co_return; // whoever cancelled the wake-up has already forgotten it
    }
    // Emptied first, because scheduleTranslation sets a new wake-up only when there is none; if
    // the pacing still holds, it must be able to do so.
    translationWake_ = Task<void>();
    try {
        scheduleTranslation();
    } catch (...) {
        recordFailure(ServiceError::wrapping("translation_schedule", std::current_exception()));
    }
}

} // namespace TavikServices
