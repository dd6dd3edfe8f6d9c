/*
 * Checks where a CaptionPresenter begins new paragraphs, reading the decision back from
 * paragraph_starts, a set of ordinals. Two of the tests go through starts_of, whose presenter is
 * new on each call, so only the captions passed in can decide the result. The last test keeps one
 * presenter and raises the snapshot version on each update, because it examines how earlier
 * decisions carry over.
 */
#include <gtest/gtest.h>

#include "presenter/caption_presenter.hpp"
#include "presenter_fixture.hpp"

namespace tavik_app::presenter {
namespace {

using testing::caption;
using testing::run;
using testing::snapshot;

// Reads source 0 only, and at(0) throws if that source has no units, so pass at least one caption
// of it that is not blank.
std::set<std::uint64_t> starts_of(const std::vector<caption_transport::DisplayCaption>& captions) {
  CaptionPresenter p;
  p.update(1, snapshot(1, captions));
  return p.sources().at(0).paragraph_starts;
}

TEST(ParagraphBreaks, FreshDecisions) {
  struct Case {
    const char* name;
    std::string first;
    std::uint64_t first_length;  // samples, starting at 0
    std::uint64_t gap;           // samples between the units
    bool breaks;
  };
  // Both limits are inclusive. "Well," ends at 32000, so a next start of 80000 leaves a gap of
  // 48000 and breaks, while 79999 joins. With no gap, a break needs 96000 samples and a sentence
  // end, which closing quotes and trailing spaces may follow.
  const Case cases[] = {
      {"comma, short gap", "Well,", 32'000, 16'000, false},
      {"gap of 48000", "Well,", 32'000, 48'000, true},
      {"gap of 47999", "Well,", 32'000, 47'999, false},
      {"sentence over 96000", "It works.", 96'000, 0, true},
      {"sentence over 95999", "It works.", 95'999, 0, false},
      {"full stop, quote and space", "He said “yes.” ", 112'000, 0, true},
      {"ideographic stop and corner bracket", "好。」", 112'000, 0, true},
      {"ellipsis and spaces", "so...  ", 112'000, 0, true},
      {"comma", "so,", 112'000, 0, false},
      {"full stop, space, parenthesis", "so. )", 112'000, 0, false},
  };
  for (const Case& c : cases) {
    const auto p = caption(1, c.first, 0, c.first_length);
    const auto n = caption(2, "next", c.first_length + c.gap, c.first_length + c.gap + 16'000);
    EXPECT_EQ(starts_of({p, n}).contains(2), c.breaks) << c.name;
  }
}

TEST(ParagraphBreaks, IdentityAndSpeakers) {
  EXPECT_TRUE(starts_of({caption(1, "a")}).empty());
  auto p = caption(1, "a", 0, 16'000);
  // The second starts 8000 samples before the first ends; an unsigned gap would wrap to a huge
  // number and break here.
  auto n = caption(2, "b", 8'000, 20'000);  // overlapping spans
  EXPECT_FALSE(starts_of({p, n}).contains(2));
  n.caption.key.epoch = 1;
  EXPECT_TRUE(starts_of({p, n}).contains(2));
  // Built again to undo the epoch change, so the locale alone differs.
  n = caption(2, "b", 8'000, 20'000);
  n.caption.locale = "de-DE";
  EXPECT_TRUE(starts_of({p, n}).contains(2));

  p.style = caption_transport::CaptionStyling{p.caption.key, 1, 1, std::nullopt, {run("a", "speaker_1")}, {}};
  n = caption(2, "b", 8'000, 20'000);
  n.style = caption_transport::CaptionStyling{n.caption.key, 1, 1, std::nullopt, {run("b", "speaker_2")}, {}};
  EXPECT_TRUE(starts_of({p, n}).contains(2));
  n.style.reset();  // no label: decided by timing
  EXPECT_FALSE(starts_of({p, n}).contains(2));
}

TEST(ParagraphBreaks, EarlierDecisionsAreRetained) {
  CaptionPresenter presenter;
  auto a = caption(1, "It works.", 0, 96'000);
  auto b = caption(2, "next", 96'000, 100'000);
  presenter.update(1, snapshot(1, {a, b}));
  ASSERT_TRUE(presenter.sources().at(0).paragraph_starts.contains(2));
  // The first text changes so that a fresh decision would join them: the break stays.
  a.caption.text = "It works,";
  presenter.update(1, snapshot(2, {a, b}));
  EXPECT_TRUE(presenter.sources().at(0).paragraph_starts.contains(2));
  // A unit inserted between them: both boundaries are decided afresh.
  auto inserted = caption(3, "mid", 96'000, 97'000);
  // With no order of its own, the first caption sorts by ordinal 1, ties with this one and stays
  // ahead of it.
  inserted.caption.presentation_order = 1;
  b.caption.presentation_order = 2;
  presenter.update(1, snapshot(3, {a, inserted, b}));
  EXPECT_TRUE(presenter.sources().at(0).paragraph_starts.empty());
}

}  // namespace
}  // namespace tavik_app::presenter
