/*
 * Checks that SnapshotObserver polls the engine on its own thread, merges the changes and hands
 * the newest snapshot to a consumer, and that its stream ends correctly on cancel, close,
 * destruction or failure. Most tests use ChangesFeed as the engine: it answers the first call at
 * once, then holds each waiting call until the test queues a reply or closes the client. Tests
 * call awaitCalls() to know how far the polling loop has got. Cancelling does not release a held
 * call, so a reply or a close has to follow before wait() can return. The last tests repeat the
 * main paths on the real library.
 */
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "Async/Executors.hpp"
#include "Engine/CoreClient.hpp"
#include "Engine/SnapshotObserver.hpp"
#include "Foundation/ServiceError.hpp"
#include "ServiceTestSupport.hpp"
#include "records/RecordTestSupport.hpp"
#include "stub_engine/StubEngine.hpp"

namespace TavikServices {
namespace {

using testing::StubEngine;

// Segment and ordinal are the same number, and the text goes in unescaped, so it must not contain
// quotes or backslashes.
std::string caption(std::uint64_t segment, const std::string& text) {
    return R"({"alignment_revision":0,"asr_sequence":1,"key":{"epoch":1,"segment":)" + std::to_string(segment) +
           R"(,"source":0},"locale":"en-US","ordinal":)" + std::to_string(segment) +
           R"(,"phase":"final","range":{"end":1,"start":0},"session":1,"speaker_disabled":false,"speaker_revision":0,)"
           R"("speakers":[],"text":")" + text + R"(","text_revision":1,"translation":null,"words":[]})";
}

// A snapshot-changes reply: history members by segment, changed captions as (segment, text).
std::string changes(std::uint64_t version, std::vector<std::uint64_t> members,
                    std::vector<std::pair<std::uint64_t, std::string>> changed) {
    // `members` is the whole retained history, `changed` only the captions whose content is sent.
    // After segments 1 and 2, changes(3, {2, 3}, {{3, "c"}}) drops 1, keeps 2 as the observer
    // already holds it, and adds 3.
    std::string out = R"({"caption_changes":[)";
    for (std::size_t i = 0; i < changed.size(); ++i) out += (i ? "," : "") + caption(changed[i].first, changed[i].second);
    out += R"(],"history_members":[)";
    for (std::size_t i = 0; i < members.size(); ++i)
        out += (i ? "," : "") + std::string(R"({"epoch":1,"segment":)") + std::to_string(members[i]) + R"(,"source":0})";
    out += R"(],"snapshot":{"caption_members":[],"captions":[],"sources":[],"target":null,"version":)" +
           std::to_string(version) + "}}";
    return StubEngine::ok(out);
}

// Serves the observer's engine calls: the immediate answer at once, each waiting call from a queue
// the test fills (blocking until it does), and every wait with `afterDestroy` once the engine is destroyed.
class ChangesFeed {
public:
    // The handler captures this object, so the feed has to outlive the client's last engine call.
    explicit ChangesFeed(StubEngine& stub) {
        stub.handler = [this](const StubEngine::Call& call) -> std::optional<std::string> {
            // A unique_lock, because the wait below must release the mutex for answer() and the
            // destroy call to get through.
            std::unique_lock lock(mutex_);
            if (call.function == "destroy") {
                destroyed_ = true;
                changed_.notify_all();
                return StubEngine::ok("null");
            }
            if (call.function != "snapshot_changes") return StubEngine::ok(R"({"handle":1})");
            // Logged before the call blocks, so a call counts as made while it is still waiting
            // for its answer.
            cursors_.push_back(JSON::parse(call.json));
            timeouts_.push_back(call.timeout);
            changed_.notify_all();
            // A zero timeout marks the observer's opening request. It does not touch the queue,
            // whose replies are meant for the waiting calls.
            if (call.timeout == 0) return immediate;
            // The requested timeout is recorded but not obeyed: a wait ends when the test says so,
            // which keeps the tests independent of real time.
            changed_.wait(lock, [&] { return destroyed_ || !queue_.empty(); });
            // An empty queue here means the engine was destroyed. A reply still queued at that
            // point is delivered first.
            if (queue_.empty()) return afterDestroy;
            std::optional<std::string> reply = std::move(queue_.front());
            queue_.pop_front();
            return reply;
        };
    }

    // Tests write this and `afterDestroy` without the lock, so set them before an observer starts.
    std::optional<std::string> immediate = changes(0, {}, {});
    std::optional<std::string> afterDestroy = StubEngine::ok("null");

    void answer(std::optional<std::string> reply) {
        std::lock_guard lock(mutex_);
        queue_.push_back(std::move(reply));
        changed_.notify_all();
    }
    // A null value is how a waiting call reports that nothing changed.
    void timeOut() { answer(StubEngine::ok("null")); }
    // Waits until the observer has made `count` engine calls and every queued answer is taken.
    void awaitCalls(std::size_t count) {
        std::unique_lock lock(mutex_);
        // The count alone is not enough, since a logged call may not have taken its queued reply
        // yet. Taking a reply does not notify; the call that follows it does.
        changed_.wait(lock, [&] { return cursors_.size() >= count && queue_.empty(); });
    }
    JSON cursor(std::size_t index) {
        // Returns a copy under the lock, because the polling thread may be adding to the list.
        std::lock_guard lock(mutex_);
        return cursors_.at(index);
    }
    std::uint32_t timeout(std::size_t index) {
        std::lock_guard lock(mutex_);
        return timeouts_.at(index);
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<std::optional<std::string>> queue_;
    std::vector<JSON> cursors_;
    std::vector<std::uint32_t> timeouts_;
    bool destroyed_ = false;
};

class SnapshotObserverTest : public ::testing::Test {
protected:
    // Blocks the test thread until the stream yields a snapshot, ends with nullopt or throws.
    std::optional<EngineSnapshot> next(SnapshotObserver& observer) {
        return spawn(executor, [&] { return observer.snapshots().next(); }).get();
    }
    void wait(SnapshotObserver& observer) { spawn(executor, [&] { return observer.wait(); }).get(); }
    // For streams that should fail on the next read; a snapshot or a normal end counts as a test
    // failure.
    ServiceError endingError(SnapshotObserver& observer) {
        return testing::serviceErrorOf([&] { next(observer); });
    }

    StubEngine stub;
    // Declared between the stub and the client: the handler is in place before the client is
    // created and remains until the client is gone.
    ChangesFeed feed{stub};
    std::shared_ptr<CoreClient> client = std::make_shared<CoreClient>(JSON::object(), StubEngine::table());
    ExecutorRef executor = SerialExecutor::make();
};

TEST_F(SnapshotObserverTest, IdleEngineYieldsOnlyTheImmediateSnapshot) {
    SnapshotObserver observer(client, 200);
    const auto first = next(observer);
    ASSERT_TRUE(first);
    EXPECT_EQ(first->version, 0u);
    ASSERT_TRUE(first->retainedCaptions);
    EXPECT_TRUE(first->retainedCaptions->empty());
    for (int i = 0; i < 3; ++i) feed.timeOut();
    // One immediate call and three timed-out waits make four, so the fifth shows that all three
    // timeouts have been handled.
    feed.awaitCalls(5);
    observer.cancel();
    // The fifth call is still held; this lets it return so that the loop can notice the cancel.
    feed.timeOut();
    EXPECT_FALSE(next(observer)); // nothing was yielded after the first
    wait(observer);

    EXPECT_EQ(feed.timeout(0), 0u);
    EXPECT_EQ(feed.cursor(0), JSON::parse(R"({"after":0,"history_limit":200,"known_keys":[]})"));
    // A timeout leaves the cursor as it was: still after version 0 and with no known keys.
    for (std::size_t i = 1; i < 5; ++i) {
        EXPECT_EQ(feed.timeout(i), 250u);
        EXPECT_EQ(feed.cursor(i), JSON::parse(R"({"after":0,"history_limit":200,"known_keys":[]})"));
    }
}

// Destroying the observer ends its polling thread: nothing of the loop outlives it.
TEST_F(SnapshotObserverTest, DestroyingTheObserverJoinsItsThread) {
    auto observer = std::make_unique<SnapshotObserver>(client, 200);
    feed.awaitCalls(2); // the loop waits on the engine
    // reset() blocks until the held call returns, so the answer has to come from another thread.
    // The delay gives reset() time to start waiting first.
    std::thread answer([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        feed.timeOut();
    });
    observer.reset();
    // The fixture's own pointer must be the last one; a loop that was still running would hold a
    // second.
    EXPECT_EQ(client.use_count(), 1) << "the polling loop still holds the engine client";
    answer.join();
}

TEST_F(SnapshotObserverTest, SlowConsumerSeesTheNewestMergedSnapshot) {
    feed.immediate = changes(1, {1}, {{1, "a"}});
    SnapshotObserver observer(client, 200);
    // Both updates are handled before the consumer reads for the first time.
    feed.answer(changes(2, {1, 2}, {{2, "b"}}));
    feed.answer(changes(3, {2, 3}, {{3, "c"}}));
    feed.awaitCalls(4); // the loop is waiting again after v3

    // The first read skips versions 1 and 2. Caption "b" was sent only with version 2, so finding
    // it here proves that skipped changes are merged and not lost.
    const auto newest = next(observer);
    ASSERT_TRUE(newest);
    EXPECT_EQ(newest->version, 3u);
    EXPECT_EQ(testing::retainedTexts(*newest), (std::vector<std::string>{"b", "c"}));

    // Each wait names the last version and the keys already held.
    EXPECT_EQ(*feed.cursor(1).find("after"), JSON::uint(1));
    EXPECT_EQ(*feed.cursor(2).find("after"), JSON::uint(2));
    EXPECT_EQ(feed.cursor(2).find("known_keys")->asArray()->size(), 2u);
    // Segment 1 left the history with version 3, so it must no longer be named as held; 2 and 3
    // remain.
    const JSON known = *feed.cursor(3).find("known_keys");
    EXPECT_EQ(known.asArray()->size(), 2u);
    for (const JSON& key : *known.asArray()) EXPECT_NE(*key.find("segment"), JSON::uint(1));

    observer.cancel();
    feed.timeOut();
    EXPECT_FALSE(next(observer));
    wait(observer);
}

TEST_F(SnapshotObserverTest, ChangesAfterCancelAreNotYielded) {
    SnapshotObserver observer(client, 200);
    ASSERT_TRUE(next(observer));
    feed.awaitCalls(2);
    observer.cancel();
    // This reply releases the held call and carries a real change, which must still not reach the
    // stream.
    feed.answer(changes(4, {1}, {{1, "late"}}));
    EXPECT_FALSE(next(observer));
    wait(observer);
    wait(observer); // after the end it returns at once
}

TEST_F(SnapshotObserverTest, ClosingTheClientWakesTheWait) {
    SnapshotObserver observer(client, 200);
    ASSERT_TRUE(next(observer));
    feed.awaitCalls(2);
    // Cancelling first makes the close a normal end. Without it the stream would end with a
    // "closed" error, as the next test shows.
    observer.cancel();
    client->close(); // releasing the engine ends the waiting call at once
    EXPECT_FALSE(next(observer));
    wait(observer);
}

TEST(SnapshotObserverClosing, ClosingWithoutCancelEndsTheStreamWithClosedWhateverTheWaitingCallAnswers) {
    // The engine may answer a call that was waiting when its handle was released in either way.
    const char* answers[] = {
        R"({"ok":true,"value":null})",
        R"({"error":{"code":"invalid_handle","message":"Unknown or released engine handle"},"ok":false})",
    };
    for (const char* answer : answers) {
        SCOPED_TRACE(answer);
        // Closing releases the engine for good, so each answer gets its own stub, feed and client.
        StubEngine stub;
        ChangesFeed feed{stub};
        feed.afterDestroy = answer;
        auto client = std::make_shared<CoreClient>(JSON::object(), StubEngine::table());
        ExecutorRef executor = SerialExecutor::make();
        SnapshotObserver observer(client, 200);
        ASSERT_TRUE(spawn(executor, [&] { return observer.snapshots().next(); }).get());
        feed.awaitCalls(2);
        client->close();
        // The error is the same for both answers: the closed client decides it, not what the
        // engine said last.
        EXPECT_EQ(testing::serviceErrorOf([&] { spawn(executor, [&] { return observer.snapshots().next(); }).get(); }),
                  ServiceError("closed", "Engine client is closed"));
        // The error is delivered once; after it the stream is simply at its end.
        EXPECT_FALSE(spawn(executor, [&] { return observer.snapshots().next(); }).get());
        spawn(executor, [&] { return observer.wait(); }).get();
    }
}

TEST_F(SnapshotObserverTest, EngineFailuresEndTheStream) {
    {
        // One more than the 200 captions allowed. The failure arrives through the stream and not
        // from the constructor.
        SnapshotObserver observer(client, 201);
        EXPECT_EQ(endingError(observer),
                  ServiceError("invalid_snapshot_cursor", "Expected at most 200 retained captions"));
        wait(observer);
    }
    {
        // Null is an ordinary timeout for a waiting call, but the opening request must bring a
        // snapshot.
        feed.immediate = StubEngine::ok("null");
        SnapshotObserver observer(client, 200);
        EXPECT_EQ(endingError(observer), ServiceError("abi_response", "Immediate snapshot is missing"));
        wait(observer);
    }
    {
        // Undoes the null from the block above, so that the failure comes from the waiting call
        // this time.
        feed.immediate = changes(0, {}, {});
        SnapshotObserver observer(client, 200);
        ASSERT_TRUE(next(observer));
        feed.answer(R"({"error":{"code":"poisoned","message":"Engine state is unavailable"},"ok":false})");
        EXPECT_EQ(endingError(observer), ServiceError("poisoned", "Engine state is unavailable"));
        // No cancel or further reply is needed, because the failure itself ends the polling loop.
        wait(observer);
    }
}

TEST_F(SnapshotObserverTest, CancellingTheConsumerEndsItsWait) {
    SnapshotObserver observer(client, 200);
    ASSERT_TRUE(next(observer));
    ManualExecutor* manual = nullptr;
    // This executor runs only when told to, so the test knows the consumer is parked before it
    // cancels it.
    auto base = std::make_shared<ManualExecutor>();
    manual = base.get();
    Task<std::optional<EngineSnapshot>> consumer = spawn(base, [&] { return observer.snapshots().next(); });
    manual->runUntilIdle(); // parked in next()
    consumer.cancel();
    manual->runUntilIdle();
    // The consumer ends although the engine call is still held, so its cancellation does not
    // depend on the engine.
    ASSERT_TRUE(consumer.isDone());
    EXPECT_THROW(consumer.result(), TaskCancelled);
    // Cancelling the consumer did not stop the observer, which has to be ended separately.
    observer.cancel();
    client->close();
    wait(observer);
}

} // namespace
} // namespace TavikServices

namespace TavikServices {
namespace {

// Against the real engine library.
class SnapshotObserverReal : public ::testing::Test {
protected:
    void SetUp() override {
        // Skipping in SetUp keeps the test body from running, so the client left null here is not
        // used.
        if (EngineLibrary::system().abiVersion() != 1) GTEST_SKIP() << "no engine library in this build";
        client = std::make_shared<CoreClient>(JSON::parse(R"({"target":"zh-CN"})"));
    }
    std::optional<EngineSnapshot> next(SnapshotObserver& observer) {
        return spawn(executor, [&] { return observer.snapshots().next(); }).get();
    }
    void send(const char* command) { client->send(*JSON::parse(command).asObject()); }

    std::shared_ptr<CoreClient> client;
    ExecutorRef executor = SerialExecutor::make();
};

TEST_F(SnapshotObserverReal, DeliversTheNewestSnapshotWithItsHistoryAndStopsOnClose) {
    SnapshotObserver observer(client, 200);
    const auto first = next(observer);
    ASSERT_TRUE(first);
    EXPECT_EQ(first->version, 0u);

    send(R"({"type":"start","source":0,"locale":"en-US","backend":"apple-speech"})");
    send(R"({"type":"ready","source":0,"epoch":1})");
    // The 3,200 samples cover both recognitions sent later, 0 to 1,600 and 1,600 to 3,200. The
    // session is read from the status instead of being assumed.
    client->push(0, client->sourceStatus(0).session, PCMBlock{0, std::vector<float>(3200, 0.0f)});
    send(R"({"type":"recognition","key":{"source":0,"epoch":1,"segment":1},"sequence":1,)"
         R"("range":{"start":0,"end":1600},"text":"Hello.","is_final":false})");
    const std::uint64_t target = client->snapshot().version;
    std::optional<EngineSnapshot> latest;
    // Each command may or may not appear as a snapshot of its own, so read until the version is at
    // least the one the engine has reached.
    do {
        latest = next(observer);
        ASSERT_TRUE(latest);
    } while (latest->version < target);
    ASSERT_TRUE(latest->retainedCaptions);
    ASSERT_EQ(latest->retainedCaptions->size(), 1u);
    EXPECT_EQ(latest->retainedCaptions->front().text, "Hello.");

    // The next change set names the caption as known and carries only what changed.
    send(R"({"type":"recognition","key":{"source":0,"epoch":1,"segment":2},"sequence":2,)"
         R"("range":{"start":1600,"end":3200},"text":"Again.","is_final":false})");
    const std::uint64_t second = client->snapshot().version;
    do {
        latest = next(observer);
        ASSERT_TRUE(latest);
    } while (latest->version < second);
    // Both captions must be there: the first is kept from the earlier merge while the second
    // arrives as a change.
    ASSERT_EQ(latest->retainedCaptions->size(), 2u);
    EXPECT_EQ(latest->retainedCaptions->back().text, "Again.");

    observer.cancel();
    client->close(); // the observer's waiting call returns at once
    spawn(executor, [&] { return observer.wait(); }).get();
    EXPECT_FALSE(next(observer));
}

TEST_F(SnapshotObserverReal, ClosingWithoutCancelEndsWithClosed) {
    SnapshotObserver observer(client, 200);
    ASSERT_TRUE(next(observer));
    // Without a cancel the real library has to give the same ending as the scripted one.
    client->close();
    EXPECT_EQ(testing::serviceErrorOf([&] { next(observer); }).code(), "closed");
    spawn(executor, [&] { return observer.wait(); }).get();
}

} // namespace
} // namespace TavikServices
