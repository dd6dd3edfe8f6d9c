/*
 * Drives a Soniox speech session against an in-memory service on virtual time and checks how it
 * handles backlog, full buffers, stream faults, renewal and shutdown. The fixture wires one fake
 * cloud, one key source and one clock into each session. Tests then push audio at known sample
 * positions, move the clock in small steps and drain the loop after each step. Results are judged
 * from three records: the events the consumer collected, the time-stamped diagnostic lines and
 * what the cloud saw on each connection. Spawned work only moves on when the loop is drained, so a
 * test must step the clock before it expects a timer to fire.
 */
#include "Soniox/SonioxSession.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

#include "Async/Async.hpp"
#include "Foundation/ServiceError.hpp"
#include "ServiceTestSupport.hpp"
#include "SonioxFakeCloud.hpp"

using namespace TavikServices;
using namespace TavikServices::testing;
using namespace std::chrono_literals;
using tavik::platform::VirtualClock;

namespace {

// Pairs a diagnostic line with the virtual time at which it was written, so tests can measure the
// delay between a log line and a connection.
struct TimedLine {
    Instant at;
    std::string text;
};

// A session on a manual loop and a virtual clock, talking to an in-memory fake service.
struct CloudFixture : ::testing::Test {
    std::shared_ptr<ManualExecutor> loop = std::make_shared<ManualExecutor>();
    // The same clock serves as continuous and wall time, so key expiry dates and session timers
    // move together.
    std::shared_ptr<VirtualClock> clock = std::make_shared<VirtualClock>(*parseInternetDateTime("2030-01-01T00:00:00Z"));
    Instant start = clock->now();
    std::shared_ptr<FakeCloud> cloud;
    std::vector<TimedLine> lines;
    std::vector<Instant> connectedAt;
    // Read when a key is requested, so a test may fill it before or after makeSession, as long as
    // no key has been issued yet.
    std::vector<Duration> keyLifetimes; // per key; one hour after the list
    std::size_t keysIssued = 0;
    // While this is set, a key request throws before keysIssued is raised.
    std::optional<ServiceError> keyFailure;
    std::shared_ptr<SonioxSession> session;
    std::vector<ASREvent> events;
    std::exception_ptr eventsEnd;
    bool eventsEnded = false;
    Task<void> consumer;
    // Next sample position to send. A test that pushes by itself must advance this if it later
    // calls feed, because feed starts its blocks here.
    std::uint64_t pushed = 0;

    // Replaces the cloud and the session and clears the records that belong to one session. It
    // leaves lines, keyFailure and keyLifetimes alone, so tests that loop over several cases clear
    // lines themselves. With consume set to false nobody reads the events and they stay queued in
    // the session.
    void makeSession(bool realtime, std::vector<ScriptWord> script, std::uint64_t origin = 0, bool consume = true) {
        cloud = std::make_shared<FakeCloud>(std::move(script));
        pushed = origin;
        events.clear();
        eventsEnd = nullptr;
        eventsEnded = false;
        connectedAt.clear();
        keysIssued = 0;
        SonioxSessionEnvironment environment;
        environment.configuration = SonioxConfiguration{{"en", "de"}, true, false};
        environment.realtime = realtime;
        environment.diagnostic = [this](const std::string& line) { lines.push_back({clock->now(), line}); };
        environment.key = [this]() -> Async<SonioxCredential> {
            if (keyFailure) throw *keyFailure;
            // With lifetimes {600s, 130s} the first key lasts 600 s from its request, the second
            // 130 s, and a third would fall back to one hour.
            Duration lifetime = keysIssued < keyLifetimes.size() ? keyLifetimes[keysIssued] : Duration(1h);
            ++keysIssued;
            co_return SonioxCredential{"key-" + std::to_string(keysIssued), internetDateTime(clock->now() + lifetime)};
        };
        environment.connect = [this]() -> std::shared_ptr<SonioxSocket> {
            // Stamped before the socket exists, so a connection that fails at once still counts as
            // an attempt.
            connectedAt.push_back(clock->now());
            return std::make_shared<FakeCloudSocket>(cloud);
        };
        environment.continuous = clock;
        environment.wall = clock;
        environment.executor = SerialExecutor::over(loop);
        session = SonioxSession::make(std::move(environment), origin, "en-US");
        // The loop leaves normally when next() yields no event and through the catch when the
        // stream fails. eventsEnded becomes true either way, so a test for a normal end must also
        // check that eventsEnd is empty.
        if (consume) consumer = spawn(loop, [this]() -> Async<void> {
            try {
                while (auto event = co_await session->events().next()) events.push_back(std::move(*event));
            } catch (...) {
                eventsEnd = std::current_exception();
            }
            eventsEnded = true;
        });
        // Lets the consumer reach its first wait before the test goes on.
        loop->runUntilIdle();
    }

    // Ends a session the test left running, so no task stays suspended on the loop.
    void TearDown() override {
        // Tests that already finished their session come through here too, so finish has to accept
        // a second call.
        if (!session) return;
        auto finishing = spawn(loop, session->finish(false));
        // At most 600 steps of 100 ms, 60 s of virtual time, so a finish that never completes
        // cannot hang the test run.
        for (int i = 0; i < 600 && !finishing.isDone(); ++i) step(100ms);
        loop->runUntilIdle();
    }

    // Starts the operation and runs it as far as it gets without the clock moving. The returned
    // task may still be waiting on a timer, so callers either check isDone or step the clock
    // first; its failure surfaces only when result() is called.
    template <class T>
    Task<T> run(Async<T> operation) {
        auto task = spawn(loop, std::move(operation));
        loop->runUntilIdle();
        return task;
    }
    void step(Duration by = 20ms) {
        // Time moves before the loop runs, so a timer that falls due inside a step is seen at the
        // end of that step. The step size is therefore the precision of every measured delay.
        clock->advance(by);
        loop->runUntilIdle();
    }
    // Live audio: 100 ms blocks at their own pace while the clock moves on in 20 ms steps.
    void feed(Duration total, std::vector<Task<void>>* pushes = nullptr) {
        for (Duration elapsed{0}; elapsed < total; elapsed += 20ms) {
            // Blocks fall on multiples of 100 ms since start, not since the call. After idle(40ms)
            // the first block goes out three steps later, at 100 ms. The clock must sit on a
            // multiple of 20 ms here; from an offset of 10 ms the test would never match and no
            // audio would be sent.
            if ((clock->now() - start) % 100ms == Duration::zero()) {
                auto task = run(session->push(positionedAudio(pushed, 1600)));
                pushed += 1600;
                if (pushes) pushes->push_back(task);
            }
            step();
        }
    }
    void idle(Duration total) {
        for (Duration elapsed{0}; elapsed < total; elapsed += 20ms) step();
    }
    // Gives the drain up to 3000 steps of 20 ms, 60 s of virtual time. The task comes back even if
    // it is still running, which is why callers assert isDone.
    Task<void> finishDraining() {
        auto task = run(session->finish(true));
        for (int i = 0; i < 3000 && !task.isDone(); ++i) step();
        return task;
    }

    std::vector<TimedLine> linesStartingWith(const std::string& prefix) const {
        std::vector<TimedLine> found;
        for (const auto& line : lines)
            if (line.text.rfind(prefix, 0) == 0) found.push_back(line);
        return found;
    }
    // Joins the final events in order of arrival, so a word lost or repeated across a reconnect
    // shows up as a difference from the script text.
    std::string finalText() const {
        std::string text;
        for (const auto& event : events)
            if (event.isFinal) text += event.text;
        return text;
    }
    // Rethrows the stored exception so that serviceErrorOf can turn it into a value to compare.
    ServiceError sessionError() const {
        return serviceErrorOf([&] {
            if (eventsEnd) std::rethrow_exception(eventsEnd);
        });
    }
};

} // namespace

// Feeds the watch by hand with a lag, a second figure that grows with progress, and a time. No
// session or loop is involved, so each verdict depends only on these numbers and on what earlier
// calls left behind.
TEST(SonioxBacklogWatch, VerdictsFollowTheLagAndItsProgress) {
    Instant t0{};
    auto at = [&](Duration d) { return t0 + d; };
    SonioxBacklogWatch live{t0, true, {}, {}};
    // A live lag of 15000 asks for recovery at once, only one second in; 14999 at the same moment
    // does not.
    EXPECT_EQ(live.observe(15000, 0, at(1s)), SonioxBacklogWatch::Verdict::recover);
    EXPECT_EQ(live.observe(14999, 0, at(1s)), SonioxBacklogWatch::Verdict::none);
    // Starts a watch at 12000. Three seconds later the lag is 11800, a drop of only 200, and the
    // verdict turns to recover; at two seconds the same lag was still tolerated.
    EXPECT_EQ(live.observe(12000, 0, at(6s)), SonioxBacklogWatch::Verdict::watching);
    EXPECT_EQ(live.observe(11800, 0, at(8s)), SonioxBacklogWatch::Verdict::none);
    EXPECT_EQ(live.observe(11800, 0, at(9s)), SonioxBacklogWatch::Verdict::recover);
    SonioxBacklogWatch improving{t0, true, {}, {}};
    improving.observe(12000, 0, at(6s));
    // A drop of 300 over the same three seconds counts as progress, and the low mark moves down to
    // 11700 so that later progress is measured from there.
    EXPECT_EQ(improving.observe(11700, 0, at(9s)), SonioxBacklogWatch::Verdict::none);
    EXPECT_EQ(improving.low->lag, 11700u);

    SonioxBacklogWatch file{t0, false, {}, {}};
    // In file mode a lag of 6000 is enough to start the watch, and no progress for three seconds
    // asks for recovery. One less, 5999, ends the watch and clears the low mark.
    EXPECT_EQ(file.observe(6000, 0, at(6s)), SonioxBacklogWatch::Verdict::watching);
    EXPECT_EQ(file.observe(6000, 0, at(9s)), SonioxBacklogWatch::Verdict::recover);
    EXPECT_EQ(file.observe(5999, 0, at(9s)), SonioxBacklogWatch::Verdict::none);
    EXPECT_FALSE(file.low);

    SonioxBacklogWatch healthy{t0, false, {}, {}};
    // The lag stays low from 6 s on. At 35 s that is 29 s, one too few; at 36 s it is 30 s and the
    // verdict becomes healthy, and it stays so until the lag of 2000 breaks the run.
    EXPECT_EQ(healthy.observe(100, 1000, at(6s)), SonioxBacklogWatch::Verdict::none);
    EXPECT_EQ(healthy.observe(100, 2000, at(35s)), SonioxBacklogWatch::Verdict::none);
    EXPECT_EQ(healthy.observe(100, 3000, at(36s)), SonioxBacklogWatch::Verdict::healthy);
    EXPECT_EQ(healthy.observe(100, 4000, at(37s)), SonioxBacklogWatch::Verdict::healthy);
    EXPECT_EQ(healthy.observe(2000, 5000, at(38s)), SonioxBacklogWatch::Verdict::none);
}

// The session is never prepared, so nothing leaves the buffer. 479999 samples plus one make
// 480000, which is 30 s at 16 kHz; an empty push still succeeds on the full buffer, and the next
// single sample is refused.
TEST_F(CloudFixture, FileModeHoldsThirtySecondsAndRefusesMore) {
    makeSession(false, {});
    run(session->push(std::vector<float>(479999, 0.0f))).result();
    run(session->push(std::vector<float>(1, 0.0f))).result();
    run(session->push({})).result();
    ServiceError full = serviceErrorOf([&] { run(session->push(std::vector<float>(1, 0.0f))).result(); });
    EXPECT_EQ(full, ServiceError("soniox_buffer",
                                 "Soniox cannot keep up: the 30-second audio buffer is full. Transcription stopped; "
                                 "audio may be missing.",
                                 "soniox_audio_backlog"));
    // One sample is a sixteenth of a millisecond, so incoming_ms rounds down to 0. The two lag
    // figures are unavailable because there is no stream to measure.
    EXPECT_EQ(lines.back().text, "Soniox audio buffer full retained_ms=30000 incoming_ms=0 limit_ms=30000 "
                                 "send_backlog_ms=unavailable processing_lag_ms=unavailable warming=false");
    // The refused sample must not move the end of the buffer.
    EXPECT_EQ(session->bufferEnd(), 480000u);
    std::vector<float> withNaN(10, 0.0f);
    withNaN[3] = NAN;
    // The buffer is still full at this point, so getting invalid_audio shows that samples are
    // validated before room is checked.
    EXPECT_EQ(serviceErrorOf([&] { run(session->push(withNaN)).result(); }).code(), "invalid_audio");
}

TEST_F(CloudFixture, LiveModeWithoutAStreamKeepsTheLastTwoSeconds) {
    makeSession(true, {});
    // Thirty blocks of 1600 make 48000 samples. Live mode accepts every push and drops the oldest
    // audio instead, keeping 32000 samples, so the buffer starts at 16000.
    for (int i = 0; i < 30; ++i) run(session->push(positionedAudio(1600 * i, 1600))).result();
    EXPECT_EQ(session->bufferEnd() - session->bufferStart(), 32000u);
    EXPECT_EQ(session->bufferStart(), 16000u);
}

// With no stream to drain, finish must still close the event queue normally, or the consumer would
// wait forever.
TEST_F(CloudFixture, DrainingANeverPreparedSessionEndsItsEvents) {
    makeSession(true, {});
    run(session->finish(true)).result();
    EXPECT_TRUE(eventsEnded);
    EXPECT_FALSE(eventsEnd);
}

TEST_F(CloudFixture, AFileStreamsToTheEndAndEveryFinalWordArrivesOnce) {
    auto script = regularScript(8000, 24);
    makeSession(false, script);
    auto prepare = run(session->prepare());
    ASSERT_TRUE(prepare.isDone()); // file mode does not wait for the network
    // Half a second of audio follows the last word, so that the word lies well inside the stream.
    std::uint64_t end = script.back().end + 8000;
    while (pushed < end) {
        run(session->push(positionedAudio(pushed, 1600))).result();
        pushed += 1600;
        // Each 100 ms block costs only 20 ms of clock time, so the file arrives five times faster
        // than real time.
        step();
    }
    ASSERT_TRUE(finishDraining().isDone());
    EXPECT_EQ(finalText(), scriptText(script));
    EXPECT_TRUE(eventsEnded);
    EXPECT_FALSE(eventsEnd);
    auto connections = cloud->connections();
    ASSERT_EQ(connections.size(), 1u);
    EXPECT_EQ(connections[0].apiKey, "key-1");
    EXPECT_EQ(*connections[0].configuration->find("language_hints"), JSON::parse(R"(["en","de"])"));
    // An exact total shows that no audio was dropped or sent twice on the single connection.
    EXPECT_EQ(connections[0].samples, end);
    EXPECT_TRUE(connections[0].endOfAudio);
    // The temporary key must not appear in any diagnostic line.
    for (const auto& line : lines) EXPECT_EQ(line.text.find("key-1"), std::string::npos) << line.text;
}

TEST_F(CloudFixture, FourRecoverableFailuresBackOffOneTwoFourSecondsThenEndTheSession) {
    makeSession(false, regularScript(8000, 10));
    // Connections 0 to 3 all fail: the first attempt and its three retries.
    for (std::size_t i = 0; i < 4; ++i) cloud->addFault(i, {CloudFault::Kind::errorReply, 3200, 503, "unavailable"});
    run(session->prepare());
    run(session->push(positionedAudio(0, 48000))).result();
    // The waits add up to 1 + 2 + 4 = 7 s, so 10 s covers the whole sequence.
    idle(10s);
    auto reconnecting = linesStartingWith("Soniox reconnecting");
    ASSERT_EQ(reconnecting.size(), 3u);
    for (std::size_t n = 0; n < 3; ++n) {
        EXPECT_EQ(reconnecting[n].text,
                  "Soniox reconnecting (attempt " + std::to_string(n + 1) + "/3); replay samples 0..<48000");
        // connectedAt[0] is the first attempt, so retry n is found at n + 1. The wait doubles each
        // time: 1 s for n = 0, 2 s for n = 1, 4 s for n = 2.
        EXPECT_EQ(connectedAt.at(n + 1) - reconnecting[n].at, Duration(1s) * (1 << n)) << n;
    }
    EXPECT_EQ(linesStartingWith("Soniox stream ended (HTTP 503, unavailable)").size(), 4u);
    ASSERT_TRUE(eventsEnded);
    ServiceError error = sessionError();
    EXPECT_EQ(error, ServiceError("soniox_connection", "Soniox connection failed after three retries; transcription stopped",
                                  "soniox_recovery_exhausted"));
}

// Each case lists one fault per connection, and the final count shows that the session gave up
// right after the last one. A first 401 gets one more connection, while a plain 400 or 404 ends
// the session at once.
TEST_F(CloudFixture, RemoteErrorsThatEndTheSession) {
    struct Case {
        const char* name;
        std::vector<CloudFault> faults;
        std::string message;
    };
    const std::string letters(100, 'x');
    // An empty type is reported as unknown. The long one loses its hyphen and space and is cut at
    // 80 characters: the 7 of badtype and 73 of the 100 letters.
    const Case cases[] = {
        {"second 401 before a healthy period",
         {{CloudFault::Kind::errorReply, 3200, 401, "unauthorized"}, {CloudFault::Kind::errorReply, 3200, 401, "unauthorized"}},
         "Soniox rejected the stream (HTTP 401, unauthorized); check service access and retry"},
        {"unrecoverable status", {{CloudFault::Kind::errorReply, 3200, 400, ""}},
         "Soniox rejected the stream (HTTP 400, unknown); check service access and retry"},
        {"long type", {{CloudFault::Kind::errorReply, 3200, 404, "bad-type " + letters}},
         "Soniox rejected the stream (HTTP 404, badtype" + letters.substr(0, 73) + "); check service access and retry"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        lines.clear();
        makeSession(false, regularScript(8000, 10));
        for (std::size_t i = 0; i < c.faults.size(); ++i) cloud->addFault(i, c.faults[i]);
        run(session->prepare());
        run(session->push(positionedAudio(0, 48000))).result();
        idle(3s);
        ASSERT_TRUE(eventsEnded);
        EXPECT_EQ(sessionError(), ServiceError("soniox_remote", c.message));
        EXPECT_EQ(cloud->connectionCount(), c.faults.size());
    }
}

// Only connection 0 is faulty, so the second one has to replay the audio and still yield the full
// text without repeats. The expired-key case carries status 400, which ends a session for other
// types; here the type makes it recoverable.
TEST_F(CloudFixture, StreamFaultsThatReconnect) {
    struct Case {
        const char* name;
        CloudFault fault;
        const char* line; // written before the reconnecting line, or ""
    };
    const Case cases[] = {
        {"early finish", {CloudFault::Kind::earlyFinished, 3200, 0, ""}, "Soniox stream ended (HTTP 503, unexpected_stream_end)"},
        {"abrupt close", {CloudFault::Kind::abruptClose, 3200, 0, ""}, ""},
        {"oversized message", {CloudFault::Kind::oversized, 3200, 0, ""}, ""},
        {"temporary key expired", {CloudFault::Kind::errorReply, 3200, 400, "temp_api_key_session_expired"},
         "Soniox stream ended (HTTP 400, temp_api_key_session_expired)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        lines.clear();
        auto script = regularScript(8000, 10);
        makeSession(false, script);
        cloud->addFault(0, c.fault);
        run(session->prepare());
        run(session->push(positionedAudio(0, 96000))).result();
        pushed = 96000;
        idle(3s);
        EXPECT_EQ(linesStartingWith("Soniox reconnecting (attempt 1/3)").size(), 1u);
        // Cases with an empty line check only the reconnecting message.
        if (*c.line) {
            EXPECT_EQ(linesStartingWith(c.line).size(), 1u);
        }
        ASSERT_TRUE(finishDraining().isDone());
        EXPECT_EQ(finalText(), scriptText(script));
        EXPECT_EQ(cloud->connectionCount(), 2u);
    }
}

TEST_F(CloudFixture, AnInvalidReplyEndsTheSession) {
    makeSession(false, regularScript(8000, 10));
    cloud->addFault(0, {CloudFault::Kind::nonJson, 3200, 0, ""});
    run(session->prepare());
    run(session->push(positionedAudio(0, 48000))).result();
    idle(1s);
    ASSERT_TRUE(eventsEnded);
    EXPECT_EQ(sessionError(), ServiceError("soniox_protocol", "Invalid Soniox response"));
}

TEST_F(CloudFixture, SilenceOfMoreThanTwentyFiveSecondsWhileResultsAreOwedTimesOut) {
    makeSession(false, regularScript(8000, 10));
    cloud->addFault(0, {CloudFault::Kind::stall, 16000, 0, ""});
    run(session->prepare());
    run(session->push(positionedAudio(0, 48000))).result();
    idle(3s);
    auto stream = session->activeStream();
    ASSERT_TRUE(stream);
    // Copied now, because the timeout replaces the active stream and its receive time with it.
    Instant lastReceived = stream->lastReceived;
    idle(30s);
    auto ended = linesStartingWith("Soniox stream ended (HTTP 408, response_timeout)");
    ASSERT_EQ(ended.size(), 1u);
    // The limit itself is still allowed; the timeout must come after more than 25 s and within one
    // further second.
    EXPECT_GT(ended[0].at - lastReceived, Duration(25s));
    EXPECT_LE(ended[0].at - lastReceived, Duration(26s));
    EXPECT_EQ(linesStartingWith("Soniox reconnecting (attempt 1/3)").size(), 1u);
}

TEST_F(CloudFixture, AnIdleStreamSendsAKeepAliveEveryTenSeconds) {
    makeSession(true, {});
    auto prepare = run(session->prepare());
    ASSERT_TRUE(prepare.isDone()); // the configuration went out at once
    prepare.result();
    // Stops one 20 ms step short of ten seconds, so the next step decides whether the timer fires
    // exactly on time.
    idle(9980ms);
    EXPECT_EQ(cloud->connections().at(0).keepAlives, 0);
    idle(20ms);
    EXPECT_EQ(cloud->connections().at(0).keepAlives, 1);
    idle(10s);
    EXPECT_EQ(cloud->connections().at(0).keepAlives, 2);
}

// The key error is retried like a lost connection, so prepare stays pending through waits of 1 + 2
// + 4 = 7 s. It then reports the session's final connection error, not the soniox_key error behind
// it.
TEST_F(CloudFixture, ALivePrepareFailsWithTheRunLoopsError) {
    makeSession(true, {});
    keyFailure = ServiceError("soniox_key", "Cannot obtain a Soniox temporary key; check the network and retry");
    auto prepare = run(session->prepare());
    idle(8s);
    ASSERT_TRUE(prepare.isDone());
    EXPECT_EQ(serviceErrorOf([&] { prepare.result(); }).code(), "soniox_connection");
}

TEST_F(CloudFixture, StreamsRotateAtTwoMinutesAndBeforeTheKeyExpiresWithoutLosingOrRepeatingWords) {
    // Key 1 outlives the 120 s limit; key 2 expires 130 s after it was issued.
    keyLifetimes = {600s, 130s};
    auto script = regularScript(8000, 690); // ~276 s of words
    makeSession(true, script);
    auto prepare = run(session->prepare());
    idle(40ms);
    ASSERT_TRUE(prepare.isDone());
    // Runs past the last word, so both renewals happen while speech is being recognised.
    feed(300s);
    ASSERT_TRUE(finishDraining().isDone());
    auto renewals = linesStartingWith("Soniox renewal started");
    ASSERT_GE(renewals.size(), 2u);
    EXPECT_NE(renewals[0].text.find("reason=session_limit"), std::string::npos) << renewals[0].text;
    EXPECT_NEAR((renewals[0].at - start) / 1s, 120, 1);
    // A lifetime of 130 s is barely longer than the 120 s stream limit, so this reason appears
    // only if the session renews well ahead of the expiry.
    EXPECT_NE(renewals[1].text.find("reason=key_expiry"), std::string::npos) << renewals[1].text;
    EXPECT_GE(linesStartingWith("Soniox parallel handoff").size(), 2u);
    EXPECT_EQ(finalText(), scriptText(script));
    EXPECT_FALSE(eventsEnd);
}

TEST_F(CloudFixture, AStalledLiveStreamJumpsToTheLiveEdgeAndReportsTheSkippedAudio) {
    auto script = regularScript(8000, 60);
    makeSession(true, script);
    cloud->addFault(0, {CloudFault::Kind::stall, 32000, 0, ""});
    run(session->prepare());
    idle(40ms);
    feed(25s);
    ASSERT_EQ(linesStartingWith("Soniox live jump requested").size(), 1u);
    EXPECT_TRUE(linesStartingWith("Soniox reconnecting").empty()); // a jump is not a reconnect
    ASSERT_EQ(cloud->connectionCount(), 2u);
    // The gap is reported as an event in the same queue as the text, so the search for later words
    // can start from it.
    auto skipped = std::find_if(events.begin(), events.end(), [](const ASREvent& e) { return e.skippedAudio.has_value(); });
    ASSERT_NE(skipped, events.end());
    std::uint64_t resumedAt = skipped->skippedAudio->end;
    // The end of the reported gap must be the first sample of the new connection, so that nothing
    // is lost or repeated unreported between them.
    EXPECT_EQ(*cloud->connections().at(1).origin, resumedAt);
    auto skippedLines = linesStartingWith("Soniox live audio skipped start=" + std::to_string(skipped->skippedAudio->start) +
                                          " end=" + std::to_string(resumedAt));
    EXPECT_EQ(skippedLines.size(), 1u);
    // Words after the jump are recognised again.
    auto later = std::find_if(skipped, events.end(), [&](const ASREvent& e) { return !e.text.empty(); });
    ASSERT_NE(later, events.end());
    EXPECT_GE(later->range.start, resumedAt);
}

TEST_F(CloudFixture, FinishingWithoutDrainDiscardsQueuedEventsAndClosesTheStream) {
    // No consumer is started, so the recognised words are still queued when finish is called.
    makeSession(true, regularScript(8000, 20), 0, false);
    run(session->prepare());
    idle(40ms);
    feed(2s);
    EXPECT_GT(session->events().count(), 0);
    auto finish = run(session->finish(false));
    idle(40ms);
    ASSERT_TRUE(finish.isDone());
    finish.result();
    // Without a drain the reader gets a cancellation rather than a normal end, and later pushes
    // are refused in the same way.
    EXPECT_THROW(run(session->events().next()).result(), TaskCancelled);
    EXPECT_TRUE(cloud->connections().at(0).closedByClient);
    EXPECT_THROW(run(session->push(positionedAudio(pushed, 10))).result(), TaskCancelled);
}

// Key and connect stay unset because neither session is prepared. Both come from one environment,
// yet each must have its own event queue and executor, and an empty buffer whose start and end
// equal the origin in its spec.
TEST(SonioxFactory, EachSessionStartsAtItsOwnOriginWithTheLocalesServiceLanguage) {
    SonioxSessionEnvironment environment;
    environment.continuous = environment.wall = std::make_shared<VirtualClock>();
    SonioxFactory factory(environment);
    auto first = std::dynamic_pointer_cast<SonioxSession>(factory.make(ASRSpec(1, 1, "nb-NO", RecognitionBackend::cloud, 16000)));
    auto second = std::dynamic_pointer_cast<SonioxSession>(factory.make(ASRSpec(1, 2, "en-US", RecognitionBackend::cloud, 32000)));
    ASSERT_TRUE(first && second);
    EXPECT_EQ(first->bufferStart(), 16000u);
    EXPECT_EQ(first->bufferEnd(), 16000u);
    EXPECT_EQ(first->results().fallbackLanguage(), "no");
    EXPECT_EQ(second->bufferStart(), 32000u);
    EXPECT_NE(&first->events(), &second->events());
    EXPECT_NE(first->executor(), second->executor());
}

TEST_F(CloudFixture, AServiceThatDoesNotFinishWithinFifteenSecondsOfTheEndOfAudioFails) {
    makeSession(false, regularScript(8000, 4));
    cloud->addFault(0, {CloudFault::Kind::stall, 32000, 0, ""});
    run(session->prepare());
    run(session->push(positionedAudio(0, 32000))).result();
    idle(1s);
    auto finish = run(session->finish(true));
    idle(40ms);
    auto stream = session->activeStream();
    // The 15 s limit counts from the moment the end of audio was sent, so the test reads that time
    // from the stream instead of using its own call time.
    ASSERT_TRUE(stream && stream->eofAt);
    EXPECT_EQ(*stream->eofThrough, 32000u);
    Instant eofAt = *stream->eofAt;
    while (clock->now() < eofAt + 15s) step();
    EXPECT_FALSE(finish.isDone()); // exactly 15 s is still allowed
    idle(40ms);
    ASSERT_TRUE(finish.isDone());
    EXPECT_EQ(serviceErrorOf([&] { finish.result(); }),
              ServiceError("soniox_timeout", "Soniox did not finish the final audio within 15 seconds"));
}

TEST_F(CloudFixture, CancellingALivePrepareEndsItWithACancellation) {
    makeSession(true, {});
    keyFailure = ServiceError("soniox_key", "Cannot obtain a Soniox temporary key; check the network and retry");
    auto prepare = run(session->prepare());
    // Half a second falls inside the first one-second retry wait, so prepare is still pending when
    // it is cancelled.
    idle(500ms);
    ASSERT_FALSE(prepare.isDone());
    prepare.cancel();
    loop->runUntilIdle();
    ASSERT_TRUE(prepare.isDone());
    EXPECT_THROW(prepare.result(), TaskCancelled);
    // Finishing after the cancellation must complete without the clock moving, since result() is
    // taken straight away.
    run(session->finish(false)).result();
}
