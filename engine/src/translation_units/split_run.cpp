/*
 * Turns a run of captions into translation unit candidates that can be traced back to caption
 * bytes. split_run joins the texts into one string while noting each caption's byte span, lets
 * cut_pieces divide that string, and maps each piece back to caption-relative sources.
 * attach_words then adds timed words and speakers through slice_words, or leaves both empty when
 * the words cannot be aligned. Boundary records help decide whether the last utterance has ended
 * and whether partial captions are confirmed far enough.
 */
#include "translation_units/split_run.hpp"

#include <algorithm>
#include <string>

#include "caption/word_checks.hpp"
#include "language/locale.hpp"
#include "translation_units/text_segmentation.hpp"
#include "translation_units/utf8.hpp"

namespace tavik_core {
namespace {

struct CaptionSpan {
  std::size_t start = 0;
  std::size_t end = 0;
  const Segment* caption = nullptr;
};

bool starts_with_white_space(std::string_view text) {
  return !text.empty() && is_white_space(utf8::decode_at(text, 0).c);
}

bool ends_with_white_space(std::string_view text) {
  return !text.empty() && is_white_space(utf8::decode_before(text, text.size()).c);
}

// An empty text also counts, which slice_words relies on when a word loses nothing at one edge.
bool only_white_space(std::string_view text) {
  return trim_white_space_range(text).first == text.size();
}

// Appends the candidate's words and speakers, or clears them when they cannot be aligned.
void attach_words(UnitCandidate& candidate, const std::vector<const Segment*>& captions) {
  UnitContent& content = candidate.content;
  for (std::size_t i = 0; i < content.sources.size(); ++i) {
    const TranslationSource& source = content.sources[i];
    const Segment& caption = *captions[i];
    auto cut = slice_words(caption.words, caption.text, source.start, source.end);
    // One caption that cannot be sliced drops the words and speakers of the whole candidate, so a
    // unit never carries words for only part of its text.
    if (!cut || cut->empty()) {
      content.words.clear();
      content.speakers.clear();
      return;
    }
    const AudioRange extent = words_extent(*cut);
    for (TimedText& word : *cut) content.words.push_back(std::move(word));
    for (const SpeakerSpan& span : caption.speakers) {
      if (span.range.start < extent.end && extent.start < span.range.end) content.speakers.push_back(span);
    }
  }
  if (join_words(content.words) != content.text) {
    content.words.clear();
    content.speakers.clear();
  }
}

}  // namespace

const BoundaryRecord* current_boundary(const BoundaryMap& boundaries, const Segment& caption) {
  const auto it = boundaries.find(caption.key);
  // confirmed_bytes counts bytes of one particular text, so a record made for another revision is
  // treated as absent.
  if (it == boundaries.end() || it->second.text_revision != caption.text_revision) return nullptr;
  return &it->second;
}

std::vector<UnitCandidate> split_run(const std::vector<const Segment*>& run, const RunSource& source,
                                     const SplitContext& context) {
  std::vector<UnitCandidate> out;
  if (run.empty()) return out;
  const Segment& first = *run.front();
  if (same_language(first.locale, context.target) || context.withheld.contains(first.key)) return out;

  std::string joined;
  std::vector<CaptionSpan> spans;
  spans.reserve(run.size());
  for (const Segment* caption : run) {
    // "Hello" and "world" join as "Hello world" with spans [0, 5) and [6, 11); the added space
    // belongs to no caption.
    if (!source.provider_spaced && !joined.empty() && !ends_with_white_space(joined) &&
        !starts_with_white_space(caption->text) && !unspaced_locale(caption->locale)) {
      joined.push_back(' ');
    }
    const std::size_t start = joined.size();
    joined += caption->text;
    spans.push_back({start, joined.size(), caption});
  }

  const BoundaryRecord* last_boundary = current_boundary(context.boundaries, *run.back());
  const bool utterance_ended = source.ended || (last_boundary != nullptr && last_boundary->utterance_end);
  const std::string_view text(joined);

  // Pieces come in text order: the spans before the last piece's start end before this one's.
  std::size_t first_span = 0;
  for (const Piece& piece : cut_pieces(text, utterance_ended, context.chunk_clusters)) {
    const std::string_view body = text.substr(piece.start, piece.end - piece.start);
    const TrimmedRange trimmed = trim_white_space_range(body);
    const std::size_t a = piece.start + trimmed.first;
    const std::size_t b = piece.start + trimmed.last;
    if (a >= b || !has_word_character(text.substr(a, b - a))) continue;

    UnitCandidate candidate;
    candidate.complete = piece.complete;
    candidate.confirmed = true;
    candidate.content.text.assign(text.substr(a, b - a));
    candidate.content.locale = first.locale;
    candidate.content.session = first.session;
    std::vector<const Segment*> covered;
    while (first_span < spans.size() && spans[first_span].end <= a) ++first_span;
    // The scan leaves first_span where it is, because a caption that reaches past this piece also
    // feeds the next one.
    for (std::size_t i = first_span; i < spans.size() && spans[i].start < b; ++i) {
      const CaptionSpan& span = spans[i];
      const std::size_t lo = std::max(a, span.start);
      const std::size_t hi = std::min(b, span.end);
      if (lo >= hi) continue;
      const Segment& caption = *span.caption;
      // Offsets become relative to the caption: a piece at [12, 30) over a caption at [6, 30)
      // gives the source range [6, 24).
      TranslationSource s{caption.key, lo - span.start, hi - span.start, caption.text_revision};
      if (caption.phase == CaptionPhase::partial) {
        const BoundaryRecord* boundary = current_boundary(context.boundaries, caption);
        // A partial caption must be confirmed up to the last byte used here: with s.end at 24, 20
        // confirmed bytes are too few and 24 are enough.
        if (boundary == nullptr || boundary->confirmed_bytes < s.end) candidate.confirmed = false;
      }
      candidate.content.sources.push_back(s);
      covered.push_back(&caption);
    }
    attach_words(candidate, covered);
    out.push_back(std::move(candidate));
  }
  return out;
}

std::optional<std::vector<TimedText>> slice_words(const std::vector<TimedText>& words,
                                                  std::string_view text, std::size_t start,
                                                  std::size_t end) {
  // Equal totals keep every offset below within the text; compare throws when its offset lies
  // beyond the end.
  std::size_t total = 0;
  for (const TimedText& word : words) total += word.text.size();
  if (total != text.size()) return std::nullopt;
  // Check the spelling while walking.
  std::vector<TimedText> cut;
  std::size_t offset = 0;
  for (const TimedText& word : words) {
    if (text.compare(offset, word.text.size(), word.text) != 0) return std::nullopt;
    const std::size_t w_start = offset;
    const std::size_t w_end = offset + word.text.size();
    offset = w_end;
    if (w_end <= start || w_start >= end) continue;
    const std::size_t lo = std::max(w_start, start);
    const std::size_t hi = std::min(w_end, end);
    const std::string_view w(word.text);
    // A word may lose only white space at a cut: " world" at [5, 11) sliced from 6 gives "world",
    // while slicing from 8 would drop " wo" and fails. The kept part retains the word's full time
    // range.
    if (!only_white_space(w.substr(0, lo - w_start)) || !only_white_space(w.substr(hi - w_start))) {
      return std::nullopt;
    }
    cut.push_back({std::string(w.substr(lo - w_start, hi - lo)), word.range});
  }
  if (cut.empty()) return std::nullopt;
  const auto [low, high] = words_extent(cut);
  // The second walk checks time instead of spelling: words before the slice must end by its start,
  // and words after it must not begin before its end.
  offset = 0;
  for (const TimedText& word : words) {
    const std::size_t w_start = offset;
    const std::size_t w_end = offset + word.text.size();
    offset = w_end;
    if (w_end <= start) {
      if (word.range.end > low) return std::nullopt;
    } else if (w_start >= end) {
      if (word.range.start < high) return std::nullopt;
    }
  }
  return cut;
}

}  // namespace tavik_core
