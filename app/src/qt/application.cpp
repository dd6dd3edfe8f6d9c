#include "qt/application.hpp"

#include <QApplication>
#include <QGuiApplication>
#include <QIcon>
#include <QSocketNotifier>
#include <QTimer>

#include <cstdio>
#include <cstdlib>
#include <algorithm>
#include <memory>
#include <string>
#include <vector>
#include <unistd.h>

#include "desktop/message_loop.hpp"
#include "qt/caption_accessibility.hpp"
#include "qt/caption_windows.hpp"
#include "qt/command_line.hpp"
#include "qt/quit_signals.hpp"
#include "qt/reopen.hpp"

namespace tavik_app::qt {

namespace {

// Launch, the two loops and the quit path, all on the main thread.
class Shell final : public QObject, public desktop::LoopHost {
 public:
  Shell(desktop::LoopEnds ends, const desktop::DesktopCalls& calls)
      : ends_(std::move(ends)), desktop_(calls) {}

  // The channels outlive the shell: their wakers must not call into it afterwards.
  ~Shell() override {
    ends_.messages.set_waker({});
    ends_.selection_events.set_waker({});
    if (const auto* quit = desktop::process_records().quit_signal.get()) quit->receiver.set_waker({});
  }

  void launch() {
    window_ = std::make_unique<CaptionWindow>(desktop_, text_system_);
    if (window_->handle() == nullptr) window_->create();
    if (window_->handle() == nullptr) {
      std::fputs("Create caption window\n", stderr);
      std::exit(1);
    }
    // Shown first, so that what the desktop does with the window once it holds it (hiding it,
    // making it transparent until a frame is drawn) is not undone; nothing is drawn before the
    // event loop runs again.
    window_->show();
    desktop_.attach(static_cast<QWindow*>(window_.get()));

    ends_.selection_events.set_waker([this] { post(selection_posted_, [this] { apply_selection_events(); }); });
    desktop_.bootstrap(desktop_message_callback, desktop_selection_callback);
    loop_ = std::make_unique<desktop::MessageLoop>(window_->captions(), *this);
    ends_.messages.set_waker([this] { post(messages_posted_, [this] { apply_messages(); }); });
    post(messages_posted_, [this] { apply_messages(); });
    post(selection_posted_, [this] { apply_selection_events(); });
  }

  void request_quit() override {
    if (quitting_) return;
    quitting_ = true;
    wait_ = std::make_unique<desktop::QuitWait>(desktop::on_app_quit(desktop::process_records(), desktop_));
    QTimer::singleShot(desktop::kQuitWaitMs, this, [] { QCoreApplication::exit(0); });
    poll_quit();
  }

  // The re-open handler: the running application is opened again.
  void open_settings() {
    if (!quitting_) desktop_.settings();
  }

  desktop::CaptionPreview& open_preview() override {
    preview_ = std::make_unique<PreviewWindow>(text_system_);
    preview_->create();
    if (preview_->handle() == nullptr) {
      std::fputs("Create caption preview\n", stderr);
      std::exit(1);
    }
    desktop_.attach_preview(static_cast<QWindow*>(preview_.get()));
    return preview_->view();
  }

  void redraw_preview() override {
    if (preview_) preview_->redraw();
  }

  void redraw_captions() override {
    if (window_) window_->redraw();
  }

 private:
  // Runs `task` on a later turn of the event loop, once however often it is asked meanwhile.
  void post(bool& posted, std::function<void()> task) {
    if (posted) return;
    posted = true;
    QMetaObject::invokeMethod(
        this,
        [&posted, task = std::move(task)] {
          posted = false;
          task();
        },
        Qt::QueuedConnection);
  }

  void apply_messages() {
    if (loop_ == nullptr) return;
    if (quitting_) {
      // The application is going: what arrives now is not applied.
      while (ends_.messages.try_receive().item) {
      }
      return;
    }
    loop_->drain(ends_.messages);
  }

  void apply_selection_events() {
    for (;;) {
      auto received = ends_.selection_events.try_receive();
      if (!received.item) return;
      if (quitting_ || !window_) continue;
      window_->captions()->apply_selection_event(*received.item);
    }
  }

  void poll_quit() {
    if (wait_->poll([this] { QMetaObject::invokeMethod(this, [this] { poll_quit(); }, Qt::QueuedConnection); })) {
      QCoreApplication::exit(0);
    }
  }

  desktop::LoopEnds ends_;
  const desktop::DesktopCalls& desktop_;
  QtTextSystem text_system_;
  std::unique_ptr<CaptionWindow> window_;
  std::unique_ptr<PreviewWindow> preview_;
  std::unique_ptr<desktop::MessageLoop> loop_;
  std::unique_ptr<desktop::QuitWait> wait_;
  bool messages_posted_ = false;
  bool selection_posted_ = false;
  bool quitting_ = false;
};

}  // namespace

int run_application(int argc, char** argv) {
  if (const auto text = answered_option(std::vector<std::string>(argv + std::min(argc, 1), argv + argc))) {
    std::fputs(text->c_str(), stdout);
    return 0;
  }
  // Started again while running on this display: the running one opens its settings instead.
  const std::string reopen_path = ReopenListener::socket_path();
  if (ReopenListener::forward(reopen_path)) return 0;

  auto ends = desktop::create_channels(desktop::process_records());
  // Staying on top, letting the pointer through and the desktop's window work need an X window;
  // on a Wayland session the application runs through XWayland.
  if (!qEnvironmentVariableIsSet("QT_QPA_PLATFORM") && qEnvironmentVariableIsSet("DISPLAY")) {
    qputenv("QT_QPA_PLATFORM", "xcb");
  }
  // The name the desktop shows for the application: the status item's title, the windows' class.
  QCoreApplication::setApplicationName(QStringLiteral("Tavik"));
  QGuiApplication::setDesktopFileName(QStringLiteral("tavik"));
  QApplication app(argc, argv);
  QGuiApplication::setQuitOnLastWindowClosed(false);
  QGuiApplication::setWindowIcon(QIcon(QStringLiteral(":/tavik/tavik.svg")));
  install_caption_accessibility();

  // SIGTERM and SIGINT quit the way any other quit request does.
  const int quit_signals = install_quit_signals();

  Shell shell(std::move(ends), desktop::linked_desktop());
  ReopenListener reopen(reopen_path, [&shell] { shell.open_settings(); });
  QSocketNotifier signal_notifier(quit_signals, QSocketNotifier::Read);
  QObject::connect(&signal_notifier, &QSocketNotifier::activated, &shell, [&shell, quit_signals] {
    char byte = 0;
    [[maybe_unused]] const auto n = ::read(quit_signals, &byte, 1);
    shell.request_quit();
  });
  QTimer::singleShot(0, &shell, [&shell] { shell.launch(); });
  return app.exec();
}

}  // namespace tavik_app::qt
