/*
 * Moves captured audio blocks into one runtime source and unwinds both ends on a stop or a
 * failure. Start, wait and stop hop to the session's serial executor, where they share the task
 * handles and flags without a lock. A co_await there lets another operation in, so start reads the
 * stop flag again after its waits. Once spawned, the pump makes the runtime's stop call itself,
 * while a session stop ends the capture and then waits for the pump.
 */
#include "Runtime/CaptureSession.hpp"

#include "Runtime/EngineRuntimeInternal.hpp"

namespace TavikServices {
namespace {

// Takes every block from the capture into the runtime; touches nothing of the session.
Async<void> pumpBlocks(std::shared_ptr<CaptureSource> capture, std::shared_ptr<EngineRuntime> runtime,
                       std::uint32_t source, SourceStatus status) {
    Mailbox<PCMBlock> blocks = capture->blocks();
    std::exception_ptr error;
    try {
        while (true) {
            checkCancellation();
            std::optional<PCMBlock> block = co_await blocks.next();
            if (!block) {
                // The mailbox gave no further block, so what was pushed is drained. A failure of
                // this stop also lands in the catch below.
                co_await runtime->stop(source, true);
                co_return;
            }
            auto pushing = runtime->push(source, status.session, std::move(*block));
            co_await std::move(pushing);
        }
    } catch (...) {
        // C++ forbids co_await inside a handler, so the error is kept and the clean-up runs after
        // it.
        error = std::current_exception();
    }
    // Traced before the mailbox is finished, so the count is the backlog left at the failure.
    // Errors of the two stops below are swallowed, leaving the original one for whoever awaits the
    // pump.
    co_await runtime->traceFailure(error, source, "capture", blocks.count());
    blocks.finish(error);
    try {
        co_await capture->stop();
    } catch (...) {
    }
    try {
        co_await runtime->stop(source, false);
    } catch (...) {
    }
    std::rethrow_exception(error);
}

ServiceError lifecycleError() {
    return ServiceError("capture_lifecycle", "Capture session already started or stopped");
}

} // namespace

std::shared_ptr<CaptureSession> CaptureSession::make(std::shared_ptr<EngineRuntime> runtime,
                                                     std::shared_ptr<CaptureSource> capture, std::uint32_t source,
                                                     ExecutorRef pool) {
    return std::shared_ptr<CaptureSession>(new CaptureSession(std::move(runtime), std::move(capture), source, std::move(pool)));
}

CaptureSession::CaptureSession(std::shared_ptr<EngineRuntime> runtime, std::shared_ptr<CaptureSource> capture,
                               std::uint32_t source, ExecutorRef pool)
    : runtime_(std::move(runtime)), capture_(std::move(capture)), source_(source), executor_(SerialExecutor::make()),
      pool_(pool ? std::move(pool) : ThreadPool::shared().executor()) {}

Async<void> CaptureSession::start(std::string locale, RecognitionBackendName backend, std::vector<std::string> candidates) {
    auto self = shared_from_this();
    co_await runOn(executor_, startOnSession(std::move(locale), std::move(backend), std::move(candidates)));
}

Async<void> CaptureSession::startOnSession(std::string locale, RecognitionBackendName backend, std::vector<std::string> candidates) {
    // starting_ covers the time before task_ exists, when a second start could slip in during a
    // wait.
    if (task_ || starting_ || stopped_) throw lifecycleError();
    starting_ = true;
    SourceStatus status;
    try {
        auto starting = runtime_->start(source_, std::move(locale), std::move(backend), std::move(candidates));
        status = co_await std::move(starting);
    } catch (...) {
        starting_ = false;
        throw;
    }
    std::exception_ptr cleanup;
    // A stop may have arrived while the runtime was starting; the capture is then never started.
    if (isCancelled() || stopped_) {
        cleanup = runtime::cancellation();
    } else {
        try {
            co_await capture_->start();
        } catch (...) {
            cleanup = std::current_exception();
        }
        // Checked again because a stop during the capture's start finds no pump to wait for, which
        // leaves the unwinding to this method.
        if (!cleanup && stopped_) cleanup = runtime::cancellation();
    }
    if (cleanup) {
        try {
            co_await capture_->stop();
        } catch (...) {
        }
        try {
            co_await runtime_->stop(source_, false);
        } catch (...) {
        }
        starting_ = false;
        std::rethrow_exception(cleanup);
    }
    // The pump gets its own references to both ends and none to the session. No wait lies between
    // setting task_ and clearing starting_, so no second start can pass in between.
    task_ = spawn(pool_, pumpBlocks(capture_, runtime_, source_, status));
    starting_ = false;
}

Async<void> CaptureSession::wait() {
    auto self = shared_from_this();
    co_await runOn(executor_, waitOnSession());
}

Async<void> CaptureSession::waitOnSession() {
    if (!task_) co_return;
    Task<void> pump = task_;
    co_await pump.value();
}

void CaptureSession::requestStop(bool drain) {
    // The task holds the session: the last other reference may go before it runs.
    spawn(executor_, shared_from_this(), &CaptureSession::requestStopOnSession, drain);
}

Async<void> CaptureSession::requestStopOnSession(bool drain) {
    requestStopNow(drain);
    co_return;
}

// A discard cancels the pump even when a draining stop is already under way, but that first
// performStop keeps its own reporting rule.
void CaptureSession::requestStopNow(bool drain) {
    stopped_ = true;
    if (!drain) {
        capture_->blocks().cancel();
        task_.cancel();
    }
    if (stopTask_) return;
    stopTask_ = spawn(executor_, shared_from_this(), &CaptureSession::performStop, drain);
}

Async<void> CaptureSession::stop(bool drain) {
    auto self = shared_from_this();
    co_await runOn(executor_, stopOnSession(drain));
}

Async<void> CaptureSession::stopOnSession(bool drain) {
    requestStopNow(drain);
    // requestStopNow has set stopTask_ by now, so first and later callers wait for the same stop.
    Task<void> stopping = stopTask_;
    co_await stopping.value();
}

Async<void> CaptureSession::performStop(bool drain) {
    std::exception_ptr captureFailure;
    std::exception_ptr pumpFailure;
    try {
        co_await capture_->stop();
    } catch (...) {
        captureFailure = std::current_exception();
    }
    if (task_) {
        try {
            // The pump ends normally only when the mailbox runs out, hence the capture is stopped
            // first.
            Task<void> pump = task_;
            co_await pump.value();
        } catch (...) {
            pumpFailure = std::current_exception();
        }
    }
    // Both failures are collected before either is raised, so a failed capture stop still waits
    // for the pump. The capture's failure wins when both exist.
    if (!drain) co_return;
    if (captureFailure) std::rethrow_exception(captureFailure);
    if (pumpFailure) std::rethrow_exception(pumpFailure);
}

} // namespace TavikServices
