#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "Async/Async.hpp"
#include "Contracts/SessionContracts.hpp"
#include "Runtime/EngineRuntime.hpp"

namespace TavikServices {

// Feeds one capture source into one source of the engine runtime: starts the runtime's source and
// then the capture, pumps every captured block into the runtime, and stops both ends in order,
// draining what was captured or discarding it. Operations run on the session's own serial executor;
// the pump runs on the shared pool. Created with make().
class CaptureSession : public std::enable_shared_from_this<CaptureSession> {
public:
    static std::shared_ptr<CaptureSession> make(std::shared_ptr<EngineRuntime> runtime,
                                                std::shared_ptr<CaptureSource> capture, std::uint32_t source,
                                                ExecutorRef pool = {});

    // Fails with "capture_lifecycle" once started or stopped; a failed start leaves the session
    // fresh unless a stop was requested meanwhile.
    Async<void> start(std::string locale, RecognitionBackendName backend, std::vector<std::string> candidates);
    // Waits for the pump to end and raises its failure; returns at once before a start.
    Async<void> wait();
    // Never waits and never fails; only the first request decides how the stop reports failures.
    void requestStop(bool drain);
    // With drain, reports the first failure of the capture's stop or the pump; without, never fails.
    Async<void> stop(bool drain);

private:
    CaptureSession(std::shared_ptr<EngineRuntime> runtime, std::shared_ptr<CaptureSource> capture,
                   std::uint32_t source, ExecutorRef pool);
    Async<void> startOnSession(std::string locale, RecognitionBackendName backend, std::vector<std::string> candidates);
    Async<void> waitOnSession();
    Async<void> requestStopOnSession(bool drain);
    Async<void> stopOnSession(bool drain);
    void requestStopNow(bool drain);
    Async<void> performStop(bool drain);

    std::shared_ptr<EngineRuntime> runtime_;
    std::shared_ptr<CaptureSource> capture_;
    std::uint32_t source_;
    Task<void> task_;
    bool starting_ = false;
    bool stopped_ = false;
    Task<void> stopTask_;
    ExecutorRef executor_;
    ExecutorRef pool_;
};

} // namespace TavikServices
