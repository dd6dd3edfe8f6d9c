#include "qt/quit_signals.hpp"

#include <atomic>
#include <csignal>
#include <unistd.h>

namespace tavik_app::qt {

namespace {

int g_signal_pipe[2] = {-1, -1};
std::atomic<int> g_signals_seen{0};
static_assert(std::atomic<int>::is_always_lock_free);

void on_signal(int signal) {
  // Nothing else is safe here; the event loop reads the pipe. A second request while the first is
  // being served ends the process at once, as the signal's default would.
  if (g_signals_seen.fetch_add(1) > 0) {
    ::signal(signal, SIG_DFL);
    ::raise(signal);
    return;
  }
  const char byte = 1;
  [[maybe_unused]] const auto n = ::write(g_signal_pipe[1], &byte, 1);
}

}  // namespace

int install_quit_signals() {
  if (g_signal_pipe[0] >= 0) return g_signal_pipe[0];
  if (::pipe(g_signal_pipe) != 0) return -1;
  struct sigaction action {};
  action.sa_handler = on_signal;
  sigemptyset(&action.sa_mask);
  ::sigaction(SIGTERM, &action, nullptr);
  ::sigaction(SIGINT, &action, nullptr);
  return g_signal_pipe[0];
}

}  // namespace tavik_app::qt
