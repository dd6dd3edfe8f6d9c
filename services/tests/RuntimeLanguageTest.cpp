// Recogniser failures, auxiliary analysis and automatic language selection through the real engine.
#include <algorithm>
#include <chrono>

#include <gtest/gtest.h>

#include "RuntimeTestSupport.hpp"

namespace TavikServices {
namespace {

using namespace testing;
using namespace std::chrono_literals;

// Pushes audio straight into the runtime and checks how it reacts when recognisers, analyses or
// language probes fail, stall or answer. Scripted services emit events or errors at set sample
// counts, and gates hold a step until the test opens them. The work runs on other threads, so a
// test polls for a command or a diagnostic before it compares. Deadlines run on the harness's
// clock, which moves only when a test advances it. A failing recogniser ends its source, while a
// failing analysis is switched off and recognition continues.
TEST(RuntimeRecogniserFailure, AFailingRecogniserIsReportedOnceAndRefusesFurtherAudio) {
    RuntimeHarness h;
    RecogniserScript script;
    script.pushError = ServiceError("backpressure", "Bounded mailbox is full", std::nullopt,
                                    ServiceError::Arguments{{"capacity", "32"}, {"queued", "40"}});
    // The recogniser takes 3,200 of the 4,800 samples and then fails, which is the asr_cursor in
    // the diagnostic line.
    script.pushErrorAfter = 3200;
    h.factory = std::make_shared<ScriptedRecogniserFactory>(script);
    h.options.factory = h.factory;
    const SourceStatus status = await(h.runtime()->start(0, "en-US", RecognitionBackend::system, {}));
    pushAudio(*h.runtime(), status.session, 0, 4800);
    // Waits for the retirement and not just for the failure, so a second failure report sent on
    // the way there would show in the list below.
    eventually([&] { return !h.commandsOfType("retired").empty(); });

    // The engine gets the code and the message joined in one string. The arguments, the queue
    // length and the capacity, appear only in the diagnostic line.
    EXPECT_EQ(h.commandsOfType("failure"),
              (std::vector<std::string>{R"({"epoch":1,"message":"backpressure: Bounded mailbox is full","source":0,"type":"failure"})"}));
    EXPECT_EQ(h.diagnostics(), (std::vector<std::string>{
                                   "runtime failure stage=asr source=0 epoch=1 code=backpressure queued=40 capacity=32 asr_cursor=3200"}));
    // A later push throws the recogniser's own error code. Reaching the line after the push means
    // that nothing was thrown, and that is recorded as a failure.
    try {
        pushAudio(*h.runtime(), status.session, 4800, 6400);
        ADD_FAILURE() << "the failed run took more audio";
    } catch (const ServiceError& error) {
        EXPECT_EQ(error.code(), "backpressure");
    }
    try {
        // The stop reports the same failure under another code: source_failed, with the original
        // code moved into the message.
        await(h.runtime()->stop(0, true));
        ADD_FAILURE() << "the stop hid the failure";
    } catch (const ServiceError& error) {
        EXPECT_EQ(error.code(), "source_failed");
        EXPECT_EQ(error.message(), "backpressure: Bounded mailbox is full");
    }
}

TEST(RuntimeAuxiliary, AFailingAnalysisIsSwitchedOffAndRecognitionGoesOn) {
    RuntimeHarness h;
    AuxiliaryScript script;
    // No sample count is set for this error. The 1,600 samples of backlog in the line below show
    // that the analysis fails at the start of the audio.
    script.pushError = ServiceError("model_failed", "The model stopped");
    auto auxiliary = std::make_shared<ScriptedAuxiliaryFactory>(script);
    h.options.auxiliaryFactory = auxiliary;
    const SourceStatus status = await(h.runtime()->start(0, "en-US", RecognitionBackend::system, {}));
    pushAudio(*h.runtime(), status.session, 0, 4800);
    // The recogniser must have all 4,800 samples, which shows that the failed analysis did not
    // hold up its audio.
    eventually([&] { return h.factory->sessions().at(0)->fed() == 4800 && !h.diagnostics().empty(); });
    EXPECT_EQ(h.commandsOfType("auxiliary_disabled"),
              (std::vector<std::string>{R"({"session":1,"source":0,"type":"auxiliary_disabled"})"}));
    EXPECT_EQ(h.diagnostics(), (std::vector<std::string>{
                                   "auxiliary event=disabled source=0 backlog_samples=1600 reason=model_failed: The model stopped"}));
    // The value false means that the analysis was finished once and without draining; after a
    // draining stop it is true.
    eventually([&] { return auxiliary->sessions().at(0)->finishes() == std::vector<bool>{false}; });
    // This must not throw: unlike a failed recogniser, a failed analysis leaves the source able to
    // stop normally.
    await(h.runtime()->stop(0, true));
}

TEST(RuntimeAuxiliary, LiveAnalysisIsSwitchedOffWhenItPreparesTooLongOrFallsBehind) {
    struct Case {
        bool preparing; // the analysis never finishes preparing; else it never takes a block
        std::uint64_t pushed;
        std::string line;
    };
    // The first case fails on time alone, with a single block pushed. The second fails on samples
    // alone: 5 seconds at 16 kHz are 80,000 samples, and 83,200 are pushed while the analysis is
    // held at its gate.
    const Case cases[] = {
        {true, 1600, "auxiliary event=disabled source=0 backlog_samples=1600 reason=auxiliary_prepare_timeout: Optional model preparation exceeded 5 seconds"},
        {false, 83200, "auxiliary event=disabled source=0 backlog_samples=80000 reason=auxiliary_lag: Auxiliary audio backlog exceeded 5 seconds"},
    };
    for (const Case& c : cases) {
        RuntimeHarness h;
        h.options.realtime = true;
        AuxiliaryScript script;
        (c.preparing ? script.prepareGate : script.pushGate) = Gate();
        h.options.auxiliaryFactory = std::make_shared<ScriptedAuxiliaryFactory>(script);
        const SourceStatus status = await(h.runtime()->start(0, "en-US", RecognitionBackend::system, {}));
        pushAudio(*h.runtime(), status.session, 0, c.pushed);
        // Time moves only once a wait on the clock has begun. Advanced earlier, the 5 seconds
        // would pass before the deadline was set and it would never run out. The lag case needs no
        // clock.
        if (c.preparing) h.advanceWhenWaiting(1, 5s);
        // The command and the diagnostic line are two steps: wait for both.
        eventually([&] { return !h.commandsOfType("auxiliary_disabled").empty() && !h.diagnostics().empty(); });
        EXPECT_EQ(h.diagnostics(), (std::vector<std::string>{c.line}));
        // The analysis stays behind, yet it is switched off once only.
        EXPECT_EQ(h.commandsOfType("auxiliary_disabled").size(), 1u);
        // Recognition goes on without the analysis.
        pushAudio(*h.runtime(), status.session, c.pushed, c.pushed + 1600);
        // The total includes the block pushed after the switch-off, so the recogniser missed
        // nothing before or after it.
        eventually([&] { return h.factory->sessions().at(0)->fed() == c.pushed + 1600; });
    }
}

// A draining stop hands every input still queued to the analysis before finishing it.
TEST(RuntimeAuxiliary, ADrainingStopHandsOverEveryQueuedInputFirst) {
    RuntimeHarness h;
    h.options.realtime = true;
    AuxiliaryScript script;
    // The gate keeps the analysis from taking its first input, so the later ones pile up behind
    // it.
    script.pushGate = Gate();
    auto auxiliary = std::make_shared<ScriptedAuxiliaryFactory>(script);
    h.options.auxiliaryFactory = auxiliary;
    const SourceStatus status = await(h.runtime()->start(0, "en-US", RecognitionBackend::system, {}));
    pushAudio(*h.runtime(), status.session, 0, 8000); // five inputs; the first waits at the gate
    // Once the first input is at the gate, the other four are certain to be queued still when the
    // stop begins.
    eventually([&] { return script.pushGate->waiting() == 1; });
    // The stop runs as its own task because it cannot end while the gate is shut; awaiting it here
    // would keep the test from ever opening the gate.
    Task<void> stop = spawn(ThreadPool::shared().executor(), h.runtime()->stop(0, true));
    script.pushGate->open();
    // Ends the test if the stop hangs, since getting the result of an unfinished task would block.
    ASSERT_TRUE(eventually([&] { return stop.isDone(); }));
    EXPECT_NO_THROW(stop.get());
    const auto session = auxiliary->sessions().at(0);
    std::uint64_t next = 0;
    // Each input must start where the one before it ended: 0, 1600, 3200 and so on up to 8000. A
    // gap, a repeat or a change of order breaks the chain.
    for (const auto& input : session->inputs()) {
        EXPECT_EQ(input.block.start, next);
        next = input.block.end();
    }
    EXPECT_EQ(next, 8000u);
    // A single true: the analysis was finished once, with draining.
    EXPECT_EQ(session->finishes(), std::vector<bool>{true});
}

// Speech detection settles every 16,000 samples; language identification hears Chinese.
AuxiliaryScript chineseSpeech() {
    AuxiliaryScript script;
    // Gives six segments, at 16,000 to 96,000 samples with sequences 1 to 6. Only the first has a
    // start, at 0; the others just report how far the speech has been followed.
    for (std::uint64_t fed = 16000; fed <= 100000; fed += 16000) {
        AuxiliaryEvent::SpeechSegment segment{fed / 16000, fed == 16000 ? std::optional<std::uint64_t>(0) : std::nullopt,
                                              std::nullopt, fed, fed};
        script.cues.push_back({fed, AuxiliaryEvent{segment}});
    }
    // The analysis reports a window as soon as it is cut.
    script.cues.push_back({48000, AuxiliaryEvent{AuxiliaryEvent::Lid{1, {0, 48000}, {{"en", 0.02}, {"zh", 0.98}}, 40000}}});
    // The pushed audio ends at 100,000, which is no multiple of 16,000, so the rest gets a seventh
    // segment by hand.
    script.cues.push_back({100000, AuxiliaryEvent{AuxiliaryEvent::SpeechSegment{7, std::nullopt, std::nullopt, 100000, 100000}}});
    // The language window at 48,000 was added after the segment at 96,000, so the cues need
    // sorting. A stable sort keeps the segment at 48,000 ahead of the window with the same count,
    // as they were added.
    std::stable_sort(script.cues.begin(), script.cues.end(), [](const auto& a, const auto& b) { return a.fed < b.fed; });
    return script;
}

// Shared setup for a source that starts in en-US while its analysis hears Chinese. The selector
// accepts zh-CN, so the utterance in progress has to end before the source can change language.
struct LanguageRun {
    RuntimeHarness h;
    std::shared_ptr<ScriptedLanguageSelector> selector = std::make_shared<ScriptedLanguageSelector>(
        std::vector<ScriptedLanguageSelector::Answer>{
            {LanguageSelectionDecision{LanguageSelectionDecision::Outcome::accepted, "zh-CN"}, std::nullopt, std::nullopt}});

    // With true, the first recogniser never completes its draining finish, which leaves the
    // utterance's deadline to run out.
    explicit LanguageRun(bool drainNeverEnds) {
        RecogniserScript first;
        first.drainNeverEnds = drainNeverEnds;
        first.cues = {{3200, recognition(1, 1, {0, 3200}, "ni", false)}};
        h.factory = std::make_shared<ScriptedRecogniserFactory>();
        // The script is chosen by the locale of each new recogniser. Only en-US gets the partial
        // "ni"; the zh-CN one stays silent, so its replay produces no result. The script is
        // captured by copy because the lambda outlives this constructor.
        h.factory->scriptFor = [first](const ASRSpec& spec) { return spec.locale == "en-US" ? first : RecogniserScript{}; };
        h.options.factory = h.factory;
        h.options.languageSelector = selector;
        h.options.auxiliaryFactory = std::make_shared<ScriptedAuxiliaryFactory>(chineseSpeech());
    }
    // Returns once the audio is pushed; the selection happens later on other threads, so callers
    // wait for it through selected().
    void run() {
        const SourceStatus status = await(h.runtime()->start(0, "en-US", RecognitionBackend::system, {"en-US", "zh-CN"}));
        pushAudio(*h.runtime(), status.session, 0, 100000);
    }
    // Waits for the first selection. If none arrives, reading the first element throws and the
    // test fails there.
    std::string selected() {
        eventually([&] { return !h.commandsOfType("language_selected").empty(); });
        return h.commandsOfType("language_selected").at(0);
    }
    // The id is read from the request the selector received, so the tests assume no particular
    // number.
    std::uint64_t requestId() { return selector->requests().at(0).id; }
};

TEST(RuntimeLanguage, AnAcceptedSelectionEndsTheUtteranceAndReplaysInTheNewLanguage) {
    LanguageRun r(false);
    r.run();
    EXPECT_EQ(r.h.commandsOfType("enable_language_selection"),
              (std::vector<std::string>{R"({"session":1,"source":0,"type":"enable_language_selection"})"}));
    EXPECT_EQ(r.h.commandsOfType("speech_segment").at(0),
              R"({"end":null,"sequence":1,"session":1,"source":0,"start":0,"through":16000,"type":"speech_segment"})");
    EXPECT_EQ(r.h.commandsOfType("lid").at(0),
              R"({"epoch":1,"evidence":{"probabilities":{"en":0.02,"zh":0.98},"range":{"end":48000,"start":0},"speech_samples":40000},"source":0,"type":"lid"})");
    const std::string id = std::to_string(r.requestId());
    EXPECT_EQ(r.selected(), R"({"epoch":1,"locale":"zh-CN","outcome":"accepted","request_id":)" + id +
                                R"(,"session":1,"source":0,"type":"language_selected"})");
    // The probe gets the audio of the whole window, samples 0 to 48,000.
    EXPECT_EQ(r.selector->requests().at(0).samples.size(), 48000u);

    eventually([&] { return !r.h.commandsOfType("utterance_consumed").empty(); });
    const JSON consumed = JSON::parse(r.h.commandsOfType("utterance_consumed").at(0));
    EXPECT_NE(*consumed.find("request_id")->asUint(), 0u); // the engine's utterance request, not a drain
    // The old recogniser was fed up to the end of the utterance and not a sample further.
    EXPECT_EQ(r.h.factory->sessions().at(0)->fed(), *consumed.find("through")->asUint());
    // The old recogniser retires, the new one replays the retained audio in Chinese, and the replay
    // is given 10 s.
    eventually([&] { return r.h.factory->sessions().size() == 2; });
    EXPECT_EQ(r.h.factory->sessions().at(1)->spec().locale, "zh-CN");
    // The check comes before the clock moves, which shows that the timeout below is caused by the
    // 10 seconds.
    EXPECT_TRUE(r.h.commandsOfType("replay_timeout").empty());
    r.h.advanceWhenWaiting(1, 10s);
    eventually([&] { return !r.h.commandsOfType("replay_timeout").empty(); });
    // The timeout must name the epoch of the second recogniser, so the number is taken from its
    // spec.
    EXPECT_EQ(r.h.commandsOfType("replay_timeout").at(0),
              R"({"epoch":)" + std::to_string(r.h.factory->sessions().at(1)->spec().epoch) + R"(,"source":0,"type":"replay_timeout"})");
}

// Speech that begins: the start is set and the end is left empty. A cue at 64,000 with start
// 62,400 reports an onset 1,600 samples after it happened.
AuxiliaryScript::Cue onset(std::uint64_t fed, std::uint64_t sequence, std::uint64_t start) {
    return {fed, AuxiliaryEvent{AuxiliaryEvent::SpeechSegment{sequence, start, std::nullopt, fed, fed}}};
}
// The opposite of onset: only the end is set, and the same count serves as the cue and as how far
// the audio has been analysed.
AuxiliaryScript::Cue speechEnd(std::uint64_t fed, std::uint64_t sequence, std::uint64_t end) {
    return {fed, AuxiliaryEvent{AuxiliaryEvent::SpeechSegment{sequence, std::nullopt, end, fed, fed}}};
}
// A window is 48,000 samples long and may be reported later than it ends: fed 64,000 with end
// 48,000 gives the range 0 to 48,000. The end must be at least 48,000, because the subtraction is
// unsigned.
AuxiliaryScript::Cue window(std::uint64_t fed, std::uint64_t end, const std::string& language) {
    // The two languages are those of the candidates en-US and es-ES, and their probabilities add
    // up to one.
    const std::string other = language == "en" ? "es" : "en";
    return {fed, AuxiliaryEvent{AuxiliaryEvent::Lid{1, {end - 48000, end}, {{language, 0.97}, {other, 0.03}}, 40000}}};
}

// The engine asks about a window only once 9,600 samples followed it, whenever the analysis
// reported it; each request the engine still holds is probed and answered, one it dropped is not.
TEST(RuntimeLanguage, SettledWindowsBecomeRequestsAndDroppedRequestsAreNotProbed) {
    using Outcome = LanguageSelectionDecision::Outcome;
    // Each case runs on a harness of its own. The requests count what reached the selector, and
    // the answered indexes point into those requests, so a request that was made and then dropped
    // appears in the first only.
    struct Case {
        const char* name;
        std::vector<AuxiliaryScript::Cue> cues;
        std::uint64_t firstAnswerBy; // pushing waits here for the first answer (0: never waits)
        std::uint64_t pushed;
        bool firstProbeHangs;
        std::size_t requests;
        std::vector<std::size_t> answered; // indexes of the requests answered
        std::string status;                // the source's language status at the end
    };
    // A window ending at 48,000 settles at 57,600. With 56,000 samples pushed no request is made;
    // reported late, at 64,000, it still gives one. The window ending at 96,000 settles at
    // 105,600, within the 112,000 pushed. In the last case the onset at 64,000 comes after the
    // first request, and the window ending at 112,000 settles at 121,600 and is the one answered.
    const Case cases[] = {
        {"reported when cut, 3.25 s more audio", {onset(16000, 1, 0), window(48000, 48000, "en")}, 0, 100800, false,
         1, {0}, "accepted"},
        {"reported 1 s late", {onset(16000, 1, 0), window(64000, 48000, "en")}, 0, 100800, false, 1, {0}, "accepted"},
        {"audio ends 0.5 s after the window", {onset(16000, 1, 0), window(48000, 48000, "en")}, 0, 56000, false, 0, {},
         "pending"},
        {"after an accepted en-US a settled window hears es",
         {onset(16000, 1, 0), window(48000, 48000, "en"), window(96000, 96000, "es")}, 64000, 112000, false, 2, {0, 1},
         "accepted"},
        {"a speech onset drops the request being probed",
         {onset(16000, 1, 0), window(48000, 48000, "en"), speechEnd(60800, 2, 59200), onset(64000, 3, 62400),
          window(112000, 112000, "en")},
         0, 128000, true, 2, {1}, "accepted"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RuntimeHarness h;
        std::vector<ScriptedLanguageSelector::Answer> answers{
            {LanguageSelectionDecision{Outcome::accepted, "en-US"}, std::nullopt, std::nullopt}};
        // The hanging answer goes in front, so it meets the first request and the plain one is
        // left for the second. Nothing opens its gate, so that probe can end only by being given
        // up.
        if (c.firstProbeHangs) answers.insert(answers.begin(), {answers[0].decision, std::nullopt, Gate()});
        auto selector = std::make_shared<ScriptedLanguageSelector>(answers);
        h.options.languageSelector = selector;
        AuxiliaryScript script;
        script.cues = c.cues;
        h.options.auxiliaryFactory = std::make_shared<ScriptedAuxiliaryFactory>(script);
        const SourceStatus status = await(h.runtime()->start(0, "en-US", RecognitionBackend::system, {"en-US", "es-ES"}));
        std::uint64_t pushed = 0;
        // Pushing stops here until the first answer is in, so the window that hears es is certain
        // to come after en-US was accepted.
        if (c.firstAnswerBy) {
            pushAudio(*h.runtime(), status.session, 0, c.firstAnswerBy);
            eventually([&] { return !h.commandsOfType("language_selected").empty(); });
            pushed = c.firstAnswerBy;
        }
        pushAudio(*h.runtime(), status.session, pushed, c.pushed);
        // With no answer expected this holds at once, and the checks after the stop are what catch
        // an unwanted request.
        eventually([&] { return h.commandsOfType("language_selected").size() == c.answered.size(); });
        // An answer that came too late would leave the language pending.
        EXPECT_TRUE(eventually([&] { return h.core->sourceStatus(0).languageStatus == c.status; }));
        // The requests are read only after the draining stop, so one made during the stop is
        // counted too.
        await(h.runtime()->stop(0, true));

        const auto requests = selector->requests();
        EXPECT_EQ(requests.size(), c.requests);
        // A wrong count is already reported. The rest of the case is skipped because the indexes
        // might not exist, and the next case still runs.
        if (requests.size() != c.requests) continue;
        std::vector<std::uint64_t> answered;
        for (const auto& command : h.commandsOfType("language_selected"))
            answered.push_back(*JSON::parse(command).find("request_id")->asUint());
        std::vector<std::uint64_t> expected;
        // Answers are matched by request id, so an answer sent for the dropped request would fail
        // even though the number of answers is right.
        for (std::size_t index : c.answered) expected.push_back(requests.at(index).id);
        EXPECT_EQ(answered, expected);
        if (c.firstProbeHangs) {
            const std::string probe = "language probe source=0 request=" + std::to_string(requests.at(0).id) + " failed: ";
            const auto lines = h.diagnostics();
            // Only the beginning of the line is compared: it names the first request, and the
            // reason after it is left open.
            EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [&](const std::string& line) { return line.starts_with(probe); }));
        }
    }
}

// The engine checks a window's distribution only once it settled; evidence it refuses then switches
// the analysis off, and recognition goes on.
TEST(RuntimeLanguage, SettledEvidenceTheEngineRefusesSwitchesTheAnalysisOff) {
    RuntimeHarness h;
    h.options.languageSelector = std::make_shared<ScriptedLanguageSelector>(std::vector<ScriptedLanguageSelector::Answer>{});
    AuxiliaryScript script;
    // The window lists a single language, where the other windows in these tests list two. It is
    // reported at 48,000 like a good one, and the refusal comes only when the engine looks at it.
    script.cues = {onset(16000, 1, 0), {48000, AuxiliaryEvent{AuxiliaryEvent::Lid{1, {0, 48000}, {{"en", 1.0}}, 40000}}}};
    h.options.auxiliaryFactory = std::make_shared<ScriptedAuxiliaryFactory>(script);
    const SourceStatus status = await(h.runtime()->start(0, "en-US", RecognitionBackend::system, {"en-US", "es-ES"}));
    // 64,000 samples reach past 57,600, the point where the window settles, so the engine does
    // check it.
    pushAudio(*h.runtime(), status.session, 0, 64000);
    eventually([&] { return !h.commandsOfType("auxiliary_disabled").empty() && !h.diagnostics().empty(); });
    // Compares the line from the reason onwards and leaves out what stands before it.
    EXPECT_EQ(h.diagnostics().at(0).substr(h.diagnostics().at(0).find(" reason=")),
              " reason=invalid_language_evidence: Expected the complete finite language distribution");
    eventually([&] { return h.factory->sessions().at(0)->fed() == 64000; });
}

TEST(RuntimeLanguage, AnUtteranceThatDoesNotFinishInTenSecondsFailsTheSource) {
    LanguageRun r(true);
    r.run();
    r.selected();
    // The deadline belongs to the draining finish, so the clock must not move before that finish
    // has been asked for.
    eventually([&] { return r.h.factory->sessions().at(0)->finishes() == std::vector<bool>{true}; });
    // No failure may be reported while the clock stands still; the 10 seconds alone bring it.
    EXPECT_TRUE(r.h.commandsOfType("failure").empty());
    r.h.advanceWhenWaiting(1, 10s);
    eventually([&] { return !r.h.commandsOfType("failure").empty(); });
    EXPECT_EQ(r.h.commandsOfType("failure"),
              (std::vector<std::string>{R"({"epoch":1,"message":"ASR did not finish the utterance before its deadline","source":0,"type":"failure"})"}));
    // An utterance that failed to finish must not be reported to the engine as consumed.
    EXPECT_TRUE(r.h.commandsOfType("utterance_consumed").empty());
}

// A recogniser that works through its backlog towards the utterance's end (a busy computer) is
// given the time it keeps making progress in; once the progress stops, the deadline runs out.
TEST(RuntimeLanguage, AnUtteranceEndIsGivenTheTimeItsRecogniserKeepsMakingProgressIn) {
    LanguageRun r(true);
    r.run();
    r.selected();
    const auto session = r.h.factory->sessions().at(0);
    // Progress counts towards the utterance's end only after the finish was asked for, so the test
    // waits for it first.
    eventually([&] { return session->finishes() == std::vector<bool>{true}; });
    makeProgressForThreeDeadlines(r.h, *session, 10s);
    r.h.advanceWhenWaiting(1, 10s); // and then with none
    EXPECT_TRUE(eventually([&] { return !r.h.commandsOfType("failure").empty(); }));
}

} // namespace
} // namespace TavikServices
