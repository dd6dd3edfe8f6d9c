// A session torn down while its activities wait leaves nothing running and nothing open.
#include <map>

#include <gtest/gtest.h>

#include "Audio/FileAudioSource.hpp"
#include "InstantClock.hpp"
#include "Runtime/CaptureSession.hpp"
#include "RuntimeTestSupport.hpp"
#include "audio/FakeAudioPort.h"

namespace TavikServices {
namespace {

using namespace testing;

// Checks that a session can be abandoned while its activities are stuck. The capture is an
// in-memory file of constant low-level samples; the auxiliary analysis waits at a gate that the
// test leaves shut, and the recogniser is scripted to fail. Once both have happened, the test
// requests a stop, finishes the runtime, stops the session and waits for idle, in that order. Then
// the runtime must have been freed and the event mailboxes closed.
std::shared_ptr<FileAudioSource> silence(std::int64_t frames) {
    tavik::platform::FakeAudioFile file;
    file.declaredFrames = frames;
    file.interleaved.assign(static_cast<std::size_t>(frames), 0.01f);
    std::map<std::string, tavik::platform::FakeAudioFile> files{{"a.wav", file}};
    return std::make_shared<FileAudioSource>(
        "a.wav", FileAudioSource::Options{std::make_shared<InstantClock>(), {}, tavik::platform::fakeAudioFileOpener(files)});
}

TEST(RuntimeTeardown, AbandoningWhileEverythingWaitsEndsEveryActivity) {
    for (int round = 0; round < 5; ++round) {
        // A weak pointer watches the runtime without keeping it alive: once it expires, no
        // activity holds a reference any more.
        std::weak_ptr<EngineRuntime> released;
        std::shared_ptr<ScriptedRecogniserFactory> factory;
        std::shared_ptr<ScriptedAuxiliaryFactory> auxiliary;
        // Capture and factories are declared outside the inner scope so that their mailboxes can
        // still be inspected after the harness and session are gone.
        std::shared_ptr<FileAudioSource> capture = silence(100000);
        Gate never;
        {
            RuntimeHarness h(R"({"target":"zh-CN"})");
            RecogniserScript script;
            script.pushError = ServiceError("recogniser_lost", "The recogniser went away");
            script.pushErrorAfter = 1000;
            factory = std::make_shared<ScriptedRecogniserFactory>(script);
            AuxiliaryScript analysis;
            // Since nothing opens the gate, only the shutdown can end this wait.
            analysis.pushGate = never;
            auxiliary = std::make_shared<ScriptedAuxiliaryFactory>(analysis);
            h.options.factory = factory;
            h.options.auxiliaryFactory = auxiliary;
            h.options.translator = std::make_shared<ScriptedTranslationProvider>(
                std::vector<ScriptedTranslationProvider::Answer>{{{"部分"}, "x", {}, std::nullopt, never}});
            auto session = CaptureSession::make(h.runtime(), capture, 0);
            await(session->start("en-US", RecognitionBackend::system, {}));
            // The analysis holds the first block (and with it the capture) while the recogniser fails;
            // then the session is abandoned.
            eventually([&] { return never.waiting() == 1 && !h.commandsOfType("failure").empty(); });

            session->requestStop(false);
            try {
                await(h.runtime()->finish(false)); // may report the recogniser's failure
            } catch (const ServiceError& error) {
                // finish may also return normally. If it throws a ServiceError, the recogniser's
                // failure has to arrive under this code.
                EXPECT_EQ(error.code(), "shutdown_failed");
            }
            await(session->stop(false));
            await(h.runtime()->idle());
            // The weak pointer is taken before the harness gives up its own reference, which would
            // otherwise keep the runtime alive until the end of the scope.
            released = h.made;
            h.made.reset();
        }
        // The last activity lets go of the runtime just after it reports its end.
        eventually([&] { return released.expired(); });
        EXPECT_TRUE(capture->blocks().isClosed());
        for (const auto& session : factory->sessions()) EXPECT_TRUE(session->events().isClosed());
        for (const auto& session : auxiliary->sessions()) EXPECT_TRUE(session->events().isClosed());
    }
}

} // namespace
} // namespace TavikServices
