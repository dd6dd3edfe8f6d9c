/*
 * Raises quit signals in forked children and checks that the first one only puts a byte in the
 * pipe, while a second one kills the process. Handlers are installed in the child alone, so the
 * test process keeps its own signal handling.
 */
#include "qt/quit_signals.hpp"

#include <gtest/gtest.h>

#include <csignal>
#include <sys/wait.h>
#include <unistd.h>

namespace {

struct Outcome {
  bool killed_by_signal = false;
  int bytes = 0;  // what reached the pipe
};

// A child installs the handlers, raises `signal` `times` times and reports what its pipe holds.
Outcome raise_in_child(int signal, int times) {
  int report[2];
  if (::pipe(report) != 0) return {};
  const pid_t child = ::fork();
  if (child == 0) {
    const int pipe = tavik_app::qt::install_quit_signals();
    // raise returns only after the handler has run, so the byte is already in the pipe when it is
    // read below.
    for (int i = 0; i < times; ++i) ::raise(signal);
    char buffer[8];
    const auto read = ::read(pipe, buffer, sizeof buffer);
    const char bytes = static_cast<char>(read < 0 ? 0 : read);
    [[maybe_unused]] const auto n = ::write(report[1], &bytes, 1);
    ::_exit(0);
  }
  ::close(report[1]);
  int status = 0;
  ::waitpid(child, &status, 0);
  char bytes = 0;
  // A killed child writes nothing; with all write ends closed the read then returns 0 instead of
  // blocking, and the count stays 0.
  const bool reported = ::read(report[0], &bytes, 1) == 1;
  ::close(report[0]);
  return {WIFSIGNALED(status) && WTERMSIG(status) == signal, reported ? bytes : 0};
}

TEST(QuitSignalsTest, TheFirstSignalAsksToQuitAndASecondEndsTheProcessAtOnce) {
  struct Case {
    int signal;
    int times;
    bool killed;
  } cases[] = {{SIGTERM, 1, false}, {SIGINT, 1, false}, {SIGINT, 2, true}, {SIGTERM, 2, true}};
  for (const auto& c : cases) {
    const Outcome outcome = raise_in_child(c.signal, c.times);
    EXPECT_EQ(outcome.killed_by_signal, c.killed) << c.signal << " x" << c.times;
    if (!c.killed) {
      EXPECT_EQ(outcome.bytes, 1) << c.signal << " x" << c.times;
    }
  }
}

}  // namespace
