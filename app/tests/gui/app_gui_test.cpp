// The application under Xvfb with the stand-in desktop library: what it shows, what it
// reports, selection and copy, and both ways to quit.

#include <gtest/gtest.h>

#include <QImage>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <optional>
#include <spawn.h>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include <nlohmann/json.hpp>

#include "test_support/TemporaryFolder.hpp"

// POSIX leaves this declaration to the program. Process reads it to pass the environment on to its
// children.
extern char** environ;

namespace tavik_app {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr int kScreenWidth = 1280;
constexpr int kScreenHeight = 720;
// The caption window opens at 800 × 220, centred.
constexpr int kWindowX = (kScreenWidth - 800) / 2;
// The offsets come to 240 across and 250 down. The application reports text rectangles relative to
// its window, so these are added to get screen positions for pixels and mouse moves.
constexpr int kWindowY = (kScreenHeight - 220) / 2;
constexpr const char* kCaption = "Hello world, this is a caption test.";

// A child process with extra environment variables.
class Process {
 public:
  Process(const std::vector<std::string>& argv, const std::vector<std::string>& env = {}) {
    std::vector<std::string> environment(env);
    for (char** e = environ; *e != nullptr; ++e) {
      const std::string entry = *e;
      // Keeps the "=" in the name, so an override of DISPLAY= does not also remove a variable
      // whose name merely begins with DISPLAY.
      const auto name = entry.substr(0, entry.find('=') + 1);
      bool overridden = false;
      for (const auto& own : env) overridden = overridden || own.rfind(name, 0) == 0;
      if (!overridden) environment.push_back(entry);
    }
    // The pointers lead into argv and environment, which both outlive the spawn call. Each array
    // must end in a null pointer, because that is how its length is found.
    std::vector<char*> args, envp;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    for (const auto& e : environment) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
    // The error comes back as the return value, and pid_ is unspecified after a failure. Setting
    // it to -1 makes started() false and keeps the destructor from signalling anything.
    if (posix_spawnp(&pid_, args[0], nullptr, nullptr, args.data(), envp.data()) != 0) pid_ = -1;
  }
  // A copy would own the same process ID, and both destructors would try to kill and reap it.
  Process(const Process&) = delete;
  ~Process() {
    // Once status_ is set the process has been reaped and its ID may belong to another one, so it
    // must not be signalled. Otherwise it is killed and then waited for, which leaves no zombie
    // behind.
    if (pid_ > 0 && !status_) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }

  bool started() const { return pid_ > 0; }
  // Needs a started process that wait has not yet reaped: kill with -1 addresses every process the
  // user may signal.
  void signal(int sig) const { kill(pid_, sig); }

  // The exit status once the process has ended within `limit`.
  std::optional<int> wait(std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    // A known status is returned at once, since a process can be reaped a single time. With the
    // deadline checked after waitpid, even a limit of zero polls once. A process still running at
    // the end gives an empty result.
    while (!status_) {
      int status = 0;
      if (waitpid(pid_, &status, WNOHANG) == pid_) {
        // Death by a signal is mapped as shells do it: SIGKILL, number 9, becomes 137.
        status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        break;
      }
      if (std::chrono::steady_clock::now() > deadline) break;
      std::this_thread::sleep_for(5ms);
    }
    return status_;
  }

 private:
  pid_t pid_ = -1;
  std::optional<int> status_;
};

// Runs a command to its end; its standard output.
std::string capture(const std::string& command) {
  std::string out;
  // The output is empty if the command cannot be started. The exit status is dropped, so a caller
  // that needs it lets the command print it.
  if (FILE* pipe = popen(command.c_str(), "r")) {
    char buffer[4096];
    while (const auto n = fread(buffer, 1, sizeof buffer, pipe)) out.append(buffer, n);
    pclose(pipe);
  }
  return out;
}

// An X server of its own, on a display number it picks itself.
class Xvfb {
 public:
  Xvfb() {
    int fds[2];
    if (pipe(fds) != 0) return;
    const std::string size = std::to_string(kScreenWidth) + "x" + std::to_string(kScreenHeight) + "x24";
    // With -displayfd the server picks a free display and writes its number to the descriptor. The
    // child inherits that descriptor because pipe() does not mark it close-on-exec.
    server_.emplace(std::vector<std::string>{"Xvfb", "-displayfd", std::to_string(fds[1]), "-screen", "0", size,
                                             "-nolisten", "tcp"});
    // This copy of the write end has to go, or the read below would wait forever if the server
    // ended without writing a number.
    close(fds[1]);
    std::string number;
    char c = 0;
    while (read(fds[0], &c, 1) == 1 && c != '\n') number += c;
    close(fds[0]);
    // A server that reports 99 gives ":99". If it reports nothing, display stays empty.
    if (!number.empty()) display = ":" + number;
  }

  std::string display;

 private:
  std::optional<Process> server_;
};

struct AppRun {
  // Writes the script with one JSON step per line. The file is closed, and so flushed, before the
  // application starts and can read it.
  explicit AppRun(const std::vector<json>& script) {
    std::ofstream out(dir / "script.jsonl");
    for (const auto& step : script) out << step.dump() << '\n';
    out.close();
    app.emplace(std::vector<std::string>{TAVIK_APP_FAKE},
                std::vector<std::string>{"DISPLAY=" + x.display, "QT_QPA_PLATFORM=xcb",
                                         "TAVIK_FAKE_DESKTOP_LOG=" + (dir / "log.jsonl").string(),
                                         "TAVIK_FAKE_DESKTOP_SCRIPT=" + (dir / "script.jsonl").string()});
  }

  std::vector<json> log() const {
    std::vector<json> entries;
    // The file is read afresh on each call, and a log that does not exist yet gives no entries.
    std::ifstream in(dir / "log.jsonl");
    std::string line;
    while (std::getline(in, line)) entries.push_back(json::parse(line, nullptr, false));
    return entries;
  }

  // Waits up to 10 s for a log entry that `match` accepts.
  std::optional<json> await(const std::function<bool(const json&)>& match) const {
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (std::chrono::steady_clock::now() < deadline) {
      // Searches from the start of the log each time, so an entry written before the call matches
      // too and the earliest match is returned. Callers must tell entries apart by content, not by
      // time.
      for (const auto& entry : log()) {
        if (match(entry)) return entry;
      }
      std::this_thread::sleep_for(20ms);
    }
    return std::nullopt;
  }

  int count_calls(const std::string& name) const {
    int n = 0;
    // Entries without a "call" field, such as events, fall back to an empty name and add 0.
    for (const auto& entry : log()) n += entry.value("call", "") == name;
    return n;
  }

  std::string x_command(const std::string& command) const {
    // Error output is discarded, so a failing tool shows up as empty output. The DISPLAY setting
    // applies to the first command in the string.
    return capture("DISPLAY=" + x.display + " " + command + " 2>/dev/null");
  }

  // Declaration order matters: the display and the folder must exist before the application is
  // started. Destruction runs backwards, so the application is stopped before its folder and its X
  // server go away.
  Xvfb x;
  tavik::test_support::TemporaryFolder folder{"tavik-app-gui"};
  fs::path dir = folder.path();
  std::optional<Process> app;
};

json message(bool quit = false, bool with_captions = false) {
  const json appearance = {{"mode", "bilingual"}, {"original_font_size", 30}, {"translation_font_size", 28},
                           {"opacity", 0.65},     {"line_height", 1.3}};
  // Nested braces become an object when their elements are pairs that begin with a string, and an
  // array otherwise: {"mic"} turns into a list with one label. The tests look for visibility
  // revision 3 in the log.
  json m = {{"generation", 1},
            {"ui_text",
             {{"microphone", "Mic"}, {"system_audio", "System"}, {"preview_title", "Preview"},
              {"pause_and_close_subtitles", "Close"}}},
            {"appearance", appearance},
            {"diarization", false},
            {"interacting", false},
            {"hovered", true},
            {"selection_colors", {{"background", 0x3366CCFF}, {"foreground", 0xFFFFFFFF}}},
            {"visible", true},
            {"visibility_revision", 3},
            {"source_labels", {"mic"}},
            {"preview",
             {{"appearance", appearance}, {"original", {"Hello"}}, {"translation", json::array()},
              {"diarization", false}, {"source_labels", {"mic"}}}},
            {"preview_active", false},
            {"preview_requested", false},
            {"quit", quit}};
  if (with_captions) {
    const json key = {{"source", 0}, {"epoch", 0}, {"segment", 1}};
    const json caption = {{"key", key},           {"session", 1},         {"ordinal", 1},
                          {"asr_sequence", 0},    {"range", {{"start", 0}, {"end", 16000}}},
                          {"locale", "en-US"},    {"text", kCaption},     {"text_revision", 1},
                          {"alignment_revision", 0}, {"speaker_revision", 0}, {"phase", "final"},
                          {"words", json::array()},  {"speakers", json::array()}};
    // The same key appears in the order and inside the caption, which ties the position to the
    // text. The outer braces of "upserts" make a list of one object.
    m["snapshot"] = {{"version", 1}, {"order", {key}}, {"upserts", {{{"caption", caption}}}}};
  }
  return m;
}

bool have_tools() {
  // The chain succeeds if all three tools are found; the shell's exit status is then 0.
  return std::system("command -v Xvfb >/dev/null && command -v xdotool >/dev/null && command -v xclip >/dev/null") ==
         0;
}

TEST(OverlayUnderXvfb, ShowsReportsSelectsCopiesAndQuitsOnTerm) {
  if (!have_tools()) GTEST_SKIP() << "Xvfb, xdotool and xclip are needed";
  // The first message has no caption and the second adds it after 100 ms, so regions without text
  // may be logged first. The search below therefore asks for a text count above 0.
  AppRun run({{{"message", message()}}, {{"at_ms", 100}, {"message", message(false, true)}}});
  ASSERT_FALSE(run.x.display.empty());
  ASSERT_TRUE(run.app->started());

  // Regions with text for the message's revision, then the drawn revision confirmed.
  const auto regions = run.await([](const json& e) {
    return e.value("call", "") == "tavik_desktop_hit_regions" && e.value("revision", 0) == 3 &&
           e.value("text_count", 0) > 0;
  });
  ASSERT_TRUE(regions) << "no text regions reported";
  // After the regions of the frame with text, that frame's revision is confirmed as drawn.
  const auto presented_after_regions = [&] {
    bool regions_seen = false;
    for (const auto& e : run.log()) {
      // The flag turns true at the very entry found above, so a confirmation logged before it does
      // not count.
      regions_seen = regions_seen || e == *regions;
      if (regions_seen && e.value("call", "") == "tavik_desktop_present" && e.value("revision", 0) == 3) return true;
    }
    return false;
  };
  // The predicate ignores the entry it is given and rescans the log, because the condition
  // concerns the order of two entries. Here await serves as the polling loop.
  ASSERT_TRUE(run.await([&](const json&) { return presented_after_regions(); }));

  // The caption is on screen: bright text pixels inside the first reported text rectangle.
  const auto text = (*regions)["text"];
  // The array is flat: its first four numbers are x, y, width and height of the first rectangle,
  // relative to the window.
  const float tx = text[0].get<float>(), ty = text[1].get<float>();
  const float tw = text[2].get<float>(), th = text[3].get<float>();
  const auto shot = (run.dir / "screen.png").string();
  run.x_command(std::string(TAVIK_SCREEN_CAPTURE) + " " + shot);
  QImage image(QString::fromStdString(shot));
  ASSERT_FALSE(image.isNull());
  int bright = 0;
  for (int y = kWindowY + static_cast<int>(ty); y < kWindowY + static_cast<int>(ty + th); ++y) {
    for (int x = kWindowX + static_cast<int>(tx); x < kWindowX + static_cast<int>(tx + tw); ++x) {
      const QColor c = image.pixelColor(x, y);
      // Three high channels mean a nearly white pixel; a strong single colour does not count. The
      // picture is taken before the drag, so no selection highlight is in it.
      bright += c.red() > 200 && c.green() > 200 && c.blue() > 200;
    }
  }
  EXPECT_GT(bright, 200);

  // Press at the text's start, drag to its middle, release, copy.
  const int y = kWindowY + static_cast<int>(ty + th / 2);
  // Two pixels in from the left edge, so the press lands inside the text rectangle.
  const int x0 = kWindowX + static_cast<int>(tx) + 2;
  const int x1 = kWindowX + static_cast<int>(tx + tw / 2);
  run.x_command("xdotool mousemove " + std::to_string(x0) + " " + std::to_string(y) + " mousedown 1");
  // The pauses let the application handle the press and the moves as separate steps of a drag.
  std::this_thread::sleep_for(100ms);
  run.x_command("xdotool mousemove " + std::to_string((x0 + x1) / 2) + " " + std::to_string(y));
  std::this_thread::sleep_for(100ms);
  run.x_command("xdotool mousemove " + std::to_string(x1) + " " + std::to_string(y) + " mouseup 1");
  // The key press waits until kind 2 is logged after the release, so the copy cannot overtake the
  // end of the drag.
  ASSERT_TRUE(run.await([](const json& e) {
    return e.value("call", "") == "tavik_desktop_selection" && e.value("kind", -1) == 2;
  }));
  run.x_command("xdotool key ctrl+c");
  ASSERT_TRUE(run.await([](const json& e) {
    return e.value("call", "") == "tavik_desktop_selection" && e.value("kind", -1) == 3;
  }));
  // Under X11 the clipboard's owner delivers its content on request, so the application must still
  // be running here. The timeout keeps a missing answer from blocking the test.
  const std::string copied = run.x_command("timeout 5 xclip -o -selection clipboard");
  EXPECT_FALSE(copied.empty());
  EXPECT_LT(copied.size(), std::string(kCaption).size());
  // A reverse search limited to index 0 tests for a prefix: "Hello wor" gives 0, while "ello" is
  // not found.
  EXPECT_EQ(std::string(kCaption).rfind(copied, 0), 0u) << copied;

  std::vector<std::pair<int, int>> kinds;
  for (const auto& e : run.log()) {
    if (e.value("call", "") == "tavik_desktop_selection") kinds.emplace_back(e["kind"], e["session"]);
  }
  // Requires exactly one report of each kind, in this order, with the session number of the
  // scripted caption.
  EXPECT_EQ(kinds, (std::vector<std::pair<int, int>>{{1, 1}, {2, 1}, {3, 1}}));

  // SIGTERM: the application asks the desktop to shut down once and ends with its last message.
  run.app->signal(SIGTERM);
  // Requires a regular exit: death by SIGTERM itself would give 143, and a timeout gives an empty
  // result, which is not equal to 0 either.
  EXPECT_EQ(run.app->wait(5s), 0);
  EXPECT_EQ(run.count_calls("tavik_desktop_shutdown"), 1);
}

TEST(OverlayUnderXvfb, PreviewReopenAndScriptedQuitWithoutAnEcho) {
  if (!have_tools()) GTEST_SKIP() << "Xvfb, xdotool and xclip are needed";
  auto first = message();
  first["preview_requested"] = true;
  // The quit comes at 1500 ms, which leaves the time before it for starting the application a
  // second time.
  AppRun run({{{"message", first}}, {{"at_ms", 1500}, {"message", message(true)}}});
  ASSERT_TRUE(run.app->started());
  ASSERT_TRUE(run.await([](const json& e) { return e.value("call", "") == "tavik_desktop_attach_preview"; }));
  std::vector<std::string> start;
  for (const auto& e : run.log()) {
    if (e.contains("call")) start.push_back(e["call"]);
  }
  // Keeps the first two calls. A shorter list would be padded with empty names and fail the
  // comparison.
  start.resize(2);
  EXPECT_EQ(start, (std::vector<std::string>{"tavik_desktop_attach", "tavik_desktop_bootstrap"}));
  EXPECT_EQ(run.count_calls("tavik_desktop_attach_preview"), 1);

  // Started again on the same display: the running application opens the settings instead.
  Process again({TAVIK_APP_FAKE}, {"DISPLAY=" + run.x.display, "QT_QPA_PLATFORM=xcb"});
  EXPECT_EQ(again.wait(5s), 0);
  EXPECT_TRUE(run.await([](const json& e) { return e.value("call", "") == "tavik_desktop_settings"; }));

  ASSERT_TRUE(run.await([](const json& e) { return e.value("event", "") == "message" && e.value("quit", false); }));
  EXPECT_EQ(run.app->wait(1s), 0);
  // A quit that came from the desktop is not answered with a shutdown request, unlike the SIGTERM
  // case, where one is counted.
  EXPECT_EQ(run.count_calls("tavik_desktop_shutdown"), 0);
}

// The desktop shows the application under its name: the windows' class, and the status item's
// title, which Qt takes from the same application name.
TEST(OverlayUnderXvfb, WindowsCarryTheApplicationsName) {
  if (!have_tools()) GTEST_SKIP() << "Xvfb, xdotool and xclip are needed";
  AppRun run({{{"message", message()}}, {{"at_ms", 1500}, {"message", message(true)}}});
  ASSERT_TRUE(run.app->started());
  ASSERT_TRUE(run.await([](const json& e) { return e.value("call", "") == "tavik_desktop_bootstrap"; }));
  // xdotool prints one window ID per match, so empty output means no window. The anchors demand
  // the whole class name. The search has to finish before the scripted quit at 1500 ms.
  EXPECT_FALSE(run.x_command("xdotool search --class '^Tavik$'").empty());
  ASSERT_TRUE(run.await([](const json& e) { return e.value("event", "") == "message" && e.value("quit", false); }));
  EXPECT_EQ(run.app->wait(2s), 0);
}

// --help and --version answer on standard output and end at once: no window, no desktop call,
// also where a display would let the application start.
TEST(CommandLine, HelpAndVersionPrintAndExitWithoutStartingAnything) {
  tavik::test_support::TemporaryFolder folder{"tavik-app-options"};
  const auto log = folder.path() / "log.jsonl";
  struct Case {
    const char* option;
    const char* printed;
  };
  const Case cases[] = {{"--help", "--test-file AUDIO"}, {"-h", "--version"}, {"--version", "tavik-app "}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.option);
    // The shell appends the status because capture drops it. If the application kept running,
    // timeout would end it after 10 seconds and print status=124.
    const auto out = capture("timeout 10 env QT_QPA_PLATFORM=offscreen TAVIK_FAKE_DESKTOP_LOG=" + log.string() + " " +
                             TAVIK_APP_FAKE + " " + c.option + "; echo status=$?");
    EXPECT_NE(out.find(c.printed), std::string::npos) << out;
    EXPECT_NE(out.find("status=0\n"), std::string::npos) << out;
    // The three cases share one log path, so a desktop call logged by an earlier option would fail
    // the later ones as well.
    EXPECT_FALSE(fs::exists(log) && fs::file_size(log) > 0);
  }
}

}  // namespace
}  // namespace tavik_app
