#pragma once

#include <atomic>
#include <cstdint>

#include "caption_transport/caption_receiver.hpp"
#include "desktop/channel.hpp"
#include "tavik_desktop.h"

namespace tavik_app::desktop {

using caption_transport::DesktopMessage;

// One pointer event of a selection session, as the desktop reported it.
struct SelectionEvent {
  std::uint64_t session = 0;
  bool extend = false;  // the left button was released at (x, y); false: the desktop ended it
  float x = 0;
  float y = 0;

  friend bool operator==(const SelectionEvent&, const SelectionEvent&) = default;
};

struct QuitSignal {};

// A value set at most once and then only read; readers that find it unset do nothing.
template <typename R>
class OnceRecord {
 public:
  OnceRecord() = default;
  OnceRecord(const OnceRecord&) = delete;
  OnceRecord& operator=(const OnceRecord&) = delete;
  ~OnceRecord() { delete value_.load(std::memory_order_acquire); }

  // False, dropping `value`, when the record is already set.
  bool set(R value) {
    auto* fresh = new R(std::move(value));
    R* expected = nullptr;
    if (value_.compare_exchange_strong(expected, fresh, std::memory_order_acq_rel)) return true;
    delete fresh;
    return false;
  }
  const R* get() const { return value_.load(std::memory_order_acquire); }

 private:
  std::atomic<R*> value_{nullptr};
};

struct MessageEnds {
  Sender<DesktopMessage> sender;
  Receiver<DesktopMessage> receiver;
};
struct SelectionEnds {
  Sender<SelectionEvent> sender;
};
struct QuitEnds {
  Sender<QuitSignal> sender;
  Receiver<QuitSignal> receiver;
};

// The channels between the desktop's callbacks and the UI thread, and the quit flag.
struct Records {
  OnceRecord<MessageEnds> messages;
  OnceRecord<SelectionEnds> selection_events;
  OnceRecord<QuitEnds> quit_signal;
  std::atomic<bool> quitting{false};
};

// The process-wide records the two C callbacks use.
Records& process_records();

// The receiving ends the loops own.
struct LoopEnds {
  Receiver<DesktopMessage> messages;
  Receiver<SelectionEvent> selection_events;
};

// Creates the three channels and offers them to `records`; a record already set keeps its
// channel and the offered ends are dropped.
LoopEnds create_channels(Records& records);

// The message callback's work: decode, apply the delta to `receiver`, raise the quit flag and
// signal, and queue the message, replacing one the loop has not taken. 1 accepted, 0 refused.
std::int32_t receive_message(Records& records, caption_transport::CaptionReceiver& receiver,
                             const std::uint8_t* json, std::intptr_t len);
// The selection callback's work: queue kinds 0 and 1 with finite coordinates.
void receive_selection(Records& records, std::uint64_t session, std::uint32_t kind, double x, double y);

}  // namespace tavik_app::desktop

extern "C" {
// The two callbacks handed to tavik_desktop_bootstrap; main thread only (the caption receiver
// is held per thread).
std::int32_t desktop_message_callback(const std::uint8_t* json, std::intptr_t len);
void desktop_selection_callback(std::uint64_t session, std::uint32_t kind, double x, double y);
}
