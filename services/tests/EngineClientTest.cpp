// The engine client against the real engine library, through a table that counts every reply.
#include <atomic>
#include <chrono>
#include <future>
#include <thread>
#include <mutex>
#include <set>

#include <gtest/gtest.h>

#include "Engine/CoreClient.hpp"
#include "Engine/SessionEngineConfiguration.hpp"
#include "Foundation/ServiceError.hpp"
#include "ServiceTestSupport.hpp"
#include "records/RecordTestSupport.hpp"

namespace TavikServices {
namespace {

using testing::serviceErrorOf;

// Wraps the real library: remembers every reply it hands out and checks each release.
struct ReplyLedger {
    // Guards the containers and release counts, because the client may be used from several
    // threads at once, as when one test waits on one thread and closes on another.
    std::mutex mutex;
    // Replies handed out and not yet given back. A reply enters in track() and leaves in
    // release(), so whatever is left after the client is gone was leaked.
    std::set<char*> outstanding;
    std::map<std::string, std::string> lastReply; // by function
    std::map<std::string, int> calls;
    // Raised before the library is called, while calls["wait_snapshot"] rises after it has
    // returned. This is how a test can see a wait that is still going on. It is atomic because it
    // is polled without the mutex.
    std::atomic<int> waitsEntered{0};
    int releases = 0;
    int badReleases = 0;

    // The library call is an argument of track(), so it has finished before the mutex is taken. A
    // long wait therefore never blocks other calls here. A null reply counts as a call but is not
    // remembered. The text is copied into lastReply because the client frees the reply itself.
    char* track(const char* function, char* reply) {
        std::lock_guard guard(mutex);
        ++calls[function];
        if (reply) {
            outstanding.insert(reply);
            lastReply[function] = reply;
        }
        return reply;
    }
    // A pointer that is not outstanding is counted and not passed on, so a double release ends as
    // a failed expectation and not as a double free. The pointer leaves the set before the memory
    // is freed: in the opposite order, another thread could be given the same address for a new
    // reply, and its entry would be erased. Null goes straight through to the library.
    void release(char* reply) {
        {
            std::lock_guard guard(mutex);
            if (reply && outstanding.erase(reply) == 0) {
                ++badReleases;
                return;
            }
            if (reply) ++releases;
        }
        EngineLibrary::system().stringFree(reply);
    }
    // The name must be one of those passed to track(), such as "snapshot_changes". A function that
    // was not called yet gives 0.
    int count(const std::string& function) {
        std::lock_guard guard(mutex);
        return calls[function];
    }
    // The "value" of the last reply of a function, as text.
    std::string lastValue(const std::string& function) {
        // Throws std::out_of_range if the function has not replied yet. The wrapper around "value"
        // is dropped, so the result can go straight to a round-trip check of one record type.
        std::lock_guard guard(mutex);
        const JSON reply = JSON::parse(lastReply.at(function));
        const JSON* value = reply.find("value");
        if (!value) throw std::runtime_error("the last reply of " + function + " has no value");
        return value->dump();
    }
};

// The lambdas of countingTable() capture nothing and find the current test's ledger here. It must
// be set before a wrapped function is called, and stay set until the last client is gone.
ReplyLedger* ledger = nullptr;

const EngineLibrary& real() { return EngineLibrary::system(); }

// Starts from a copy of the real table, so that entries not replaced below still go directly to
// the library. Each replaced entry makes the real call and passes its reply on unchanged.
EngineLibrary countingTable() {
    EngineLibrary table = real();
    table.engineCreate = [](const std::uint8_t* j, std::size_t n) { return ledger->track("create", real().engineCreate(j, n)); };
    table.engineDestroy = [](std::uint64_t h) { return ledger->track("destroy", real().engineDestroy(h)); };
    table.engineCommand = [](std::uint64_t h, const std::uint8_t* j, std::size_t n) {
        return ledger->track("command", real().engineCommand(h, j, n));
    };
    table.pushAudio = [](std::uint64_t h, std::uint32_t s, std::uint64_t se, std::uint64_t st, const float* p, std::size_t n) {
        return ledger->track("push", real().pushAudio(h, s, se, st, p, n));
    };
    table.readAudio = [](std::uint64_t h, std::uint32_t s, std::uint64_t st, float* o, std::size_t n) {
        return ledger->track("read", real().readAudio(h, s, st, o, n));
    };
    table.snapshot = [](std::uint64_t h) { return ledger->track("snapshot", real().snapshot(h)); };
    table.snapshotChanges = [](std::uint64_t h, const std::uint8_t* j, std::size_t n, std::uint32_t t) {
        return ledger->track("snapshot_changes", real().snapshotChanges(h, j, n, t));
    };
    table.sourceStatus = [](std::uint64_t h, std::uint32_t s) { return ledger->track("source_status", real().sourceStatus(h, s)); };
    table.waitSnapshot = [](std::uint64_t h, std::uint64_t a, std::uint32_t t) {
        ++ledger->waitsEntered;
        return ledger->track("wait_snapshot", real().waitSnapshot(h, a, t));
    };
    // Must be replaced together with the functions that return replies: release() does the real
    // free after it has taken the pointer off the ledger.
    table.stringFree = [](char* r) { ledger->release(r); };
    return table;
}

JSON::Object command(std::initializer_list<std::pair<const std::string, JSON>> members) { return JSON::Object(members); }

// The leading 0 is the number that startSource() uses for its source.
JSON key(std::uint64_t epoch, std::uint64_t segment) {
    return JSON::encode(CaptionKey{0, epoch, segment});
}

class EngineClientReal : public ::testing::Test {
protected:
    void SetUp() override {
        // A skip here leaves ledger null and the test body unrun. TearDown() still runs, and its
        // checks hold because nothing was recorded.
        if (real().abiVersion() != 1) GTEST_SKIP() << "no engine library in this build";
        ledger = &replies;
    }
    void TearDown() override {
        // The client goes first, while ledger is still set, since its clean-up may call the table.
        // The checks after it then cover the replies of that clean-up too.
        client.reset();
        EXPECT_TRUE(replies.outstanding.empty()) << replies.outstanding.size() << " replies never released";
        EXPECT_EQ(replies.badReleases, 0);
        ledger = nullptr;
    }
    std::unique_ptr<CoreClient> makeClient() {
        using C = SessionEngineConfiguration;
        // The service must be one that has a target language: for "none" the builder writes a null
        // target, and the snapshot could not report "zh-CN".
        return std::make_unique<CoreClient>(C::make(TranslationService::system, "zh-CN", C::historySeconds, C::commitDelaySeconds,
                                                    C::contextSentences, C::lidProbability, C::lidConfirmations, true),
                                            countingTable());
    }
    // Starts source 0 in en-US and brings its recogniser up; returns its epoch.
    std::uint64_t startSource() {
        // Two steps are needed: "start" is answered with a start_asr effect that carries the
        // epoch, and "ready" must hand that same epoch back. Recognition results sent later put it
        // in their caption key.
        EngineUpdate started = client->send(command({{"type", JSON::string("start")},
                                                     {"source", JSON::uint(0)},
                                                     {"locale", JSON::string("en-US")},
                                                     {"backend", JSON::string("apple-speech")}}));
        EXPECT_FALSE(started.effects.empty());
        const EngineEffect& start = started.effects.front();
        EXPECT_EQ(start.type, "start_asr");
        const std::uint64_t epoch = start.epoch.value_or(0);
        client->send(command({{"type", JSON::string("ready")}, {"source", JSON::uint(0)}, {"epoch", JSON::uint(epoch)}}));
        return epoch;
    }

    // Declared before the client, so it is destroyed after it, as members go in reverse order.
    ReplyLedger replies;
    std::unique_ptr<CoreClient> client;
};

TEST_F(EngineClientReal, FreshEngineAndClientSideRefusals) {
    client = makeClient();
    const EngineSnapshot snapshot = client->snapshot();
    EXPECT_EQ(snapshot.version, 0u);
    EXPECT_EQ(snapshot.target, "zh-CN");
    testing::expectRoundTrip<EngineSnapshot>(replies.lastValue("snapshot"));

    const EngineSnapshot retained = client->snapshot(200);
    // The list has to be present though empty: asking for retained captions and getting none
    // differs from not asking.
    ASSERT_TRUE(retained.retainedCaptions);
    EXPECT_TRUE(retained.retainedCaptions->empty());

    // The accepted sizes lie between 1 and 16000 samples, so both neighbours, 0 and 16001, are
    // tried. The count of 0 below shows that the client refuses them before it reaches the
    // library.
    EXPECT_EQ(serviceErrorOf([&] { client->read(0, 0, 0); }).code(), "invalid_audio");
    EXPECT_EQ(serviceErrorOf([&] { client->read(0, 0, 16001); }).code(), "invalid_audio");
    EXPECT_EQ(replies.count("read"), 0);
    // The snapshot(200) call above already went through this function, so the refusals are
    // compared with the count at this point and not with zero.
    const int changes = replies.count("snapshot_changes");
    EXPECT_EQ(serviceErrorOf([&] { client->snapshotChanges(0, 201, {}, 0); }).code(), "invalid_snapshot_cursor");
    EXPECT_EQ(serviceErrorOf([&] { client->snapshotChanges(0, 10, std::vector<CaptionKey>(201), 0); }).code(),
              "invalid_snapshot_cursor");
    EXPECT_EQ(replies.count("snapshot_changes"), changes);
    // Both limits at once: 200 captions and 200 known keys are still accepted, while 201 of either
    // was refused. The keys are all equal, so duplicates do no harm here.
    EXPECT_TRUE(client->snapshotChanges(0, 200, std::vector<CaptionKey>(200), 0));

    // Engine errors pass through unchanged.
    EXPECT_EQ(serviceErrorOf([&] { client->send(command({{"type", JSON::string("teleport")}})); }),
              ServiceError("invalid_command", "Invalid engine command JSON"));
    EXPECT_EQ(serviceErrorOf([&] { client->sourceStatus(9); }).code(), "unknown_source");
    // The version is still 0, so there is nothing newer than 0, and a timeout of 0 gives up at
    // once with an empty result.
    EXPECT_FALSE(client->waitSnapshot(0, 0));
}

TEST_F(EngineClientReal, AudioAndCaptionsRoundTrip) {
    client = makeClient();
    const std::uint64_t epoch = startSource();
    const SourceStatus status = client->sourceStatus(0);
    EXPECT_EQ(status.state, "running");
    testing::expectRoundTrip<SourceStatus>(replies.lastValue("source_status"));
    std::vector<float> samples(1600);
    // A rising ramp from 0 to 1599/1600, so a block that came back shifted or reordered would not
    // compare equal.
    for (std::size_t i = 0; i < samples.size(); ++i) samples[i] = static_cast<float>(i) / 1600.0f;
    // The blocks start at 0, 1600 and 3200, which gives one unbroken stretch of samples from 0 up
    // to 4800.
    for (std::uint64_t block = 0; block < 3; ++block) client->push(0, status.session, PCMBlock{block * 1600, samples});

    const PCMBlock back = client->read(0, 1600, 1600);
    EXPECT_EQ(back.start, 1600u);
    EXPECT_EQ(back.samples, samples);
    // Asks for more than there is: 4800 - 4000 leaves 800 samples, and the read returns those
    // instead of failing.
    const PCMBlock tail = client->read(0, 4000, 16000);
    EXPECT_EQ(tail.samples.size(), 800u);
    // Reading exactly at the end is no error either. The block keeps the requested start and is
    // empty.
    const PCMBlock end = client->read(0, 4800, 1);
    EXPECT_EQ(end.start, 4800u);
    EXPECT_TRUE(end.samples.empty());

    // The range spans just the 4800 samples pushed above, and the two words divide it at 2400
    // without a gap.
    const EngineUpdate update = client->send(command({{"type", JSON::string("recognition")},
                                                      {"key", key(epoch, 1)},
                                                      {"sequence", JSON::uint(1)},
                                                      {"range", JSON::encode(SampleRange{0, 4800})},
                                                      {"text", JSON::string("Hello world.")},
                                                      {"is_final", JSON::boolean(true)},
                                                      {"words", JSON::encode(std::vector<TimedText>{
                                                                    {"Hello", {0, 2400}}, {" world.", {2400, 4800}}})}}));
    EXPECT_GT(update.version, 0u);

    const EngineSnapshot snapshot = client->snapshot();
    ASSERT_FALSE(snapshot.captions.empty());
    EXPECT_EQ(snapshot.captions.front().text, "Hello world.");
    EXPECT_EQ(snapshot.captions.front().words.size(), 2u);
    testing::expectRoundTrip<EngineSnapshot>(replies.lastValue("snapshot"));

    const EngineSnapshot merged = client->snapshot(200);
    ASSERT_TRUE(merged.retainedCaptions);
    ASSERT_FALSE(merged.retainedCaptions->empty());
    // The same caption must come out whether it is read from the plain snapshot or from the
    // retained list.
    EXPECT_EQ(merged.retainedCaptions->front(), snapshot.captions.front());
    // This reply comes from snapshot(200), which fetches its retained captions through
    // snapshot_changes.
    const JSON changes = JSON::parse(replies.lastValue("snapshot_changes"));
    for (const JSON& caption : *changes.find("caption_changes")->asArray())
        testing::expectRoundTrip<Caption>(caption.dump());

    // A wait for a newer snapshot answers at once with the latest one.
    const auto latest = client->waitSnapshot(0, 1000);
    ASSERT_TRUE(latest);
    EXPECT_EQ(latest->version, snapshot.version);
    // Nothing is newer than the current version, so with no time to wait the result is empty.
    EXPECT_FALSE(client->waitSnapshot(snapshot.version, 0));
}

TEST_F(EngineClientReal, TranslatedCaptionsRoundTrip) {
    client = makeClient();
    const std::uint64_t epoch = startSource();
    // Silence is enough, as the recognised text is supplied by hand. The 4800 samples cover the
    // range named in the recognition.
    client->push(0, client->sourceStatus(0).session, PCMBlock{0, std::vector<float>(4800, 0.0f)});
    client->send(command({{"type", JSON::string("recognition")},
                          {"key", key(epoch, 1)},
                          {"sequence", JSON::uint(1)},
                          {"range", JSON::encode(SampleRange{0, 4800})},
                          {"text", JSON::string("Hello world.")},
                          {"is_final", JSON::boolean(true)}}));
    EngineUpdate asked;
    try {
        asked = client->send(command({{"type", JSON::string("next_final_translation")}}));
    } catch (const ServiceError& error) {
        // This one code means that the engine lacks the command, and the test is skipped. Any
        // other error is thrown on and fails it.
        if (error.code() == "unsupported_command") GTEST_SKIP() << "this engine does not hand out translation jobs yet";
        throw;
    }
    testing::expectRoundTrip<EngineUpdate>(replies.lastValue("command"));
    ASSERT_TRUE(asked.translation);
    // The job is also checked by itself, cut out of the same reply.
    testing::expectRoundTrip<TranslationJob>(JSON::parse(replies.lastValue("command")).find("translation")->dump());
    // The request id ties the answer to the job just handed out. One run has a sample range and
    // the other has none, so the round trip below meets both forms.
    client->send(command({{"type", JSON::string("translation")},
                          {"request_id", JSON::uint(asked.translation->id)},
                          {"sequence", JSON::uint(1)},
                          {"text", JSON::string("你好，世界。")},
                          {"complete", JSON::boolean(true)},
                          {"runs", JSON::encode(std::vector<TranslationRun>{{"你好，", SampleRange{0, 2400}},
                                                                            {"世界。", std::nullopt}})}}));
    const EngineSnapshot snapshot = client->snapshot();
    testing::expectRoundTrip<EngineSnapshot>(replies.lastValue("snapshot"));
    ASSERT_FALSE(snapshot.captions.empty());
    const Caption& caption = snapshot.captions.front();
    ASSERT_TRUE(caption.translation);
    EXPECT_EQ(caption.translation->text, "你好，世界。");
    ASSERT_TRUE(caption.translationAttempt);
}

TEST_F(EngineClientReal, CloseDestroysOnceAndWakesAWait) {
    client = makeClient();
    const std::uint64_t version = client->snapshot().version;
    // launch::async is needed: a deferred call would not start before get(), and the loop below
    // would spin for ever.
    auto waiting = std::async(std::launch::async, [&] { return client->waitSnapshot(version, 30000); });
    // Give the call time to reach its wait (it would wait 30 s without the wake-up on release).
    while (replies.waitsEntered == 0) std::this_thread::yield();
    // The counter rises just before the library call, so seeing it does not yet prove that the
    // wait has begun.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    client->close();
    // A wait cut short by close() ends with an empty result and not with an exception.
    EXPECT_FALSE(waiting.get());
    // Closing again must do nothing, so the count of destroy calls stays at 1.
    client->close();
    EXPECT_EQ(replies.count("destroy"), 1);
    EXPECT_EQ(serviceErrorOf([&] { client->snapshot(); }), ServiceError("closed", "Engine client is closed"));

    // A borrowed handle is never destroyed.
    auto owner = makeClient();
    {
        // Shares the owner's handle inside a scope of its own, so that its destructor has run
        // before the checks below. The count is still 1 from the first client, and the owner still
        // answers.
        CoreClient borrowed(CoreClient::Borrowing{owner->handle()}, countingTable());
        EXPECT_EQ(borrowed.snapshot().version, 0u);
    }
    EXPECT_EQ(replies.count("destroy"), 1);
    EXPECT_EQ(owner->snapshot().version, 0u);
}

} // namespace
} // namespace TavikServices
