// Recognisers that cannot keep up with live speech, on the virtual clock, through the real engine:
// captions come late, the session goes on to its end, the audio that left the history is skipped
// and the user is told once.
#include <algorithm>
#include <chrono>
#include <mutex>

#include <gtest/gtest.h>

#include "RuntimeTestSupport.hpp"

namespace TavikServices {
namespace {

using namespace testing;
using namespace std::chrono_literals;
using Lag = EngineRuntime::RecognitionLag;

constexpr std::uint64_t second = 16000;
constexpr std::uint64_t block = 1600;

// One final caption for every whole second of audio the recogniser is given.
RecogniserScript captionEverySecond() {
    RecogniserScript script;
    script.generator = [](std::uint64_t before, std::uint64_t after) {
        std::vector<ASREvent> events;
        for (std::uint64_t end = (before / second + 1) * second; end <= after; end += second)
            events.push_back(recognition(end / second, end / second, {end - second, end}, "second " + std::to_string(end / second) + ".", true));
        return events;
    };
    return script;
}

// The runtime over a 30-second history, with the recogniser's lag reports and the clock's source.
struct BusyRun {
    explicit BusyRun(RecogniserScript script) {
        script.clock = h.clock;
        h.factory = std::make_shared<ScriptedRecogniserFactory>(script);
        h.options.factory = h.factory;
        h.options.realtime = true;
        h.options.recognitionLagging = [this](Lag lag, const RecognitionBackendName&) {
            std::lock_guard lock(mutex);
            lags.push_back(lag);
        };
    }

    void start() { session = await(h.runtime()->start(0, "en-US", RecognitionBackend::system, {})).session; }
    ScriptedRecogniserSession& recogniser() { return *h.factory->sessions().at(0); }

    // Live speech: a block every 0.1 s of the clock. The clock moves only once the recogniser waits
    // on it or has taken every block, so it never runs ahead of the work it paces.
    void speak(std::chrono::seconds duration) {
        const std::uint64_t end = pushed + static_cast<std::uint64_t>(duration.count()) * second;
        for (; pushed < end; pushed += block) {
            await(h.runtime()->push(0, session, PCMBlock{pushed, std::vector<float>(block, 0.1f)}));
            ASSERT_TRUE(eventually([&] {
                return recogniser().fed() >= pushed + block || h.clock->pendingTimers() >= 2 || failed();
            }));
            h.clock->advance(100ms);
        }
    }
    // A draining stop, the clock moving while the recogniser works through what is left.
    std::string stop() {
        Task<void> stopping = spawn(ThreadPool::shared().executor(), h.runtime()->stop(0, true));
        const auto working = [&] { return recogniser().fed() < pushed && !failed(); };
        while (!stopping.isDone()) {
            if (!eventually([&] { return stopping.isDone() || !working() || h.clock->pendingTimers() >= 2; }))
                return "the stop did not return";
            if (!working()) break;
            if (!stopping.isDone()) h.clock->advance(100ms);
        }
        return outcomeOf(stopping);
    }
    bool failed() { return !h.commandsOfType("failure").empty(); }
    std::vector<Lag> told() {
        std::lock_guard lock(mutex);
        return lags;
    }
    std::vector<std::string> skipLines() {
        std::vector<std::string> found;
        for (const auto& line : h.diagnostics())
            if (line.starts_with("recogniser audio skipped ")) found.push_back(line);
        return found;
    }
    // The committed captions' ends, oldest first.
    std::vector<std::uint64_t> committedEnds() {
        std::vector<std::uint64_t> ends;
        const EngineSnapshot snapshot = h.core->snapshot(200);
        for (const auto* list : {&snapshot.captions, &*snapshot.retainedCaptions})
            for (const auto& caption : *list)
                if (caption.phase == "committed") ends.push_back(caption.range.end);
        std::sort(ends.begin(), ends.end());
        ends.erase(std::unique(ends.begin(), ends.end()), ends.end());
        return ends;
    }

    RuntimeHarness h{R"({"target":null,"history_seconds":30})"};
    std::uint64_t session = 0;
    std::uint64_t pushed = 0;
    std::mutex mutex;
    std::vector<Lag> lags;
};

TEST(RuntimeBusy, ARecogniserTwiceSlowerThanTheSpeechGoesOnAtItsPaceForFiveMinutes) {
    RecogniserScript script = captionEverySecond();
    script.secondsPerSecond = 2;
    BusyRun run(script);
    run.start();
    run.speak(300s);
    EXPECT_EQ(run.stop(), "none");
    EXPECT_TRUE(run.h.commandsOfType("failure").empty());
    EXPECT_EQ(run.told(), (std::vector<Lag>{Lag::skippedAudio, Lag::slowerThanSpeech}));
    EXPECT_FALSE(run.skipLines().empty());
    // Captions all along, up to the end of the speech, at about half of it.
    const auto ends = run.committedEnds();
    ASSERT_FALSE(ends.empty());
    EXPECT_LE(ends.front(), 2 * second);
    EXPECT_GE(ends.back(), 290 * second);
    EXPECT_GE(ends.size(), 100u);
}

TEST(RuntimeBusy, ARecogniserHeldBackFortySecondsCatchesUpFromTheOldestAudioHeld) {
    RecogniserScript script = captionEverySecond();
    script.pauseAfter = 10 * second;
    script.pause = 40s;
    BusyRun run(script);
    run.start();
    run.speak(90s);
    EXPECT_EQ(run.stop(), "none");
    EXPECT_TRUE(run.h.commandsOfType("failure").empty());
    EXPECT_EQ(run.told(), std::vector<Lag>{Lag::skippedAudio});
    // The pause outlasted the history by ten seconds: that much (and little more) was skipped, once.
    const auto skips = run.recogniser().skips();
    ASSERT_EQ(skips.size(), 1u);
    EXPECT_GE(skips[0].start, 10 * second);
    EXPECT_LE(skips[0].end, 23 * second);
    ASSERT_EQ(run.skipLines().size(), 1u);
    EXPECT_TRUE(run.skipLines()[0].starts_with("recogniser audio skipped source=0 start=" + std::to_string(skips[0].start) +
                                               " end=" + std::to_string(skips[0].end)));
    const auto ends = run.committedEnds();
    EXPECT_TRUE(std::find(ends.begin(), ends.end(), 10 * second) != ends.end());
    EXPECT_TRUE(std::find(ends.begin(), ends.end(), 30 * second) != ends.end()); // late, then caught up
    EXPECT_TRUE(std::find(ends.begin(), ends.end(), 90 * second) != ends.end());
}

// A final that lands in committed history (the recogniser finished the utterance after its
// caption was committed) is left out with a diagnostic line; the captions before and after stay.
TEST(RuntimeBusy, AFinalThatLandsInCommittedHistoryIsDroppedAndRecognitionGoesOn) {
    RecogniserScript script;
    script.cues = {{second, recognition(1, 1, {0, second}, "Hello", false)},
                   {second, ASREvent::finalizationMark(second, 1)},
                   {3 * second, recognition(2, 2, {second / 2, 2 * second}, "Hello there.", true)},
                   {4 * second, recognition(3, 3, {3 * second, 4 * second}, "Go on.", true)}};
    BusyRun run(script);
    run.start();
    run.speak(5s);
    EXPECT_EQ(run.stop(), "none");
    EXPECT_TRUE(run.h.commandsOfType("failure").empty());
    const auto lines = run.h.diagnostics();
    EXPECT_NE(std::find(lines.begin(), lines.end(),
                        "recognition dropped source=0 epoch=1 segment=2 start=8000 end=32000 reason=committed_history: "
                        "ASR cannot insert into committed history"),
              lines.end());
    EXPECT_EQ(run.committedEnds(), (std::vector<std::uint64_t>{second, 4 * second}));
}

// A probe that waited until its audio left the history is not answered: the engine would find the
// answer stale. The live recogniser was fed all along.
TEST(RuntimeBusy, AProbeWhoseAudioLeftTheHistoryIsDropped) {
    BusyRun run(RecogniserScript{});
    Gate probing;
    auto selector = std::make_shared<ScriptedLanguageSelector>(std::vector<ScriptedLanguageSelector::Answer>{
        {LanguageSelectionDecision{LanguageSelectionDecision::Outcome::accepted, "en-US"}, std::nullopt, probing}});
    run.h.options.languageSelector = selector;
    AuxiliaryScript analysis;
    // Speech from the first sample, settled second by second; one window heard as English.
    analysis.cues = {{second, AuxiliaryEvent{AuxiliaryEvent::SpeechSegment{1, 0, std::nullopt, second, second}}},
                     {3 * second, AuxiliaryEvent{AuxiliaryEvent::Lid{1, {0, 3 * second}, {{"en", 0.97}, {"es", 0.03}}, 40000}}}};
    for (std::uint64_t through = 2 * second; through <= 40 * second; through += second)
        analysis.cues.push_back({through, AuxiliaryEvent{AuxiliaryEvent::SpeechSegment{through / second, std::nullopt, std::nullopt, through, through}}});
    std::stable_sort(analysis.cues.begin(), analysis.cues.end(), [](const auto& a, const auto& b) { return a.fed < b.fed; });
    run.h.options.auxiliaryFactory = std::make_shared<ScriptedAuxiliaryFactory>(analysis);
    run.session = await(run.h.runtime()->start(0, "en-US", RecognitionBackend::system, {"en-US", "es-ES"})).session;
    pushAudio(*run.h.runtime(), run.session, 0, 4 * second);
    ASSERT_TRUE(eventually([&] { return selector->requests().size() == 1; }));
    pushAudio(*run.h.runtime(), run.session, 4 * second, 40 * second);
    // The probe ends after its audio left the 30-second history.
    const std::uint64_t id = selector->requests().at(0).id;
    probing.open();
    const std::string dropped = "language probe source=0 request=" + std::to_string(id) + " dropped: its audio left the history";
    EXPECT_TRUE(eventually([&] {
        const auto lines = run.h.diagnostics();
        return std::find(lines.begin(), lines.end(), dropped) != lines.end();
    }));
    await(run.h.runtime()->stop(0, true));
    EXPECT_TRUE(run.h.commandsOfType("language_selected").empty());
    EXPECT_EQ(run.recogniser().fed(), 40 * second);
}

// A probe takes the processor from the live recogniser: while the recogniser is behind, the probe
// waits; once it has caught up, the probe runs.
TEST(RuntimeBusy, AProbeWaitsWhileTheLiveRecogniserIsBehind) {
    RecogniserScript script;
    script.pauseAfter = second;
    script.pause = 10s;
    BusyRun run(script);
    auto selector = std::make_shared<ScriptedLanguageSelector>(std::vector<ScriptedLanguageSelector::Answer>{
        {LanguageSelectionDecision{LanguageSelectionDecision::Outcome::accepted, "en-US"}, std::nullopt, std::nullopt}});
    run.h.options.languageSelector = selector;
    // Speech from the first sample, settled block by block; one window heard as English.
    AuxiliaryScript analysis;
    analysis.cues = {{block, AuxiliaryEvent{AuxiliaryEvent::SpeechSegment{1, 0, std::nullopt, block, block}}}};
    for (std::uint64_t through = 2 * block; through <= 20 * second; through += block)
        analysis.cues.push_back({through, AuxiliaryEvent{AuxiliaryEvent::SpeechSegment{through / block, std::nullopt, std::nullopt, through, through}}});
    analysis.cues.push_back({3 * second, AuxiliaryEvent{AuxiliaryEvent::Lid{1, {0, 3 * second}, {{"en", 0.97}, {"es", 0.03}}, 40000}}});
    std::stable_sort(analysis.cues.begin(), analysis.cues.end(), [](const auto& a, const auto& b) { return a.fed < b.fed; });
    run.h.options.auxiliaryFactory = std::make_shared<ScriptedAuxiliaryFactory>(analysis);
    run.session = await(run.h.runtime()->start(0, "en-US", RecognitionBackend::system, {"en-US", "es-ES"})).session;
    run.speak(8s); // the engine asks about the window at 3.6 s, while the recogniser is held at 1 s
    EXPECT_FALSE(run.h.commandsOfType("lid").empty());
    EXPECT_TRUE(selector->requests().empty());
    run.speak(5s); // held 10 s, it catches up at 11 s
    EXPECT_TRUE(eventually([&] { return selector->requests().size() == 1; }));
    EXPECT_EQ(run.stop(), "none");
    EXPECT_TRUE(run.h.commandsOfType("failure").empty());
}

} // namespace
} // namespace TavikServices
