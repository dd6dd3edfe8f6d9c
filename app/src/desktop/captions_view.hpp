#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "caption_layout/caption_layout.hpp"
#include "caption_layout/text_hits.hpp"
#include "desktop/callbacks.hpp"
#include "desktop/caption_preview.hpp"
#include "desktop/desktop_calls.hpp"
#include "presenter/caption_presenter.hpp"

namespace tavik_app::desktop {

using caption_layout::PaintPlan;
using caption_layout::Point;
using caption_layout::Rect;
using caption_layout::TextHitMap;
using selection::TextSelection;

// What the caption window does for the view: redraws, pointer, time, focus, clipboard.
class ViewHost {
 public:
  virtual ~ViewHost() = default;
  virtual void redraw() = 0;
  virtual Point mouse_position() const = 0;  // in the view, logical pixels
  virtual float content_height() const = 0;
  virtual double now_seconds() const = 0;  // monotonic
  virtual void next_frame(std::function<void()> task) = 0;
  virtual void focus() = 0;
  virtual bool focused() const = 0;
  virtual void clear_focus() = 0;
  virtual void write_clipboard(const std::string& text) = 0;
};

// A key press as the selection handlers see it; `platform` is the platform's command
// modifier (Control on Linux), `control` the other control key (Meta on Linux).
struct KeyPress {
  std::string key;  // "escape", "c", ...
  bool platform = false;
  bool control = false;
  bool alt = false;
};

// A wheel movement: in lines (40 px each) or in pixels; positive scrolls towards older captions.
struct WheelDelta {
  float amount = 0;
  bool lines = false;
};

// Everything one frame hands to the caption canvas.
struct CaptionFrame {
  std::vector<DisplaySource> sources;
  std::string mode;
  std::shared_ptr<CaptionLayout> layout;
  float original_font_size = 0;
  float translation_font_size = 0;
  float line_height = 0;
  bool active = false;
  std::optional<TextSelection> selection;
  std::optional<caption_transport::SelectionColors> selection_colors;
  std::uint64_t visibility_revision = 0;
  std::shared_ptr<TextHitMap> hit_state;
  float background_opacity = 0;
  bool preview_present = false;
  bool visible = false;
  std::string caption_text;  // the frame's accessible description
};

// The caption window's root view: the captions on screen, the last message's flags, texts and
// appearance, and the text selection. UI thread only.
class Captions : public std::enable_shared_from_this<Captions> {
 public:
  Captions(const DesktopCalls& desktop, ViewHost& host) : desktop_(desktop), host_(host) {}

  // The message loop's update for one message; true when the window must be redrawn.
  bool apply_message(const DesktopMessage& message);

  // What to draw this frame.
  CaptionFrame render() const;
  std::vector<DisplaySource> display_sources() const;

  // Selection handlers; true stops the event's propagation.
  bool begin_selection(Point at, int click_count);
  bool drag_selection(float dt);
  void pointer_moved();
  bool release(Point at);
  void extend_selection(float x, float y);
  void finish_selection(bool from_keyboard);
  bool handle_key(const KeyPress& key);
  bool wheel(WheelDelta delta);
  void apply_selection_event(const SelectionEvent& event);
  // The close control was clicked.
  void close_overlay();

  // The view's state; the message loop and the handlers change it.
  presenter::CaptionPresenter presenter;
  UiText ui_text;
  caption_transport::Appearance appearance;
  std::vector<std::string> source_labels;
  std::optional<std::vector<DisplaySource>> frozen_groups;
  std::optional<PreviewContent> preview;
  std::optional<TextSelection> selection;
  std::shared_ptr<TextHitMap> hit_state = std::make_shared<TextHitMap>();
  std::shared_ptr<CaptionLayout> preview_layout = std::make_shared<CaptionLayout>();
  std::shared_ptr<CaptionLayout> layout = std::make_shared<CaptionLayout>();
  std::uint64_t drag_epoch = 0;
  std::uint64_t selection_session = 0;
  float press_x = 0;
  float press_y = 0;
  std::uint64_t generation = 0;
  std::uint64_t visibility_revision = 0;
  std::shared_ptr<const presenter::DisplaySnapshot> snapshot;
  std::optional<caption_transport::SelectionColors> selection_colors;
  bool drag_moved = false;
  bool visible = false;
  bool diarization = false;
  bool interacting = false;
  bool hovered = false;

  bool active() const { return !preview && (hovered || interacting); }

 private:
  void schedule_tick(std::uint64_t epoch, double stamp);
  void tick(std::uint64_t epoch, double stamp);
  // Adds a scroll amount to the live view during a selection begun there, else to the history.
  void scroll_by(float amount);
  // Widens the selection to the unit at `at`; true when the range changed.
  bool follow_pointer(Point at);
  bool selection_survives(const DesktopMessage& message) const;

  const DesktopCalls& desktop_;
  ViewHost& host_;
};

// The background opacity of a frame: 0 without anything to show, else the opacity in 0..0.9.
float background_opacity(const std::vector<DisplaySource>& sources, float opacity);
// Original then translation text of every unit, joined without separators.
std::string caption_text(const std::vector<DisplaySource>& sources);

// Edge auto-scroll speed in px/s for a pointer at `y` in a view `height` tall; positive scrolls
// towards older captions.
float edge_scroll_speed(float y, float height);
inline constexpr float kWheelLinePixels = 40;

}  // namespace tavik_app::desktop
