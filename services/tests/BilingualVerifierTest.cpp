/*
 * Drives BilingualVerifier with scripted recognisers, a manual loop and a virtual clock, so
 * timeouts and cancellation happen without real waiting. A request opens a recogniser session for
 * the current locale and then one for the candidate, and the rig's factory records each locale as
 * it is asked for. The lanes' results come back in a single report whose reason tells why the
 * evidence was not enough. The tests cover request limits, the busy reply, timeout, cancellation
 * and the report's JSON form.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "ServiceTestSupport.hpp"
#include "ScriptedRecogniser.hpp"
#include "SpeechTestSupport.hpp"
#include "SystemSpeech/BilingualVerifier.hpp"

using namespace TavikServices;
using namespace TavikServices::testing;
using Status = VerificationLane::Status;

namespace {

// Locales starting with "silent" hear nothing; "stuck" never ends its stream; others hear one sentence.
struct VerifierRig {
    // The verifier's initialiser reads loop and clock, and members initialise in declaration
    // order, so both must stay above it.
    ManualLoop loop;
    std::shared_ptr<tavik::platform::VirtualClock> clock = std::make_shared<tavik::platform::VirtualClock>();
    std::vector<std::string> locales;
    // The factory captures this, so a rig must stay where it was built; a copied or moved one
    // would still record into the old object.
    std::shared_ptr<BilingualVerifier> verifier = std::make_shared<BilingualVerifier>(
        [this](const ASRSpec& spec, SystemSpeechObserver) -> std::shared_ptr<ASRSession> {
            locales.push_back(spec.locale);
            RecogniserScript script;
            // A stuck lane still hears its sentence; its event stream just stays open, so the lane
            // ends by timeout or cancellation.
            script.drainLeavesEventsOpen = spec.locale.starts_with("stuck");
            if (!spec.locale.starts_with("silent")) script.onDrain.push_back(resultEvent(0, 1, SampleRange{0, 8000}, "hello there", true));
            return std::make_shared<ScriptedRecogniserSession>(spec, script);
        },
        std::chrono::seconds(20), ProbeEnvironment{loop.executor, clock, clock});

    // Runs the loop until nothing is ready, which may leave the task unfinished. Check isDone()
    // before result(), or advance the clock and run the loop again.
    Task<VerificationReport> verify(VerificationRequest request) {
        auto task = spawn(loop.executor, verifier->verify(std::move(request)));
        loop.run();
        return task;
    }
};

// Builds a request whose range length matches its sample count. The range starts at 16000 rather
// than 0, so a report that lost the offset would show.
VerificationRequest request(std::size_t samples, std::string current = "en-US", std::string candidate = "fr-FR") {
    VerificationRequest out;
    out.source = 1;
    out.session = 2;
    out.epoch = 3;
    out.range = SampleRange{16000, 16000 + samples};
    out.current = std::move(current);
    out.candidate = std::move(candidate);
    out.samples.assign(samples, 0.1f);
    out.base = {VerificationBase{CaptionKey{1, 3, 7}, 2}};
    return out;
}

} // namespace

TEST(BilingualVerifierTest, RequestsOutsideTheLimitsAreRefused) {
    auto mismatch = request(16000);
    // The range now spans 16001 samples against 16000 in the buffer.
    mismatch.range.end += 1;
    auto empty = request(16000);
    empty.range.end = empty.range.start;
    auto withNaN = request(16000);
    withNaN.samples[5] = std::nanf("");
    auto fullBase = request(16000);
    fullBase.base.assign(512, VerificationBase{});
    auto overfullBase = request(16000);
    overfullBase.base.assign(513, VerificationBase{});
    struct Case {
        const char* name;
        VerificationRequest request;
        bool accepted;
    };
    // At 16000 samples a second the accepted lengths run from 16000 to 128000; one sample beyond
    // either end is refused.
    const Case cases[] = {
        {"one second", request(16000), true},
        {"eight seconds", request(128000), true},
        {"just under one second", request(15999), false},
        {"just over eight seconds", request(128001), false},
        {"range one sample longer than the audio", mismatch, false},
        {"empty range", empty, false},
        {"a NaN sample", withNaN, false},
        {"equal locales", request(16000, "en-US", "en-US"), false},
        {"locales differing in case", request(16000, "en-US", "en-us"), true},
        {"512 base entries", fullBase, true},
        {"513 base entries", overfullBase, false},
    };
    for (const auto& c : cases) {
        // A new rig for each case keeps the recorded locales to that case alone.
        VerifierRig rig;
        auto task = rig.verify(c.request);
        ASSERT_TRUE(task.isDone()) << c.name;
        if (c.accepted) {
            EXPECT_EQ(task.result().base, c.request.base) << c.name;
        } else {
            EXPECT_EQ(serviceErrorOf([&] { task.result(); }).description(),
                      "verification_input: Expected one to eight seconds of contiguous audio and two distinct locales")
                << c.name;
            // Refusal has to come before any recogniser is opened.
            EXPECT_TRUE(rig.locales.empty()) << c.name;
        }
    }
}

TEST(BilingualVerifierTest, ReasonSaysWhetherBothLanesCompleted) {
    VerifierRig rig;
    auto both = rig.verify(request(16000)).result();
    EXPECT_EQ(rig.locales, (std::vector<std::string>{"en-US", "fr-FR"}));
    ASSERT_EQ(both.lanes.size(), 2u);
    EXPECT_EQ(both.lanes[0].locale, "en-US");
    // The outcome is insufficient even when both lanes complete. The reason separates the two
    // situations: calibration_missing when both finished with text, incomplete_evidence when a
    // lane did not.
    EXPECT_EQ(both.outcome, VerificationOutcome::insufficient);
    EXPECT_EQ(both.reason, "calibration_missing");
    EXPECT_EQ(both.range, (SampleRange{16000, 32000}));

    auto silent = rig.verify(request(16000, "en-US", "silent-XX")).result();
    EXPECT_EQ(silent.lanes[1].status, Status::empty);
    EXPECT_EQ(silent.reason, "incomplete_evidence");
}

TEST(BilingualVerifierTest, ASecondRequestWhileBusyGetsTheBusyReport) {
    VerifierRig rig;
    // The first lane hangs, so this request keeps the verifier occupied until the clock moves.
    auto first = rig.verify(request(16000, "stuck-XX", "fr-FR"));
    EXPECT_FALSE(first.isDone());
    auto other = request(32000, "de-DE", "fr-FR");
    other.source = 9;
    // Being busy gives an ordinary report, not an exception. It has no lanes but echoes the second
    // request's own source, range and base, so the caller can match it to what was asked.
    auto busy = rig.verify(other).result();
    EXPECT_EQ(busy.reason, "busy");
    EXPECT_TRUE(busy.lanes.empty());
    EXPECT_EQ(busy.source, 9u);
    EXPECT_EQ(busy.range, other.range);
    EXPECT_EQ(busy.base, other.base);

    // This is the full limit given to the verifier in the rig. It ends the first lane only; the
    // second then runs and completes.
    rig.clock->advance(std::chrono::seconds(20));
    rig.loop.run();
    ASSERT_TRUE(first.isDone());
    auto report = first.result();
    EXPECT_EQ(report.lanes[0].status, Status::timeout);
    EXPECT_EQ(report.lanes[1].status, Status::completed);
    EXPECT_EQ(report.reason, "incomplete_evidence");
    EXPECT_EQ(rig.verify(request(16000)).result().reason, "calibration_missing"); // no longer busy
}

TEST(BilingualVerifierTest, CancellationFailsBetweenLanesAndMarksTheSecondLane) {
    VerifierRig rig;
    auto duringFirst = rig.verify(request(16000, "stuck-XX", "fr-FR"));
    // The cancel lands while the first lane waits, so the task throws and fr-FR is never opened.
    duringFirst.cancel();
    rig.loop.run();
    ASSERT_TRUE(duringFirst.isDone());
    EXPECT_THROW(duringFirst.result(), TaskCancelled);
    EXPECT_EQ(rig.locales, (std::vector<std::string>{"stuck-XX"}));

    // The en-US lane finishes within the same loop run, so this cancel lands in the second lane.
    // There the verifier returns a report with that lane marked as an error instead of throwing.
    auto duringSecond = rig.verify(request(16000, "en-US", "stuck-XX"));
    duringSecond.cancel();
    rig.loop.run();
    ASSERT_TRUE(duringSecond.isDone());
    auto report = duringSecond.result();
    ASSERT_EQ(report.lanes.size(), 2u);
    EXPECT_EQ(report.lanes[1].status, Status::error);
    EXPECT_EQ(report.lanes[1].error, "Task was cancelled");
    EXPECT_EQ(report.reason, "incomplete_evidence");

    // A cancelled run must also free the verifier for the next request.
    EXPECT_EQ(rig.verify(request(16000)).result().reason, "calibration_missing");
}

TEST(BilingualVerifierTest, ReportJson) {
    VerificationReport report;
    report.source = 1;
    report.session = 2;
    report.epoch = 3;
    report.range = SampleRange{0, 16000};
    report.base = {VerificationBase{CaptionKey{1, 3, 7}, 2}};
    // The two nullopt fields are left out of the JSON below, while zero counts and the empty text
    // are written.
    report.lanes = {VerificationLane{"en-US", Status::empty, "", std::nullopt, 0, 0, 0.5, std::nullopt}};
    report.reason = "incomplete_evidence";
    const std::string text = toJsonText(report);
    EXPECT_EQ(text, R"({"source":1,"session":2,"epoch":3,"range":{"start":0,"end":16000},)"
                    R"("base":[{"key":{"source":1,"epoch":3,"segment":7},"textRevision":2}],)"
                    R"("lanes":[{"locale":"en-US","status":"empty","text":"","confidenceCount":0,"coverage":0,"seconds":0.5}],)"
                    R"("outcome":"insufficient","reason":"incomplete_evidence"})");
    EXPECT_EQ(decodeJsonText<VerificationReport>(text), report);
    std::string mixed = text;
    // 12 is the length of "insufficient", so the whole word is swapped.
    mixed.replace(mixed.find("insufficient"), 12, "suspected_mixed");
    EXPECT_EQ(decodeJsonText<VerificationReport>(mixed).outcome, VerificationOutcome::suspectedMixed);
    std::string unknown = text;
    unknown.replace(unknown.find("insufficient"), 12, "maybe");
    // An unknown outcome is a reading error rather than a fallback to a default.
    EXPECT_THROW(decodeJsonText<VerificationReport>(unknown), JsonError);
}
