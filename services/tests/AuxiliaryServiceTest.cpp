/*
 * Drives the auxiliary service with pushed audio and compares the events it emits, written as text
 * lines, with what a scripted back end should lead to. Service and test calls share one manually
 * stepped executor, so nothing moves until the loop is run, and time passes only when the virtual
 * clock is advanced. A test scripts the back end, builds the service with the switches it needs,
 * pushes blocks at the running sample position, then drains the mailbox or reads the calls the
 * back end recorded. Positions and lengths count samples, 48,000 to three seconds.
 */
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "Auxiliary/NativeAuxiliary.hpp"
#include "Foundation/ServiceError.hpp"

namespace TavikServices {
namespace {

using tavik::platform::ManualExecutor;
using tavik::platform::VirtualClock;

// A scripted inference back end: probabilities by chunk position, scripted failures, and language
// calls that can be held until the test lets them go (or the caller is cancelled).
class ScriptedComputing final : public AuxiliaryComputing {
public:
    std::function<float(std::uint64_t)> probability = [](std::uint64_t) { return 0.0f; };
    std::optional<ServiceError> diarizeError, identifyError;
    std::map<std::string, double> languages{{"en", 0.9}, {"de", 0.05}, {"fr", 0.03}, {"es", 0.02}};
    bool holdIdentify = false;
    bool holdDiarize = false;

    std::vector<std::pair<std::uint64_t, std::size_t>> detectorCalls; // (start, samples)
    std::vector<std::uint64_t> diarized;
    std::vector<std::size_t> identified; // samples per window
    std::vector<std::string> retiredCapabilities;
    int releases = 0;
    std::vector<Continuation<void>> held;

    Async<void> prepare(bool, bool, bool) override { co_return; }
    Async<std::vector<float>> speechProbabilities(std::vector<float> samples) override {
        const std::uint64_t start = detected_;
        detected_ += samples.size();
        detectorCalls.emplace_back(start, samples.size());
        std::vector<float> out;
        // One probability per whole chunk. Samples past the last whole chunk get none, yet
        // detected_ has counted them, so chunk positions stay right only while calls bring
        // multiples of 512.
        for (std::size_t i = 0; i < samples.size() / 512; ++i) out.push_back(probability(start + 512 * i));
        co_return out;
    }
    Async<DiarizationResult> diarize(std::vector<float>, std::uint64_t start) override {
        // Recorded before the hold and the scripted error, so a call that never completes still
        // shows up in the list.
        diarized.push_back(start);
        if (holdDiarize) co_await hold();
        if (diarizeError) throw *diarizeError;
        co_return DiarizationResult{};
    }
    Async<LanguageIdentification> identifyLanguage(std::vector<float> samples, std::uint64_t speech, bool) override {
        identified.push_back(samples.size());
        if (holdIdentify) co_await hold();
        if (identifyError) throw *identifyError;
        co_return LanguageIdentification{languages, speech};
    }
    Async<void> retire(AuxiliaryCapability capability) override {
        retiredCapabilities.emplace_back(rawValue(capability));
        co_return;
    }
    Async<void> release() override {
        ++releases;
        co_return;
    }

private:
    // Waits until the test resumes the call, or the calling task is cancelled.
    Async<void> hold() {
        // Cancelling one held call resumes everything in held with TaskCancelled, so a test that
        // resumes continuations itself must first empty the list, or they could be resumed twice.
        CancellationHandler onCancel([this] {
            for (auto& c : held) c.resumeThrowing(TaskCancelled());
        });
        co_await suspendWith<void>([this](Continuation<void> c) { held.push_back(std::move(c)); });
    }

    std::uint64_t detected_ = 0;
};

std::string describe(const AuxiliaryEvent& event) {
    if (auto e = event.as<AuxiliaryEvent::Lid>())
        return "lid " + std::to_string(e->range.start) + ".." + std::to_string(e->range.end) + " langs=" +
               std::to_string(e->probabilities.size()) + " speech=" + std::to_string(e->speechSamples);
    if (auto e = event.as<AuxiliaryEvent::CapabilityDisabled>())
        return "disabled " + std::string(rawValue(e->capability)) + " " + e->reason;
    if (auto e = event.as<AuxiliaryEvent::Diagnostic>()) return "diagnostic " + e->text;
    if (auto e = event.as<AuxiliaryEvent::SpeakerEvidence>())
        return "speakers " + std::to_string(e->revision) + " " + std::to_string(e->range.start) + ".." +
               std::to_string(e->range.end);
    if (auto e = event.as<AuxiliaryEvent::Speech>()) return "speech " + std::to_string(e->end);
    if (auto e = event.as<AuxiliaryEvent::SpeechSegment>())
        return std::string(e->start ? "onset " : e->end ? "end " : "mark ") + std::to_string(e->through);
    return "other";
}

class AuxiliaryServiceTest : public ::testing::Test {
protected:
    std::shared_ptr<ManualExecutor> loop = std::make_shared<ManualExecutor>();
    std::shared_ptr<VirtualClock> clock = std::make_shared<VirtualClock>();
    std::shared_ptr<ScriptedComputing> backEnd = std::make_shared<ScriptedComputing>();
    std::shared_ptr<NativeAuxiliary> service;
    std::uint64_t pushed = 0;

    // Runs prepare() before returning, as the tests push straight after. Service and test tasks
    // run on the same loop, so one runUntilIdle() carries both.
    void make(NativeAuxiliary::Switches switches) {
        service = NativeAuxiliary::make(backEnd, switches, clock, SerialExecutor::over(loop));
        run([s = service] { return s->prepare(); });
    }
    // Turns an operation into a word: ok, the ServiceError's code, or pending when the loop has
    // gone idle and the operation still waits. Any other exception leaves through result() and
    // fails the test.
    template <class F>
    std::string run(F operation) {
        auto task = spawn(loop, std::move(operation));
        loop->runUntilIdle();
        if (!task.isDone()) return "pending";
        try {
            task.result();
        } catch (const ServiceError& error) {
            return error.code();
        }
        return "ok";
    }
    std::string push(std::size_t count, std::uint64_t start) {
        AuxiliaryInput input{PCMBlock{start, std::vector<float>(count, 0.1f)}, 7};
        return run([s = service, input] { return s->push(input); });
    }
    std::string push(std::size_t count) {
        const std::string result = push(count, pushed);
        // A refused block does not move the position, so the next push repeats the start the
        // service still expects.
        if (result == "ok") pushed += count;
        return result;
    }
    std::string finish(bool drain) {
        return run([s = service, drain] { return s->finish(drain); });
    }
    // Every queued event, skipping the detector's speech-segment and speech events unless asked.
    std::vector<std::string> drain(bool withSpeech = false) {
        std::vector<std::string> out;
        // The count is checked first because asking an empty mailbox for its next event would
        // leave the task unfinished and result() without a value.
        while (service->events().count() > 0) {
            auto next = spawn(loop, [s = service] { return s->events().next(); });
            loop->runUntilIdle();
            const auto event = next.result();
            if (!event) break;
            const std::string text = describe(*event);
            if (withSpeech || (text.rfind("speech", 0) != 0 && text.rfind("onset", 0) != 0 &&
                               text.rfind("mark", 0) != 0 && text.rfind("end ", 0) != 0))
                out.push_back(text);
        }
        return out;
    }
};

// The first block must start at 0, so 100 is refused, and the refusal leaves the service at 0.
// Later, 50 overlaps the accepted 0..100. After finishing, even a contiguous block gets the same
// code.
TEST_F(AuxiliaryServiceTest, InputMustContinueExactly) {
    make({.speechDetection = true});
    EXPECT_EQ(push(100, 100), "auxiliary_discontinuity");
    EXPECT_EQ(push(100), "ok");
    EXPECT_EQ(push(100, 50), "auxiliary_discontinuity");
    EXPECT_EQ(push(100), "ok");
    EXPECT_EQ(finish(true), "ok");
    EXPECT_EQ(push(100), "auxiliary_discontinuity");
}

TEST_F(AuxiliaryServiceTest, DetectorGetsWholeChunksOnly) {
    make({.speechDetection = true});
    for (int i = 0; i < 5; ++i) push(100);
    EXPECT_TRUE(backEnd->detectorCalls.empty());
    push(100);
    EXPECT_EQ(backEnd->detectorCalls, (std::vector<std::pair<std::uint64_t, std::size_t>>{{0, 512}}));
    push(424); // 88 kept + 424 = one more chunk
    EXPECT_EQ(backEnd->detectorCalls.back(), (std::pair<std::uint64_t, std::size_t>{512, 512}));
}

TEST_F(AuxiliaryServiceTest, SelectionWithoutTheModelYieldsEmptyEvidenceEveryWindow) {
    backEnd->probability = [](std::uint64_t at) { return at < 16'000 ? 0.9f : 0.1f; };
    make({.languageSelection = true});
    push(47'999);
    EXPECT_TRUE(drain().empty());
    push(1);
    // Chunks 0 to 31 are voiced: 31 whole (up to 15,872) and the one ending at 16,384.
    EXPECT_EQ(drain(), (std::vector<std::string>{"lid 0..48000 langs=0 speech=16384"}));
    // Windows are 48,000 samples long and due every 24,000, so this one overlaps the first by
    // half. The last voiced chunk ended at 16,384, before its start at 24,000, which leaves
    // speech=0.
    push(24'000);
    EXPECT_EQ(drain(), (std::vector<std::string>{"lid 24000..72000 langs=0 speech=0"}));
    EXPECT_TRUE(backEnd->identified.empty());
}

TEST_F(AuxiliaryServiceTest, WindowsEveryStrideAndOneMoreWhenDraining) {
    make({.lid = true});
    push(48'000);
    // 50,000 is short of the next regular cut at 72,000, so no window comes here; draining then
    // cuts the last 48,000 samples, from 2,000.
    push(2'000);
    EXPECT_EQ(drain(), (std::vector<std::string>{"lid 0..48000 langs=4 speech=0"}));
    EXPECT_EQ(finish(true), "ok");
    EXPECT_EQ(drain(), (std::vector<std::string>{"lid 2000..50000 langs=4 speech=0"}));
    EXPECT_EQ(backEnd->identified, (std::vector<std::size_t>{48'000, 48'000}));
    EXPECT_EQ(backEnd->releases, 1);
}

// A window ends where the pushed block ends, not at the 48,000 mark: 50,000 - 48,000 = 2,000. It
// already reaches the end of the audio, so finishing has nothing new to cover.
TEST_F(AuxiliaryServiceTest, OneLargePushCutsItsWindowAndFinishingCutsNone) {
    make({.lid = true});
    push(50'000);
    EXPECT_EQ(finish(true), "ok");
    EXPECT_EQ(drain(), (std::vector<std::string>{"lid 2000..50000 langs=4 speech=0"}));
}

TEST_F(AuxiliaryServiceTest, SpeechOnsetBringsTheNextWindowForward) {
    // Speech from 60,000: the onset (at 58,464) makes a window due 3 s later, before the regular cut.
    backEnd->probability = [](std::uint64_t at) { return at >= 60'000 ? 0.9f : 0.1f; };
    make({.languageSelection = true});
    push(48'000); // window 0..48,000; next regular cut at 72,000
    push(16'000); // onset inside this block
    drain();
    push(42'464); // reaches 106,464 = onset + 48,000, before the regular cut at 64,000 + 24,000
    // The window ends with the last block, at 48,000 + 16,000 + 42,464 = 106,464, and begins
    // 48,000 earlier, at 58,464. Only the prefix is compared, which leaves the speech count open.
    EXPECT_EQ(drain().back().rfind("lid 58464..106464", 0), 0u);
}

TEST_F(AuxiliaryServiceTest, ModelFailureDuringSelectionLeavesEmptyEvidence) {
    backEnd->identifyError = ServiceError("model_output", "bad output");
    make({.lid = true, .languageSelection = true});
    push(48'000);
    push(24'000);
    // With language selection on, an identifier failure is reported once as a diagnostic, not as a
    // disabled capability, and windows go on with empty probabilities. The second window does not
    // reach the model, so identified stays at one.
    EXPECT_EQ(drain(), (std::vector<std::string>{
                           "diagnostic Language identifier unavailable; continuing with PocketSphinx language selection: model_output: bad output",
                           "lid 0..48000 langs=0 speech=0", "lid 24000..72000 langs=0 speech=0"}));
    EXPECT_EQ(backEnd->identified.size(), 1u);
    finish(true);
    EXPECT_EQ(backEnd->retiredCapabilities, (std::vector<std::string>{"language_detection"}));
}

TEST_F(AuxiliaryServiceTest, DiarizationFailureSwitchesItOff) {
    backEnd->diarizeError = ServiceError("diarization_unavailable", "Speaker separation is provided by Soniox only");
    make({.diarization = true});
    // The back end is asked for the chunk at 0 only: its failure stops the rest of the audio from
    // being sent. The event's reason joins the error's code and message.
    push(64'000);
    EXPECT_EQ(drain(), (std::vector<std::string>{"disabled diarization diarization_unavailable: Speaker separation is "
                                                 "provided by Soniox only"}));
    EXPECT_EQ(backEnd->diarized, (std::vector<std::uint64_t>{0}));
}

TEST_F(AuxiliaryServiceTest, RefusedDisableIsDeliveredWithTheNextPush) {
    make({.diarization = true});
    for (int i = 0; i < 64; ++i) push(32'000); // 64 speaker evidences fill the mailbox
    EXPECT_EQ(service->events().count(), 64);
    push(32'000); // its evidence is refused, so diarization is switched off, and that event waits too
    EXPECT_EQ(drain().size(), 64u);
    // Too short to yield speaker evidence of its own; it only gives the service a chance to
    // deliver the event it kept back, now that draining has made room.
    push(100);
    const auto events = drain();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].rfind("disabled diarization backpressure", 0), 0u) << events[0];
}

TEST_F(AuxiliaryServiceTest, LiveModeDropsStaleResultsAndStopsSlowInference) {
    make({.lid = true, .realtime = true});
    backEnd->holdIdentify = true;
    push(48'000);
    EXPECT_EQ(backEnd->identified.size(), 1u);
    // While the window is held, newer windows replace each other; only the newest survives.
    push(24'000);
    // Windows fall due at 72,000, 96,000 and 120,000; the last, 72,000..120,000, is the one
    // delivered.
    push(24'000);
    push(24'000); // total 120,000: the held window (ending at 48,000) is now stale
    // Taken out of the back end before resuming, since a later cancellation would otherwise resume
    // these continuations again. The hold flag must also be off by then, or the waiting window
    // would be held in turn.
    auto held = std::move(backEnd->held);
    backEnd->held.clear();
    backEnd->holdIdentify = false;
    for (auto& c : held) c.resume();
    loop->runUntilIdle();
    EXPECT_EQ(drain(), (std::vector<std::string>{"lid 72000..120000 langs=4 speech=0"}));
    // A held window trips the 5 s watchdog.
    backEnd->holdIdentify = true;
    push(24'000);
    // One millisecond short of the limit shows nothing; the next one reaches exactly 5,000 and
    // trips it.
    clock->advance(std::chrono::milliseconds(4'999));
    loop->runUntilIdle();
    EXPECT_TRUE(drain().empty());
    clock->advance(std::chrono::milliseconds(1));
    loop->runUntilIdle();
    EXPECT_EQ(drain(), (std::vector<std::string>{"disabled language_detection inference_exceeded_5_seconds"}));
    EXPECT_EQ(finish(true), "ok");
    EXPECT_EQ(backEnd->retiredCapabilities, (std::vector<std::string>{"language_detection"}));
}

TEST_F(AuxiliaryServiceTest, LiveDiarizationBacklogLimit) {
    make({.diarization = true, .realtime = true});
    backEnd->holdDiarize = true;
    push(32'000); // the first chunk is held by the back end
    push(48'000); // 80,000 samples behind: still within the limit
    EXPECT_TRUE(drain().empty());
    // 80,001 samples at 16,000 per second are just over five seconds, so the limit itself is
    // allowed and one sample more is not.
    push(1);
    EXPECT_EQ(drain(), (std::vector<std::string>{"disabled diarization audio_backlog_exceeded_5_seconds"}));
    EXPECT_EQ(finish(true), "ok");
    EXPECT_EQ(backEnd->diarized, (std::vector<std::uint64_t>{0}));
    EXPECT_EQ(backEnd->retiredCapabilities, (std::vector<std::string>{"diarization"}));
}

TEST_F(AuxiliaryServiceTest, FinishingWithoutDrainDiscardsTheQueue) {
    make({.lid = true});
    push(48'000);
    EXPECT_EQ(service->events().count(), 2); // a progress mark and the window's evidence
    EXPECT_EQ(finish(false), "ok");
    EXPECT_EQ(service->events().count(), 0);
    EXPECT_EQ(finish(true), "ok"); // a second finish returns the first one's outcome
}

TEST(AuxiliaryDebugLine, FormatsTheThreeLikeliestLanguages) {
    // 48,000 / 16,000 = 3.0 s and 24,576 / 16,000 = 1.536 s. Languages are ordered by probability,
    // and the fourth, es, is left out.
    EXPECT_EQ(languageDebugLine(48'000, 24'576, {{"en", 0.9}, {"de", 0.05}, {"fr", 0.03}, {"es", 0.02}}),
              "lid t=3.0s speech=1.536s en=0.900 de=0.050 fr=0.030");
    EXPECT_EQ(languageDebugLine(48'000, 0, {}), "lid t=3.0s speech=0.0s gate=insufficient-speech");
}

} // namespace
} // namespace TavikServices
