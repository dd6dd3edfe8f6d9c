/*
 * Keeps the newest engine snapshot and lets readers fetch it at once or block until a newer one
 * arrives. Publishing swaps the pointer and raises version_ under the mutex, then wakes the
 * waiters, which compare version_ with the one they already hold. Closing ends the waits and turns
 * later publishes into no-ops, while the last snapshot stays readable.
 */
#include "engine/snapshot_publisher.hpp"

#include <exception>
#include <utility>

namespace tavik_core {

namespace {

class SteadyWaitClock final : public WaitClock {
 public:
  std::chrono::nanoseconds now() override {
    return std::chrono::steady_clock::now().time_since_epoch();
  }
  void wait_for(std::condition_variable& cv, std::unique_lock<std::mutex>& lock,
                std::chrono::nanoseconds timeout) override {
    // May return early without a notification, so callers must test their condition again.
    cv.wait_for(lock, timeout);
  }
};

}  // namespace

std::shared_ptr<WaitClock> steady_wait_clock() {
  static const auto clock = std::make_shared<SteadyWaitClock>();
  return clock;
}

// Holds the publisher's lock; marks the publisher failed when left by an exception.
class SnapshotPublisher::Guard {
 public:
  explicit Guard(const SnapshotPublisher& publisher)
      : failed_(publisher.failed_), lock_(publisher.mutex_), exceptions_(std::uncaught_exceptions()) {}
  ~Guard() {
    // Counts are compared so that a guard created during another exception's unwinding, 1 on entry
    // and 1 on exit, does not mark a failure.
    if (std::uncaught_exceptions() > exceptions_ && lock_.owns_lock()) failed_ = true;
  }
  std::unique_lock<std::mutex>& lock() { return lock_; }

 private:
  bool& failed_;
  std::unique_lock<std::mutex> lock_;
  int exceptions_;
};

SnapshotPublisher::SnapshotPublisher(std::shared_ptr<const EngineSnapshot> initial,
                                     std::shared_ptr<WaitClock> clock)
    : clock_(clock ? std::move(clock) : steady_wait_clock()), latest_(std::move(initial)) {}

PublishedSnapshot SnapshotPublisher::current() const {
  Guard guard(*this);
  return {version_, latest_};
}

// On timeout, close or failure with nothing newer, the snapshot is null and the version is the
// current one.
PublishedSnapshot SnapshotPublisher::wait_newer(std::uint64_t after, std::chrono::nanoseconds timeout) {
  Guard guard(*this);
  const auto started = clock_->now();
  ++waiting_;
  // Declared after the guard, so the count drops while the lock is still held.
  struct Leave {
    std::size_t& count;
    ~Leave() { --count; }
  } leave{waiting_};
  while (version_ <= after && !closed_) {
    const auto elapsed = clock_->now() - started;
    if (elapsed >= timeout) break;
    // Waits only for the time left: after waking at 30 ms of 100, 70 remain.
    clock_->wait_for(changed_, guard.lock(), timeout - elapsed);
    if (failed_) break;
  }
  if (version_ > after) return {version_, latest_};
  return {version_, nullptr};
}

void SnapshotPublisher::publish(std::shared_ptr<const EngineSnapshot> snapshot) {
  Guard guard(*this);
  if (closed_) {
    guard.lock().unlock();
    return;  // `snapshot` is dropped outside the lock
  }
  ++version_;
  latest_.swap(snapshot);
  changed_.notify_all();
  guard.lock().unlock();
  // The previous snapshot, now in `snapshot`, is released outside the lock.
}

void SnapshotPublisher::close() {
  {
    Guard guard(*this);
    // Set under the lock, so a waiter cannot miss it between its test and its sleep.
    closed_ = true;
  }
  changed_.notify_all();
}

bool SnapshotPublisher::closed() const {
  Guard guard(*this);
  return closed_;
}

bool SnapshotPublisher::failed() const {
  Guard guard(*this);
  return failed_;
}

std::size_t SnapshotPublisher::waiting() const {
  Guard guard(*this);
  return waiting_;
}

}  // namespace tavik_core
