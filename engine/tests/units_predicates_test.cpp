/*
 * Checks the predicates that compare translation units, their source ranges and their runs, using
 * hand-built values and no running engine. A source is written as {key, start, end, text
 * revision}, and the cases pin down which of these fields a predicate looks at. The content helper
 * supplies a default locale and session, so a case names them only when they are what differs. The
 * ordering and presence tests also build a small caption map, because those predicates take the
 * captions as input and find them by key.
 */
#include <gtest/gtest.h>

#include <map>
#include <set>
#include <vector>

#include "translation_units/units.hpp"

namespace tavik_core {
namespace {

const Key kK{1, 1, 1};
const Key kL{1, 1, 2};

UnitContent content(std::string text, std::vector<TranslationSource> sources, std::string locale = "en-US",
                    std::uint64_t session = 1) {
  UnitContent c;
  c.text = std::move(text);
  c.sources = std::move(sources);
  c.locale = std::move(locale);
  c.session = session;
  return c;
}

TEST(UnitsPredicates, IsExtendedBy) {
  const UnitContent a = content("Hello", {{kK, 0, 5, 1}});
  // The end may grow from 5 to 11 and the revision from 1 to 2, but the start has to stay at 0;
  // moving it to 1 makes the next case fail.
  EXPECT_TRUE(TranslationUnit::is_extended_by(a, content("Hello world", {{kK, 0, 11, 2}})));
  EXPECT_FALSE(TranslationUnit::is_extended_by(a, content("Hello world", {{kK, 1, 11, 2}})));
  EXPECT_FALSE(TranslationUnit::is_extended_by(content("Hello", {}), content("Hello world", {{kK, 0, 11, 2}})));
  EXPECT_FALSE(TranslationUnit::is_extended_by(a, content("Hello", {{kK, 0, 5, 1}}, "de-DE")));
  EXPECT_FALSE(TranslationUnit::is_extended_by(a, content("Hello", {{kK, 0, 5, 1}}, "en-US", 2)));
  // Rule 1: same text and keys, other byte ranges.
  EXPECT_TRUE(TranslationUnit::is_extended_by(a, content("Hello", {{kK, 3, 8, 1}})));
  // Keys in another order fall to rule 2, which needs the first source's start to match.
  const UnitContent two = content("Hi yo", {{kK, 0, 2, 1}, {kL, 0, 2, 1}});
  EXPECT_FALSE(TranslationUnit::is_extended_by(two, content("Hi yo", {{kL, 0, 2, 1}, {kK, 0, 2, 1}})));
  EXPECT_TRUE(TranslationUnit::is_extended_by(two, content("Hi yo!", {{kK, 0, 2, 1}, {kL, 0, 3, 1}})));
  // A longer text is never extended by a shorter one.
  EXPECT_FALSE(TranslationUnit::is_extended_by(content("Hello world", {{kK, 0, 11, 2}}), a));
}

TEST(UnitsPredicates, SourcesCoveredBy) {
  const std::vector<TranslationSource> a = {{kK, 0, 8, 1}};
  // The revision plays no part: 1 against 5 still counts as covered. A range with the same key has
  // to contain 0 to 8, so 0 to 9 passes, while 0 to 7 and 1 to 9 fail.
  EXPECT_TRUE(sources_covered_by(a, {{kK, 0, 8, 5}}));
  EXPECT_TRUE(sources_covered_by(a, {{kL, 0, 1, 1}, {kK, 0, 9, 1}}));
  EXPECT_FALSE(sources_covered_by(a, {{kK, 0, 7, 1}}));
  EXPECT_FALSE(sources_covered_by(a, {{kK, 1, 9, 1}}));
  EXPECT_FALSE(sources_covered_by(a, {{kL, 0, 8, 1}}));
  EXPECT_FALSE(sources_covered_by(a, {}));
  EXPECT_TRUE(sources_covered_by({}, {}));
}

TEST(UnitsPredicates, SameRequestAndRuns) {
  const UnitContent a = content("Hi", {{kK, 0, 2, 1}});
  // Revision 7 against 1 is still the same request, but an end of 3 against 2 is not.
  EXPECT_TRUE(TranslationUnit::same_request(a, content("Hi", {{kK, 0, 2, 7}})));
  EXPECT_FALSE(TranslationUnit::same_request(a, content("Hi", {{kK, 0, 3, 1}})));
  EXPECT_TRUE(same_runs({}, {}));
  EXPECT_TRUE(same_runs({{"x", AudioRange{1, 2}}}, {{"x", AudioRange{1, 2}}}));
  EXPECT_FALSE(same_runs({{"x", std::nullopt}}, {{"x", AudioRange{1, 2}}}));
  EXPECT_FALSE(same_runs({{"x", AudioRange{1, 2}}}, {{"x", AudioRange{1, 3}}}));
}

TEST(UnitsPredicates, UnitOrder) {
  std::map<Key, Segment> captions;
  const auto add = [&](Key key, std::uint64_t ordinal, std::optional<std::uint64_t> order) {
    Segment s;
    s.key = key;
    s.ordinal = ordinal;
    s.presentation_order = order;
    captions[key] = s;
  };
  // The ordinals 9 and 4 run against the key order, so a comparison by key alone would fail the
  // first check below.
  add(Key{1, 1, 1}, 9, std::nullopt);
  add(Key{1, 1, 2}, 4, std::nullopt);
  add(Key{2, 1, 1}, 1, std::nullopt);
  add(Key{1, 1, 3}, 20, 3);
  const auto kept = [](Key key, std::uint64_t start) {
    UnitTranslation t;
    t.content.sources = {{key, start, start + 1, 1}};
    return t;
  };
  EXPECT_TRUE(unit_order_is_less(captions, kept(Key{1, 1, 2}, 0), kept(Key{1, 1, 1}, 0)));
  // Presentation order 3 is weighed against the other caption's ordinal 4, so it stands in for
  // this caption's own ordinal of 20.
  EXPECT_TRUE(unit_order_is_less(captions, kept(Key{1, 1, 3}, 0), kept(Key{1, 1, 2}, 0)));
  EXPECT_TRUE(unit_order_is_less(captions, kept(Key{1, 1, 1}, 2), kept(Key{1, 1, 1}, 5)));
  EXPECT_FALSE(unit_order_is_less(captions, kept(Key{1, 1, 1}, 5), kept(Key{1, 1, 1}, 5)));
  // The first key field decides before the ordinals do: 1 comes before 2 although the ordinals are
  // 9 and 1.
  EXPECT_TRUE(unit_order_is_less(captions, kept(Key{1, 1, 1}, 0), kept(Key{2, 1, 1}, 0)));
}

TEST(UnitsPredicates, SourcesPresentAndSharing) {
  std::map<Key, Segment> captions;
  captions[kK].key = kK;
  captions[kL].key = kL;
  std::vector<TranslationUnit> units(1);
  units[0].content = content("Hi", {{kK, 0, 4, 1}});
  EXPECT_TRUE(sources_present(captions, {}, units, {{kK, 2, 6, 1}}));
  EXPECT_FALSE(sources_present(captions, {}, units, {{kK, 4, 6, 1}}));  // touches, no overlap
  // The kK source overlaps the unit, but that does not help once kL, which is in the set, is among
  // the sources.
  EXPECT_FALSE(sources_present(captions, {kL}, units, {{kK, 0, 2, 1}, {kL, 0, 2, 1}}));
  EXPECT_FALSE(sources_present(captions, {}, units, {{kK, 0, 2, 1}, {Key{9, 9, 9}, 0, 2, 1}}));
  EXPECT_FALSE(sources_present(captions, {}, units, {}));

  std::vector<UnitTranslation> kept(6);
  kept[2].content.sources = {{kK, 0, 2, 1}};
  kept[5].content.sources = {{kK, 2, 4, 1}};
  kept[1].content.sources = {{kL, 0, 2, 1}};
  std::vector<std::size_t> moved;
  // Both kept[2] and kept[5] use kK as the unit does, yet moved receives a single 0.
  EXPECT_FALSE(shares_no_sources_with(units, kept, {1, 2, 5}, moved, 0));
  EXPECT_EQ(moved, std::vector<std::size_t>{0});
  moved.clear();
  EXPECT_TRUE(shares_no_sources_with(units, kept, {1}, moved, 0));
  EXPECT_TRUE(shares_no_sources_with(units, kept, {}, moved, 0));
  EXPECT_TRUE(moved.empty());
}

}  // namespace
}  // namespace tavik_core
