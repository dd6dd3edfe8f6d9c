#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>

namespace tavik_core {

struct EngineSnapshot;

// The clock behind snapshot waits: monotonic time and a bounded condition wait.
class WaitClock {
 public:
  virtual ~WaitClock() = default;
  virtual std::chrono::nanoseconds now() = 0;
  // Waits on `cv` for at most `timeout`; `lock` is held on entry and on return.
  virtual void wait_for(std::condition_variable& cv, std::unique_lock<std::mutex>& lock,
                        std::chrono::nanoseconds timeout) = 0;
};

// The steady (monotonic) clock with a real condition wait.
std::shared_ptr<WaitClock> steady_wait_clock();

struct PublishedSnapshot {
  std::uint64_t version = 0;
  std::shared_ptr<const EngineSnapshot> snapshot;  // null when there is none to hand out
};

// Holds an engine's latest published snapshot and wakes callers waiting for a newer one.
class SnapshotPublisher {
 public:
  explicit SnapshotPublisher(std::shared_ptr<const EngineSnapshot> initial,
                             std::shared_ptr<WaitClock> clock = steady_wait_clock());
  SnapshotPublisher(const SnapshotPublisher&) = delete;
  SnapshotPublisher& operator=(const SnapshotPublisher&) = delete;

  // The publication count and the latest snapshot.
  PublishedSnapshot current() const;

  // Waits until the version exceeds `after`, the publisher closes or `timeout` passes.
  // The snapshot is set only when the version answered exceeds `after`.
  PublishedSnapshot wait_newer(std::uint64_t after, std::chrono::nanoseconds timeout);

  // Makes `snapshot` the latest under the next version; dropped once closed.
  void publish(std::shared_ptr<const EngineSnapshot> snapshot);

  // Marks the publisher closed and wakes every waiter.
  void close();

  bool closed() const;
  // Set when an operation failed while holding the publisher's lock.
  bool failed() const;
  // Callers currently inside wait_newer.
  std::size_t waiting() const;

 private:
  class Guard;

  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::shared_ptr<WaitClock> clock_;
  std::shared_ptr<const EngineSnapshot> latest_;
  std::uint64_t version_ = 0;
  bool closed_ = false;
  mutable bool failed_ = false;
  std::size_t waiting_ = 0;
};

}  // namespace tavik_core
