// Telling the engine and the diagnostics that a recogniser failed.
#include <charconv>
#include <limits>
#include <utility>

#include "Runtime/EngineRuntimeInternal.hpp"

namespace TavikServices {
namespace {

// Limits only the message sent to the engine, not the error kept in sourceFailures_.
constexpr std::size_t failureMessageCharacters = 4096;

// A decimal integer with an optional sign, digits only, within the signed 64-bit range.
std::optional<std::int64_t> decimal(std::string_view text) {
    // from_chars accepts a minus but no plus, so "+12" has to lose its sign to be read as 12.
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    if (text.empty() || (text.front() == '-' && text.size() == 1)) return std::nullopt;
    std::int64_t value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    // The whole text must be used up: "12ms" stops at the m and gives nothing, as does a number
    // too large for 64 bits.
    if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

// A missing, unreadable or negative argument gives an empty result, which lets the caller fall
// back on a value of its own.
std::optional<std::int64_t> nonNegativeArgument(const ServiceError& error, const std::string& name) {
    if (!error.arguments()) return std::nullopt;
    const auto found = error.arguments()->find(name);
    if (found == error.arguments()->end()) return std::nullopt;
    const auto value = decimal(found->second);
    if (!value || *value < 0) return std::nullopt;
    return value;
}

} // namespace

void EngineRuntime::fail(const std::shared_ptr<Slot>& slot, std::exception_ptr error) {
    const std::uint32_t source = slot->spec.source;
    // Errors from a recogniser that has been replaced, is retiring or was cancelled are expected
    // and go no further.
    if (!isCurrent(slot) || retirements_.contains(source) || cancelledSources_.contains(source)) return;
    // Traced before the engine is told, since its reply may change the epoch and cursor that the
    // trace reads.
    traceFailureNow(error, source, "asr", slot->backend->events().count());
    // Whoever still waits for the slot to become ready gets the error in place of a status.
    slot->ready.finish(error);
    reportFailure(slot, error);
}

void EngineRuntime::reportFailure(const std::shared_ptr<Slot>& slot, const std::exception_ptr& error) {
    const std::uint32_t source = slot->spec.source;
    if (!isCancellation(error)) finaliseShown(slot);
    const std::string message = runtime::describe(error);
    try {
        // Keeps only the first real failure of a source. A cancellation is not kept, though the
        // engine is still told of it below.
        if (!isCancellation(error) && !sourceFailures_.contains(source)) {
            const SourceStatus status = core_->sourceStatus(source);
            sourceFailures_[source] = SourceFailure{status.session, error};
        }
        sendAndApply(JSON::Object{{"type", runtime::command("failure")},
                                  {"source", runtime::number(source)},
                                  {"epoch", runtime::number(slot->spec.epoch)},
                                  {"message", runtime::text(runtime::leadingCharacters(message, failureMessageCharacters))}},
                     true);
    } catch (...) {
        // A failure to report is recorded, not thrown, so callers need not handle a second error
        // while dealing with the first.
        recordFailure(ServiceError::wrapping("coordinator_failed", std::current_exception()));
    }
}

// The engine removes a failed recogniser's partial captions: what the user saw last is made final
// first, so that it stays on screen and reaches the journal.
void EngineRuntime::finaliseShown(const std::shared_ptr<Slot>& slot) {
    // Taking the partial out before sending means that a second failure of the same slot finds
    // nothing and cannot finalise it twice.
    const std::optional<Slot::Partial> partial = std::exchange(slot->partial, std::nullopt);
    if (!partial) return;
    try {
        sendAndApply(JSON::Object{{"type", runtime::command("asr_finalized")},
                                  {"source", runtime::number(slot->spec.source)},
                                  {"epoch", runtime::number(slot->spec.epoch)},
                                  {"sequence", runtime::number(partial->sequence)},
                                  {"through", runtime::number(partial->end)}},
                     true);
    } catch (...) {
        // The failure report that follows still goes out.
    }
}

// queued is the caller's own count and serves as a fallback: given 3, an error that carries "64"
// is traced with 64, and one that carries "-1" with 3.
void EngineRuntime::traceFailureNow(const std::exception_ptr& error, std::uint32_t source, const std::string& stage,
                                    std::int64_t queued) {
    if (isCancellation(error) || abandoning_ || cancelledSources_.contains(source)) return;
    std::string code = "unknown";
    std::int64_t capacity = 0;
    try {
        // Rethrowing is how the type behind an exception_ptr is found. Anything but a ServiceError
        // keeps the code unknown and the capacity 0.
        std::rethrow_exception(error);
    } catch (const ServiceError& serviceError) {
        code = serviceError.diagnosticCode();
        queued = nonNegativeArgument(serviceError, "queued").value_or(queued);
        capacity = nonNegativeArgument(serviceError, "capacity").value_or(0);
    } catch (...) {
    }
    std::uint64_t epoch = 0;
    try {
        // If the engine cannot give a status, the line still goes out, with epoch 0.
        epoch = core_->sourceStatus(source).epoch;
    } catch (...) {
    }
    const auto cursor = asrCursors_.find(source);
    emit("runtime failure stage=" + stage + " source=" + std::to_string(source) + " epoch=" + std::to_string(epoch) +
         " code=" + code + " queued=" + std::to_string(queued) + " capacity=" + std::to_string(capacity) +
         " asr_cursor=" + std::to_string(cursor == asrCursors_.end() ? 0 : cursor->second));
}

} // namespace TavikServices
