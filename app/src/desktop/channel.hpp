#pragma once

#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace tavik_app::desktop {

// A queue between the desktop's callbacks and the UI thread's loops. Sends never wait: they
// fail when the queue is full or every receiving end is gone. A receiver either takes an item
// at once or learns that the queue is empty or closed (every sending end gone); the waker it
// installs is called after each successful send and at closing, so a loop can drain the queue
// from its own event loop instead of polling. Short critical sections under one mutex; safe from
// any thread.
template <typename T>
class ChannelState {
 public:
  explicit ChannelState(std::size_t capacity) : capacity_(capacity) {}

  bool try_send(T item) {
    std::function<void()> wake;
    {
      std::lock_guard lock(mutex_);
      if (receivers_ == 0 || (capacity_ != 0 && items_.size() >= capacity_)) return false;
      items_.push_back(std::move(item));
      wake = waker_;
    }
    if (wake) wake();
    return true;
  }

  struct Received {
    std::optional<T> item;
    bool closed = false;  // empty and no sending end left
  };

  Received try_receive() {
    std::lock_guard lock(mutex_);
    if (items_.empty()) return {std::nullopt, senders_ == 0};
    Received out{std::move(items_.front()), false};
    items_.pop_front();
    return out;
  }

  void set_waker(std::function<void()> waker) {
    std::lock_guard lock(mutex_);
    waker_ = std::move(waker);
  }

  void add_end(bool sender) {
    std::lock_guard lock(mutex_);
    ++(sender ? senders_ : receivers_);
  }

  void drop_end(bool sender) {
    std::function<void()> wake;
    {
      std::lock_guard lock(mutex_);
      --(sender ? senders_ : receivers_);
      if (sender && senders_ == 0) wake = waker_;
      if (!sender && receivers_ == 0) items_.clear();
    }
    if (wake) wake();
  }

 private:
  std::mutex mutex_;
  std::deque<T> items_;
  std::size_t capacity_;
  std::size_t senders_ = 0;
  std::size_t receivers_ = 0;
  std::function<void()> waker_;
};

// One end of a channel; copies are further ends of the same side.
template <typename T, bool Sending>
class ChannelEnd {
 public:
  ChannelEnd() = default;
  explicit ChannelEnd(std::shared_ptr<ChannelState<T>> state) : state_(std::move(state)) {
    if (state_) state_->add_end(Sending);
  }
  ChannelEnd(const ChannelEnd& other) : ChannelEnd(other.state_) {}
  ChannelEnd(ChannelEnd&& other) noexcept : state_(std::move(other.state_)) {}
  ChannelEnd& operator=(ChannelEnd other) noexcept {
    std::swap(state_, other.state_);
    return *this;
  }
  ~ChannelEnd() {
    if (state_) state_->drop_end(Sending);
  }

  explicit operator bool() const { return state_ != nullptr; }

  bool try_send(T item) const
    requires Sending
  {
    return state_->try_send(std::move(item));
  }
  typename ChannelState<T>::Received try_receive() const
    requires(!Sending)
  {
    return state_->try_receive();
  }
  void set_waker(std::function<void()> waker) const
    requires(!Sending)
  {
    state_->set_waker(std::move(waker));
  }

 private:
  std::shared_ptr<ChannelState<T>> state_;
};

template <typename T>
using Sender = ChannelEnd<T, true>;
template <typename T>
using Receiver = ChannelEnd<T, false>;

// A channel of `capacity` items; 0 means unbounded.
template <typename T>
std::pair<Sender<T>, Receiver<T>> make_channel(std::size_t capacity) {
  auto state = std::make_shared<ChannelState<T>>(capacity);
  return {Sender<T>(state), Receiver<T>(state)};
}

}  // namespace tavik_app::desktop
