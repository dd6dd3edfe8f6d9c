/*
 * Carries desktop callbacks into channels that the UI loops read. The C entry points pass the
 * process-wide records to receive_message and receive_selection, which check the raw arguments,
 * build typed values and queue them without waiting. create_channels publishes the callback ends
 * in those records and returns the loop ends; until it has run, an accepted message or event is
 * dropped.
 */
#include "desktop/callbacks.hpp"

#include <cmath>
#include <string_view>

namespace tavik_app::desktop {

Records& process_records() {
  static Records records;
  return records;
}

LoopEnds create_channels(Records& records) {
  LoopEnds held;
  {
    auto [sender, receiver] = make_channel<DesktopMessage>(1);
    // Copied, not moved: the callback keeps a receiver too, so it can take out a stale message.
    held.messages = receiver;
    records.messages.set(MessageEnds{std::move(sender), std::move(receiver)});
  }
  {
    auto [sender, receiver] = make_channel<SelectionEvent>(0);
    held.selection_events = std::move(receiver);
    records.selection_events.set(SelectionEnds{std::move(sender)});
  }
  {
    auto [sender, receiver] = make_channel<QuitSignal>(1);
    records.quit_signal.set(QuitEnds{std::move(sender), std::move(receiver)});
  }
  return held;
}

std::int32_t receive_message(Records& records, caption_transport::CaptionReceiver& receiver,
                             const std::uint8_t* json, std::intptr_t len) {
  if (json == nullptr || len < 0 || static_cast<std::uintmax_t>(len) > caption_transport::kMaxMessageBytes) {
    return 0;
  }
  auto message = caption_transport::decode_desktop_message(
      std::string_view(reinterpret_cast<const char*>(json), static_cast<std::size_t>(len)));
  if (!message) return 0;
  // The decoded snapshot goes through the receiver, and only the snapshot it hands back is queued,
  // as display.
  auto received = receiver.apply(message->generation, std::move(message->snapshot));
  message->snapshot.reset();
  if (!received.accepted()) return 0;
  message->display = std::move(received.snapshot);

  if (message->quit) {
    // Set before the signal is sent, so a loop woken by the signal can already read the flag.
    records.quitting.store(true, std::memory_order_release);
    // A signal already waiting is enough; the failed send is not a fault.
    if (const auto* quit = records.quit_signal.get()) (void)quit->sender.try_send(QuitSignal{});
  }
  if (const auto* messages = records.messages.get()) {
    // Sends a copy, so the message is still whole for the second try when the single slot is full.
    if (!messages->sender.try_send(*message)) {
      // Only the newest message matters: each one restates the whole state.
      (void)messages->receiver.try_receive();
      (void)messages->sender.try_send(std::move(*message));
    }
  }
  return 1;
}

void receive_selection(Records& records, std::uint64_t session, std::uint32_t kind, double x, double y) {
  // Kind 1 extends the selection and kind 0 ends it.
  if (kind > 1 || !std::isfinite(x) || !std::isfinite(y)) return;
  const auto* events = records.selection_events.get();
  if (events == nullptr) return;
  (void)events->sender.try_send(
      SelectionEvent{session, kind == 1, static_cast<float>(x), static_cast<float>(y)});
}

}  // namespace tavik_app::desktop

extern "C" std::int32_t desktop_message_callback(const std::uint8_t* json, std::intptr_t len) {
  thread_local tavik_app::caption_transport::CaptionReceiver receiver;
  return tavik_app::desktop::receive_message(tavik_app::desktop::process_records(), receiver, json, len);
}

extern "C" void desktop_selection_callback(std::uint64_t session, std::uint32_t kind, double x, double y) {
  tavik_app::desktop::receive_selection(tavik_app::desktop::process_records(), session, kind, x, y);
}
