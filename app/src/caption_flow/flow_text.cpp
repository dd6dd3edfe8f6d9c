/*
 * Joins the text of display units into paragraphs, keeping the styled runs and the selection
 * document in step byte for byte. FlowText::from_units picks each unit's runs for the requested
 * mode, puts a line feed, a space or nothing before them, and records fragments and paragraph
 * blocks. SourceFlow::update splits a source's units into paragraphs, carries group ids over from
 * the previous split, and builds each paragraph's original and translation through from_units. The
 * character classes decide when two units join without a space.
 */
#include "caption_flow/flow_text.hpp"

#include <set>
#include <string>

#include "language/locale.hpp"
#include "presenter/caption_presenter.hpp"
#include "translation_units/utf8.hpp"

namespace tavik_app::caption_flow {

namespace utf8 = tavik_core::utf8;

bool is_opening_mark(char32_t c) {
  switch (c) {
    case U'(': case U'[': case U'{': case 0x2018: case 0x201C: case 0x300C: case 0x300E: case 0x3010:
      return true;
    default:
      return false;
  }
}

// 0x2019 also serves as an apostrophe, so a unit that begins with it joins the previous one
// without a space.
bool is_closing_mark(char32_t c) {
  switch (c) {
    case U'.': case U',': case U'!': case U'?': case U';': case U':': case U'%': case U')': case U']':
    case U'}': case 0x2019: case 0x201D: case 0x3001: case 0x3002: case 0xFF0C: case 0xFF01:
    case 0xFF1F: case 0xFF1B: case 0xFF1A: case 0xFF09: case 0x3011: case 0x300D: case 0x300F:
      return true;
    default:
      return false;
  }
}

// The first range also takes in kana and CJK punctuation such as 0x3002. Hangul syllables lie
// outside all four ranges, so Korean units are separated by spaces.
bool is_ideographic(char32_t c) {
  return (c >= 0x2E80 && c <= 0x30FF) || (c >= 0x3400 && c <= 0x9FFF) || (c >= 0xF900 && c <= 0xFAFF) ||
         (c >= 0x20000 && c <= 0x323AF);
}

namespace {

// Returns a reference into `unit` and reports through `kind` which text it is. Modes other than
// original and translation use the translation if it has runs, else the untranslated part. An
// untranslated part that is present but empty is returned as it is, without falling back to the
// original.
const std::vector<DisplayRun>& selected_runs(const UnitText& unit, std::uint8_t mode, std::uint8_t& kind) {
  switch (mode) {
    case kOriginalMode:
      kind = kOriginalKind;
      return unit.original;
    case kTranslationMode:
      kind = kTranslationKind;
      return unit.translation;
    default:
      if (!unit.translation.empty()) {
        kind = kTranslationKind;
        return unit.translation;
      }
      kind = kStandInKind;
      return unit.untranslated ? *unit.untranslated : unit.original;
  }
}

// " " between words of space-delimited scripts; nothing next to ideographs, white space,
// after an opening mark or before a closing one.
std::string_view word_separator(std::string_view before, std::string_view next) {
  // Looks at the last character before the join and the first after it: "Hello," and "world" get a
  // space, "(" and "world" do not. `next` must not be empty; from_units skips empty units before
  // calling.
  if (before.empty()) return {};
  const char32_t p = utf8::decode_before(before, before.size()).c;
  const char32_t n = utf8::decode_at(next, 0).c;
  if (tavik_core::is_white_space(p) || tavik_core::is_white_space(n) || is_ideographic(p) ||
      is_ideographic(n) || is_opening_mark(p) || is_closing_mark(n)) {
    return {};
  }
  return " ";
}

}  // namespace

FlowText FlowText::from_units(std::uint32_t source, const std::vector<UnitText>& units, std::uint8_t mode) {
  FlowText flow;
  auto& document = flow.document;
  std::uint64_t block_start = 0;
  bool paragraph_pending = false;
  std::string unit_text;
  for (const UnitText& unit : units) {
    std::uint8_t kind = 0;
    const auto& runs = selected_runs(unit, mode, kind);
    unit_text.clear();
    for (const auto& run : runs) unit_text += run.text;
    // A paragraph start is carried past units with no text in this mode, so the break falls before
    // the next unit that has some.
    paragraph_pending = paragraph_pending || unit.starts_paragraph;
    if (unit_text.empty()) continue;

    std::string_view separator;
    if (paragraph_pending) {
      if (!document.text.empty()) {
        // Blocks are byte ranges without the line feed. "Hello" and "World" as two paragraphs give
        // (0, 5) and (6, 11). This must run before push_fragment makes the text longer.
        document.blocks.emplace_back(block_start, document.text.size());
        block_start = document.text.size() + 1;
        separator = "\n";
      }
    } else {
      separator = word_separator(document.text, unit_text);
    }
    // The separator gets a run of its own, without a speaker, so the run lengths add up to the
    // document text; the layout finds colors by counting bytes through the runs.
    if (!separator.empty()) flow.runs.push_back(DisplayRun{std::string(separator), std::nullopt, std::nullopt});
    document.push_fragment(selection::FragmentKey{source, unit.ordinal, kind}, unit_text, separator);
    flow.runs.insert(flow.runs.end(), runs.begin(), runs.end());
    paragraph_pending = false;
  }
  if (!document.text.empty()) document.blocks.emplace_back(block_start, document.text.size());
  return flow;
}

void SourceFlow::update(std::uint32_t source, const std::vector<UnitText>& units) {
  std::map<std::uint64_t, std::uint64_t> old_assignment;
  for (const auto& group : groups) {
    for (const auto& unit : group.units) old_assignment[unit.ordinal] = group.id;
  }
  std::vector<FlowGroup> next;
  for (const auto& unit : units) {
    if (next.empty() || unit.starts_paragraph) next.emplace_back();
    next.back().units.push_back(unit);
  }
  std::set<std::uint64_t> claimed;
  for (auto& group : next) {
    for (const auto& unit : group.units) {
      // A new group takes the id of its first unit whose old group is not yet claimed. If group 1
      // held units 1, 2 and 3 and unit 3 now starts a paragraph, units 1 and 2 keep id 1 and unit
      // 3 gets a new id.
      const auto old = old_assignment.find(unit.ordinal);
      if (old != old_assignment.end() && !claimed.contains(old->second)) {
        group.id = old->second;
        break;
      }
    }
    // Ids start at 1 and are not reused within a SourceFlow. 0 means no id yet here, and the
    // layout uses it for rows that belong to no paragraph.
    if (group.id == 0) group.id = ++last_group_id;
    claimed.insert(group.id);
    group.original = FlowText::from_units(source, group.units, kOriginalMode);
    group.translation = FlowText::from_units(source, group.units, kTranslationMode);
  }
  groups = std::move(next);
}

std::vector<UnitText> unit_texts(const presenter::SourceDisplay& display) {
  std::vector<UnitText> out;
  out.reserve(display.units.size());
  for (const auto& unit : display.units) {
    out.push_back(UnitText{unit->original, unit->translation, unit->untranslated, unit->ordinal,
                           display.paragraph_starts.contains(unit->ordinal)});
  }
  return out;
}

}  // namespace tavik_app::caption_flow
