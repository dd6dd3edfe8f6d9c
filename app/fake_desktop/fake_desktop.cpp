// A stand-in libTavikDesktop for the application's tests. Every export call is appended as one
// JSON line to the file named by TAVIK_FAKE_DESKTOP_LOG, and so is every answer of the
// application's message callback. TAVIK_FAKE_DESKTOP_SCRIPT names a JSON-lines file of steps
// that bootstrap replays on the Qt main loop:
//   {"message": {...}}                       published during bootstrap, before it returns
//   {"at_ms": 300, "message": {...}}         published 300 ms after bootstrap
//   {"at_ms": 900, "selection": {"session": 1, "kind": 0, "x": 0, "y": 0}}
// tavik_desktop_shutdown publishes, on a later turn of the loop, the last scripted message
// with "quit" set and without captions, then forgets the callbacks.

#include <QCoreApplication>
#include <QThread>
#include <QTimer>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include <nlohmann/json.hpp>

#include "tavik_desktop.h"

namespace {

using nlohmann::json;

// State shared by the exported functions. A null `message` means not bootstrapped yet or already
// shut down, and nothing is published then. `last_message` starts as an empty object, so shutdown
// can edit it even if no message was ever published.
struct FakeDesktop {
  tavik_desktop_message_callback message = nullptr;
  tavik_desktop_selection_callback selection = nullptr;
  json last_message = json::object();
  bool shutting_down = false;
};

FakeDesktop& fake() {
  static FakeDesktop desktop;
  return desktop;
}

// Opens and closes the file for each entry, so lines already written survive if the process aborts
// later. Nothing is logged when the variable is unset or empty.
void log_line(const json& entry) {
  const char* path = std::getenv("TAVIK_FAKE_DESKTOP_LOG");
  if (path == nullptr || *path == '\0') return;
  std::ofstream out(path, std::ios::app);
  out << entry.dump() << '\n';
}

// Until a QCoreApplication exists there is no main thread to compare with, so the check is
// skipped. `fields` is taken by value because the call's name is added to it.
void log_call(const char* name, json fields = json::object()) {
  // The real library stops the process on a call from another thread; so does the fake.
  if (QCoreApplication::instance() != nullptr && QThread::currentThread() != QCoreApplication::instance()->thread()) {
    std::fprintf(stderr, "%s called off the main thread\n", name);
    std::abort();
  }
  fields["call"] = name;
  log_line(fields);
}

// Calls the application synchronously and logs its answer afterwards. The byte buffer is a local
// string, so the pointer is valid only during the callback.
void publish(json message) {
  auto& desktop = fake();
  if (desktop.message == nullptr) return;
  // A scripted message that is not an object is still delivered, but not remembered: shutdown
  // edits the remembered one by key, which would throw on an array or a string. The same check
  // guards value() in the log entry below.
  if (message.is_object()) desktop.last_message = message;
  const std::string text = message.dump();
  const auto answer = desktop.message(reinterpret_cast<const std::uint8_t*>(text.data()),
                                      static_cast<std::intptr_t>(text.size()));
  log_line({{"event", "message"},
            {"answer", answer},
            {"quit", message.is_object() && message.value("quit", false)},
            {"bytes", text.size()}});
}

// A step with both keys runs only its message. Selection fields that are absent default to 0, and
// once shutdown has cleared the callback, selection steps do nothing.
void run_step(const json& step) {
  if (step.contains("message")) {
    publish(step["message"]);
  } else if (step.contains("selection") && fake().selection != nullptr) {
    const auto& s = step["selection"];
    fake().selection(s.value("session", std::uint64_t{0}), s.value("kind", std::uint32_t{0}), s.value("x", 0.0),
                     s.value("y", 0.0));
    log_line({{"event", "selection"}, {"selection", s}});
  }
}

// `count` is in rectangles of four floats, so a count of 2 reads 8 values. A null pointer or a
// count outside 1 to TAVIK_DESKTOP_MAX_RECTS gives an empty array and reads nothing; the callers
// log the raw count beside it, so the log still shows what was passed.
json rect_list(const float* values, std::intptr_t count) {
  json out = json::array();
  if (values == nullptr || count <= 0 || count > TAVIK_DESKTOP_MAX_RECTS) return out;
  for (std::intptr_t i = 0; i < count * 4; ++i) out.push_back(values[i]);
  return out;
}

}  // namespace

extern "C" {

void tavik_desktop_bootstrap(tavik_desktop_message_callback message, tavik_desktop_selection_callback selection) {
  log_call("tavik_desktop_bootstrap");
  auto& desktop = fake();
  // While the callbacks are set, a repeated bootstrap is logged but neither replaces them nor
  // replays the script.
  if (desktop.message != nullptr) return;
  // The callbacks must be stored before the script is read, because a step without "at_ms" calls
  // them at once, inside this function.
  desktop.message = message;
  desktop.selection = selection;
  const char* script = std::getenv("TAVIK_FAKE_DESKTOP_SCRIPT");
  if (script == nullptr) return;
  std::ifstream in(script);
  std::string line;
  while (std::getline(in, line)) {
    if (line.find_first_not_of(" \t\r") == std::string::npos) continue;
    // With exceptions turned off, a bad line gives a discarded value; it is reported and skipped,
    // and the lines after it still run.
    json step = json::parse(line, nullptr, false);
    if (step.is_discarded()) {
      std::fprintf(stderr, "fake desktop: unreadable script line: %s\n", line.c_str());
      continue;
    }
    if (!step.contains("at_ms")) {
      run_step(step);
    } else {
      // The step is captured by copy, since the loop variable is gone when the timer fires. With
      // the application object as context, the step runs on that object's thread and is dropped if
      // the object is destroyed first.
      QTimer::singleShot(step["at_ms"].get<int>(), QCoreApplication::instance(), [step] { run_step(step); });
    }
  }
}

// Logs only whether a view was given, as an address would differ from run to run.
void tavik_desktop_attach(void* native_view) { log_call("tavik_desktop_attach", {{"view", native_view != nullptr}}); }

void tavik_desktop_attach_preview(void* native_view) {
  log_call("tavik_desktop_attach_preview", {{"view", native_view != nullptr}});
}

void tavik_desktop_present(uint64_t revision) { log_call("tavik_desktop_present", {{"revision", revision}}); }

void tavik_desktop_hit_regions(const float* hit, intptr_t hit_count, const float* text, intptr_t text_count,
                               uint64_t revision) {
  log_call("tavik_desktop_hit_regions", {{"hit", rect_list(hit, hit_count)},
                                         {"hit_count", hit_count},
                                         {"text", rect_list(text, text_count)},
                                         {"text_count", text_count},
                                         {"revision", revision}});
}

void tavik_desktop_selection(uint32_t kind, uint64_t session, uint64_t revision) {
  log_call("tavik_desktop_selection", {{"kind", kind}, {"session", session}, {"revision", revision}});
}

void tavik_desktop_settings(void) { log_call("tavik_desktop_settings"); }

void tavik_desktop_close_overlay(void) { log_call("tavik_desktop_close_overlay"); }

void tavik_desktop_refresh_selection_colors(void) { log_call("tavik_desktop_refresh_selection_colors"); }

void tavik_desktop_shutdown(void) {
  log_call("tavik_desktop_shutdown");
  auto& desktop = fake();
  if (desktop.shutting_down) return;
  desktop.shutting_down = true;
  // A zero timer lets the caller return from shutdown before its message callback is called again.
  // The last message is read when the timer fires, so one published in between is the one sent
  // with "quit" set.
  QTimer::singleShot(0, QCoreApplication::instance(), [] {
    auto& d = fake();
    json last = d.last_message;
    last.erase("snapshot");
    last["quit"] = true;
    publish(last);
    // Cleared only after publishing, because publish returns early without a callback. Timed steps
    // still pending then find null callbacks and do nothing.
    d.message = nullptr;
    d.selection = nullptr;
  });
}

void tavik_desktop_benchmark_start(void) { log_call("tavik_desktop_benchmark_start"); }

void tavik_desktop_benchmark_frame(double x, double y, double width, double height, int32_t hovered) {
  log_call("tavik_desktop_benchmark_frame",
           {{"x", x}, {"y", y}, {"width", width}, {"height", height}, {"hovered", hovered}});
}

void tavik_desktop_benchmark_visibility(int32_t visible) {
  log_call("tavik_desktop_benchmark_visibility", {{"visible", visible}});
}

}  // extern "C"
