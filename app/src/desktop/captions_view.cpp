/*
 * Holds the caption overlay's state and turns messages and input into frames. apply_message merges
 * a desktop message and says whether to redraw; render copies the state into a CaptionFrame but
 * shares the layout and hit map, so what painting stores there serves the next pointer event. A
 * selection runs from begin_selection through frame ticks and pointer moves to release, and stays
 * until finish_selection. While it lasts, frozen sources are shown in place of the presenter's.
 */
#include "desktop/captions_view.hpp"

#include <algorithm>
#include <cmath>

#include "caption_flow/flow_text.hpp"

namespace tavik_app::desktop {

using selection::SelectionGranularity;
using selection::SelectionPhase;

namespace {

constexpr float kEdge = 28;
constexpr float kEdgeGain = 18;
constexpr float kMaxEdgeSpeed = 720;
constexpr float kDragSlop = 3;
// Limits the time one tick may count, so a stalled frame scrolls at most 720 * 0.05 = 36 px.
constexpr double kMaxTickSeconds = 0.05;

SelectionGranularity granularity_for(int click_count) {
  if (click_count <= 1) return SelectionGranularity::character;
  if (click_count == 2) return SelectionGranularity::word;
  return SelectionGranularity::block;
}

const std::optional<std::string>& target_of(const presenter::DisplaySnapshot& snapshot) { return snapshot.target; }

}  // namespace

float background_opacity(const std::vector<DisplaySource>& sources, float opacity) {
  if (sources.empty()) return 0;
  return std::clamp(opacity, 0.0f, 0.9f);
}

std::string caption_text(const std::vector<DisplaySource>& sources) {
  std::string text;
  for (const auto& source : sources) {
    for (const auto& unit : source.units) {
      for (const auto& run : unit.original) text += run.text;
      for (const auto& run : unit.translation) text += run.text;
    }
  }
  return text;
}

// Speed grows by 18 px/s for each pixel past the edge line. In a view 200 tall, y = 18 gives 180
// and y = 182 gives -180; the 720 limit is reached at y = -12, outside the view, so dragging
// beyond the window still speeds up.
float edge_scroll_speed(float y, float height) {
  if (y < kEdge) return std::min((kEdge - y) * kEdgeGain, kMaxEdgeSpeed);
  if (y > height - kEdge) return -std::min((y - (height - kEdge)) * kEdgeGain, kMaxEdgeSpeed);
  return 0;
}

// The first match wins: preview samples, preview notice, frozen selection sources, then the
// presenter's live ones. The result is a copy, so changes made to it here leave the stored state
// alone.
std::vector<DisplaySource> Captions::display_sources() const {
  std::vector<DisplaySource> sources;
  if (preview && !preview->notice) {
    sources = preview_sources(*preview, ui_text);
    if (!sources.empty()) {
      sources.front().label = ui_text.preview_title;
      sources.front().title = true;
    }
    return sources;
  }
  if (preview) {
    caption_flow::UnitText unit;
    const caption_transport::DisplayRun run{*preview->notice, std::nullopt, std::nullopt};
    (preview->appearance.mode == "translation" ? unit.translation : unit.original).push_back(run);
    sources.push_back(DisplaySource{"", {std::move(unit)}, 0, false});
    return sources;
  }
  if (frozen_groups) {
    sources = *frozen_groups;
  } else {
    for (const auto& [id, display] : presenter.sources()) {
      std::string label;
      // Lanes are labelled only when there are two or more sources; an id past the end of the list
      // reads as system audio.
      if (source_labels.size() >= 2) {
        label = id < source_labels.size() && source_labels[id] == "mic" ? ui_text.microphone : ui_text.system_audio;
      }
      sources.push_back(DisplaySource{std::move(label), caption_flow::unit_texts(display), id, false});
    }
  }
  // Speakers are removed from the copy only, so they return when diarization is switched on again,
  // even during a selection.
  if (!diarization) {
    for (auto& source : sources) {
      for (auto& unit : source.units) {
        for (auto& run : unit.original) run.speaker.reset();
        for (auto& run : unit.translation) run.speaker.reset();
      }
    }
  }
  return sources;
}

CaptionFrame Captions::render() const {
  CaptionFrame frame;
  frame.sources = display_sources();
  const auto& shown = preview ? preview->appearance : appearance;
  frame.mode = shown.mode;
  frame.layout = preview ? preview_layout : layout;
  frame.original_font_size = shown.original_font_size;
  frame.translation_font_size = shown.translation_font_size;
  frame.line_height = shown.line_height;
  frame.active = active();
  frame.selection = selection;
  frame.selection_colors = selection_colors;
  frame.visibility_revision = visibility_revision;
  frame.hit_state = hit_state;
  frame.background_opacity = background_opacity(frame.sources, shown.opacity);
  frame.preview_present = preview.has_value();
  frame.visible = visible;
  frame.caption_text = caption_text(frame.sources);
  return frame;
}

// A selection ends on anything that changes the generation, hides the overlay, starts a preview,
// or alters the mode, font sizes, line height or target. A change of opacity alone keeps it. A
// missing snapshot on either side counts as the same target.
bool Captions::selection_survives(const DesktopMessage& message) const {
  const bool target_same = !message.display || !snapshot || target_of(*message.display) == target_of(*snapshot);
  return message.generation == generation && message.visible && !message.preview_active &&
         message.appearance.mode == appearance.mode &&
         message.appearance.original_font_size == appearance.original_font_size &&
         message.appearance.translation_font_size == appearance.translation_font_size &&
         message.appearance.line_height == appearance.line_height && target_same;
}

bool Captions::apply_message(const DesktopMessage& message) {
  if (message.generation < generation) return false;
  // Must run before the fields below are overwritten, so the desktop is told of the end under the
  // visibility revision the selection was shown with.
  if (selection && !selection_survives(message)) finish_selection(false);

  std::optional<PreviewContent> next_preview;
  if (message.preview_active) next_preview = message.preview;
  const bool preview_changed = next_preview != preview;
  preview = std::move(next_preview);

  const bool labels_differ = message.source_labels.size() != source_labels.size() ||
                             !caption_transport::labels_equal(message.source_labels, source_labels);
  // Compared before the assignments below, which would make every difference vanish.
  const bool changed = message.ui_text != ui_text || preview_changed || message.generation != generation ||
                       message.visibility_revision != visibility_revision || message.visible != visible ||
                       message.diarization != diarization || message.interacting != interacting ||
                       message.hovered != hovered || !(message.appearance == appearance) || labels_differ;
  const bool colors_changed = !selection_colors || !(*selection_colors == message.selection_colors);
  selection_colors = message.selection_colors;
  ui_text = message.ui_text;

  // A new generation starts empty. Resetting the snapshot also lets the version check below accept
  // any version, even one lower than the last generation's.
  if (message.generation != generation) {
    generation = message.generation;
    presenter.reset(generation);
    layout->clear();
    snapshot.reset();
  }
  // Makes a hover that continues into a new revision count as a fresh one, so the next line resets
  // the history scroll.
  if (message.visibility_revision != visibility_revision) hovered = false;
  visibility_revision = message.visibility_revision;
  if (preview_changed || hovered != message.hovered) layout->history_scroll = {};
  hovered = message.hovered;
  visible = message.visible;
  diarization = message.diarization;
  interacting = message.interacting;
  appearance = message.appearance;
  source_labels = message.source_labels;

  bool presenter_changed = false;
  // Versions that are equal or older are skipped, so a message repeating a known snapshot does not
  // touch the presenter.
  if (message.display && (!snapshot || snapshot->version < message.display->version)) {
    presenter_changed = presenter.update(generation, *message.display);
    snapshot = message.display;
  }
  // New caption text alone needs no redraw during a selection, since the frozen sources are on
  // screen.
  return changed || colors_changed || (presenter_changed && !selection);
}

// Nothing is changed until the point has resolved to a document offset, so a miss leaves an
// existing selection as it was. A hit replaces that selection under a new session number.
bool Captions::begin_selection(Point at, int click_count) {
  if (preview || !visible) return false;
  const auto granularity = granularity_for(click_count);
  const auto hit = hit_state->position(at, false, click_count == 2);
  if (!hit) return false;
  const auto& document = hit_state->document;
  const auto offset = document->offset_at(*hit);
  if (!offset) return false;
  auto frozen = layout->sources;
  const auto unit = document->unit_range(granularity, *offset);
  // The clicked unit is both the first range and the anchor that follow_pointer never lets the
  // range shrink below.
  selection = TextSelection{unit.first, unit.second, unit.first, unit.second, document, granularity,
                            SelectionPhase::Pressed};
  const bool in_live = document == layout->document;
  // A new press in the live view during a live selection keeps its scroll offset; any other press
  // starts from 0.
  if (!in_live || !layout->selection_in_live) layout->live_scroll = 0;
  layout->selection_active = true;
  layout->selection_in_live = in_live;
  frozen_groups = std::move(frozen);
  press_x = at.x;
  press_y = at.y;
  drag_moved = false;
  host_.focus();
  ++selection_session;
  desktop_.selection(TAVIK_DESKTOP_SELECTION_BEGAN, selection_session, visibility_revision);
  // A new epoch retires ticks still pending from an earlier press, so only one chain of ticks
  // runs.
  ++drag_epoch;
  schedule_tick(drag_epoch, host_.now_seconds());
  host_.redraw();
  return true;
}

// Needs a selection to be set. The range is rebuilt from the anchor each time, so it can shrink
// back: with anchor 10..14, the unit 20..25 gives 10..25, and then 2..5 gives 2..14. A point
// without a usable hit keeps the range.
bool Captions::follow_pointer(Point at) {
  auto& s = *selection;
  const bool glyph_under = s.granularity == SelectionGranularity::word;
  const auto hit = hit_state->position(at, true, glyph_under);
  if (!hit) return false;
  // The hit's fragment, looked up in the document the selection began in.
  const auto offset = s.document->offset_at(*hit);
  if (!offset) return false;
  const auto unit = s.document->unit_range(s.granularity, *offset);
  const auto start = std::min(unit.first, s.anchor_start);
  const auto end = std::max(unit.second, s.anchor_end);
  const bool changed = start != s.start || end != s.end;
  s.start = start;
  s.end = end;
  return changed;
}

void Captions::scroll_by(float amount) {
  if (!std::isfinite(amount)) return;
  if (layout->selection_in_live) {
    layout->live_scroll = std::max(layout->live_scroll + amount, 0.0f);
    return;
  }
  auto& history = layout->history_scroll;
  history.pending_delta += amount;
  // Until history is detached there is nothing newer to scroll to, so the total stops at 0: 10
  // pending and -30 added gives 0.
  if (!history.detached) history.pending_delta = std::max(history.pending_delta, 0.0f);
}

// True means the button still counts as pressed, which is what keeps tick scheduling the next
// frame, even when nothing moved.
bool Captions::drag_selection(float dt) {
  if (!selection || selection->phase != SelectionPhase::Pressed) return false;
  const Point at = host_.mouse_position();
  // Stays set for the rest of the press. Without it, a still click near the top or bottom would
  // start scrolling.
  if (std::max(std::abs(at.x - press_x), std::abs(at.y - press_y)) > kDragSlop) drag_moved = true;
  const float speed = drag_moved ? edge_scroll_speed(at.y, host_.content_height()) : 0;
  const bool changed = follow_pointer(at);
  // A pointer move passes a dt of 0 and so only updates the range; scrolling is left to the ticks.
  if (dt <= 0 || speed == 0) {
    if (changed) host_.redraw();
    return true;
  }
  scroll_by(dt * speed);
  host_.redraw();
  return true;
}

void Captions::schedule_tick(std::uint64_t epoch, double stamp) {
  // The weak pointer keeps a waiting frame task from prolonging the view's life. The view must be
  // owned by a shared_ptr, or the lock fails and the ticks never run.
  host_.next_frame([weak = weak_from_this(), epoch, stamp] {
    if (auto self = weak.lock()) self->tick(epoch, stamp);
  });
}

void Captions::tick(std::uint64_t epoch, double stamp) {
  // begin_selection, extend_selection and finish_selection each raise the epoch, which ends the
  // older chain here.
  if (drag_epoch != epoch) return;
  const double now = host_.now_seconds();
  const double dt = std::clamp(now - stamp, 0.0, kMaxTickSeconds);
  if (drag_selection(static_cast<float>(dt))) schedule_tick(epoch, now);
}

void Captions::pointer_moved() {
  if (!interacting && hovered) drag_selection(0);
}

bool Captions::release(Point at) {
  if (!selection || selection->phase != SelectionPhase::Pressed) return false;
  extend_selection(at.x, at.y);
  return true;
}

// Ends the press at its final point. Both release and a desktop event lead here; the phase check
// makes whichever comes second do nothing.
void Captions::extend_selection(float x, float y) {
  if (!selection || selection->phase != SelectionPhase::Pressed) return;
  follow_pointer({x, y});
  ++drag_epoch;
  selection->phase = SelectionPhase::Released;
  // An empty range, as from a click that selects nothing, is reported as ended and never as made.
  if (selection->start == selection->end) {
    finish_selection(false);
    return;
  }
  desktop_.selection(TAVIK_DESKTOP_SELECTION_MADE, selection_session, visibility_revision);
  host_.redraw();
}

void Captions::finish_selection(bool from_keyboard) {
  if (!selection) return;
  // Dropping the frozen sources as well brings the presenter's current captions back at the next
  // redraw.
  selection.reset();
  frozen_groups.reset();
  ++drag_epoch;
  layout->live_scroll = 0;
  layout->selection_in_live = false;
  layout->selection_active = false;
  if (host_.focused()) host_.clear_focus();
  desktop_.selection(from_keyboard ? TAVIK_DESKTOP_SELECTION_ENDED_BY_KEYBOARD : TAVIK_DESKTOP_SELECTION_ENDED,
                     selection_session, visibility_revision);
  host_.redraw();
}

// Without a selection the keys pass through. Copying also ends the selection, and an empty range
// leaves the clipboard untouched but still consumes the key.
bool Captions::handle_key(const KeyPress& key) {
  if (!selection) return false;
  if (key.key == "escape") {
    finish_selection(true);
    return true;
  }
  if (key.key == "c" && key.platform && !key.control && !key.alt) {
    if (selection->start < selection->end) {
      const auto& text = selection->document->text;
      host_.write_clipboard(text.substr(selection->start, selection->end - selection->start));
    }
    finish_selection(true);
    return true;
  }
  return false;
}

bool Captions::wheel(WheelDelta delta) {
  if (preview || !hovered) return false;
  // Three lines become 120 px.
  scroll_by(delta.lines ? delta.amount * kWheelLinePixels : delta.amount);
  host_.redraw();
  return true;
}

void Captions::apply_selection_event(const SelectionEvent& event) {
  // Events queued for an earlier session must not end or extend the selection that replaced it.
  if (event.session != selection_session) return;
  if (event.extend) {
    extend_selection(event.x, event.y);
  } else {
    finish_selection(false);
  }
}

void Captions::close_overlay() { desktop_.close_overlay(); }

}  // namespace tavik_app::desktop
