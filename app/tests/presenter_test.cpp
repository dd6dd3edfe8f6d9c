/*
 * Tests how captions become display units and how CaptionPresenter keeps them up to date. The
 * CaptionPresenter tests feed snapshots to update and check its return value, which tells whether
 * the shown content changed, along with the order and identity of the units. The DisplayUnit tests
 * call build_display_unit directly, with no presenter state, to check runs, translation, span and
 * speakers. Snapshots are ordered by generation first and by version within a generation.
 */
#include <gtest/gtest.h>

#include "presenter/caption_presenter.hpp"
#include "presenter_fixture.hpp"

namespace tavik_app::presenter {
namespace {

using testing::caption;
using testing::run;
using testing::snapshot;

std::vector<std::string> texts(const std::vector<DisplayRun>& runs) {
  std::vector<std::string> out;
  for (const auto& r : runs) out.push_back(r.text);
  return out;
}

// Lists the units in the order the presenter sorted them, which need not be the order of the
// snapshot; at() throws for a source without units.
std::vector<std::uint64_t> ordinals(const CaptionPresenter& p, std::uint32_t source = 0) {
  std::vector<std::uint64_t> out;
  for (const auto& u : p.sources().at(source).units) out.push_back(u->ordinal);
  return out;
}

TEST(CaptionPresenter, VersionsAndGenerations) {
  CaptionPresenter p;
  EXPECT_TRUE(p.update(1, snapshot(1, {caption(1, "Hello")})));
  EXPECT_FALSE(p.update(1, snapshot(1, {caption(1, "Other")})));  // same version
  // Returns false because nothing visible changed, yet the version still moves on to 2.
  EXPECT_FALSE(p.update(1, snapshot(2, {caption(1, "Hello")})));  // equal content
  EXPECT_EQ(p.version(), 2u);
  EXPECT_TRUE(p.update(1, snapshot(3, {caption(1, "Hello there")})));
  // Version 9 does not help: a lower generation is refused before its content counts.
  EXPECT_FALSE(p.update(0, snapshot(9, {})));                       // lower generation
  // Version 1 is below the 3 already seen, but it is accepted because versions start over with a
  // new generation.
  EXPECT_TRUE(p.update(2, snapshot(1, {})));                        // new generation clears
  EXPECT_TRUE(p.sources().empty());
  EXPECT_FALSE(p.reset(2));
}

TEST(CaptionPresenter, ReusesUnitsOfTheSameRecord) {
  CaptionPresenter p;
  auto first = snapshot(1, {caption(1, "a"), caption(2, "b")});
  p.update(1, first);
  const auto unit = p.sources().at(0).units[0];
  // The copy shares its caption pointers with the first snapshot, so caption 1 stays the very same
  // record and only caption 2 is replaced below.
  auto second = first;
  second.version = 2;
  second.captions[1] = std::make_shared<const caption_transport::DisplayCaption>(caption(2, "c"));
  EXPECT_TRUE(p.update(1, second));
  // Compares pointers, not content: a rebuilt unit with equal text would fail here.
  EXPECT_EQ(p.sources().at(0).units[0], unit);
}

TEST(CaptionPresenter, SkipsBlankCaptionsAndSortsByReadingOrder) {
  auto a = caption(1, "first");
  a.caption.presentation_order = 5;
  auto b = caption(2, "second");
  b.caption.presentation_order = 3;
  auto c = caption(3, "third");  // ordinal 3 ties with b's presentation order
  // U+3000 is the ideographic space, so blankness has to cover more than ASCII whitespace. As the
  // only caption of source 7, it must not make that source appear either.
  auto blank = caption(4, " \t\u3000");
  blank.caption.key.source = 7;
  CaptionPresenter p;
  p.update(1, snapshot(1, {a, b, c, blank}));
  // The sort keys are 5, 3 and, for lack of a presentation order, the ordinal 3. Captions 2 and 3
  // tie and keep ascending ordinals, and caption 1 comes last.
  EXPECT_EQ(ordinals(p), (std::vector<std::uint64_t>{2, 3, 1}));
  EXPECT_FALSE(p.sources().contains(7));
}

TEST(DisplayUnit, StyleRunsApplyOnlyWhenTheyJoinUpAndMatch) {
  auto c = caption(1, "Hello world");
  c.style = caption_transport::CaptionStyling{c.caption.key, 1, 1, std::nullopt,
                                              {run("Hello ", "speaker_1"), run("world", "speaker_2")}, {}};
  EXPECT_EQ(texts(build_display_unit(c, std::nullopt).original), (std::vector<std::string>{"Hello ", "world"}));
  // The runs still join up to "Hello world", which is no longer the text, so the unit falls back
  // to one plain run without a speaker.
  c.caption.text = "Hello there";
  auto unit = build_display_unit(c, std::nullopt);
  EXPECT_EQ(unit.original, (std::vector<DisplayRun>{run("Hello there")}));
  c.caption.text = "Hello world";
  // The text matches again, but the styling was made for revision 1, and that alone is enough to
  // drop its runs.
  c.caption.text_revision = 2;
  EXPECT_EQ(build_display_unit(c, std::nullopt).original.size(), 1u);
}

TEST(DisplayUnit, TranslationAndUntranslatedRemainder) {
  struct Case {
    const char* name;
    std::vector<std::pair<std::uint64_t, std::uint64_t>> coverage;
    std::optional<std::string> remainder;  // nullopt: present and empty
  };
  // Ranges are half-open byte offsets into the 11 bytes of "Hello world". {0, 2} and {1, 5} merge
  // to {0, 5}, which leaves " world" with its space, and {0, 99} is cut to {0, 11}.
  const Case cases[] = {
      {"first word covered", {{0, 6}}, "world"},
      {"overlapping ranges merge", {{0, 2}, {1, 5}}, " world"},
      {"whole text", {{0, 11}}, std::nullopt},
      {"beyond the end is cut", {{0, 99}}, std::nullopt},
      {"nothing covered", {}, "Hello world"},
  };
  for (const Case& k : cases) {
    auto c = caption(1, "Hello world");
    c.caption.translation = tavik_core::Translation{};
    c.caption.translation->managed = true;
    c.caption.translation->target = "de";
    c.caption.translation->text = "Hallo";
    for (auto [s, e] : k.coverage) c.caption.translation->coverage.push_back({c.caption.key, s, e, 0});
    // If this range were counted, it would cover all 11 bytes and leave no remainder in any case.
    c.caption.translation->coverage.push_back({{0, 0, 99}, 0, 11, 0});  // another caption: ignored
    const auto unit = build_display_unit(c, "de");
    // A present but empty list means that everything is translated; an absent one means that there
    // is no translation for the target.
    ASSERT_TRUE(unit.untranslated) << k.name;
    if (k.remainder) {
      EXPECT_EQ(*unit.untranslated, (std::vector<DisplayRun>{run(*k.remainder)})) << k.name;
    } else {
      EXPECT_TRUE(unit.untranslated->empty()) << k.name;
    }
    EXPECT_EQ(unit.translation_text, "Hallo");
  }
  // A range that ends inside a multi-byte character is ignored.
  auto c = caption(1, "größe");
  c.caption.translation = tavik_core::Translation{};
  c.caption.translation->managed = true;
  c.caption.translation->target = "de";
  // The ö takes bytes 2 and 3, so an end at 3 would split it; the range is dropped and the whole
  // word stays untranslated.
  c.caption.translation->coverage.push_back({c.caption.key, 0, 3, 0});
  auto unit = build_display_unit(c, "de");
  EXPECT_TRUE(unit.translation.empty());  // blank translation text
  EXPECT_EQ(unit.untranslated->at(0).text, "größe");
  // Another target, or none: no translation at all.
  for (const auto& target : {std::optional<std::string>("fr"), std::optional<std::string>()}) {
    unit = build_display_unit(c, target);
    EXPECT_TRUE(unit.translation.empty());
    EXPECT_FALSE(unit.translation_text);
    EXPECT_FALSE(unit.untranslated);
  }
}

TEST(CaptionPresenter, TargetChangeRebuildsEveryUnit) {
  auto c = caption(1, "Hello");
  c.caption.translation = tavik_core::Translation{};
  c.caption.translation->target = "en";
  c.caption.translation->text = "Hi";
  CaptionPresenter p;
  auto s = snapshot(1, {c}, "en");
  p.update(1, s);
  EXPECT_EQ(texts(p.sources().at(0).units[0]->translation), std::vector<std::string>{"Hi"});
  s.version = 2;
  // The caption record is the same pointer as before, so reusing units by record alone would leave
  // "Hi" on screen; the change of target has to force a rebuild.
  s.target.reset();
  EXPECT_TRUE(p.update(1, s));
  EXPECT_TRUE(p.sources().at(0).units[0]->translation.empty());
}

TEST(DisplayUnit, SpanAndSpeakers) {
  auto c = caption(1, "a b", 16'000, 32'000);
  EXPECT_EQ(build_display_unit(c, std::nullopt).span, (Span{16'000, 32'000}));
  // Once there are words, the span runs from the first word's start to the last word's end, here
  // 17000 to 20000, and no longer follows the caption's range.
  c.caption.words = {{"a", {17'000, 18'000}}, {"b", {18'000, 20'000}}};
  EXPECT_EQ(build_display_unit(c, std::nullopt).span, (Span{17'000, 20'000}));
  // Words out of time order give no span at all; they are not sorted, and the range is not used in
  // their place.
  c.caption.words = {{"b", {18'000, 20'000}}, {"a", {17'000, 18'000}}};
  EXPECT_FALSE(build_display_unit(c, std::nullopt).span);
  // The word starts at 10000, before the caption's own start at 16000, which also leaves the unit
  // without a span.
  c.caption.words = {{"a", {10'000, 18'000}}};
  EXPECT_FALSE(build_display_unit(c, std::nullopt).span);
  c.caption.range = {32'000, 16'000};
  EXPECT_FALSE(build_display_unit(c, std::nullopt).span);

  auto s = caption(2, "wxyz");
  s.style = caption_transport::CaptionStyling{s.caption.key, 1, 1, std::nullopt,
                                              {run("w", "speaker_2"), run("x", "speaker_10"), run("y", "Alice"),
                                               run("z", "speaker_2")},
                                              {}};
  // Repeats are removed, "Alice" is left out because it is no speaker label, and the order is that
  // of strings, so "speaker_10" comes before "speaker_2".
  EXPECT_EQ(build_display_unit(s, std::nullopt).speakers, (std::vector<std::string>{"speaker_10", "speaker_2"}));
}

TEST(SpeakerLabels, Recognised) {
  // The number has to fit 64 unsigned bits: 18446744073709551615 is the largest that does, and one
  // more is refused below. A plus sign is accepted, a minus sign is not, and the prefix is
  // case-sensitive.
  for (const char* yes : {"speaker_3", "speaker_+3", "speaker_18446744073709551615"}) EXPECT_TRUE(is_speaker_label(yes)) << yes;
  for (const char* no : {"speaker_", "speaker_+", "speaker_-3", "speaker_x", "speaker_18446744073709551616", "Speaker_1"}) {
    EXPECT_FALSE(is_speaker_label(no)) << no;
  }
}

}  // namespace
}  // namespace tavik_app::presenter
