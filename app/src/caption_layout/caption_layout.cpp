/*
 * Turns the caption sources into positioned, clipped rows of shaped text for one frame.
 * CaptionLayout::prepare first calls project, which rebuilds the lanes and the live and history
 * selection documents only when the input, mode or sizes have changed and no selection is active.
 * It then shapes each lane's label and texts, decides how many of the newest lines fit, and has
 * push_line_rows place them upward from the bottom of the lane. Shaped text is kept between frames
 * under source, group and kind, so project and prepare must build the same keys.
 */
#include "caption_layout/caption_layout.hpp"

#include <algorithm>
#include <cmath>
#include <set>

namespace tavik_app::caption_layout {

namespace {

constexpr float kMargin = 6;
constexpr float kLaneGap = 2;
constexpr float kTagFontSize = 12;
constexpr float kTagBoxHeight = 24;
// The label's box of 24 plus a gap of 2 before the captions.
constexpr float kTagReserve = 26;
constexpr float kTitleExtra = 6;
constexpr float kRowPadding = 4;

std::vector<DisplayRun> label_runs(const std::string& label) {
  return {DisplayRun{label, std::nullopt, std::nullopt}};
}

// Joins all units of a source into one row. Its group stays 0, so prepare does not pair it with a
// neighbor, and `base` is filled in when project appends the text to a document.
ProjectedRow live_row(std::uint32_t source, const std::vector<UnitText>& units, std::uint8_t flow_mode,
                      std::uint8_t kind) {
  return ProjectedRow{caption_flow::FlowText::from_units(source, units, flow_mode), 0, kind};
}

}  // namespace

// The desktop's own range of font sizes. Another sender's size outside it (not finite, huge,
// not positive) would blank a lane or ask the font system for an impossible font.
constexpr float kMinFontSize = 12;
constexpr float kMaxFontSize = 48;

// The order of the comparisons sends a size that is not a number to the minimum, since both tests
// fail for it. Text height and half the leading are rounded in device pixels, so rows start on
// whole pixels. Size 30, factor 1.3 and scale 2 give 78 pixels, or 39, plus a leading of 8: a line
// height of 47. A width of 800 leaves 788 for wrapping.
LaneMetrics lane_metrics(float requested_font_size, float factor, float scale, float width) {
  const float font_size = requested_font_size > kMaxFontSize    ? kMaxFontSize
                          : requested_font_size >= kMinFontSize ? requested_font_size
                                                                : kMinFontSize;
  const float text = std::round(font_size * factor * scale) / scale;
  const float leading = 2.0f * std::round(font_size * 0.14f * scale) / scale;
  return LaneMetrics{font_size, text + leading, kRowPadding, std::max(width - 2 * kMargin, 1.0f)};
}

// The row's box widened by its padding on both sides and cut to its clip, or nothing if no area is
// left. The negated test also rejects a width that is not a number.
std::optional<Rect> PaintRow::painted_box() const {
  if (!(width > 0)) return std::nullopt;
  const Rect widened{origin.x - padding, origin.y, width + 2 * padding, line_height};
  const Rect clipped = intersect(widened, clip);
  if (!total_less(clipped.x, clipped.right()) || !total_less(clipped.y, clipped.bottom())) return std::nullopt;
  return clipped;
}

// The edge pads are added after clipping, so they can reach beyond the clip, which is how the
// first and last rows extend past their lanes.
std::optional<Rect> PaintRow::box() const {
  auto painted = painted_box();
  if (!painted) return std::nullopt;
  return Rect{painted->x, painted->y - pad_above, painted->width, painted->height + pad_above + pad_below};
}

// Places lines so that the last shown one ends at the bottom of `box`, and adds only those that
// touch the visible part. `end_line` treats the text as if it stopped before that line, which is
// how scrolling back works. `line_height` is a divisor and must be above zero.
void push_line_rows(const std::vector<ShapedLine>& lines, Rect box, const std::vector<DisplayRun>& runs,
                    std::optional<Rect> clip, float line_height, float padding, std::optional<std::size_t> end_line,
                    std::vector<PaintRow>& rows) {
  Rect rect{box.x - padding, box.y, box.width + 2 * padding, std::max(box.height, 0.0f)};
  if (clip) rect = intersect(rect, *clip);
  if (!(rect.width > 0) || !(rect.height > 0)) return;
  const std::size_t shown = end_line ? std::min(*end_line, lines.size()) : lines.size();
  const float first_top = box.y + box.height - line_height * static_cast<float>(shown);
  const float from = std::max(std::floor((rect.y - first_top) / line_height), 0.0f);
  const float to = std::max(std::ceil((rect.bottom() - first_top) / line_height), 0.0f);
  const float count = static_cast<float>(lines.size());
  // Limited to the line count while still a float, because converting a float too large for size_t
  // is undefined.
  const auto last = static_cast<std::size_t>(std::min(to, count));
  for (auto j = static_cast<std::size_t>(std::min(from, count)); j < last; ++j) {
    const ShapedLine& line = lines[j];
    PaintRow row;
    std::uint64_t offset = 0;
    for (const auto& run : runs) {
      const std::uint64_t run_end = offset + run.text.size();
      // Colors cover the bytes shared by run and line. For runs of 5 and 7 bytes and a line from 3
      // to 10, the first run gives 2 bytes and the second 5, together the line's 7. Runs must
      // therefore match the shaped text byte for byte.
      const std::uint64_t lo = std::max(offset, line.start);
      const std::uint64_t hi = std::min(run_end, line.end);
      if (lo < hi) row.colors.push_back({static_cast<std::uint32_t>(hi - lo), speaker_color(run.speaker)});
      offset = run_end;
      if (run_end >= line.end) break;
    }
    row.line = line.layout;
    row.text_range = {line.start, line.end};
    row.origin = {box.x, first_top + line_height * static_cast<float>(j)};
    row.clip = rect;
    row.width = line.width;
    row.line_height = line_height;
    row.padding = padding;
    rows.push_back(std::move(row));
  }
}

// Lets the first and last visible rows grow by up to 4 toward the top and bottom of the bounds. A
// first row 6 below the top gets 4. Rows without a visible box are passed over.
void extend_edge_rows(std::vector<PaintRow>& rows, float top, float height) {
  for (auto& row : rows) {
    if (auto box = row.box()) {
      row.pad_above = std::clamp(box->y - top, 0.0f, 4.0f);
      break;
    }
  }
  for (auto row = rows.rbegin(); row != rows.rend(); ++row) {
    // With a single visible row, this is the row that just got its upper pad. The pad is set aside
    // while the bottom is measured and then put back.
    const float above = row->pad_above;
    row->pad_above = 0;
    auto box = row->box();
    row->pad_above = above;
    if (box) {
      row->pad_below = std::clamp(top + height - box->bottom(), 0.0f, 4.0f);
      break;
    }
  }
}

// Both documents exist from the start, so a plan made before anything is projected still gets one.
CaptionLayout::CaptionLayout()
    : document(std::make_shared<selection::SelectionDocument>()),
      history_document(std::make_shared<selection::SelectionDocument>()) {}

void CaptionLayout::clear() {
  history_rows.clear();
  shaped.clear();
  flows.clear();
  lanes.clear();
  sources.clear();
  history_metrics.reset();
  // New documents are made rather than the old ones emptied, so whoever still shares an old one
  // keeps its text.
  document = std::make_shared<selection::SelectionDocument>();
  history_document = std::make_shared<selection::SelectionDocument>();
  history_scroll = {};
  live_scroll = 0;
  built_for = {};
  selection_in_live = false;
  selection_active = false;
}

void CaptionLayout::project(const std::vector<DisplaySource>& input, const std::string& requested_mode, float width,
                            float height, float original_font_size, float translation_font_size,
                            float line_height_factor) {
  if (selection_active) return;  // lanes stay frozen while a selection is in progress
  const BuiltFor requested{width, height, original_font_size, translation_font_size, line_height_factor};
  // Width and height do not affect the joined texts, but they are compared too, because a change
  // of size must also reset history_metrics.
  if (built_for == requested && mode == requested_mode && sources == input) return;

  history_metrics.reset();
  built_for = requested;
  mode = requested_mode;
  sources = input;

  std::set<std::uint32_t> present;
  for (const auto& source : input) present.insert(source.source);
  // A source that disappears loses its flow, so its group ids start again at 1 if it comes back.
  // Its shaped entries are dropped at the end of this call, so the reused ids cannot meet old
  // text.
  std::erase_if(flows, [&](const auto& entry) { return !present.contains(entry.first); });
  for (const auto& source : input) flows[source.source].update(source.source, source.units);

  auto live = std::make_shared<selection::SelectionDocument>();
  auto history = std::make_shared<selection::SelectionDocument>();
  std::set<ShapeKey> keys;
  std::vector<ProjectedLane> next;
  for (const auto& source : input) {
    const std::uint32_t id = source.source;
    // The label's key. Text rows use kinds 0 and 1 only, so group 0 with kind 2 cannot clash with
    // them. Without it the label's shaped text would be dropped on each rebuild.
    keys.insert({id, 0, 2});
    ProjectedLane lane{source.label, {}, {}, id, source.title};
    if (mode == "translation") {
      // Kind 1 selects the translation's font metrics for the whole row, including units that show
      // untranslated or original text in place of a translation.
      lane.rows.push_back(live_row(id, source.units, caption_flow::kTranslationDisplayMode, 1));
    } else if (mode == "original") {
      lane.rows.push_back(live_row(id, source.units, caption_flow::kOriginalMode, 0));
    } else {
      // A paragraph's translation directly under it: one text per kind would put the earlier
      // paragraphs' translations between the newest paragraph and its own.
      for (const auto& group : flows[id].groups) {
        lane.rows.push_back(ProjectedRow{group.original, 0, 0, group.id});
        lane.rows.push_back(ProjectedRow{group.translation, 0, 1, group.id});
      }
    }
    for (auto& row : lane.rows) {
      // `base` is where the row's text begins in the live document. prepare adds it to each line's
      // range to get positions in that document.
      row.base = live->append(row.text.document);
      keys.insert({id, row.group, row.kind});
    }
    // The history has its own document and holds the same units paragraph by paragraph in each
    // mode. In bilingual mode its rows have the same source, group and kind as the live rows, so
    // both refer to the same shaped entry.
    for (const auto& group : flows[id].groups) {
      LaneGroup lane_group{{}, group.id};
      if (mode == "translation") {
        lane_group.rows.push_back(live_row(id, group.units, caption_flow::kTranslationDisplayMode, 1));
      } else {
        lane_group.rows.push_back(ProjectedRow{group.original, 0, 0});
        if (mode != "original") lane_group.rows.push_back(ProjectedRow{group.translation, 0, 1});
      }
      for (auto& row : lane_group.rows) {
        row.base = history->append(row.text.document);
        keys.insert({id, group.id, row.kind});
      }
      lane.groups.push_back(std::move(lane_group));
    }
    next.push_back(std::move(lane));
  }
  lanes = std::move(next);
  document = std::move(live);
  history_document = std::move(history);
  // Runs after the keys of labels, live rows and history rows are all collected; dropping entries
  // earlier would lose shaped text that is still needed.
  std::erase_if(shaped, [&](const auto& entry) { return !keys.contains(entry.first); });
}

// Lays out one frame. While a selection is active, project keeps the earlier lanes and documents,
// but sizes, wrapping and positions still follow the arguments of this call.
PaintPlan CaptionLayout::prepare(Rect bounds, const std::vector<DisplaySource>& input, const std::string& requested_mode,
                                 const LayoutWindow& window, float original_font_size, float translation_font_size,
                                 float line_height_factor) {
  project(input, requested_mode, bounds.width, bounds.height, original_font_size, translation_font_size,
          line_height_factor);
  // Taken after project, which may have replaced the document; the ranges set below refer to this
  // one.
  PaintPlan plan{{}, document, std::nullopt};
  const float scale = window.scale_factor;
  // Indexed by row kind: 0 for the original, 1 for the translation.
  const LaneMetrics metrics[2] = {lane_metrics(original_font_size, line_height_factor, scale, bounds.width),
                                  lane_metrics(translation_font_size, line_height_factor, scale, bounds.width)};
  TextSystem& text_system = *window.text_system;
  float hidden = 0;
  const std::size_t n = lanes.size();
  if (n > 0) {
    const float nf = static_cast<float>(n);
    // Lanes share the height equally after the margins and gaps. Two lanes in 220 get (220 - 12 -
    // 2) / 2 = 103 each. The minimum of 1 keeps the height positive in very low windows.
    const float h = std::max((bounds.height - 2 * kMargin - kLaneGap * (nf - 1)) / nf, 1.0f);
    const LaneMetrics& primary = mode == "translation" ? metrics[1] : metrics[0];
    const Rect whole = bounds;
    for (std::size_t i = 0; i < n; ++i) {
      const ProjectedLane& lane = lanes[i];
      const float top = bounds.y + kMargin + static_cast<float>(i) * (h + kLaneGap);
      float header = 0;
      if (!lane.label.empty()) {
        ShapedText& label = shaped_entry({lane.source, 0, 2});
        if (lane.title) {
          label.reshape(lane.label, text_system, primary.font_size, primary.wrap_width);
          push_line_rows(label.lines, {bounds.x + kMargin, top, primary.wrap_width, primary.line_height},
                         label_runs(lane.label), whole, primary.line_height, kRowPadding, std::nullopt, plan.rows);
          header = primary.line_height + kTitleExtra;
        } else {
          const float wrap = std::max(bounds.width - 2 * kMargin, 1.0f);
          label.reshape(lane.label, text_system, kTagFontSize, wrap);
          push_line_rows(label.lines, {bounds.x + kMargin, top, wrap, kTagBoxHeight}, label_runs(lane.label), whole,
                         kTagBoxHeight, 0, std::nullopt, plan.rows);
          header = kTagReserve;
        }
      }

      std::vector<std::size_t> total;
      // These pointers stay in use while further shaped_entry calls may add entries, so `shaped`
      // must be a container whose elements do not move on insertion.
      std::vector<ShapedText*> entries;
      for (const auto& row : lane.rows) {
        const LaneMetrics& m = metrics[row.kind];
        ShapedText& entry = shaped_entry({lane.source, row.group, row.kind});
        entry.reshape(row.text.document.text, text_system, m.font_size, m.wrap_width);
        total.push_back(entry.lines.size());
        entries.push_back(&entry);
      }

      // The newest lines at the bottom: paragraph by paragraph from the newest, each whole while it
      // fits; the paragraph that does not fit (the newest at least) shares the room left between
      // its original and its translation, a line at a time.
      const float available = std::max(h - header, 1.0f);
      std::vector<std::size_t> shown(lane.rows.size(), 0);
      float used = 0;
      for (std::size_t end = lane.rows.size(); end > 0;) {
        // Steps back by two rows when the last two belong to the same paragraph, otherwise by one.
        // Rows of group 0 are never paired. With the original and translation of paragraphs A and
        // B, `end` is first 4 and `first` is 2, which is B.
        const std::size_t first = lane.rows.size() > 1 && end >= 2 && lane.rows[end - 1].group != 0 &&
                                          lane.rows[end - 2].group == lane.rows[end - 1].group
                                      ? end - 2
                                      : end - 1;
        float whole = 0;
        for (std::size_t r = first; r < end; ++r)
          whole += metrics[lane.rows[r].kind].line_height * static_cast<float>(total[r]);
        if (used + whole <= available) {
          for (std::size_t r = first; r < end; ++r) shown[r] = total[r];
          used += whole;
          end = first;
          continue;
        }
        const bool newest = end == lane.rows.size();
        for (std::size_t r = first; r < end; ++r) {
          // The newest paragraph shows a line of each kind it has, even in a lane too low for them.
          if (newest && total[r] > 0) {
            shown[r] = 1;
            used += metrics[lane.rows[r].kind].line_height;
          }
        }
        // Hands out the remaining room a line at a time. With 200 available, lines of 47 and 44.5
        // and three lines of each, the newest paragraph starts with one of each (91.5). The
        // translation then grows (136), then the original (183), and the 17 left fit neither, so
        // two of each are shown.
        while (true) {
          const float remaining = available - used;
          std::optional<std::size_t> grow;
          for (std::size_t r = first; r < end; ++r) {
            const float line = metrics[lane.rows[r].kind].line_height;
            if (shown[r] >= total[r] || remaining < line) continue;
            // Of two that can grow, the one with fewer lines shown; the translation on a tie.
            if (!grow || shown[r] <= shown[*grow]) grow = r;
          }
          if (!grow) break;
          ++shown[*grow];
          used += metrics[lane.rows[*grow].kind].line_height;
        }
        // Paragraphs older than the one that did not fit whole show nothing, even if they are
        // short, so the visible text has no gap.
        break;
      }
      for (std::size_t r = 0; r < lane.rows.size(); ++r) {
        const float lines_hidden = total[r] > shown[r] ? static_cast<float>(total[r] - shown[r]) : 0.0f;
        // The greatest height hidden in a single row over all lanes, used below as the limit for
        // live_scroll.
        hidden = std::max(hidden, metrics[lane.rows[r].kind].line_height * lines_hidden);
      }

      // Text sits at the bottom of the lane, and unused room stays between the header and the
      // oldest shown line.
      float cursor = top + h - used;
      for (std::size_t r = 0; r < lane.rows.size(); ++r) {
        const ProjectedRow& row = lane.rows[r];
        const LaneMetrics& m = metrics[row.kind];
        const std::size_t count = std::min(total[r], shown[r]);
        if (count == 0) continue;
        std::optional<std::size_t> end_line;
        if (selection_in_live) {
          const float back = std::max(std::round(live_scroll / m.line_height), 0.0f);
          const std::size_t back_lines = static_cast<std::size_t>(back);
          end_line = total[r] - std::min(total[r] - count, back_lines);
        }
        const float height = m.line_height * static_cast<float>(count);
        const std::size_t first_new = plan.rows.size();
        // The clip spans the full width of the bounds, so the row padding of 4 can extend into the
        // side margin of 6.
        push_line_rows(entries[r]->lines, {bounds.x + kMargin, cursor, m.wrap_width, height}, row.text.runs,
                       Rect{bounds.x, cursor, bounds.width, height}, m.line_height, m.padding, end_line, plan.rows);
        // Covers just the rows added by this call. Label rows are left out because label text is
        // not part of the document.
        for (std::size_t j = first_new; j < plan.rows.size(); ++j) {
          auto& added = plan.rows[j];
          added.document_range = ByteRange{added.text_range.first + row.base, added.text_range.second + row.base};
        }
        cursor += height;
      }
    }
  }
  // Brings the scroll back in range when text gets shorter or the window taller; with no lanes it
  // becomes at most 0.
  live_scroll = std::min(live_scroll, hidden);
  // Needs the rows of all lanes, because only the first and last visible rows of the whole plan
  // are extended.
  extend_edge_rows(plan.rows, bounds.y, bounds.height);
  return plan;
}

}  // namespace tavik_app::caption_layout
