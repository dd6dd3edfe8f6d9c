#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "caption/segment.hpp"
#include "caption/value_records.hpp"

namespace tavik_core {

// The source side of a translation unit.
struct UnitContent {
  std::vector<TranslationSource> sources;  // caption parts, in unit order
  std::string text;
  std::string locale;  // of the unit's first caption
  std::vector<TimedText> words;
  std::vector<SpeakerSpan> speakers;
  std::uint64_t session = 0;  // of the unit's first caption

  friend bool operator==(const UnitContent&, const UnitContent&) = default;
};

// A unit as cut from the captions, before it is matched with the units already known.
struct UnitCandidate {
  UnitContent content;
  bool complete = false;   // a whole sentence that ended
  bool confirmed = false;  // every covered caption range is settled

  friend bool operator==(const UnitCandidate&, const UnitCandidate&) = default;
};

// A translation accepted for a unit.
struct UnitTranslation {
  UnitContent content;
  std::string text;
  std::vector<TranslationRun> runs;
  std::uint64_t unit_id = 0;
  std::uint64_t request_id = 0;

  friend bool operator==(const UnitTranslation&, const UnitTranslation&) = default;
};

// One sentence or chunk to translate, possibly spanning several captions.
struct TranslationUnit {
  UnitContent content;
  std::optional<UnitTranslation> translation;
  std::optional<std::string> error;
  std::uint64_t id = 0;
  bool complete = false;
  bool confirmed = false;
  bool up_to_date = false;     // the stored translation was made for exactly this content
  bool force_refresh = false;  // set by a retry until a complete result arrives

  // True when `b` is `a` or continues it.
  static bool is_extended_by(const UnitContent& a, const UnitContent& b);
  // Same text, locale, session and sources by key, start and end.
  static bool same_request(const UnitContent& a, const UnitContent& b);

  bool needs_work() const { return !up_to_date || force_refresh; }

  friend bool operator==(const TranslationUnit&, const TranslationUnit&) = default;
};

// Two parts of the same caption whose byte ranges overlap.
bool sources_overlap(const TranslationSource& a, const TranslationSource& b);
// True when some source of `a` overlaps some source of `b`.
bool any_sources_overlap(const std::vector<TranslationSource>& a,
                         const std::vector<TranslationSource>& b);

// Every source of `a` is matched in `b` by the same key and start and an end not smaller.
bool sources_covered_by(const std::vector<TranslationSource>& a,
                        const std::vector<TranslationSource>& b);

// Same keys, starts and ends, position by position.
bool same_source_ranges(const std::vector<TranslationSource>& a,
                        const std::vector<TranslationSource>& b);

// The unit with the id, or null.
const TranslationUnit* find_unit(const std::vector<TranslationUnit>& units, std::uint64_t id);
TranslationUnit* find_unit(std::vector<TranslationUnit>& units, std::uint64_t id);

// Same text, locale and session and the same caption keys in the same order.
bool same_keys(const UnitContent& a, const UnitContent& b);

// Same run texts and source ranges, position by position.
bool same_runs(const std::vector<TranslationRun>& a, const std::vector<TranslationRun>& b);

// Kept order: by the first source's audio source, then its caption's display order, then
// its start offset. Both contents must have sources whose first captions are retained.
bool unit_order_is_less(const std::map<Key, Segment>& captions, const UnitTranslation& a,
                        const UnitTranslation& b);

// Indexes of list entries by the caption keys their sources name, ascending.
using KeyIndex = std::map<Key, std::vector<std::size_t>>;
// Adds entry `at` (not below any entry already added) under each of its sources' keys.
void index_sources(KeyIndex& index, const std::vector<TranslationSource>& sources, std::size_t at);

// There are sources, and their captions are all retained and not withheld.
bool sources_retained(const std::map<Key, Segment>& captions, const std::set<Key>& withheld,
                      const std::vector<TranslationSource>& sources);

// A kept translation still applies: its captions are retained and not withheld, and some
// current unit overlaps it.
bool sources_present(const std::map<Key, Segment>& captions, const std::set<Key>& withheld,
                     const std::vector<TranslationUnit>& units,
                     const std::vector<TranslationSource>& sources);

// False (appending `unit` to `moved`) when unit `unit` overlaps one of the selected kept
// translations; true otherwise.
bool shares_no_sources_with(const std::vector<TranslationUnit>& units,
                            const std::vector<UnitTranslation>& kept,
                            const std::set<std::size_t>& selected, std::vector<std::size_t>& moved,
                            std::size_t unit);

}  // namespace tavik_core
