/*
 * Drives a speech session against a scripted fake recogniser on a hand-turned loop, so no audio is
 * decoded and no real time passes. A test hands Rig a script of transcripts due at given sample
 * counts, prepares the session, pushes samples, finishes, then compares the collected events and
 * error texts with exact expectations. Nothing in the session moves until the loop is run; Rig
 * does this inside its helpers, while tests of blocked calls spawn the work and run the loop
 * themselves. Reading has to be started with consume() before events or a stream error can be
 * checked.
 */
#include <gtest/gtest.h>

#include "ServiceTestSupport.hpp"
#include "SpeechTestSupport.hpp"
#include "SystemSpeech/SystemSpeechSession.hpp"
#include "SystemSpeech/EventText.hpp"
#include "speech/FakeSpeech.h"

using namespace TavikServices;
using namespace TavikServices::testing;
using tavik::platform::language::FakeLanguageIdentifier;
using tavik::platform::language::LanguageHypothesis;
using tavik::platform::speech::AnalyzerScript;
using tavik::platform::speech::AssetStatus;
using tavik::platform::speech::FakeSpeechSystem;
using tavik::platform::speech::ScriptStep;

namespace {

// A session on the fake recogniser, everything turned by one manual loop.
struct Rig {
    // Tests reach these fakes after construction too: the session holds the same shared objects,
    // so a status or language answer changed before prepare() still takes effect.
    ManualLoop loop;
    std::shared_ptr<FakeSpeechSystem> speech = std::make_shared<FakeSpeechSystem>();
    std::shared_ptr<FakeLanguageIdentifier> language = std::make_shared<FakeLanguageIdentifier>();
    std::shared_ptr<SystemSpeechSession> session;
    std::vector<ASREvent> events;
    std::exception_ptr streamError;
    bool streamEnded = false;

    // With the default origin of 16000, a time t in a script lands at 16000 + t * 16000 on the
    // source timeline, so 0.05 s becomes 16800.
    explicit Rig(AnalyzerScript script = {}, std::uint64_t origin = 16000,
                 SystemSpeechConfiguration configuration = SystemSpeechConfiguration{false, true, true}) {
        // Installed by default, so that prepare() succeeds; a test of missing assets overwrites
        // this entry.
        speech->statuses["en-US"] = AssetStatus::installed;
        speech->scripts["en-US"] = std::move(script);
        SystemSpeechEnvironment environment{speech, language, loop.executor,
                                           std::make_shared<tavik::platform::VirtualClock>()};
        session = std::make_shared<SystemSpeechSession>(ASRSpec(1, 2, "en-US", RecognitionBackend::system, origin), false, configuration,
                                                       SystemSpeechObserver(), environment);
    }

    // Reads the events until the stream ends, in the background of the loop.
    void consume() {
        // The task handle is dropped, so results come back through the Rig's fields. Reading
        // advances when a later call runs the loop.
        spawn(loop.executor, read(session->events(), this));
    }
    // Holds a plain pointer to the Rig, which must therefore stay in place and alive while the
    // loop can still resume this read.
    static Async<void> read(Mailbox<ASREvent> mailbox, Rig* rig) {
        try {
            while (auto event = co_await mailbox.next()) rig->events.push_back(std::move(*event));
        } catch (...) {
            rig->streamError = std::current_exception();
        }
        // Set after a normal end and after an error alike; streamError tells the two apart.
        rig->streamEnded = true;
    }

    // Runs an operation to its end and returns its error, if any.
    std::exception_ptr run(Async<void> operation) {
        // The loop runs until nothing more can proceed, which also carries the recogniser and the
        // event reader forward. An operation still waiting at that point fails the check, so calls
        // expected to block must be spawned directly instead.
        auto task = spawn(loop.executor, std::move(operation));
        loop.run();
        EXPECT_TRUE(task.isDone());
        try {
            task.result();
        } catch (...) {
            return std::current_exception();
        }
        return nullptr;
    }
    // Turns the outcome into text, with "none" for success, so a test compares success and failure
    // in the same way.
    std::string failure(Async<void> operation) {
        auto error = run(std::move(operation));
        return error ? errorDescription(error) : "none";
    }
};

// The sample value carries no meaning for the results, as the script supplies the transcripts; the
// count is what matters.
std::vector<float> tone(std::size_t count) { return std::vector<float>(count, 0.25f); }

} // namespace

TEST(SystemSpeechSessionTest, LifecycleAndInputErrors) {
    Rig rig;
    EXPECT_EQ(rig.failure(rig.session->push(tone(10))), "speech_lifecycle: Session is not accepting audio");
    EXPECT_EQ(rig.failure(rig.session->prepare()), "none");
    EXPECT_EQ(rig.failure(rig.session->prepare()), "speech_lifecycle: Session cannot be prepared twice");
    // Both sides of the allowed size are tried: an empty chunk, and 16001 samples, one above the
    // limit.
    EXPECT_EQ(rig.failure(rig.session->push({})), "invalid_audio: Expected 1 to 16000 finite mono samples");
    EXPECT_EQ(rig.failure(rig.session->push(tone(16001))), "invalid_audio: Expected 1 to 16000 finite mono samples");
    // One analyzer with zero samples: neither the push before prepare() nor the two rejected
    // chunks reached the recogniser.
    EXPECT_EQ(rig.speech->analyzedSamples(), (std::vector<std::uint64_t>{0}));
    EXPECT_EQ(rig.failure(rig.session->finish(true)), "none");
    EXPECT_EQ(rig.failure(rig.session->push(tone(10))), "speech_lifecycle: Session is not accepting audio");
    // Finishing does not return the session to its unprepared state, so it cannot be used for a
    // second stream.
    EXPECT_EQ(rig.failure(rig.session->prepare()), "speech_lifecycle: Session cannot be prepared twice");
}

TEST(SystemSpeechSessionTest, TheConfigurationDecidesWhatTheRecogniserReports) {
    using tavik::platform::speech::AnalyzerOptions;
    struct Case {
        const char* name;
        SystemSpeechConfiguration configuration;
        AnalyzerOptions options;
        std::vector<std::string> texts; // the events' texts, final ones marked with "!"
        bool confidence;
    };
    // The expected texts follow from the options: with the second one off, as in the verification
    // case, the partial "hello" is not reported and the final alone remains.
    const Case cases[] = {
        {"captions", {false, true, true}, {false, true, true}, {"hello", "hello world!"}, true},
        {"fast", {true, true, true}, {true, true, true}, {"hello", "hello world!"}, true},
        {"verification", verificationConfiguration, {false, false, true}, {"hello world!"}, true},
        {"no confidence", {false, true, false}, {false, true, false}, {"hello", "hello world!"}, false},
    };
    for (const auto& c : cases) {
        AnalyzerScript script;
        // The first step falls due once 1600 samples are in. No push can reach UINT64_MAX, so the
        // second waits for the end of input.
        script.steps = {{1600, transcript({{"hello", 0.0, 0.05}}, false), std::nullopt},
                        {UINT64_MAX, transcript({{"hello ", 0.0, 0.05}, {"world", 0.05, 0.1}}, true, 0.1), std::nullopt}};
        Rig rig(script, 16000, c.configuration);
        rig.consume();
        EXPECT_EQ(rig.failure(rig.session->prepare()), "none") << c.name;
        EXPECT_EQ(rig.failure(rig.session->push(tone(1600))), "none") << c.name;
        EXPECT_EQ(rig.failure(rig.session->finish(true)), "none") << c.name;
        // Comparing the whole list also shows that the session opened a single analyzer.
        EXPECT_EQ(rig.speech->openedOptions(), std::vector<AnalyzerOptions>{c.options}) << c.name;
        std::vector<std::string> texts;
        for (const auto& event : rig.events) {
            // Finalisation marks carry no text of their own and would add empty entries to the
            // list.
            if (event.finalizedThrough) continue;
            texts.push_back(event.text + (event.isFinal ? "!" : ""));
            EXPECT_EQ(event.confidence.has_value(), c.confidence) << c.name << ": " << event.text;
        }
        EXPECT_EQ(texts, c.texts) << c.name;
    }
}

TEST(SystemSpeechSessionTest, PrepareFailsWithTheAssetErrorAndLeavesTheSessionUnprepared) {
    Rig rig;
    // Replaces the installed status set by the Rig before prepare() looks at it.
    rig.speech->statuses["en-US"] = AssetStatus::supported;
    EXPECT_EQ(rig.failure(rig.session->prepare()),
              "speech_assets_missing: PocketSphinx en-US: supported; this computer has no speech model for en-US and nothing can be downloaded");
    EXPECT_EQ(rig.failure(rig.session->push(tone(10))), "speech_lifecycle: Session is not accepting audio");
    // A session that never ran ends its stream without events.
    rig.consume();
    EXPECT_EQ(rig.failure(rig.session->finish(false)), "none");
    EXPECT_TRUE(rig.streamEnded);
    EXPECT_FALSE(rig.streamError);
    EXPECT_TRUE(rig.events.empty());
}

TEST(SystemSpeechSessionTest, DrainDeliversSentenceEventsAndFinalisationMarksOnTheSourceTimeline) {
    AnalyzerScript script;
    script.steps = {
        {1600, transcript({{"hello ", 0.0, 0.05}}, false), std::nullopt},
        // A blank result sends nothing but still marks how far results are final.
        {3200, transcript({}, false, 0.05), std::nullopt},
        {UINT64_MAX, transcript({{"hello ", 0.0, 0.05, 0.8}, {"world", 0.1, 0.2, 0.6}}, true, 0.2), std::nullopt},
        // Finalised beyond the pushed audio: events, but no mark.
        {UINT64_MAX, transcript({{"again", 0.2, 0.25}}, true, 1.0), std::nullopt},
    };
    Rig rig(script);
    // The answer is keyed by the full text, so "hello world" gets language=en in the expected
    // lines while "hello " and "again" get none.
    rig.language->answers["hello world"] = {LanguageHypothesis{"en", 0.9}};
    rig.consume();
    EXPECT_EQ(rig.failure(rig.session->prepare()), "none");
    // Each push runs the loop to rest, so the steps at 1600 and 3200 samples fire one after the
    // other.
    for (int i = 0; i < 2; ++i) EXPECT_EQ(rig.failure(rig.session->push(tone(1600))), "none");
    EXPECT_EQ(rig.failure(rig.session->finish(true)), "none");
    EXPECT_EQ(rig.failure(rig.session->finish(true)), "none"); // the same outcome again

    ASSERT_TRUE(rig.streamEnded);
    EXPECT_FALSE(rig.streamError);
    std::vector<std::string> lines;
    for (const auto& event : rig.events) lines.push_back(describeEvent(event));
    // Two pushes end the audio at 16000 + 3200 = 19200. "again" would span 19200 to 20000 and is
    // cut to 19200..19200; its finalised time of 1.0 s would be 32000, so no mark follows. The
    // confidence of "hello world" is the mean of 0.8 and 0.6. A mark repeats the sequence of the
    // event before it, and the taken-back sentence uses up segment 0.
    EXPECT_EQ(lines, (std::vector<std::string>{
                         "segment=0 sequence=1 range=16000..16800 final=false confidence=0.90 text=\"hello \" words=1",
                         // the blank revision takes the shown sentence back, then marks what is final
                         "segment=0 sequence=2 range=16000..16800 final=false text=\"\" words=0",
                         "finalized through=16800 sequence=2",
                         "segment=1 sequence=3 range=16000..19200 final=true utterance_end language=en confidence=0.70 text=\"hello world\" words=2",
                         "finalized through=19200 sequence=3",
                         "segment=2 sequence=4 range=19200..19200 final=true utterance_end confidence=0.90 text=\"again\" words=1",
                     }));
}

TEST(SystemSpeechSessionTest, RecogniserErrorReachesTheConsumerAndStopsTheInput) {
    AnalyzerScript script;
    script.steps = {{1600, std::nullopt, std::string("decoder broke")}};
    Rig rig(script);
    rig.consume();
    EXPECT_EQ(rig.failure(rig.session->prepare()), "none");
    // The push that triggers the failure still succeeds, as it hands the audio over without
    // waiting for the recogniser's answer.
    EXPECT_EQ(rig.failure(rig.session->push(tone(1600))), "none");
    ASSERT_TRUE(rig.streamEnded);
    EXPECT_EQ(errorDescription(rig.streamError), "decoder broke");
    // Later calls report the recogniser's own error, not the general lifecycle error, so the cause
    // is kept.
    EXPECT_EQ(rig.failure(rig.session->push(tone(1600))), "decoder broke");
    EXPECT_EQ(rig.failure(rig.session->finish(true)), "decoder broke");
}

TEST(SystemSpeechSessionTest, StopWithoutDrainCutsANeverEndingStreamShort) {
    AnalyzerScript script;
    script.neverEnds = true;
    script.steps = {{1600, transcript({{"hello", 0.0, 0.05}}, false), std::nullopt}};
    Rig rig(script);
    rig.consume();
    EXPECT_EQ(rig.failure(rig.session->prepare()), "none");
    EXPECT_EQ(rig.failure(rig.session->push(tone(1600))), "none");
    // Spawned rather than run through failure(), which would count the unfinished drain as a test
    // failure.
    auto draining = spawn(rig.loop.executor, rig.session->finish(true));
    rig.loop.run();
    EXPECT_FALSE(draining.isDone()); // the recogniser never ends its stream
    auto stopping = spawn(rig.loop.executor, rig.session->finish(false));
    rig.loop.run();
    // The stop has to release the drain already waiting as well as complete itself; otherwise the
    // first caller would hang.
    ASSERT_TRUE(draining.isDone() && stopping.isDone());
    EXPECT_THROW(stopping.result(), TaskCancelled);
    EXPECT_TRUE(rig.streamEnded);
    EXPECT_TRUE(rig.streamError && isCancellation(rig.streamError));
    EXPECT_EQ(rig.speech->cancelledAnalyzers(), 1);
}

TEST(SystemSpeechSessionTest, PushWaitsWhileSixteenInputsAreQueued) {
    AnalyzerScript script;
    script.holdAnalysis = true;
    Rig rig(script);
    EXPECT_EQ(rig.failure(rig.session->prepare()), "none");
    // The recogniser holds the first input; sixteen more fill the queue.
    for (int i = 0; i < 17; ++i) EXPECT_EQ(rig.failure(rig.session->push(tone(100))), "none");
    // One input held plus sixteen queued makes seventeen, so this eighteenth push is the first to
    // find no room.
    auto waiting = spawn(rig.loop.executor, rig.session->push(tone(100)));
    rig.loop.run();
    EXPECT_FALSE(waiting.isDone());
    // Letting the held input go makes the recogniser take the next one, which frees one place for
    // the waiting push.
    rig.speech->release();
    rig.loop.run();
    EXPECT_TRUE(waiting.isDone());
    EXPECT_EQ(rig.failure(rig.session->finish(false)), "none");
}

// While a push waits for room, the recogniser's progress tells a slow recogniser (still taking
// audio, however slowly) from one that stopped.
TEST(SystemSpeechSessionTest, ProgressCountsTheAudioTheRecogniserHasDealtWith) {
    AnalyzerScript script;
    script.holdAnalysis = true;
    Rig rig(script);
    EXPECT_EQ(rig.failure(rig.session->prepare()), "none");
    for (int i = 0; i < 3; ++i) EXPECT_EQ(rig.failure(rig.session->push(tone(100))), "none");
    // Accepted pushes do not count: three are in, but the first is still held, so nothing has been
    // dealt with.
    EXPECT_EQ(rig.session->progress(), 0u);
    rig.speech->release();
    rig.loop.run();
    EXPECT_EQ(rig.session->progress(), 1u); // the held input; the next two wait at the recogniser
    // One release lets one input through, so two more bring the count from 1 to 3.
    rig.speech->release();
    rig.loop.run();
    rig.speech->release();
    rig.loop.run();
    EXPECT_EQ(rig.session->progress(), 3u);
    EXPECT_EQ(rig.failure(rig.session->finish(false)), "none");
}
