// Recognisers that hang or die, through the real engine: the source fails with a clear reason, what
// it showed stays as final captions, and every stop returns.
#include <algorithm>
#include <chrono>
#include <functional>

#include <gtest/gtest.h>

#include "RuntimeTestSupport.hpp"

namespace TavikServices {
namespace {

using namespace testing;
using namespace std::chrono_literals;

// "Hello there." is committed after one second of audio; "How are" is on screen after two.
RecogniserScript helloThenPartial() {
    RecogniserScript script;
    script.cues = {{16000, recognition(1, 1, {0, 16000}, "Hello there.", true)},
                   {16000, ASREvent::finalizationMark(16000, 1)},
                   {32000, recognition(2, 2, {16000, 32000}, "How are", false)}};
    return script;
}

std::vector<std::string> captionsOf(CoreClient& core) {
    std::vector<std::string> shown;
    for (const auto& caption : core.snapshot().captions) shown.push_back(caption.text + "/" + caption.phase);
    return shown;
}

// The failure report comes after the last partial has been made final.
void expectShownTextKeptThenFailure(RuntimeHarness& h, const std::string& message) {
    const auto types = h.types();
    const auto finalised = std::find(types.begin(), types.end(), "asr_finalized");
    const auto failure = std::find(types.begin(), types.end(), "failure");
    ASSERT_NE(failure, types.end());
    EXPECT_LT(finalised, failure);
    EXPECT_EQ(h.commandsOfType("asr_finalized").back(), R"({"epoch":1,"sequence":2,"source":0,"through":32000,"type":"asr_finalized"})");
    EXPECT_EQ(h.commandsOfType("failure"),
              (std::vector<std::string>{R"({"epoch":1,"message":")" + message + R"(","source":0,"type":"failure"})"}));
    EXPECT_EQ(captionsOf(*h.core), (std::vector<std::string>{"Hello there./committed", "How are/committed"}));
    EXPECT_EQ(h.commandsOfType("retired").size(), 1u);
}

// Starts a source whose recogniser takes the first two seconds of the three pushed and then holds
// the push; returns once the push waits.
void startWithAHeldPush(RuntimeHarness& h, RecogniserScript& script) {
    script = helloThenPartial();
    script.pushGate = Gate();
    script.pushGateAfter = 32000;
    h.factory = std::make_shared<ScriptedRecogniserFactory>(script);
    h.options.factory = h.factory;
    const SourceStatus status = await(h.runtime()->start(0, "en-US", RecognitionBackend::system, {}));
    pushAudio(*h.runtime(), status.session, 0, 48000);
    eventually([&] { return script.pushGate->waiting() == 1; });
}

// How long a push may go without progress, and a stop's finish.
constexpr auto pushDeadline = 60s;
constexpr auto stopDeadline = 10s;

TEST(RuntimeDeadlines, ARecogniserThatStopsTakingAudioFailsTheSourceAndTheStopReturns) {
    const std::string stalled = "asr_stalled: The recogniser took no audio for 60 seconds";
    for (const bool drainingStopFirst : {false, true}) {
        SCOPED_TRACE(drainingStopFirst ? "draining stop waiting" : "no stop");
        RuntimeHarness h;
        RecogniserScript script;
        startWithAHeldPush(h, script);
        Task<void> stop;
        if (drainingStopFirst) {
            stop = spawn(ThreadPool::shared().executor(), h.runtime()->stop(0, true));
            eventually([&] { return !h.commandsOfType("stop").empty(); });
        }
        EXPECT_TRUE(h.commandsOfType("failure").empty());
        h.advanceWhenWaiting(1, pushDeadline);
        eventually([&] { return !h.commandsOfType("retired").empty(); });
        if (!stop) stop = spawn(ThreadPool::shared().executor(), h.runtime()->stop(0, true));
        EXPECT_EQ(outcomeOf(stop), "source_failed: " + stalled);
        expectShownTextKeptThenFailure(h, stalled);
    }
}

// A push that outlasts the deadline while the recogniser reports progress (a second pass over a long
// utterance inside one push) is not a stall; once the progress stops, the deadline runs out as before.
TEST(RuntimeDeadlines, APushThatKeepsMakingProgressIsNotAStallUntilItStops) {
    const std::string stalled = "asr_stalled: The recogniser took no audio for 60 seconds";
    RuntimeHarness h;
    RecogniserScript script;
    startWithAHeldPush(h, script);
    makeProgressForThreeDeadlines(h, *h.factory->sessions().at(0), pushDeadline);
    h.advanceWhenWaiting(1, pushDeadline); // and then with none
    eventually([&] { return !h.commandsOfType("retired").empty(); });
    Task<void> stop = spawn(ThreadPool::shared().executor(), h.runtime()->stop(0, true));
    EXPECT_EQ(outcomeOf(stop), "source_failed: " + stalled);
    expectShownTextKeptThenFailure(h, stalled);
}

TEST(RuntimeDeadlines, ARecogniserThatDoesNotFinishAfterADrainingStopFailsTheSource) {
    struct Case {
        const char* name;
        bool drainNeverEnds;
        bool drainLeavesEventsOpen;
    };
    const Case cases[] = {{"finish never returns", true, false}, {"events never end", false, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RuntimeHarness h;
        RecogniserScript script = helloThenPartial();
        script.drainNeverEnds = c.drainNeverEnds;
        script.drainLeavesEventsOpen = c.drainLeavesEventsOpen;
        h.factory = std::make_shared<ScriptedRecogniserFactory>(script);
        h.options.factory = h.factory;
        const SourceStatus status = await(h.runtime()->start(0, "en-US", RecognitionBackend::system, {}));
        pushAudio(*h.runtime(), status.session, 0, 32000);
        eventually([&] { return h.factory->sessions().at(0)->fed() == 32000; });
        Task<void> stop = spawn(ThreadPool::shared().executor(), h.runtime()->stop(0, true));
        eventually([&] { return h.factory->sessions().at(0)->finishes() == std::vector<bool>{true}; });
        h.advanceWhenWaiting(1, 10s);
        EXPECT_EQ(outcomeOf(stop), "source_failed: asr_stalled: The recogniser did not finish within 10 seconds of the stop");
        expectShownTextKeptThenFailure(h, "asr_stalled: The recogniser did not finish within 10 seconds of the stop");
    }
}

// A draining stop whose finish outlasts the deadline while the recogniser reports progress (the
// second pass over the last utterance) is not a stall either, until the progress stops.
TEST(RuntimeDeadlines, ADrainingStopThatKeepsMakingProgressIsNotAStallUntilItStops) {
    const std::string stalled = "asr_stalled: The recogniser did not finish within 10 seconds of the stop";
    RuntimeHarness h;
    RecogniserScript script = helloThenPartial();
    script.drainNeverEnds = true;
    h.factory = std::make_shared<ScriptedRecogniserFactory>(script);
    h.options.factory = h.factory;
    const SourceStatus status = await(h.runtime()->start(0, "en-US", RecognitionBackend::system, {}));
    pushAudio(*h.runtime(), status.session, 0, 32000);
    const auto session = h.factory->sessions().at(0);
    eventually([&] { return session->fed() == 32000; });
    Task<void> stop = spawn(ThreadPool::shared().executor(), h.runtime()->stop(0, true));
    eventually([&] { return session->finishes() == std::vector<bool>{true}; });
    makeProgressForThreeDeadlines(h, *session, stopDeadline);
    EXPECT_FALSE(stop.isDone());
    h.advanceWhenWaiting(1, stopDeadline);
    EXPECT_EQ(outcomeOf(stop), "source_failed: " + stalled);
    expectShownTextKeptThenFailure(h, stalled);
}

// A recogniser whose preparation never ends, not even when it is cancelled: its start fails once
// the preparation's deadline has passed, and every stop returns within its own deadline.
TEST(RuntimeDeadlines, APreparationThatNeverEndsFailsItsStartAndHoldsUpNoStop) {
    struct Case {
        const char* name;
        std::function<Task<void>(RuntimeHarness&)> stop; // none: nothing stops the source
        std::size_t timers;                              // waiting once the stop waits on the clock
        tavik::platform::Duration advance;
        std::string startError; // empty: any error (the stop cancelled the start)
    };
    const auto onPool = [](Async<void> operation) { return spawn(ThreadPool::shared().executor(), std::move(operation)); };
    const Case cases[] = {
        {"no stop", nullptr, 1, 120s,
         "asr_prepare_timeout: The system recogniser (PocketSphinx) for en-US was not ready within 120 seconds"},
        {"a draining stop", [&](RuntimeHarness& h) { return onPool(h.runtime()->stop(0, true)); }, 2, 10s, ""},
        {"a stop without drain", [&](RuntimeHarness& h) { return onPool(h.runtime()->stop(0, false)); }, 0, 0s, ""},
        {"a finish with drain", [&](RuntimeHarness& h) { return onPool(h.runtime()->finish(true)); }, 2, 10s, ""},
        {"a finish without drain", [&](RuntimeHarness& h) { return onPool(h.runtime()->finish(false)); }, 0, 0s, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RuntimeHarness h;
        RecogniserScript script;
        script.prepareGate = Gate();
        script.prepareIgnoresCancellation = true;
        h.factory = std::make_shared<ScriptedRecogniserFactory>(script);
        h.options.factory = h.factory;
        Task<SourceStatus> start = spawn(ThreadPool::shared().executor(), h.runtime()->start(0, "en-US", RecognitionBackend::system, {}));
        eventually([&] { return script.prepareGate->waiting() == 1; });
        Task<void> stop = c.stop ? c.stop(h) : Task<void>();
        if (c.advance > 0s) h.advanceWhenWaiting(c.timers, c.advance);
        if (stop) {
            EXPECT_EQ(outcomeOf(stop), "none");
        }
        ASSERT_TRUE(eventually([&] { return start.isDone(); })) << "the start did not return";
        try {
            start.get();
            ADD_FAILURE() << "the start succeeded";
        } catch (const ServiceError& error) {
            if (!c.startError.empty()) {
                EXPECT_EQ(error.description(), c.startError);
            }
        } catch (const TaskCancelled&) {
            EXPECT_TRUE(c.startError.empty());
        }
        script.prepareGate->open(); // the abandoned preparation ends
    }
}

// A recogniser that dies mid-sentence: the sentence on screen becomes a final caption before the
// failure is reported.
TEST(RuntimeDeadlines, ARecogniserThatDiesMidSentenceKeepsThePartialAsAFinalCaption) {
    RuntimeHarness h;
    RecogniserScript script = helloThenPartial();
    script.pushError = ServiceError("model_failed", "The model stopped");
    script.pushErrorAfter = 32000;
    h.factory = std::make_shared<ScriptedRecogniserFactory>(script);
    h.options.factory = h.factory;
    const SourceStatus status = await(h.runtime()->start(0, "en-US", RecognitionBackend::system, {}));
    pushAudio(*h.runtime(), status.session, 0, 33600); // the recogniser fails on the last block
    eventually([&] { return !h.commandsOfType("retired").empty(); });
    Task<void> stop = spawn(ThreadPool::shared().executor(), h.runtime()->stop(0, true));
    EXPECT_EQ(outcomeOf(stop), "source_failed: model_failed: The model stopped");
    expectShownTextKeptThenFailure(h, "model_failed: The model stopped");
}

// Stops that meet other stops, a tear-down, a failure the engine recorded or an engine that no longer
// answers. Each case starts from a source that committed "Hello there." and shows "How are".
TEST(RuntimeStops, StopsMeetingOtherStopsTearDownsAndRecordedFailures) {
    struct Case {
        const char* name;
        std::function<void(RecogniserScript&)> script;
        std::function<void(RuntimeHarness&)> act;
    };
    const auto stopping = [](RuntimeHarness& h) { return spawn(ThreadPool::shared().executor(), h.runtime()->stop(0, true)); };
    const Case cases[] = {
        {"a tear-down during a draining stop", [](RecogniserScript& script) { script.drainNeverEnds = true; },
         [&](RuntimeHarness& h) {
             Task<void> stop = stopping(h);
             eventually([&] { return h.factory->sessions().at(0)->finishes() == std::vector<bool>{true}; });
             await(h.runtime()->finish(false));
             EXPECT_NE(outcomeOf(stop), "the stop did not return");
             EXPECT_TRUE(h.commandsOfType("failure").empty());
             EXPECT_EQ(h.commandsOfType("retired").size(), 1u);
         }},
        {"two stops of one source at once", [](RecogniserScript&) {},
         [&](RuntimeHarness& h) {
             Task<void> first = stopping(h);
             Task<void> second = stopping(h);
             EXPECT_EQ(outcomeOf(first), "none");
             EXPECT_EQ(outcomeOf(second), "none");
             EXPECT_EQ(h.commandsOfType("stop").size(), 1u);
             EXPECT_EQ(h.commandsOfType("retired").size(), 1u);
         }},
        {"a failure the engine recorded for the source",
         [](RecogniserScript& script) { script.finishError = ServiceError("model_failed", "The model stopped"); },
         [&](RuntimeHarness& h) {
             EXPECT_EQ(outcomeOf(stopping(h)), "source_failed: ASR retirement failed; restart the engine");
             EXPECT_EQ(h.commandsOfType("retired").size(), 1u);
         }},
        {"an abandoning finish whose snapshot query fails", [](RecogniserScript&) {},
         [&](RuntimeHarness& h) {
             h.core->close();
             Task<void> finish = spawn(ThreadPool::shared().executor(), h.runtime()->finish(false));
             EXPECT_NE(outcomeOf(finish), "none");
             // The source it knew was still torn down and the runtime has closed.
             Task<void> idle = spawn(ThreadPool::shared().executor(), h.runtime()->idle());
             EXPECT_TRUE(eventually([&] { return idle.isDone(); }));
             EXPECT_EQ(h.factory->sessions().at(0)->finishes(), std::vector<bool>{false});
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RuntimeHarness h;
        RecogniserScript script = helloThenPartial();
        c.script(script);
        h.factory = std::make_shared<ScriptedRecogniserFactory>(script);
        h.options.factory = h.factory;
        const SourceStatus status = await(h.runtime()->start(0, "en-US", RecognitionBackend::system, {}));
        pushAudio(*h.runtime(), status.session, 0, 32000);
        eventually([&] { return h.factory->sessions().at(0)->fed() == 32000; });
        c.act(h);
    }
}

} // namespace
} // namespace TavikServices
