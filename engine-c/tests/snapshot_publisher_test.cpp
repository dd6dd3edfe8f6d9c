/*
 * Checks which snapshot a publisher hands out and how its waits end: by a newer version, a
 * time-out, a close or a failure. The fixture tests run on one thread with a virtual clock that
 * records each wait and moves time on itself, so time-outs of 30 seconds cost nothing and the
 * exact waits can be compared. The last two tests use real threads and publish or close only after
 * the waiters are counted by waiting().
 */
#include "engine/snapshot_publisher.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <stdexcept>
#include <thread>

#include "engine/snapshot_records.hpp"

namespace tavik_core {
namespace {

using std::chrono::milliseconds;
using std::chrono::nanoseconds;

// A virtual clock: each wait returns at once and moves time on by `step` (the whole
// time-out when `step` is zero), optionally throwing instead.
class VirtualClock final : public WaitClock {
 public:
  nanoseconds now() override { return now_; }
  void wait_for(std::condition_variable&, std::unique_lock<std::mutex>&, nanoseconds timeout) override {
    // Recorded before the throw, so a failing wait is counted too.
    waits.push_back(timeout);
    if (throw_on_wait) throw std::runtime_error("wait failed");
    // Capped at the time-out: with a step of 100 ms, a wait of 50 ms moves the clock by 50 ms
    // only.
    now_ += step.count() == 0 ? timeout : std::min(step, timeout);
  }

  nanoseconds step{0};
  bool throw_on_wait = false;
  std::vector<nanoseconds> waits;

 private:
  nanoseconds now_{1'000'000'000};
};

std::shared_ptr<const EngineSnapshot> snapshot_at(std::uint64_t version) {
  auto snapshot = std::make_shared<EngineSnapshot>();
  snapshot->version = version;
  return snapshot;
}

struct PublisherTest : ::testing::Test {
  // Must stay above publisher: members are initialised in the order they are declared, and
  // publisher's initialiser uses clock.
  std::shared_ptr<VirtualClock> clock = std::make_shared<VirtualClock>();
  SnapshotPublisher publisher{snapshot_at(0), clock};
};

TEST_F(PublisherTest, StartsAtVersionZeroWithTheInitialSnapshot) {
  const auto current = publisher.current();
  EXPECT_EQ(current.version, 0u);
  ASSERT_NE(current.snapshot, nullptr);
  EXPECT_EQ(current.snapshot->version, 0u);
}

TEST_F(PublisherTest, PublishRaisesTheVersionAndKeepsEarlierSnapshotsValid) {
  const auto first = snapshot_at(1);
  publisher.publish(first);
  const auto held = publisher.current().snapshot;
  publisher.publish(snapshot_at(2));
  EXPECT_EQ(publisher.current().version, 2u);
  EXPECT_EQ(publisher.current().snapshot->version, 2u);
  // Compares pointers, so it also shows that the published object itself is handed out, not a copy
  // of it.
  EXPECT_EQ(held, first);
  EXPECT_EQ(held->version, 1u);
}

TEST_F(PublisherTest, NewerSnapshotIsAnsweredWithoutWaiting) {
  publisher.publish(snapshot_at(1));
  const auto result = publisher.wait_newer(0, milliseconds(30'000));
  EXPECT_EQ(result.version, 1u);
  ASSERT_NE(result.snapshot, nullptr);
  EXPECT_EQ(result.snapshot->version, 1u);
  EXPECT_TRUE(clock->waits.empty());
}

TEST_F(PublisherTest, ZeroTimeoutAnswersNothingAtOnce) {
  const auto result = publisher.wait_newer(0, nanoseconds(0));
  EXPECT_EQ(result.version, 0u);
  // A null snapshot is how a wait says that nothing newer came; the version beside it is still the
  // current one.
  EXPECT_EQ(result.snapshot, nullptr);
  EXPECT_TRUE(clock->waits.empty());
}

TEST_F(PublisherTest, TimeoutIsWaitedOutOnce) {
  const auto result = publisher.wait_newer(0, milliseconds(250));
  EXPECT_EQ(result.snapshot, nullptr);
  ASSERT_EQ(clock->waits.size(), 1u);
  EXPECT_EQ(clock->waits[0], milliseconds(250));
}

TEST_F(PublisherTest, EarlyWakeUpsWaitOnlyForTheTimeLeft) {
  clock->step = milliseconds(100);
  const auto result = publisher.wait_newer(0, milliseconds(250));
  EXPECT_EQ(result.snapshot, nullptr);
  // 250 ms are left at first, 150 after one step of 100 and 50 after two. The third wait is capped
  // at 50 and reaches the deadline.
  const std::vector<nanoseconds> expected{milliseconds(250), milliseconds(150), milliseconds(50)};
  EXPECT_EQ(clock->waits, expected);
}

TEST_F(PublisherTest, AfterAheadOfTheVersionWaitsOutItsTimeout) {
  // Nothing up to the current version 0 is newer than 5, so the call waits its 10 ms and reports
  // the real version 0, not the 5 it was given.
  const auto result = publisher.wait_newer(5, milliseconds(10));
  EXPECT_EQ(result.version, 0u);
  EXPECT_EQ(result.snapshot, nullptr);
  EXPECT_EQ(clock->waits.size(), 1u);
}

TEST_F(PublisherTest, ClosedPublisherDropsPublicationsAndAnswersAtOnce) {
  publisher.publish(snapshot_at(1));
  publisher.close();
  publisher.publish(snapshot_at(2));
  EXPECT_TRUE(publisher.closed());
  EXPECT_EQ(publisher.current().version, 1u);
  // Version 1 is not newer than 1, and the closed publisher can get nothing newer, so the 30
  // seconds are not waited.
  EXPECT_EQ(publisher.wait_newer(1, milliseconds(30'000)).snapshot, nullptr);
  // A snapshot newer than `after` published before closing is still handed out.
  EXPECT_NE(publisher.wait_newer(0, milliseconds(30'000)).snapshot, nullptr);
  EXPECT_TRUE(clock->waits.empty());
}

TEST_F(PublisherTest, FailureWhileWaitingMarksThePublisherAndStopsLaterWaiters) {
  clock->throw_on_wait = true;
  EXPECT_THROW(publisher.wait_newer(0, milliseconds(250)), std::runtime_error);
  EXPECT_TRUE(publisher.failed());
  // The count of waiters must fall again when a wait ends by an exception, or loops on waiting()
  // would count a waiter that has left.
  EXPECT_EQ(publisher.waiting(), 0u);

  // A later waiter woken early stops instead of waiting for the rest of its time.
  clock->throw_on_wait = false;
  clock->step = milliseconds(100);
  clock->waits.clear();
  EXPECT_EQ(publisher.wait_newer(0, milliseconds(250)).snapshot, nullptr);
  // The mark is seen after the first step of 100 ms. Without it the waits would be 250, 150 and 50
  // ms, as in the early wake-up test.
  EXPECT_EQ(clock->waits.size(), 1u);
  // Publication and reading ignore the mark.
  publisher.publish(snapshot_at(1));
  EXPECT_EQ(publisher.current().version, 1u);
}

// Real condition waits, woken from another thread. The time-outs are only upper bounds.
TEST(PublisherWakeTest, PublishWakesEveryWaiterWithANewerAfter) {
  SnapshotPublisher publisher(snapshot_at(0));
  publisher.publish(snapshot_at(1));
  PublishedSnapshot from_zero, from_one, from_two;
  std::thread a([&] { from_one = publisher.wait_newer(1, milliseconds(30'000)); });
  // Version 2 is not newer than 2, so the publication below wakes this thread without satisfying
  // it. It ends by its own time-out, with no snapshot.
  std::thread b([&] { from_two = publisher.wait_newer(2, milliseconds(300)); });
  while (publisher.waiting() < 2) std::this_thread::yield();
  publisher.publish(snapshot_at(2));
  a.join();
  b.join();
  // The results are read only after both joins, which put the threads' writes before these reads.
  ASSERT_NE(from_one.snapshot, nullptr);
  EXPECT_EQ(from_one.snapshot->version, 2u);
  EXPECT_EQ(from_two.version, 2u);
  EXPECT_EQ(from_two.snapshot, nullptr);
}

TEST(PublisherWakeTest, CloseWakesWaitersWithNothing) {
  SnapshotPublisher publisher(snapshot_at(0));
  PublishedSnapshot result;
  // A value this publisher never reaches, so the 0 checked below must come from the waiter's
  // result.
  result.version = 99;
  std::thread waiter([&] { result = publisher.wait_newer(0, milliseconds(30'000)); });
  while (publisher.waiting() < 1) std::this_thread::yield();
  publisher.close();
  waiter.join();
  EXPECT_EQ(result.version, 0u);
  EXPECT_EQ(result.snapshot, nullptr);
}

}  // namespace
}  // namespace tavik_core
