#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <vector>

#include "caption_transport/desktop_message.hpp"
#include "selection/selection_document.hpp"

namespace tavik_app::caption_flow {

using caption_transport::DisplayRun;

// One display unit as the flow sees it.
struct UnitText {
  std::vector<DisplayRun> original;
  std::vector<DisplayRun> translation;
  std::optional<std::vector<DisplayRun>> untranslated;
  std::uint64_t ordinal = 0;
  bool starts_paragraph = false;

  friend bool operator==(const UnitText&, const UnitText&) = default;
};

// Which runs of a unit a flow joins: 0 original, 1 translation, 2 the "translation"
// display mode (the translation, else the untranslated part, else the original).
enum FlowMode : std::uint8_t { kOriginalMode = 0, kTranslationMode = 1, kTranslationDisplayMode = 2 };

// Fragment kinds: 0 original, 1 translation, 2 shown in place of a missing translation.
enum TextKind : std::uint8_t { kOriginalKind = 0, kTranslationKind = 1, kStandInKind = 2 };

// The joined text of a list of units in one kind: a space, a line feed or nothing between
// units, by the scripts and punctuation on either side.
struct FlowText {
  std::vector<DisplayRun> runs;
  selection::SelectionDocument document;

  static FlowText from_units(std::uint32_t source, const std::vector<UnitText>& units, std::uint8_t mode);
};

// One paragraph of a source; `id` stays stable across updates while one of its units does.
struct FlowGroup {
  std::vector<UnitText> units;
  FlowText original;
  FlowText translation;
  std::uint64_t id = 0;
};

struct SourceFlow {
  std::vector<FlowGroup> groups;
  std::uint64_t last_group_id = 0;

  // Replaces the groups by the paragraphs of `units`, keeping group ids where it can.
  void update(std::uint32_t source, const std::vector<UnitText>& units);
};

// Character classes of the separator rules.
bool is_opening_mark(char32_t c);
bool is_closing_mark(char32_t c);
bool is_ideographic(char32_t c);

}  // namespace tavik_app::caption_flow

namespace tavik_app::presenter {
struct SourceDisplay;
}

namespace tavik_app::caption_flow {

// The units of a source as the flow sees them: runs, ordinal and paragraph start.
std::vector<UnitText> unit_texts(const presenter::SourceDisplay& display);

}  // namespace tavik_app::caption_flow
