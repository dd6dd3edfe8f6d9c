/*
 * Checks the planning steps of a replay, in which a stretch of captions is recognised again and
 * the new candidates take the place of the old captions. Control goes from choosing a start,
 * through planning candidates and testing readiness, to the cut-over or the remaining suffix. The
 * planners return plans or reasons, which the tests read. ReplayFixture holds the shared session
 * and history, and the tests edit them to break one condition at a time.
 */
#include <gtest/gtest.h>

#include <string>
#include <variant>
#include <vector>

#include "engine_replay/replay_session.hpp"

namespace tavik_core {
namespace {

// Ranges are half-open: one ending at 2500 and one starting at 2500 meet without overlapping.
TimedText word(std::string text, std::uint64_t start, std::uint64_t end) { return {std::move(text), {start, end}}; }

Segment caption(Key key, std::uint64_t start, std::uint64_t end, std::string text = "x",
                CaptionPhase phase = CaptionPhase::partial, std::vector<TimedText> words = {}) {
  Segment s;
  s.key = key;
  s.session = 1;
  s.range = {start, end};
  s.text = std::move(text);
  s.phase = phase;
  s.words = std::move(words);
  return s;
}

ReplayCandidate candidate(std::uint64_t start, std::uint64_t end, bool is_final = true, std::string text = "y") {
  ReplayCandidate c;
  c.text = std::move(text);
  c.start = start;
  c.end = end;
  c.is_final = is_final;
  c.sequence = 1;
  return c;
}

TEST(ClipWords, CutsAtTheFloor) {
  const std::vector<TimedText> three{word("a", 0, 50), word("b", 60, 120), word("c", 130, 200)};
  auto clipped = clip_words_to_range(0, 220, "abc", three, 100);
  ASSERT_TRUE(clipped);
  // Word b spans the floor of 100, so the cut rises to its end at 120 and b is dropped whole. The
  // start becomes that of c, 130, but the end stays the 220 passed in, not the 200 of the last
  // word.
  EXPECT_EQ(*clipped, (ClippedText{"c", 130, 220, {word("c", 130, 200)}}));

  EXPECT_FALSE(clip_words_to_range(0, 90, "ab", {word("a", 0, 50), word("b", 60, 90)}, 100));
  EXPECT_FALSE(clip_words_to_range(0, 200, "ab", {}, 100));  // straddles without words
  // Word a raises the cut to 120, b starts at 110 and is dropped, and the blank left over is not
  // enough for a result.
  EXPECT_FALSE(clip_words_to_range(0, 200, "a b", {word("a", 0, 120), word(" ", 120, 130), word("b", 110, 200)}, 100));
  EXPECT_FALSE(clip_words_to_range(0, 200, "a ", {word("a", 0, 50), word(" ", 120, 200)}, 100));  // blank rest

  auto unchanged = clip_words_to_range(100, 200, "whole", {}, 100);
  ASSERT_TRUE(unchanged);
  EXPECT_EQ(unchanged->text, "whole");
  EXPECT_EQ(unchanged->start, 100u);

  // A later word starting before the raised cut goes as well.
  clipped = clip_words_to_range(0, 300, "abc", {word("a", 0, 150), word("b", 140, 160), word("c", 170, 300)}, 100);
  ASSERT_TRUE(clipped);
  EXPECT_EQ(clipped->text, "c");
  EXPECT_EQ(clipped->start, 170u);
}

TEST(ReplayStart, WidensOverStraddlingOpenCaptions) {
  CaptionHistory h;
  h[{1, 5, 1}] = caption({1, 5, 1}, 1000, 5000);
  h[{1, 5, 2}] = caption({1, 5, 2}, 500, 1500);
  h[{1, 5, 3}] = caption({1, 5, 3}, 100, 400, "done", CaptionPhase::committed);
  h[{2, 6, 1}] = caption({2, 6, 1}, 0, 9000);  // another source
  auto other_session = caption({1, 5, 4}, 200, 3500);
  other_session.session = 2;
  h[{1, 5, 4}] = other_session;
  // 3000 lies inside caption 1, which moves the start to 1000; that lies inside caption 2, which
  // moves it to 500. The captions of session 2 and of the other source would pull it back to 200
  // or 0 if they were not skipped.
  EXPECT_EQ(widen_replay_start(h, 1, 1, 3000), 500u);
  EXPECT_EQ(widen_replay_start(h, 1, 1, 6000), 6000u);
  EXPECT_EQ(keys_to_replay(h, 1, 1, 500), (std::vector<Key>{{1, 5, 1}, {1, 5, 2}}));
  // Caption 2 ends exactly at 1500, so nothing of it lies past the start.
  EXPECT_EQ(keys_to_replay(h, 1, 1, 1500), (std::vector<Key>{{1, 5, 1}}));
}

struct ReplayFixture : ::testing::Test {
  ReplaySession replay;
  CaptionHistory history;
  void SetUp() override {
    replay.replay_start = 1000;
    replay.requested_start = 1000;
    replay.switch_end = 9000;
    replay.through = 9000;
    replay.epoch = 20;
    replay.session = 1;
    Segment old = caption({1, 5, 1}, 1000, 4000, "hello");
    history[old.key] = old;
    // The cut-over compares base with history, so a test must change both copies unless it wants a
    // mismatch. The stretch to be replaced runs from 1000 to the end of this caption at 4000.
    replay.base[old.key] = old;
  }
};

TEST_F(ReplayFixture, CandidatesAndProjections) {
  EXPECT_EQ(plan_replay_candidate(replay, history, {1, 20, 1}, 1, 999, 2000, "a", true, {}).error(),
            kCandidateOutsideReplay);

  // Over the old captions: held back; beyond them: shown at once.
  auto plan = plan_replay_candidate(replay, history, {1, 20, 1}, 2, 1000, 6000, "ab", false,
                                    {word("a", 1000, 3000), word("b", 4500, 6000)});
  ASSERT_TRUE(plan.ok());
  ASSERT_TRUE(plan->candidate);
  EXPECT_EQ(plan->candidate->start, 1000u);
  EXPECT_EQ(plan->candidate->text, "ab");
  // The candidate keeps the full text for the cut-over, while the projection is clipped at 4000,
  // where the old caption ends, which leaves b from 4500.
  ASSERT_TRUE(plan->projection);
  EXPECT_EQ(plan->projection->text, "b");
  EXPECT_EQ(plan->projection->start, 4500u);

  // Wholly beyond the replaced stretch: no candidate.
  plan = plan_replay_candidate(replay, history, {1, 20, 2}, 3, 5000, 6000, "c", true, {});
  EXPECT_FALSE(plan->candidate);
  EXPECT_TRUE(plan->projection);

  // A projection overlapping another caption of the session is not shown.
  history[{1, 20, 9}] = caption({1, 20, 9}, 5500, 7000);
  plan = plan_replay_candidate(replay, history, {1, 20, 2}, 4, 5000, 6000, "c", true, {});
  EXPECT_FALSE(plan->projection);

  // A non-final result never lowers a final candidate or caption.
  replay.candidates[{1, 20, 1}] = candidate(1000, 4000);
  plan = plan_replay_candidate(replay, history, {1, 20, 1}, 5, 1000, 4000, "z", false, {});
  EXPECT_TRUE(plan->sequence_only);
  history[{1, 20, 3}] = caption({1, 20, 3}, 7000, 8000, "f", CaptionPhase::final);
  plan = plan_replay_candidate(replay, history, {1, 20, 3}, 6, 7000, 8000, "g", false, {});
  EXPECT_TRUE(plan->sequence_only);
}

// Final candidates must join up from 1000 to 4000 exactly, though the last may reach past the end,
// as 4200 does.
TEST_F(ReplayFixture, ReadyOnlyWhenTheStretchIsCovered) {
  EXPECT_FALSE(replay_is_ready(replay, false));
  replay.candidates[{1, 20, 1}] = candidate(1000, 2500);
  EXPECT_FALSE(replay_is_ready(replay, false));  // gap up to 4000
  replay.candidates[{1, 20, 2}] = candidate(2600, 4000);
  EXPECT_FALSE(replay_is_ready(replay, false));  // gap 2500..2600
  replay.candidates[{1, 20, 2}] = candidate(2500, 4200);
  EXPECT_TRUE(replay_is_ready(replay, false));
  replay.candidates[{1, 20, 2}] = candidate(2400, 4200);
  EXPECT_FALSE(replay_is_ready(replay, false));  // overlapping candidates
  replay.candidates[{1, 20, 2}] = candidate(2500, 4200, false);
  EXPECT_FALSE(replay_is_ready(replay, false));  // not final

  // Language-pending base: non-final candidates do, and coverage is waived once finalised.
  replay.base.begin()->second.language_pending = true;
  EXPECT_TRUE(replay_is_ready(replay, false));
  // Without candidate 2 the coverage stops at 2500, and only passing true lets that through.
  replay.candidates.erase({1, 20, 2});
  EXPECT_FALSE(replay_is_ready(replay, false));
  EXPECT_TRUE(replay_is_ready(replay, true));
}

TEST_F(ReplayFixture, CutOverReplacesTheBase) {
  replay.candidates[{1, 20, 2}] = candidate(2500, 4200);
  replay.candidates[{1, 20, 1}] = candidate(1000, 2500);
  // The candidates were added out of order, yet the one that starts first becomes the replacement.
  // The old caption starts at replay_start, so it is removed whole and nothing is trimmed.
  auto decision = plan_cut_over(replay, history, 512);
  ASSERT_TRUE(std::holds_alternative<CutOverPlan>(decision));
  const auto& plan = std::get<CutOverPlan>(decision);
  ASSERT_TRUE(plan.replacement);
  EXPECT_EQ(plan.replacement->first, (Key{1, 20, 1}));
  EXPECT_EQ(plan.replacement->second, (std::vector<Key>{{1, 5, 1}}));
  EXPECT_EQ(plan.removed, (std::vector<Key>{{1, 5, 1}}));
  EXPECT_TRUE(plan.trimmed.empty());
  ASSERT_EQ(plan.stored.size(), 2u);
  EXPECT_EQ(plan.stored[0].first, (Key{1, 20, 1}));
}

TEST_F(ReplayFixture, CutOverGivesUp) {
  replay.candidates[{1, 20, 1}] = candidate(1000, 4000);
  // Gives an empty string when there is a plan. It captures by reference, so each call sees the
  // latest edits to replay and history.
  const auto reason = [&](std::uint64_t max_segments = 512) {
    auto d = plan_cut_over(replay, history, max_segments);
    return std::holds_alternative<std::string_view>(d) ? std::string(std::get<std::string_view>(d)) : "";
  };
  EXPECT_EQ(reason(), "");
  EXPECT_EQ(reason(1), "");  // one out, one in

  // A new revision, another phase or a missing caption blocks the cut-over, since the candidates
  // would then replace something other than what was replayed.
  history.begin()->second.text_revision += 1;
  EXPECT_EQ(reason(), "replay_base_changed");
  history.begin()->second = replay.base.begin()->second;
  history.begin()->second.phase = CaptionPhase::committed;
  EXPECT_EQ(reason(), "replay_base_changed");
  history.clear();
  EXPECT_EQ(reason(), "replay_base_changed");

  // Straddling base caption: words must spell its text and not be cut inside a word.
  Segment straddling = caption({1, 5, 1}, 0, 4000, "onetwo", CaptionPhase::partial,
                               {word("one", 0, 1000), word("two", 1000, 4000)});
  history = {{straddling.key, straddling}};
  replay.base = history;
  auto d = plan_cut_over(replay, history, 512);
  ASSERT_TRUE(std::holds_alternative<CutOverPlan>(d));
  const auto& plan = std::get<CutOverPlan>(d);
  // The word one ends exactly at the replay start of 1000, so the old caption is shortened to it
  // instead of being removed.
  ASSERT_EQ(plan.trimmed.size(), 1u);
  EXPECT_EQ(plan.trimmed[0].text, "one");
  EXPECT_EQ(plan.trimmed[0].end, 1000u);
  EXPECT_TRUE(plan.removed.empty());

  straddling.words = {word("one", 0, 1200), word("two", 1200, 4000)};
  history = {{straddling.key, straddling}};
  replay.base = history;
  EXPECT_EQ(reason(), "replay_boundary_unaligned");
  // Both copies are marked, or the base comparison would fail first. A pending language lifts the
  // word alignment rule.
  replay.base.begin()->second.language_pending = true;
  history.begin()->second.language_pending = true;
  EXPECT_EQ(reason(), "");
  // The words no longer spell onetwo. The variable straddling was never marked pending itself, so
  // copying it back restores the strict rule.
  straddling.words = {word("one", 0, 1000)};
  history = {{straddling.key, straddling}};
  replay.base = history;
  EXPECT_EQ(reason(), "replay_boundary_unaligned");

  // The cut-over may not push the history past its capacity.
  Segment after = caption({1, 5, 1}, 1000, 4000);
  history = {{after.key, after}, {{1, 5, 2}, caption({1, 5, 2}, 4000, 5000)}};
  replay.base = {{after.key, after}};
  replay.candidates[{1, 20, 2}] = candidate(5000, 6000);
  // Two captions, less one removed, plus two candidates make three, which is over a limit of 2 but
  // fits 3.
  EXPECT_EQ(reason(2), "replay_caption_capacity");
  EXPECT_EQ(reason(3), "");
}

TEST_F(ReplayFixture, SuffixKeepsOnlyTheOpenPart) {
  replay.candidates[{1, 20, 1}] = candidate(1000, 4000);
  ReplayCandidate straddling = candidate(3000, 6000, false, "ab");
  straddling.words = {word("a", 3000, 4500), word("b", 4600, 6000)};
  replay.candidates[{1, 20, 2}] = straddling;
  replay.candidates[{1, 20, 3}] = candidate(5500, 7000);  // overlaps the kept suffix of 2
  auto suffix = plan_replay_suffix(replay, history, 1, 4000);
  // Candidate 1 ends at the cut of 4000 and has no open part. In candidate 2 the word a runs on to
  // 4500, so the suffix starts with b at 4600. Candidate 3 starts at 5500, before that suffix ends
  // at 6000, and is dropped.
  ASSERT_EQ(suffix.size(), 1u);
  EXPECT_EQ(suffix[0].key, (Key{1, 20, 2}));
  EXPECT_EQ(suffix[0].clipped.text, "b");
  EXPECT_EQ(suffix[0].clipped.start, 4600u);
  EXPECT_FALSE(suffix[0].is_final);
}

}  // namespace
}  // namespace tavik_core
