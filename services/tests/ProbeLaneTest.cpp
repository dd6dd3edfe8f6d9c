/*
 * Runs a probe's audio through BilingualVerifier::recognize with a scripted recogniser and checks
 * the lane that comes back: its status, text, coverage, confidence or error. LaneRig holds the
 * script, the loop and the clock; a test sets the script or a failure first, then starts the lane,
 * and only afterwards reads what the session was given. Nothing moves until the loop is run, and
 * time passes only when the clock is advanced, so a three-second limit is tested without waiting.
 * Two tests go without the rig: one feeds the result collector directly, the other checks the
 * lane's JSON form.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

#include "ServiceTestSupport.hpp"
#include "ScriptedRecogniser.hpp"
#include "SpeechTestSupport.hpp"
#include "SystemSpeech/BilingualVerifier.hpp"

using namespace TavikServices;
using namespace TavikServices::testing;
using Status = VerificationLane::Status;

namespace {

// Event positions in scripts are relative to the probe's start.
struct LaneRig {
    ManualLoop loop;
    std::shared_ptr<tavik::platform::VirtualClock> clock = std::make_shared<tavik::platform::VirtualClock>();
    RecogniserScript script;
    // Null until the maker has succeeded, so pushSizes() and finishes() can be read only after a
    // lane has got that far.
    std::shared_ptr<ScriptedRecogniserSession> session;
    // Specs are noted before makeError is thrown, so a failed attempt is listed too.
    std::vector<ASRSpec> made;
    std::optional<ServiceError> makeError;

    ProbeSessionMaker maker() {
        // Captures the rig by address, so the rig must stay in place until the task is done. The
        // observer is not used.
        return [this](const ASRSpec& spec, SystemSpeechObserver) -> std::shared_ptr<ASRSession> {
            made.push_back(spec);
            if (makeError) throw *makeError;
            session = std::make_shared<ScriptedRecogniserSession>(spec, script);
            return session;
        };
    }
    // Counts the times the session was finished with this drain flag: true lets it deliver its
    // remaining results, false ends it without.
    int finishes(bool drain) const {
        auto all = session->finishes();
        return static_cast<int>(std::count(all.begin(), all.end(), drain));
    }

    // The sample count and the range are given separately; callers keep the range's length equal
    // to the count. The limit is three seconds, and 7 and 9 come back as the first two fields of
    // the spec the maker receives.
    Task<VerificationLane> start(std::size_t samples, SampleRange range) {
        return spawn(loop.executor, BilingualVerifier::recognize("en-US", std::vector<float>(samples, 0.1f), range,
                                                                 std::chrono::seconds(3), 7, 9, maker(),
                                                                 ProbeEnvironment{loop.executor, clock, clock}));
    }
    // For lanes that end without time passing: a single run of the loop has to finish the task. A
    // lane that waits for its deadline needs start() instead. The check is an EXPECT because
    // ASSERT cannot be used in a function that returns a value.
    VerificationLane lane(std::size_t samples = 16000, SampleRange range = {0, 16000}) {
        auto task = start(samples, range);
        loop.run();
        EXPECT_TRUE(task.isDone());
        return task.result();
    }
};

} // namespace

TEST(ProbeLaneTest, FeedsChunksOfSixteenHundredSamplesToASessionAtTheProbeStart) {
    LaneRig rig;
    rig.lane(16000, {32000, 48000});
    // 16000 samples in chunks of 1600 make exactly ten, with no empty chunk at the end.
    EXPECT_EQ(rig.session->pushSizes(), std::vector<std::size_t>(10, 1600));
    ASSERT_EQ(rig.made.size(), 1u);
    // The last field is the probe's start, 32000, so the session knows where in the audio its
    // first sample lies.
    EXPECT_EQ(rig.made[0], ASRSpec(7, 9, "en-US", RecognitionBackend::system, 32000));
    EXPECT_EQ(rig.finishes(true), 1);

    LaneRig odd;
    odd.lane(16001, {0, 16001});
    // 16001 is ten chunks of 1600 and one sample over; the rest goes out as a chunk of one,
    // neither padded nor dropped.
    ASSERT_EQ(odd.session->pushSizes().size(), 11u);
    EXPECT_EQ(odd.session->pushSizes().back(), 1u);
}

TEST(ProbeLaneTest, TextCoverageAndConfidenceOfTheHeardResults) {
    LaneRig rig;
    // Blank text over the whole probe: if it counted as heard, coverage would be 1 and its 0.1
    // would lower the mean.
    auto blank = resultEvent(2, 3, {0, 16000}, " \n", true, 0.1);
    auto b = resultEvent(1, 2, {4000, 12000}, "B", false, std::nan(""));
    b.confidenceRuns.push_back({"B", 0.5});
    rig.script.onDrain = {resultEvent(0, 1, {0, 8000}, "A", false, 0.9), b, blank};
    auto lane = rig.lane();
    EXPECT_EQ(lane.status, Status::completed);
    EXPECT_EQ(lane.text, "AB");
    // The ranges 0-8000 and 4000-12000 overlap and together cover 12000 of 16000 samples, 0.75.
    // Adding their lengths would give 1.
    EXPECT_DOUBLE_EQ(lane.coverage, 0.75);
    EXPECT_EQ(lane.confidenceCount, 2);
    // (0.9 + 0.5) / 2 = 0.7, with a count of 2: the NaN and the blank result's 0.1 are both left
    // out.
    EXPECT_DOUBLE_EQ(*lane.confidenceMean, 0.7);
    EXPECT_EQ(lane.error, std::nullopt);

    LaneRig silent;
    auto empty = silent.lane();
    EXPECT_EQ(empty.status, Status::empty);
    EXPECT_EQ(empty.text, "");
    // With nothing heard the mean is absent rather than 0, which would read as a real, very low
    // confidence.
    EXPECT_EQ(empty.confidenceMean, std::nullopt);
    EXPECT_EQ(empty.confidenceCount, 0);
    EXPECT_EQ(empty.coverage, 0);
}

TEST(ProbeLaneTest, ResultRules) {
    auto mark = [](std::uint64_t through, std::uint64_t sequence) { return ASREvent::finalizationMark(through, sequence); };
    struct Case {
        const char* name;
        std::vector<ASREvent> events;
        std::string text; // or the lane's error
    };
    // The first two numbers of a result are its segment and its sequence. A sequence that is not
    // newer than the last is dropped before its range is checked, so the stale result reaching to
    // 99999 raises no error. A mark closes a segment only if its sequence matches: mark(100, 1)
    // protects "A" from the later update, mark(100, 0) does not. The probe ends at 16000, so 16001
    // is the first position outside.
    const Case cases[] = {
        {"beyond the probe", {resultEvent(0, 1, {0, 16001}, "A", false)}, "verification_results: Recognition is outside the probe audio"},
        {"stale and outside is ignored", {resultEvent(0, 2, {0, 100}, "A", false), resultEvent(1, 2, {0, 99999}, "B", false)}, "A"},
        {"finalised segment keeps its text",
         {resultEvent(0, 1, {0, 100}, "A", false), mark(100, 1), resultEvent(0, 2, {0, 100}, "", false)}, "A"},
        {"final update replaces", {resultEvent(0, 1, {0, 100}, "A", true), resultEvent(0, 2, {0, 100}, "C", true)}, "C"},
        {"final empty update removes", {resultEvent(0, 1, {0, 100}, "A", true), resultEvent(0, 2, {0, 100}, "", true)}, ""},
        {"non-final update of an open segment",
         {resultEvent(0, 1, {0, 100}, "A", false), resultEvent(0, 2, {0, 100}, "", false)}, ""},
        {"mark with another sequence is ignored",
         {resultEvent(0, 1, {0, 100}, "A", false), mark(100, 0), resultEvent(0, 2, {0, 100}, "", false)}, ""},
        {"mark beyond the probe", {resultEvent(0, 1, {0, 100}, "A", false), mark(16001, 1)},
         "verification_results: Finalization is outside the probe audio"},
    };
    for (const auto& c : cases) {
        LaneRig rig;
        rig.script.onDrain = c.events;
        auto lane = rig.lane();
        // The text column holds the error for failing rows and the lane's text for the others.
        EXPECT_EQ(lane.error ? *lane.error : lane.text, c.text) << c.name;
        if (lane.error) {
            EXPECT_EQ(lane.status, Status::error) << c.name;
        }
    }
}

TEST(ProbeLaneTest, TheTwoHundredFiftySeventhResultEventFailsEvenWhenStale) {
    VerificationResults results;
    results.range = SampleRange{0, 16000};
    results.record(resultEvent(0, 5, {0, 100}, "x", false));
    // One result with sequence 5 and 255 older ones make 256, the most that is accepted. The stale
    // ones change no text but still count, so a recogniser that keeps repeating itself also
    // reaches the limit.
    for (int i = 1; i < 256; ++i) results.record(resultEvent(0, 1, {0, 100}, "stale", false));
    EXPECT_EQ(results.count, 256);
    EXPECT_EQ(serviceErrorOf([&] { results.record(resultEvent(0, 1, {0, 100}, "stale", false)); }).description(),
              "verification_results: Candidate result limit exceeded");
    // Finalisation marks do not count.
    VerificationResults marks;
    marks.range = SampleRange{0, 16000};
    // 300 marks are more than the limit for results, and the count stays 0.
    for (int i = 0; i < 300; ++i) marks.record(ASREvent::finalizationMark(1, 0));
    EXPECT_EQ(marks.count, 0);
}

TEST(ProbeLaneTest, FailuresBecomeLanes) {
    LaneRig unmade;
    unmade.makeError = ServiceError("speech_unavailable", "No recogniser");
    auto lane = unmade.lane();
    EXPECT_EQ(lane.status, Status::error);
    EXPECT_EQ(lane.error, "speech_unavailable: No recogniser");
    // The maker threw before it assigned a session, so there is none to finish.
    EXPECT_EQ(unmade.session, nullptr);

    LaneRig unprepared;
    unprepared.script.prepareError = ServiceError("speech_assets_missing", "PocketSphinx fr-FR: supported; this computer has no speech model for fr-FR and nothing can be downloaded");
    lane = unprepared.lane();
    EXPECT_EQ(lane.status, Status::error);
    EXPECT_EQ(lane.error, "speech_assets_missing: PocketSphinx fr-FR: supported; this computer has no speech model for fr-FR and nothing can be downloaded");
    // The session exists by the time preparation fails, so it has to be ended, and without
    // draining. This path does so twice, which means a session must bear a repeated finish.
    EXPECT_EQ(unprepared.finishes(false), 2);
    EXPECT_EQ(lane.text, "");
    EXPECT_EQ(lane.coverage, 0);
}

TEST(ProbeLaneTest, StreamThatNeverEndsTimesOutOnTheDeadline) {
    LaneRig rig;
    rig.script.drainLeavesEventsOpen = true;
    // Uses start(), since lane() would expect the task to be done after one run.
    auto task = rig.start(16000, {0, 16000});
    rig.loop.run();
    EXPECT_FALSE(task.isDone());
    // 2999 ms is one short of the limit, and the next millisecond reaches it exactly. The loop
    // runs after each step so that whatever came due can go on.
    rig.clock->advance(std::chrono::milliseconds(2999));
    rig.loop.run();
    EXPECT_FALSE(task.isDone());
    rig.clock->advance(std::chrono::milliseconds(1));
    rig.loop.run();
    ASSERT_TRUE(task.isDone());
    auto lane = task.result();
    EXPECT_EQ(lane.status, Status::timeout);
    EXPECT_EQ(lane.error, "verification_timeout: Candidate recognition timed out");
    // Measured on the virtual clock, so the duration is exact.
    EXPECT_DOUBLE_EQ(lane.seconds, 3.0);
    EXPECT_GE(rig.finishes(false), 1);
}

TEST(ProbeLaneTest, LaneJsonRoundTrip) {
    VerificationLane lane{"en-US", Status::timeout, "", std::nullopt, 0, 0, 3, "verification_timeout: Candidate recognition timed out"};
    const std::string text = toJsonText(lane);
    EXPECT_EQ(text, R"({"locale":"en-US","status":"timeout","text":"","confidenceCount":0,"coverage":0,"seconds":3,)"
                    R"("error":"verification_timeout: Candidate recognition timed out"})");
    EXPECT_EQ(decodeJsonText<VerificationLane>(text), lane);
    // Turns the optional members round: now the mean is present and the error absent, so both
    // states of each have gone through JSON.
    lane.status = Status::completed;
    lane.confidenceMean = 0.5;
    lane.error.reset();
    EXPECT_EQ(decodeJsonText<VerificationLane>(toJsonText(lane)), lane);
    // A status outside the known names is refused rather than mapped to a default.
    EXPECT_THROW(decodeJsonText<VerificationLane>(R"({"locale":"x","status":"done","text":"","confidenceCount":0,"coverage":0,"seconds":0})"),
                 JsonError);
    // The numbers are required: leaving out count, coverage and seconds is an error, not zero.
    EXPECT_THROW(decodeJsonText<VerificationLane>(R"({"locale":"x","status":"empty","text":""})"), JsonError);
}
