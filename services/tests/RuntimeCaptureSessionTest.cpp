// The capture session between a capture source and the runtime, over the real engine.
#include <gtest/gtest.h>

#include "Runtime/CaptureSession.hpp"
#include "RuntimeTestSupport.hpp"

namespace TavikServices {
namespace {

using namespace testing;

// A capture whose blocks the test queues by hand.
class HandCapture final : public CaptureSource {
public:
    const Mailbox<PCMBlock>& blocks() const noexcept override { return blocks_; }
    // The attempt is counted before the error is thrown, so a failed start still shows in starts.
    Async<void> start() override {
        ++starts;
        if (startError) throw *startError;
        co_return;
    }
    // Finishing the mailbox is what tells its reader that no more blocks will come.
    Async<void> stop() override {
        ++stops;
        blocks_.finish();
        co_return;
    }
    // The start is a position in samples, so gapless blocks of the default size begin at 0, 1600,
    // 3200 and so on.
    void queue(std::uint64_t start, std::size_t count = 1600) { blocks_.offer(PCMBlock{start, std::vector<float>(count, 0.1f)}); }

    std::optional<ServiceError> startError;
    // Atomic because an operation may run on a pool thread while the test reads the counts.
    std::atomic<int> starts{0};
    std::atomic<int> stops{0};

private:
    Mailbox<PCMBlock> blocks_{16};
};

// Waits for the operation to end and turns its outcome into a string: the service error's code,
// "cancelled" or "none". Another kind of exception passes through and fails the test.
std::string codeOf(Async<void> operation) {
    try {
        await(std::move(operation));
    } catch (const ServiceError& error) {
        return error.code();
    } catch (const TaskCancelled&) {
        return "cancelled";
    }
    return "none";
}

// Members are destroyed in reverse order, so the session goes before the capture and the harness
// that holds its runtime.
struct CaptureRun {
    RuntimeHarness h;
    std::shared_ptr<HandCapture> capture = std::make_shared<HandCapture>();
    std::shared_ptr<CaptureSession> session;
    CaptureRun() { session = CaptureSession::make(h.runtime(), capture, 0); }
    std::uint64_t fed() { return h.factory->sessions().at(0)->fed(); }
};

TEST(RuntimeCaptureSession, OneStartPerSession) {
    {
        CaptureRun r;
        // With no pump started, wait returns at once instead of blocking.
        EXPECT_EQ(codeOf(r.session->wait()), "none");
        await(r.session->start("en-US", RecognitionBackend::system, {}));
        EXPECT_EQ(codeOf(r.session->start("en-US", RecognitionBackend::system, {})), "capture_lifecycle");
        await(r.session->stop(true));
        // A stop does not make the session usable again; a new run needs a new session.
        EXPECT_EQ(codeOf(r.session->start("en-US", RecognitionBackend::system, {})), "capture_lifecycle");
    }
    {
        CaptureRun r;
        await(r.session->stop(true)); // before any start: the capture is stopped, no pump exists
        EXPECT_EQ(r.capture->stops, 1);
        EXPECT_EQ(r.capture->starts, 0);
    }
}

TEST(RuntimeCaptureSession, AFailedStartLeavesTheSessionFresh) {
    CaptureRun r;
    // The recogniser's preparation fails here, which does not use up the session's one start: the
    // same session starts once the error is cleared.
    r.h.factory->prepareError = ServiceError("speech_unavailable", "On-device speech is not available");
    EXPECT_EQ(codeOf(r.session->start("en-US", RecognitionBackend::system, {})), "speech_unavailable");
    r.h.factory->prepareError.reset();
    EXPECT_EQ(codeOf(r.session->start("en-US", RecognitionBackend::system, {})), "none");
    await(r.session->stop(false));
}

TEST(RuntimeCaptureSession, ACaptureThatCannotStartUndoesTheSource) {
    CaptureRun r;
    r.capture->startError = ServiceError("audio_device", "No input device");
    EXPECT_EQ(codeOf(r.session->start("en-US", RecognitionBackend::system, {})), "audio_device");
    // The capture is stopped although its own start threw, and the source, already running by
    // then, is stopped without draining.
    EXPECT_EQ(r.capture->stops, 1);
    EXPECT_EQ(r.h.commandsOfType("stop"), (std::vector<std::string>{R"({"drain":false,"source":0,"type":"stop"})"}));
}

TEST(RuntimeCaptureSession, AStopDuringTheStartUndoesTheSourceAndNeverStartsTheCapture) {
    CaptureRun r;
    RecogniserScript slow;
    slow.prepareGate = Gate();
    // Each recogniser gets a copy of the script, yet opening the gate below releases it, since
    // copies of a gate share their state.
    r.h.factory->scriptFor = [&](const ASRSpec&) { return slow; };
    Task<void> start = spawn(ThreadPool::shared().executor(), r.session->start("en-US", RecognitionBackend::system, {}));
    // Makes sure the start is held inside the preparation; otherwise the stop could come first and
    // meet a session that was never started.
    eventually([&] { return slow.prepareGate->waiting() == 1; });
    // The gate is still closed here, so the stop must return without waiting for the preparation
    // to end.
    EXPECT_EQ(codeOf(r.session->stop(true)), "none");
    slow.prepareGate->open();
    EXPECT_EQ(codeOf(start.value()), "cancelled");
    EXPECT_EQ(r.capture->starts, 0);
    // The stop asked for a drain, but the engine is told not to drain: no audio was ever captured.
    EXPECT_EQ(r.h.commandsOfType("stop"), (std::vector<std::string>{R"({"drain":false,"source":0,"type":"stop"})"}));
    EXPECT_EQ(codeOf(r.session->wait()), "none");
}

TEST(RuntimeCaptureSession, ADrainingStopPushesEveryQueuedBlockFirst) {
    CaptureRun r;
    await(r.session->start("en-US", RecognitionBackend::system, {}));
    // Ten blocks, starting at 0 up to 14400, make the 16000 samples expected below. They may still
    // be queued when the stop begins.
    for (std::uint64_t start = 0; start < 16000; start += 1600) r.capture->queue(start);
    await(r.session->stop(true));
    EXPECT_EQ(r.fed(), 16000u);
    EXPECT_EQ(r.h.commandsOfType("stop"), (std::vector<std::string>{R"({"drain":true,"source":0,"type":"stop"})"}));
    EXPECT_EQ(codeOf(r.session->wait()), "none");
}

TEST(RuntimeCaptureSession, AStopWithoutDrainDiscardsWhatIsQueued) {
    CaptureRun r;
    await(r.session->start("en-US", RecognitionBackend::system, {}));
    EXPECT_EQ(codeOf(r.session->stop(false)), "none");
    // The stop itself succeeds, while wait reports that the pump was cancelled rather than run to
    // its end.
    EXPECT_EQ(codeOf(r.session->wait()), "cancelled");
    EXPECT_EQ(r.h.commandsOfType("stop"), (std::vector<std::string>{R"({"drain":false,"source":0,"type":"stop"})"}));
    EXPECT_TRUE(r.capture->blocks().isClosed());
    EXPECT_TRUE(r.h.diagnostics().empty()); // a cancellation is not traced
}

TEST(RuntimeCaptureSession, APushTheEngineRefusesEndsThePump) {
    CaptureRun r;
    await(r.session->start("en-US", RecognitionBackend::system, {}));
    r.capture->queue(0);
    // The first block ends at sample 1600, so 3200 samples are missing before this one.
    r.capture->queue(4800); // leaves a gap in the timeline
    EXPECT_EQ(codeOf(r.session->wait()), "audio_discontinuity");
    // A later stop reports the pump's error again instead of success, and its drain request does
    // not reach the engine, which sees a single stop without drain.
    EXPECT_EQ(codeOf(r.session->stop(true)), "audio_discontinuity");
    // A lower bound, as both the failing pump and the explicit stop may stop the capture.
    EXPECT_GE(r.capture->stops, 1);
    EXPECT_EQ(r.h.commandsOfType("stop"), (std::vector<std::string>{R"({"drain":false,"source":0,"type":"stop"})"}));
    std::vector<std::string> capture;
    for (const auto& line : r.h.diagnostics()) {
        // Only the part before the cursor field is compared; a line without that field would be
        // kept whole, since substr accepts npos as a length.
        if (line.find("stage=capture") != std::string::npos) capture.push_back(line.substr(0, line.find(" asr_cursor=")));
    }
    EXPECT_EQ(capture, (std::vector<std::string>{
                           "runtime failure stage=capture source=0 epoch=1 code=audio_discontinuity queued=0 capacity=0"}));
}

} // namespace
} // namespace TavikServices
