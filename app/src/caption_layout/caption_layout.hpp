#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "caption_flow/flow_text.hpp"
#include "caption_layout/shaped_text.hpp"
#include "caption_layout/text_system.hpp"
#include "caption_transport/desktop_message.hpp"
#include "selection/selection_document.hpp"
#include "viewport/history_scroll.hpp"

namespace tavik_app::caption_layout {

using caption_flow::UnitText;
using caption_transport::DisplayRun;
using selection::ByteRange;

// One lane's input: an audio source's units and its label.
struct DisplaySource {
  std::string label;  // empty: no label
  std::vector<UnitText> units;
  std::uint32_t source = 0;
  bool title = false;  // the label is a title line at caption size, else a small tag

  friend bool operator==(const DisplaySource&, const DisplaySource&) = default;
};

// The metrics of one text kind in one frame.
struct LaneMetrics {
  float font_size = 0;
  float line_height = 0;
  float padding = 4;
  float wrap_width = 1;

  friend bool operator==(const LaneMetrics&, const LaneMetrics&) = default;
};

// round(s × size × factor) / s + 2 × round(s × size × 0.14) / s, halves away from zero, with
// the size brought into 12..48 first (NaN gives 12).
LaneMetrics lane_metrics(float requested_font_size, float factor, float scale, float width);

struct ProjectedRow {
  caption_flow::FlowText text;
  std::uint64_t base = 0;  // offset of the row's text in the layout's document
  std::uint8_t kind = 0;   // 0 original, 1 translation
  std::uint64_t group = 0; // the paragraph (FlowGroup id) a live row shows; 0 for the whole text
};

struct LaneGroup {
  std::vector<ProjectedRow> rows;
  std::uint64_t id = 0;
};

struct ProjectedLane {
  std::string label;
  std::vector<LaneGroup> groups;  // one per paragraph, for the history view
  // The live view's text: one row of the whole text in the "original" and "translation" modes;
  // otherwise each paragraph's original followed by its own translation.
  std::vector<ProjectedRow> rows;
  std::uint32_t source = 0;
  bool title = false;
};

// One visual line to draw.
struct PaintRow {
  std::optional<ByteRange> document_range;  // absent for labels
  std::optional<ByteRange> selected;        // relative to the line's start
  std::vector<ColorRun> colors;
  SharedLineLayout line;
  ByteRange text_range;
  Point origin;
  Rect clip;
  float pad_above = 0;
  float pad_below = 0;
  float width = 0;
  float line_height = 0;
  float padding = 0;

  // The box behind the row: widened by the padding, clipped, extended by the pads.
  std::optional<Rect> box() const;
  // The same without the vertical extensions, as painted.
  std::optional<Rect> painted_box() const;
};

struct PaintPlan {
  std::vector<PaintRow> rows;
  selection::SharedDocument document;
  std::optional<caption_transport::SelectionColors> selection_colors;

  // Draws every row. Boxes behind rows only when `draw_row_boxes`; a line that fails to draw
  // is reported on standard error and the rest is drawn.
  void paint(bool draw_row_boxes, Painter& painter, float background_opacity) const;
};

struct BuiltFor {
  float width = 0;
  float height = 0;
  float original_font_size = 0;
  float translation_font_size = 0;
  float line_height = 0;

  bool operator==(const BuiltFor&) const = default;
};

// Places the captions of the overlay into the window for one frame. Holds lanes, flows,
// documents and shaped text from frame to frame; rebuilds only when the input or metrics
// change and never while a selection is in progress. UI thread only.
class CaptionLayout {
 public:
  CaptionLayout();

  // For a new generation of messages: drops everything but the mode.
  void clear();

  // The live view's frame.
  PaintPlan prepare(Rect bounds, const std::vector<DisplaySource>& sources, const std::string& mode,
                    const LayoutWindow& window, float original_font_size, float translation_font_size,
                    float line_height_factor);
  // The history view's frame: every paragraph stacked, scrolled by `history_scroll`.
  PaintPlan prepare_history(Rect bounds, const std::vector<DisplaySource>& sources, const std::string& mode,
                            const LayoutWindow& window, float original_font_size, float translation_font_size,
                            float line_height_factor);
  // Brings lanes, flows, documents and the cache's key set up to date for the input.
  void project(const std::vector<DisplaySource>& sources, const std::string& mode, float width, float height,
               float original_font_size, float translation_font_size, float line_height_factor);

  ShapedText& shaped_entry(const ShapeKey& key) { return shaped[key]; }

  viewport::HistoryScroll history_scroll;
  std::vector<ProjectedLane> lanes;
  std::vector<DisplaySource> sources;
  std::string mode;
  std::vector<viewport::HistoryRow> history_rows;
  selection::SharedDocument document;
  selection::SharedDocument history_document;
  std::map<ShapeKey, ShapedText> shaped;
  std::map<std::uint32_t, caption_flow::SourceFlow> flows;
  std::optional<std::pair<LaneMetrics, LaneMetrics>> history_metrics;
  float live_scroll = 0;
  BuiltFor built_for;
  bool selection_in_live = false;
  bool selection_active = false;
};

// The row builder: one PaintRow per shaped line that meets the row rectangle, the lines
// bottom-aligned in `box` (the last one `end_line` − 1 when given).
void push_line_rows(const std::vector<ShapedLine>& lines, Rect box, const std::vector<DisplayRun>& runs,
                    std::optional<Rect> clip, float line_height, float padding, std::optional<std::size_t> end_line,
                    std::vector<PaintRow>& rows);

// Lets the hit regions of the first and last rows with a box reach up to 4 px towards the
// view's top and bottom.
void extend_edge_rows(std::vector<PaintRow>& rows, float top, float height);

}  // namespace tavik_app::caption_layout
