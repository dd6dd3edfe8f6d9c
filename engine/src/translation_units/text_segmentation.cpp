/*
 * Cuts UTF-8 text into sentences and smaller chunks with ICU break iterators, working in byte
 * offsets throughout. cut_pieces takes sentences from sentences_of, which merges false breaks
 * after abbreviations, then keeps a complete sentence whole or passes it to append_chunked for
 * splitting at word and cluster boundaries. The iterators are built once as shared prototypes and
 * cloned per thread, and Breaks binds a clone to one text at a time. When ICU cannot supply an
 * iterator, the code falls back to coarser cuts that still cover the whole text.
 */
#include "translation_units/text_segmentation.hpp"

#include <unicode/brkiter.h>
#include <unicode/rbbi.h>
#include <unicode/utext.h>

#include <algorithm>
#include <array>
#include <memory>
#include <mutex>
#include <string>

#include "language/locale.hpp"
#include "translation_units/utf8.hpp"

namespace tavik_core {
namespace {

// Removes one piece of rule text; false when it is not there.
bool erase_rule(std::string& rules, std::string_view rule) {
  const auto at = rules.find(rule);
  if (at == std::string::npos) return false;
  rules.erase(at, rule.size());
  return true;
}

// Word boundaries by the plain UAX #29 rules: the root rules without dictionary
// segmentation, so every ideograph and kana is a segment of its own.
std::unique_ptr<icu::BreakIterator> make_word_prototype() {
  // Returns null only when ICU cannot create the root iterator. If the rules cannot be read,
  // edited or compiled, the standard dictionary-based iterator is used instead.
  UErrorCode status = U_ZERO_ERROR;
  std::unique_ptr<icu::BreakIterator> standard(
      icu::BreakIterator::createWordInstance(icu::Locale::getRoot(), status));
  if (U_FAILURE(status)) return nullptr;
  auto* rule_based = dynamic_cast<icu::RuleBasedBreakIterator*>(standard.get());
  if (rule_based == nullptr) return standard;
  std::string rules;
  rule_based->getRules().toUTF8String(rules);
  // Both texts must match exactly. If only the first is found, the half-edited rules are discarded
  // along with the attempt.
  const bool edited =
      erase_rule(rules, "$dictionary=[$ComplexContext$dictionaryCJK];") &&
      erase_rule(rules, "$KanaKanji$KanaKanji{400};");
  if (!edited) return standard;
  // Complex-context scripts are not letters in UAX #29.
  const std::string_view letters = "$ALetterPlus=[$ALetter-$dictionaryCJK[$ComplexContext-$Extend-$Control]];";
  // Unlike the two removals above, this replacement is optional: without a match the edited rules
  // are compiled as they are.
  if (const auto at = rules.find(letters); at != std::string::npos) {
    rules.replace(at, letters.size(), "$ALetterPlus=[$ALetter-$dictionaryCJK];");
  }
  UParseError parse_error{};
  status = U_ZERO_ERROR;
  auto plain = std::make_unique<icu::RuleBasedBreakIterator>(
      icu::UnicodeString::fromUTF8(rules), parse_error, status);
  if (U_FAILURE(status)) return standard;
  return plain;
}

// Each pointer may be null after a failed creation; local_iterators then leaves the clone null
// too, and Breaks::attach reports false.
struct Prototypes {
  std::unique_ptr<icu::BreakIterator> sentence;
  std::unique_ptr<icu::BreakIterator> word;
  std::unique_ptr<icu::BreakIterator> cluster;
};

const Prototypes& prototypes() {
  static const Prototypes shared = [] {
    Prototypes p;
    UErrorCode status = U_ZERO_ERROR;
    p.sentence.reset(icu::BreakIterator::createSentenceInstance(icu::Locale::getRoot(), status));
    // ICU calls do nothing when handed a failed status, so without this reset a missing sentence
    // iterator would also cost the cluster iterator.
    status = U_ZERO_ERROR;
    p.cluster.reset(icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
    p.word = make_word_prototype();
    return p;
  }();
  return shared;
}

// One break iterator bound to a UTF-8 text; its boundaries are byte offsets.
class Breaks {
 public:
  // The iterator is borrowed, and attaching rebinds it to a new text. Two Breaks that are in use
  // together therefore need different iterators, as in chunks_of.
  explicit Breaks(icu::BreakIterator* iterator) : iterator_(iterator) {}
  Breaks(const Breaks&) = delete;
  Breaks& operator=(const Breaks&) = delete;
  ~Breaks() { utext_close(&text_); }

  // False when the iterator is missing or the text cannot be attached.
  bool attach(std::string_view text) {
    if (iterator_ == nullptr) return false;
    UErrorCode status = U_ZERO_ERROR;
    utext_openUTF8(&text_, text.data(), static_cast<int64_t>(text.size()), &status);
    if (U_FAILURE(status)) return false;
    iterator_->setText(&text_, status);
    size_ = text.size();
    return U_SUCCESS(status);
  }
  // The first boundary after `offset`, never beyond the text's end.
  std::size_t following(std::size_t offset) {
    const int32_t next = iterator_->following(static_cast<int32_t>(offset));
    // DONE is negative and would become a huge offset when cast, so it is mapped to the text's
    // end, which lets callers' loops finish.
    if (next == icu::BreakIterator::DONE) return size_;
    return std::min(static_cast<std::size_t>(next), size_);
  }

 private:
  icu::BreakIterator* iterator_;
  UText text_ = UTEXT_INITIALIZER;
  std::size_t size_ = 0;
};

// Per-thread clones of the shared prototypes.
struct LocalIterators {
  std::unique_ptr<icu::BreakIterator> sentence;
  std::unique_ptr<icu::BreakIterator> word;
  std::unique_ptr<icu::BreakIterator> cluster;
};

// A break iterator holds its text and position, so threads cannot share one. The clones are made
// on a thread's first call and reused afterwards.
LocalIterators& local_iterators() {
  thread_local LocalIterators local = [] {
    const Prototypes& p = prototypes();
    LocalIterators l;
    if (p.sentence) l.sentence.reset(p.sentence->clone());
    if (p.word) l.word.reset(p.word->clone());
    if (p.cluster) l.cluster.reset(p.cluster->clone());
    return l;
  }();
  return local;
}

bool is_closing(char32_t c) {
  switch (c) {
    case 0x22: case 0x27: case 0x29: case 0x2019: case 0x201D: case 0x300D: case 0x300F:
      return true;
    default:
      return false;
  }
}

bool is_terminal(char32_t c) {
  switch (c) {
    case 0x2E: case 0x21: case 0x3F: case 0x3002: case 0xFF01: case 0xFF1F:
      return true;
    default:
      return false;
  }
}

// Entries are lower case and lack the final period but keep inner ones, because
// ends_with_abbreviation compares tokens in that form: "E.g." is looked up as "e.g".
constexpr std::array<std::string_view, 13> kAbbreviations = {
    "mr", "ms", "dr", "sr", "jr", "st", "vs", "mrs", "e.g", "i.e", "a.m", "p.m", "prof"};

// Sentences of `text` with abbreviation merges: [start, end) pairs covering the text.
std::vector<Piece> sentences_of(std::string_view text) {
  std::vector<Piece> out;
  if (text.empty()) return out;
  LocalIterators& local = local_iterators();
  Breaks breaks(local.sentence.get());
  std::size_t cut = 0;
  if (breaks.attach(text)) {
    std::size_t at = 0;
    while (true) {
      at = breaks.following(at);
      if (at >= text.size()) break;
      // Leaving cut in place merges the next stretch into this sentence: in "Mr. Smith left. Then"
      // the break at 4 is skipped, and the first sentence becomes [0, 16).
      if (ends_with_abbreviation(text.substr(cut, at - cut))) continue;
      out.push_back({cut, at, true});
      cut = at;
    }
  }
  out.push_back({cut, text.size(), true});
  return out;
}

// Chunks of one sentence, as offsets relative to the sentence.
std::vector<Piece> chunks_of(std::string_view sentence, std::size_t chunk_clusters) {
  std::vector<Piece> chunks;
  LocalIterators& local = local_iterators();
  Breaks words(local.word.get());
  Breaks clusters(local.cluster.get());
  // Both iterators must attach. Otherwise the whole sentence counts as one word segment and is
  // walked by code point, so only the byte limit can split it.
  const bool segmented = words.attach(sentence) && clusters.attach(sentence);
  std::size_t chunk_start = 0;
  std::size_t count = 0;
  std::size_t segment_start = 0;
  while (segment_start < sentence.size()) {
    std::size_t segment_end = segmented ? words.following(segment_start) : sentence.size();
    if (segment_end <= segment_start) segment_end = sentence.size();
    std::size_t at = segment_start;
    while (at < segment_end) {
      std::size_t cluster_end = segmented ? clusters.following(at) : at + utf8::decode_at(sentence, at).length;
      // At least one byte of progress guarantees that the loop ends, and the upper bound keeps a
      // cluster from crossing the word segment.
      cluster_end = std::clamp(cluster_end, at + 1, segment_end);
      // The chunk closes before the cluster that would exceed the byte limit, and that cluster
      // opens the next chunk with a count of 1. This is the one cut that may fall inside a word.
      if (at > chunk_start && cluster_end - chunk_start > kMaxPieceBytes) {
        chunks.push_back({chunk_start, at, false});
        chunk_start = at;
        count = 1;
      } else {
        ++count;
      }
      at = cluster_end;
    }
    // The cluster target is tested only at word segment ends, so a chunk may overshoot: with a
    // target of 96, a count of 94 followed by a five-cluster word closes at 99.
    if (count >= chunk_clusters) {
      chunks.push_back({chunk_start, segment_end, false});
      chunk_start = segment_end;
      count = 0;
    }
    segment_start = segment_end;
  }
  if (chunk_start < sentence.size()) chunks.push_back({chunk_start, sentence.size(), false});
  return chunks;
}

// Appends the chunk pieces of the sentence at [start, end) of `text`.
void append_chunked(std::string_view text, std::size_t start, std::size_t end,
                    std::size_t chunk_clusters, std::vector<Piece>& out) {
  const std::vector<Piece> chunks = chunks_of(text.substr(start, end - start), chunk_clusters);
  std::size_t i = 0;
  while (i < chunks.size()) {
    // Requiring four remaining chunks keeps the newest one ungrouped. Seven chunks become two
    // groups and a single; six become one group and three singles. A group over the byte limit is
    // not formed, and only its first chunk is emitted.
    if (chunks.size() - i >= 4 && chunks[i + 2].end - chunks[i].start <= kMaxPieceBytes) {
      out.push_back({start + chunks[i].start, start + chunks[i + 2].end, false});
      i += 3;
    } else {
      out.push_back({start + chunks[i].start, start + chunks[i].end, false});
      i += 1;
    }
  }
}

}  // namespace

TrimmedRange trim_white_space_range(std::string_view text) {
  std::size_t first = 0;
  while (first < text.size()) {
    const utf8::Decoded d = utf8::decode_at(text, first);
    if (!is_white_space(d.c)) break;
    first += d.length;
  }
  std::size_t last = text.size();
  // Stopping at first makes an all-white text return first and last both equal to its size, which
  // only_white_space tests for.
  while (last > first) {
    const utf8::Decoded d = utf8::decode_before(text, last);
    if (!is_white_space(d.c)) break;
    last -= d.length;
  }
  return {first, last};
}

bool ends_with_abbreviation(std::string_view text) {
  std::size_t end = text.size();
  while (end > 0) {
    const utf8::Decoded d = utf8::decode_before(text, end);
    if (!is_white_space(d.c)) break;
    end -= d.length;
  }
  std::size_t start = end;
  while (start > 0) {
    const utf8::Decoded d = utf8::decode_before(text, start);
    if (is_white_space(d.c)) break;
    start -= d.length;
  }
  const std::string_view token = text.substr(start, end - start);
  // An empty token or a lone period is no abbreviation.
  if (token.size() <= 1 || token.back() != '.') return false;
  if (token.size() == 2 && token[0] >= 'A' && token[0] <= 'Z') return true;
  std::string lowered(token.substr(0, token.size() - 1));
  for (char& c : lowered) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return std::find(kAbbreviations.begin(), kAbbreviations.end(), lowered) != kAbbreviations.end();
}

bool ends_with_terminal(std::string_view sentence) {
  std::size_t end = sentence.size();
  while (end > 0) {
    const utf8::Decoded d = utf8::decode_before(sentence, end);
    // Scanning backwards, closing marks and white space are skipped until a terminal mark decides:
    // `He left." ` counts as ended, while a text of nothing but quotes does not.
    if (is_terminal(d.c)) return true;
    if (!is_white_space(d.c) && !is_closing(d.c)) return false;
    end -= d.length;
  }
  return false;
}

std::vector<Piece> cut_pieces(std::string_view text, bool utterance_ended,
                              std::size_t chunk_clusters) {
  std::vector<Piece> out;
  const std::vector<Piece> sentences = sentences_of(text);
  for (std::size_t i = 0; i < sentences.size(); ++i) {
    const Piece& s = sentences[i];
    bool complete = true;
    // Only the last sentence can still grow, so the earlier ones count as complete whatever they
    // end in.
    if (i + 1 == sentences.size()) {
      const std::string_view body = text.substr(s.start, s.end - s.start);
      if (ends_with_terminal(body)) {
        // A trailing "Dr." may still be followed by a name, so it completes the sentence only once
        // the utterance has ended.
        complete = utterance_ended || !ends_with_abbreviation(body);
      } else {
        complete = utterance_ended;
      }
    }
    // An over-long sentence is chunked even when complete, and its pieces are then marked
    // incomplete.
    if (complete && s.end - s.start <= kMaxPieceBytes) {
      out.push_back({s.start, s.end, true});
    } else {
      append_chunked(text, s.start, s.end, chunk_clusters, out);
    }
  }
  return out;
}

namespace {

std::vector<std::size_t> boundaries_of(icu::BreakIterator* iterator, std::string_view text) {
  std::vector<std::size_t> out{0};
  Breaks breaks(iterator);
  if (!breaks.attach(text)) {
    if (!text.empty()) out.push_back(text.size());
    return out;
  }
  std::size_t at = 0;
  while (at < text.size()) {
    // Each step moves at least one byte and then on to a code point boundary, so the offsets
    // strictly increase and never split a character.
    at = std::max(breaks.following(at), at + 1);
    while (!utf8::is_boundary(text, at)) ++at;
    out.push_back(std::min(at, text.size()));
  }
  return out;
}

}  // namespace

std::size_t count_grapheme_clusters(std::string_view text) {
  // The list starts with 0 even for an empty text, so the subtraction cannot wrap and an empty
  // text counts 0.
  return grapheme_boundaries(text).size() - 1;
}

std::vector<std::size_t> grapheme_boundaries(std::string_view text) {
  return boundaries_of(local_iterators().cluster.get(), text);
}

std::vector<std::size_t> word_boundaries(std::string_view text) {
  return boundaries_of(local_iterators().word.get(), text);
}

}  // namespace tavik_core
