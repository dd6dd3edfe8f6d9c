/*
 * Compares translation units and kept translations by the caption ranges they were cut from, and
 * by text, locale and session where the request itself matters. The predicates build on each
 * other: a pairwise overlap test serves the list test, which in turn decides whether a kept
 * translation still applies or collides with a unit. Nothing here holds state; the functions that
 * change data write only to the index or list passed in by the caller.
 */
#include "translation_units/units.hpp"

#include <algorithm>
#include <utility>

#include "caption/selections.hpp"

namespace tavik_core {
namespace {

// Ranges are ignored. The four-iterator `std::equal` makes lists of different lengths unequal
// instead of reading past the shorter one.
bool same_source_keys(const std::vector<TranslationSource>& a,
                      const std::vector<TranslationSource>& b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end(),
                    [](const TranslationSource& x, const TranslationSource& y) { return x.key == y.key; });
}

}  // namespace

bool sources_overlap(const TranslationSource& a, const TranslationSource& b) {
  // Ends are exclusive: [0,5) and [5,9) only touch and give false, while [0,5) and [4,9) overlap.
  return a.key == b.key && a.start < b.end && b.start < a.end;
}

bool any_sources_overlap(const std::vector<TranslationSource>& a,
                         const std::vector<TranslationSource>& b) {
  for (const TranslationSource& x : a) {
    for (const TranslationSource& y : b) {
      if (sources_overlap(x, y)) return true;
    }
  }
  return false;
}

bool sources_covered_by(const std::vector<TranslationSource>& a,
                        const std::vector<TranslationSource>& b) {
  // Position in `b` does not matter, and an empty `a` is covered by anything. A source 0..10 is
  // covered by 0..14 of the same key, but not by 2..14.
  return std::all_of(a.begin(), a.end(), [&](const TranslationSource& x) {
    return std::any_of(b.begin(), b.end(), [&](const TranslationSource& y) {
      return y.key == x.key && y.start == x.start && y.end >= x.end;
    });
  });
}

bool same_keys(const UnitContent& a, const UnitContent& b) {
  return a.session == b.session && same_source_keys(a.sources, b.sources) && a.text == b.text &&
         a.locale == b.locale;
}

bool TranslationUnit::is_extended_by(const UnitContent& a, const UnitContent& b) {
  // Accepts unchanged text even when its ranges moved or shrank, say from 0..10 to 0..8, which the
  // coverage test below would refuse.
  if (same_keys(a, b)) return true;
  if (a.locale != b.locale || a.session != b.session) return false;
  if (!b.text.starts_with(a.text)) return false;
  // After this both lists are empty or both are filled, so `front()` is valid on each.
  if (a.sources.empty() != b.sources.empty()) return false;
  if (!a.sources.empty() &&
      (a.sources.front().key != b.sources.front().key || a.sources.front().start != b.sources.front().start)) {
    return false;
  }
  return sources_covered_by(a.sources, b.sources);
}

bool TranslationUnit::same_request(const UnitContent& a, const UnitContent& b) {
  // Words and speakers are left out, so a change in them alone still counts as the same request.
  return a.session == b.session && same_source_ranges(a.sources, b.sources) && a.text == b.text &&
         a.locale == b.locale;
}

bool same_source_ranges(const std::vector<TranslationSource>& a,
                        const std::vector<TranslationSource>& b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end(),
                    [](const TranslationSource& x, const TranslationSource& y) {
                      return x.key == y.key && x.start == y.start && x.end == y.end;
                    });
}

const TranslationUnit* find_unit(const std::vector<TranslationUnit>& units, std::uint64_t id) {
  const auto it = std::find_if(units.begin(), units.end(), [id](const TranslationUnit& unit) { return unit.id == id; });
  return it == units.end() ? nullptr : &*it;
}

TranslationUnit* find_unit(std::vector<TranslationUnit>& units, std::uint64_t id) {
  // `std::as_const` selects the const overload; without it this function would call itself
  // forever. The cast is sound because `units` itself is not const here.
  return const_cast<TranslationUnit*>(find_unit(std::as_const(units), id));
}

bool same_runs(const std::vector<TranslationRun>& a, const std::vector<TranslationRun>& b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end(),
                    [](const TranslationRun& x, const TranslationRun& y) {
                      return x.text == y.text && x.source_range == y.source_range;
                    });
}

bool unit_order_is_less(const std::map<Key, Segment>& captions, const UnitTranslation& a,
                        const UnitTranslation& b) {
  const TranslationSource& fa = a.content.sources.front();
  const TranslationSource& fb = b.content.sources.front();
  if (fa.key.source != fb.key.source) return fa.key.source < fb.key.source;
  // Reached only within one audio source. `at` throws if the caption is gone.
  const std::uint64_t oa = display_order(captions.at(fa.key));
  const std::uint64_t ob = display_order(captions.at(fb.key));
  if (oa != ob) return oa < ob;
  return fa.start < fb.start;
}

void index_sources(KeyIndex& index, const std::vector<TranslationSource>& sources, std::size_t at) {
  for (const TranslationSource& s : sources) {
    std::vector<std::size_t>& list = index[s.key];
    // Since `at` never decreases, a repeat can only be the last entry. Two sources from one
    // caption at entry 4 therefore list 4 once.
    if (list.empty() || list.back() != at) list.push_back(at);
  }
}

bool sources_retained(const std::map<Key, Segment>& captions, const std::set<Key>& withheld,
                      const std::vector<TranslationSource>& sources) {
  // `all_of` is true for an empty list, hence the separate check.
  return !sources.empty() && std::all_of(sources.begin(), sources.end(), [&](const TranslationSource& s) {
    return captions.contains(s.key) && !withheld.contains(s.key);
  });
}

bool sources_present(const std::map<Key, Segment>& captions, const std::set<Key>& withheld,
                     const std::vector<TranslationUnit>& units,
                     const std::vector<TranslationSource>& sources) {
  return sources_retained(captions, withheld, sources) && std::any_of(units.begin(), units.end(), [&](const TranslationUnit& unit) {
    return any_sources_overlap(unit.content.sources, sources);
  });
}

bool shares_no_sources_with(const std::vector<TranslationUnit>& units,
                            const std::vector<UnitTranslation>& kept,
                            const std::set<std::size_t>& selected, std::vector<std::size_t>& moved,
                            std::size_t unit) {
  const std::vector<TranslationSource>& mine = units[unit].content.sources;
  for (const std::size_t j : selected) {
    const std::vector<TranslationSource>& theirs = kept[j].content.sources;
    if (!mine.empty() && !theirs.empty() && any_sources_overlap(mine, theirs)) {
      // Returning at the first overlap adds `unit` at most once per call, however many selected
      // translations it touches.
      moved.push_back(unit);
      return false;
    }
  }
  return true;
}

}  // namespace tavik_core
