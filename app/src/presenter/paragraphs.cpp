/*
 * Decides which neighbouring units of a source are separated by a paragraph break. A pair that was
 * already adjacent in the previous display keeps its answer; a new pair is judged by source,
 * session, locale, speaker, pause and sentence end, in that order. Breaks therefore do not jump
 * about while the text or timing of captions on show is still being revised.
 */
#include <map>

#include "language/locale.hpp"
#include "presenter/caption_presenter.hpp"
#include "translation_units/utf8.hpp"

namespace tavik_app::presenter {

namespace {

// A pause this long between two units begins a paragraph (3 s at 16 kHz).
constexpr std::uint64_t kPauseSamples = 48'000;
// A finished sentence begins a paragraph after a unit this long (6 s).
constexpr std::uint64_t kLongUnitSamples = 96'000;

// Text, span and speakers are left out on purpose: a caption that is merely revised must still
// count as the same.
bool same_identity(const DisplayUnit& a, const DisplayUnit& b) {
  return a.key == b.key && a.session == b.session && a.ordinal == b.ordinal && a.locale == b.locale;
}

const std::string* speaker_at_end(const DisplayUnit& unit) {
  for (auto run = unit.original.rbegin(); run != unit.original.rend(); ++run) {
    if (run->speaker && is_speaker_label(*run->speaker)) return &*run->speaker;
  }
  return nullptr;
}

const std::string* speaker_at_start(const DisplayUnit& unit) {
  for (const auto& run : unit.original) {
    if (run.speaker && is_speaker_label(*run.speaker)) return &*run.speaker;
  }
  return nullptr;
}

bool is_closing(char32_t c) {
  switch (c) {
    case 0x22: case 0x27: case 0x29: case 0x5D: case 0x7D:
    case 0x2019: case 0x201D: case 0x300D: case 0x300F: case 0x3011:
      return true;
    default:
      return false;
  }
}

bool is_terminator(char32_t c) {
  switch (c) {
    case 0x2E: case 0x21: case 0x3F: case 0x3002: case 0xFF01: case 0xFF1F:
      return true;
    default:
      return false;
  }
}

// Trailing white space is dropped once; closing characters after it one at a time.
bool ends_sentence(std::string_view text) {
  const std::string_view trimmed = tavik_core::trim_white_space(text);
  // The offset is into the full text, so leading white space that was trimmed is counted again.
  std::size_t end = static_cast<std::size_t>(trimmed.data() - text.data()) + trimmed.size();
  while (end > 0) {
    const auto last = tavik_core::utf8::decode_before(text, end);
    if (!is_closing(last.c)) return is_terminator(last.c);
    end -= last.length;
  }
  return false;
}

bool begins_paragraph(const DisplayUnit& p, const DisplayUnit& n) {
  if (p.key.source != n.key.source || p.key.epoch != n.key.epoch || p.session != n.session ||
      p.locale != n.locale) {
    return true;
  }
  const std::string* end_speaker = speaker_at_end(p);
  const std::string* start_speaker = speaker_at_start(n);
  if (end_speaker && start_speaker && *end_speaker != *start_speaker) return true;
  // This check also keeps the unsigned subtraction from wrapping; overlapping units get no break.
  // With spans 0–96000 and 100000–120000 the gap of 4000 is too short for a pause, but the first
  // unit is long enough, so a finished sentence there starts a paragraph.
  if (p.span && n.span && n.span->start >= p.span->end) {
    if (n.span->start - p.span->end >= kPauseSamples) return true;
    return ends_sentence(p.text) && p.span->end - p.span->start >= kLongUnitSamples;
  }
  return false;
}

}  // namespace

void SourceDisplay::retain_paragraphs(const SourceDisplay* previous) {
  // The previous display must be a different object, since this would wipe the answers read from
  // it below.
  paragraph_starts.clear();
  std::map<std::uint64_t, std::pair<const DisplayUnit*, const DisplayUnit*>> earlier;
  if (previous != nullptr && previous->units.size() >= 2) {
    for (std::size_t i = 1; i < previous->units.size(); ++i) {
      // Keyed by the second unit's ordinal, the same value that marks a paragraph start. The raw
      // pointers are good only while the previous display keeps its units.
      earlier[previous->units[i]->ordinal] = {previous->units[i - 1].get(), previous->units[i].get()};
    }
  }
  for (std::size_t i = 1; i < units.size(); ++i) {
    const DisplayUnit& p = *units[i - 1];
    const DisplayUnit& n = *units[i];
    bool starts = false;
    const auto seen = earlier.find(n.ordinal);
    if (seen != earlier.end() && same_identity(*seen->second.first, p) && same_identity(*seen->second.second, n)) {
      starts = previous->paragraph_starts.contains(n.ordinal);
    } else {
      starts = begins_paragraph(p, n);
    }
    if (starts) paragraph_starts.insert(n.ordinal);
  }
}

}  // namespace tavik_app::presenter
