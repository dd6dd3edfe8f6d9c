/*
 * Turns caption snapshots into display units grouped by audio source, in reading order and split
 * into paragraphs. An update first turns away stale generations and versions, then reuses the
 * cached unit of each unchanged record and builds the rest. The previous sources stay in place
 * until the paragraphs are set, because earlier break decisions are read from them. Styles and
 * coverage are matched against the text by byte offset, and whatever does not fit falls back to
 * plain text or is left out.
 */
#include "presenter/caption_presenter.hpp"

#include <algorithm>
#include <charconv>

#include "language/locale.hpp"
#include "translation_units/utf8.hpp"

namespace tavik_app::presenter {

namespace {

bool is_blank(std::string_view text) { return tavik_core::trim_white_space(text).empty(); }

// The style runs when they join up to `text`, else one plain run of the whole text.
std::vector<DisplayRun> runs_of(const std::string& text, const std::vector<DisplayRun>* style_runs) {
  if (style_runs != nullptr) {
    std::size_t at = 0;
    bool joins = true;
    for (const auto& run : *style_runs) {
      if (at + run.text.size() > text.size() || text.compare(at, run.text.size(), run.text) != 0) {
        joins = false;
        break;
      }
      at += run.text.size();
    }
    // For the text "abcd", runs "ab" and "cd" bring the offset to 4 and are kept; "ab" alone stops
    // at 2, so the text is shown as one plain run rather than cut short.
    if (joins && at == text.size()) return *style_runs;
  }
  return {DisplayRun{text, std::nullopt, std::nullopt}};
}

// The part of a managed translation's caption text that its coverage does not reach.
std::vector<DisplayRun> untranslated_of(const tavik_core::Segment& caption) {
  const std::string& text = caption.text;
  const std::uint64_t length = text.size();
  std::vector<std::pair<std::uint64_t, std::uint64_t>> ranges;
  for (const auto& source : caption.translation->coverage) {
    // Coverage can name other captions too; their offsets mean nothing in this text.
    if (source.key != caption.key) continue;
    ranges.emplace_back(std::min(source.start, length), std::min(source.end, length));
  }
  std::sort(ranges.begin(), ranges.end());
  std::string remainder;
  std::uint64_t cursor = 0;
  for (const auto& [start, end] : ranges) {
    // A range that would split a multi-byte character is ignored, so its bytes count as
    // untranslated.
    if (!tavik_core::utf8::is_boundary(text, start) || !tavik_core::utf8::is_boundary(text, end)) continue;
    if (cursor < start) remainder.append(text, cursor, start - cursor);
    // The maximum keeps a nested range from moving the cursor back. With 10 bytes and ranges 0–6
    // and 2–4, the cursor stays at 6 and the remainder is bytes 6 to 10.
    cursor = std::max(cursor, end);
  }
  if (cursor < length) remainder.append(text, cursor);
  if (is_blank(remainder)) return {};
  return {DisplayRun{std::move(remainder), std::nullopt, std::nullopt}};
}

// Without words the whole range is the span. Otherwise each word must be non-empty, lie inside the
// range and start no earlier than the one before it ends; a single misfit gives no span at all,
// and the paragraph rules then skip their pause test. Words 1000–5000 and 6000–20000 in the range
// 0–48000 give 1000–20000.
std::optional<Span> span_of(const tavik_core::Segment& caption) {
  const auto& range = caption.range;
  if (range.start >= range.end) return std::nullopt;
  if (caption.words.empty()) return Span{range.start, range.end};
  std::uint64_t previous_end = 0;
  bool first = true;
  for (const auto& word : caption.words) {
    const auto& w = word.range;
    if (!(range.start <= w.start && w.start < w.end && w.end <= range.end)) return std::nullopt;
    if (!first && w.start < previous_end) return std::nullopt;
    previous_end = w.end;
    first = false;
  }
  return Span{caption.words.front().range.start, caption.words.back().range.end};
}

bool runs_equal(const std::optional<std::vector<DisplayRun>>& a, const std::optional<std::vector<DisplayRun>>& b) {
  return a == b;
}

}  // namespace

std::optional<std::uint64_t> speaker_number(std::string_view speaker) {
  constexpr std::string_view kPrefix = "speaker_";
  if (speaker.size() <= kPrefix.size() || speaker.substr(0, kPrefix.size()) != kPrefix) return std::nullopt;
  std::string_view digits = speaker.substr(kPrefix.size());
  // The plus sign is removed by hand because from_chars does not accept one: "speaker_+07" gives
  // 7. "speaker_+" has no digits left and is refused, as is a number too large for 64 bits.
  if (digits.front() == '+') digits.remove_prefix(1);
  if (digits.empty() || !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return std::nullopt;
  }
  std::uint64_t value = 0;
  const auto result = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (result.ec != std::errc() || result.ptr != digits.data() + digits.size()) return std::nullopt;
  return value;
}

bool is_speaker_label(std::string_view speaker) { return speaker_number(speaker).has_value(); }

DisplayUnit build_display_unit(const caption_transport::DisplayCaption& record,
                               const std::optional<std::string>& target) {
  const auto& caption = record.caption;
  DisplayUnit unit;
  unit.key = caption.key;
  unit.session = caption.session;
  unit.ordinal = caption.ordinal;
  unit.reading_order = caption.presentation_order.value_or(caption.ordinal);
  unit.locale = caption.locale;
  unit.text = caption.text;

  const auto& style = record.style;
  // Style made for another revision of the text is not used, even if its runs would still join up.
  const bool style_belongs = style && style->key == caption.key && style->session == caption.session &&
                             style->text_revision == caption.text_revision;
  unit.original = runs_of(caption.text, style_belongs ? &style->original : nullptr);

  const auto& translation = caption.translation;
  const bool applies = translation && target && translation->target == *target;
  // A blank translation leaves the translation runs empty and the translation text unset, but a
  // managed one still gets its untranslated part below.
  if (applies && !is_blank(translation->text)) {
    const bool request_matches = style_belongs && style->translation_request_id &&
                                 *style->translation_request_id == translation->request_id;
    unit.translation = runs_of(translation->text, request_matches ? &style->translation : nullptr);
    unit.translation_text = translation->text;
  }
  // An unset value means no managed translation applies; an empty list means nothing but white
  // space is left to translate.
  if (applies && translation->managed) unit.untranslated = untranslated_of(caption);
  unit.span = span_of(caption);

  for (const auto* runs : {&unit.original, &unit.translation}) {
    for (const auto& run : *runs) {
      if (run.speaker && is_speaker_label(*run.speaker)) unit.speakers.push_back(*run.speaker);
    }
  }
  // Sorting brings repeats together for the erase and makes the list independent of run order. The
  // order is that of strings, so "speaker_10" comes before "speaker_2".
  std::sort(unit.speakers.begin(), unit.speakers.end());
  unit.speakers.erase(std::unique(unit.speakers.begin(), unit.speakers.end()), unit.speakers.end());
  return unit;
}

// Compares what the pointers refer to, so a unit rebuilt with the same content does not count as a
// change.
bool operator==(const SourceDisplay& a, const SourceDisplay& b) {
  if (a.units.size() != b.units.size() || a.paragraph_starts != b.paragraph_starts) return false;
  for (std::size_t i = 0; i < a.units.size(); ++i) {
    const DisplayUnit& x = *a.units[i];
    const DisplayUnit& y = *b.units[i];
    // Units reused from the cache are the same object, which spares the comparison of their
    // fields.
    if (&x == &y) continue;
    if (!(x.key == y.key && x.session == y.session && x.ordinal == y.ordinal &&
          x.reading_order == y.reading_order && x.locale == y.locale && x.text == y.text &&
          x.translation_text == y.translation_text && x.span == y.span && x.speakers == y.speakers &&
          x.original == y.original && x.translation == y.translation &&
          runs_equal(x.untranslated, y.untranslated))) {
      return false;
    }
  }
  return true;
}

bool CaptionPresenter::reset(std::uint64_t generation) {
  if (generation <= generation_) return false;
  generation_ = generation;
  // The version is forgotten as well, so a new generation may start again from a lower number.
  version_.reset();
  target_.reset();
  sources_.clear();
  unit_cache_.clear();
  return true;
}

bool CaptionPresenter::update(std::uint64_t generation, const DisplaySnapshot& snapshot) {
  if (generation < generation_) return false;
  bool changed = reset(generation);
  // After a reset no version is held, so this return cannot hide a change the reset made.
  if (version_ && *version_ >= snapshot.version) return false;
  version_ = snapshot.version;
  if (target_ != snapshot.target) {
    // Units are built against the target, so none of the cached ones fits a new target.
    unit_cache_.clear();
    changed = true;
  }
  target_ = snapshot.target;

  std::map<Key, std::pair<SharedCaption, SharedUnit>> cache;
  std::map<std::uint32_t, SourceDisplay> next;
  for (const SharedCaption& record : snapshot.captions) {
    if (is_blank(record->caption.text)) continue;
    const Key& key = record->caption.key;
    SharedUnit unit;
    // The test is for the same record object, not equal content; a new record under an old key is
    // built afresh.
    if (auto cached = unit_cache_.find(key); cached != unit_cache_.end() && cached->second.first == record) {
      unit = cached->second.second;
    } else {
      unit = std::make_shared<const DisplayUnit>(build_display_unit(*record, target_));
    }
    next[key.source].units.push_back(unit);
    cache.insert_or_assign(key, std::make_pair(record, std::move(unit)));
  }
  // Replacing the whole cache drops captions that this snapshot no longer holds.
  unit_cache_ = std::move(cache);

  for (auto& [source, display] : next) {
    // Stable, so units with an equal reading order keep their order in the snapshot.
    std::stable_sort(display.units.begin(), display.units.end(),
                     [](const SharedUnit& a, const SharedUnit& b) { return a->reading_order < b->reading_order; });
    const auto previous = sources_.find(source);
    display.retain_paragraphs(previous == sources_.end() ? nullptr : &previous->second);
  }
  if (next != sources_) changed = true;
  sources_ = std::move(next);
  return changed;
}

}  // namespace tavik_app::presenter
