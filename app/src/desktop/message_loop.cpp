/*
 * Hands desktop messages one at a time to the preview and caption views, and has the host redraw a
 * view only when that view reports a change. A quit message ends the loop for good, so later calls
 * apply nothing. The quit path then starts with on_app_quit, and the QuitWait it returns is polled
 * until a signal arrives or its channel closes.
 */
#include "desktop/message_loop.hpp"

namespace tavik_app::desktop {

bool MessageLoop::apply(const DesktopMessage& message) {
  if (ended_) return false;
  if (message.quit) {
    ended_ = true;
    host_.request_quit();
    return false;
  }
  // Opened before the update below, so the message that asks for the preview also fills it.
  if (message.preview_requested && preview_ == nullptr) preview_ = &host_.open_preview();
  if (preview_ != nullptr && preview_->update(message)) host_.redraw_preview();
  if (auto captions = captions_.lock()) {
    if (captions->apply_message(message)) host_.redraw_captions();
  }
  return true;
}

bool MessageLoop::drain(const Receiver<DesktopMessage>& messages) {
  while (!ended_) {
    auto received = messages.try_receive();
    if (!received.item) return !received.closed;
    apply(*received.item);
  }
  return false;
}

bool QuitWait::poll(const std::function<void()>& wake) {
  if (records_.quitting.load(std::memory_order_acquire)) return true;
  const auto* quit = records_.quit_signal.get();
  if (quit == nullptr) return true;
  // The waker goes in first so that a signal sent between the two steps still wakes us.
  if (!waker_set_) {
    quit->receiver.set_waker(wake);
    waker_set_ = true;
  }
  const auto received = quit->receiver.try_receive();
  return received.item || received.closed;
}

QuitWait on_app_quit(Records& records, const DesktopCalls& desktop) {
  if (!records.quitting.load(std::memory_order_acquire)) desktop.shutdown();
  return QuitWait(records);
}

}  // namespace tavik_app::desktop
