#pragma once

#include <functional>
#include <string>
#include <vector>

#include "caption_layout/fake_text_system.hpp"
#include "desktop/caption_canvas.hpp"
#include "desktop/message_loop.hpp"
#include "presenter_fixture.hpp"

namespace tavik_app::testing {

// One call into the desktop library: its name and up to three numbers.
struct DesktopCall {
  std::string name;
  std::uint64_t a = 0;
  std::uint64_t b = 0;
  std::uint64_t c = 0;

  friend bool operator==(const DesktopCall&, const DesktopCall&) = default;
};

// Every call of the recording desktop, oldest first.
inline std::vector<DesktopCall>& desktop_calls() {
  static std::vector<DesktopCall> calls;
  return calls;
}

inline const desktop::DesktopCalls& recording_desktop() {
  static const desktop::DesktopCalls calls{
      [](tavik_desktop_message_callback, tavik_desktop_selection_callback) {
        desktop_calls().push_back({"bootstrap"});
      },
      [](void*) { desktop_calls().push_back({"attach"}); },
      [](void*) { desktop_calls().push_back({"attach_preview"}); },
      [](std::uint64_t revision) { desktop_calls().push_back({"present", revision}); },
      [](const float*, std::intptr_t hit, const float*, std::intptr_t text, std::uint64_t revision) {
        desktop_calls().push_back({"hit_regions", static_cast<std::uint64_t>(hit), static_cast<std::uint64_t>(text),
                                   revision});
      },
      [](std::uint32_t kind, std::uint64_t session, std::uint64_t revision) {
        desktop_calls().push_back({"selection", kind, session, revision});
      },
      [] { desktop_calls().push_back({"settings"}); },
      [] { desktop_calls().push_back({"close_overlay"}); },
      [] { desktop_calls().push_back({"refresh_selection_colors"}); },
      [] { desktop_calls().push_back({"shutdown"}); },
  };
  return calls;
}

// The selection reports among the recorded calls, as (kind, session).
inline std::vector<std::pair<std::uint64_t, std::uint64_t>> selection_reports() {
  std::vector<std::pair<std::uint64_t, std::uint64_t>> out;
  for (const auto& call : desktop_calls()) {
    if (call.name == "selection") out.emplace_back(call.a, call.b);
  }
  return out;
}

// A window for the view: a manual clock, frames run on demand, a recorded clipboard.
struct FakeHost final : desktop::ViewHost {
  void redraw() override { ++redraws; }
  caption_layout::Point mouse_position() const override { return mouse; }
  float content_height() const override { return height; }
  double now_seconds() const override { return now; }
  void next_frame(std::function<void()> task) override { frames.push_back(std::move(task)); }
  void focus() override { has_focus = true; }
  bool focused() const override { return has_focus; }
  void clear_focus() override { has_focus = false; }
  void write_clipboard(const std::string& text) override { clipboard.push_back(text); }

  // Runs the frame tasks waiting now (not those they schedule).
  void run_frame() {
    auto due = std::move(frames);
    frames.clear();
    for (auto& task : due) task();
  }

  int redraws = 0;
  caption_layout::Point mouse;
  float height = 220;
  double now = 0;
  bool has_focus = false;
  std::vector<std::function<void()>> frames;
  std::vector<std::string> clipboard;
};

// A visible, hovered message of generation 1 at revision 3 showing `captions` (target "es").
inline caption_transport::DesktopMessage shell_message(const std::vector<DisplayCaption>& captions,
                                                       std::uint64_t version = 1) {
  caption_transport::DesktopMessage m;
  m.generation = 1;
  m.visible = true;
  m.hovered = true;
  m.visibility_revision = 3;
  m.source_labels = {"mic"};
  m.selection_colors = {0x3366CCFF, 0xFFFFFFFF};
  m.display = std::make_shared<const presenter::DisplaySnapshot>(snapshot(version, captions, "es"));
  return m;
}

// A Captions view on the recording desktop with a fake text system, painting 800 × 220 frames.
struct ShellBench {
  ShellBench() { desktop_calls().clear(); }

  // Renders and paints one frame as the window would.
  caption_layout::PaintPlan paint() {
    const auto frame = view->render();
    auto plan = desktop::prepaint_captions(frame, bounds, {1, &text_system});
    const auto copy = plan;
    desktop::paint_captions(frame, std::move(plan), painter, recording_desktop());
    return copy;
  }

  FakeHost host;
  caption_layout::FakeTextSystem text_system;
  caption_layout::RecordingPainter painter;
  caption_layout::Rect bounds{0, 0, 800, 220};
  std::shared_ptr<desktop::Captions> view = std::make_shared<desktop::Captions>(recording_desktop(), host);
};

}  // namespace tavik_app::testing
