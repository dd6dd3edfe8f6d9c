// Captured audio into the engine and the source's auxiliary analysis.
#include "Runtime/EngineRuntimeInternal.hpp"

namespace TavikServices {

// Gives a captured block to the engine, applies the engine's answer and then offers the same block
// to the source's auxiliary analysis. An engine error fails the source's recogniser and is
// rethrown, while a refused offer or too large a backlog only switches the analysis off. The
// recogniser gets no samples here: its pump is woken and reads them back from the engine. With
// file input the call also waits until the analysis has taken the block.
Async<void> EngineRuntime::pushOnRuntime(std::uint32_t source, std::uint64_t session, PCMBlock block) {
    if (!closing_) {
        const auto failed = sourceFailures_.find(source);
        // The session is compared because a failure kept from an earlier session of this source
        // must not stop a new one.
        if (failed != sourceFailures_.end() && failed->second.session == session)
            std::rethrow_exception(failed->second.error);
    }
    ensureOpen();
    std::shared_ptr<AuxiliarySlot> lockStep;
    std::exception_ptr error;
    try {
        const EngineUpdate update = core_->push(source, session, block);
        apply(update, !update.records.empty());
        if (!update.ignored) {
            captureClocks_[source] = CaptureClock{session, block.end(), clocks_.uptime->now().seconds()};
            reportSettledEvidence(source, session, block.end());
            const auto auxiliary = auxiliaries_.find(source);
            if (auxiliary != auxiliaries_.end() && auxiliary->second->session == session &&
                !disabledAuxiliaries_.contains(source)) {
                std::shared_ptr<AuxiliarySlot> slot = auxiliary->second;
                const SourceStatus status = core_->sourceStatus(source);
                // This block is counted before it is offered, so the block that would cross the
                // limit is not queued. The stored count grows only once the offer succeeded.
                const std::uint64_t backlog = auxiliarySamples_[source] + block.samples.size();
                if (backlog > maximumAuxiliarySamples_) {
                    disableAuxiliary(source, slot,
                                     std::make_exception_ptr(ServiceError(
                                         "auxiliary_lag", "Auxiliary audio backlog exceeded 5 seconds")));
                } else {
                    bool offered = true;
                    try {
                        slot->inputs.offer(AuxiliaryInput{block, status.epoch});
                    } catch (...) {
                        offered = false;
                        disableAuxiliary(source, slot, std::current_exception());
                    }
                    if (offered) {
                        auxiliarySamples_[source] = backlog;
                        if (!realtime_) lockStep = slot;
                    }
                }
            }
        }
    } catch (...) {
        error = std::current_exception();
    }
    const auto recogniser = slots_.find(source);
    if (error) {
        if (recogniser != slots_.end()) fail(recogniser->second, error);
        std::rethrow_exception(error);
    }
    if (recogniser != slots_.end()) {
        try {
            recogniser->second->wake.offer(true);
        } catch (...) {
        }
    }
    if (!lockStep) co_return;
    // File input: the analysis takes every block before the next one is read.
    try {
        Mailbox<bool> consumed = lockStep->consumed;
        co_await consumed.next();
    } catch (...) {
        error = std::current_exception();
    }
    // An analysis that ended during the wait does not fail the push; only the cancellation of this
    // task does.
    if (error && isCancelled()) {
        if (const auto current = slots_.find(source); current != slots_.end()) fail(current->second, error);
        std::rethrow_exception(error);
    }
}

} // namespace TavikServices
