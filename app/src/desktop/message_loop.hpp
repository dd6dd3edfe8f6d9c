#pragma once

#include <memory>

#include "desktop/captions_view.hpp"

namespace tavik_app::desktop {

// What the message loop asks of the application's windows.
class LoopHost {
 public:
  virtual ~LoopHost() = default;
  // Asks the application to quit; its quit hook then runs.
  virtual void request_quit() = 0;
  // Opens the preview window (520 × 180, not shown), attaches it to the desktop and returns its
  // view; the window lives until the application ends.
  virtual CaptionPreview& open_preview() = 0;
  virtual void redraw_preview() = 0;
  virtual void redraw_captions() = 0;
};

// Applies the desktop's messages, newest first taken, to the caption and preview windows.
class MessageLoop {
 public:
  MessageLoop(std::weak_ptr<Captions> captions, LoopHost& host) : captions_(std::move(captions)), host_(host) {}

  // One message; false when the loop has ended (the message asked to quit).
  bool apply(const DesktopMessage& message);
  // Takes every waiting message; false when the loop has ended or the channel closed.
  bool drain(const Receiver<DesktopMessage>& messages);

  bool preview_open() const { return preview_ != nullptr; }

 private:
  std::weak_ptr<Captions> captions_;
  LoopHost& host_;
  CaptionPreview* preview_ = nullptr;
  bool ended_ = false;
};

// The quit hook's future: complete once the desktop's last message has arrived.
class QuitWait {
 public:
  explicit QuitWait(Records& records) : records_(records) {}
  // True when complete; otherwise `wake` runs once the quit channel has news.
  bool poll(const std::function<void()>& wake);

 private:
  Records& records_;
  bool waker_set_ = false;
};

// The application is about to quit: asks the desktop to shut down unless it already is.
QuitWait on_app_quit(Records& records, const DesktopCalls& desktop);

// The longest the application waits for the desktop's last message once it quits.
inline constexpr int kQuitWaitMs = 200;

}  // namespace tavik_app::desktop
