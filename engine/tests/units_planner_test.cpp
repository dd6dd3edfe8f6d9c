/*
 * Drives the translation planner through whole cycles on a few captions of one source. A test
 * edits captions, plan() cuts them into sentence units and queues jobs, next() puts one job in
 * flight, and answer() stores the result in the state. Captions take up that result in a pass, so
 * plan() must run again before a test reads what is shown. An answer that no longer fits its unit
 * is ignored.
 */
#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>
#include <vector>

#include "translation_units/translation_state.hpp"

namespace tavik_core {
namespace {

// Captions of one source and the translation state, planned as the engine plans them.
class UnitsPlanner : public ::testing::Test {
 protected:
  UnitsPlanner() {
    state.target = "zh-CN";
    env_config.previews = true;
  }

  // An ordinal of 0 marks a new record, which works because next_id starts at 1. The revision
  // rises only when the text differs, so a change of phase alone keeps it, but the key is marked
  // as changed either way.
  Segment& caption(std::uint64_t segment, std::string text, CaptionPhase phase = CaptionPhase::partial) {
    const Key key{1, 1, segment};
    Segment& s = captions[key];
    if (s.ordinal == 0) {
      s.key = key;
      s.session = 1;
      s.ordinal = next_id++;
      s.locale = "en-US";
    }
    if (s.text != text) {
      s.text = std::move(text);
      ++s.text_revision;
    }
    s.phase = phase;
    changed.insert(key);
    return s;
  }

  // The planner draws its ids from the counter that also numbers the captions, so tests compare
  // ids with each other, not with fixed numbers. Emptying changed leaves the next pass just the
  // later edits.
  EngineUpdate plan() {
    EngineUpdate update;
    UnitEnvironment env{captions, withheld, changed, projected, {}, [this] { return next_id++; },
                        env_config.previews, env_config.translation_queue, 96};
    plan_translation_units(state, env, update);
    changed.clear();
    return update;
  }

  // Hands out the next job as "next_translation" would.
  std::optional<TranslationJob> next(bool final_only = false) { return hand_out_unit_job(state, final_only); }

  // Only the state is updated here; the caption gets the text at the next plan(). The default
  // answer is complete, which ends the job.
  EngineUpdate answer(const TranslationJob& job, std::string text, std::uint64_t sequence = 1,
                      bool complete = true, std::optional<std::string> error = std::nullopt,
                      std::vector<TranslationRun> runs = {}) {
    EngineUpdate update;
    apply_translation_result(state, job, sequence, text, complete, error, runs, update);
    return update;
  }

  static std::size_t cancels(const EngineUpdate& update) {
    std::size_t n = 0;
    for (const EngineEffect& e : update.effects) {
      if (std::holds_alternative<EngineEffect::CancelTranslation>(e.value)) ++n;
    }
    return n;
  }

  const Translation& shown(std::uint64_t segment) { return *captions.at(Key{1, 1, segment}).translation; }

  struct {
    bool previews = true;
    std::uint64_t translation_queue = 64;
  } env_config;
  std::uint64_t next_id = 1;
  std::map<Key, Segment> captions;
  std::set<Key> withheld, changed, projected;
  TranslationState state;
};

TEST_F(UnitsPlanner, GrowingSentenceKeepsItsUnitAndInFlightPreview) {
  caption(1, "Hello my");
  plan();
  ASSERT_EQ(state.units.size(), 1u);
  const std::uint64_t unit_id = state.units[0].id;
  auto job = next();
  ASSERT_TRUE(job);
  EXPECT_EQ(job->unit_id, unit_id);
  EXPECT_FALSE(job->final_request);
  EXPECT_EQ(job->text, "Hello my");
  EXPECT_FALSE(next()) << "one job at a time";

  // The new text begins with the old, so the unit keeps its id and the preview in flight is still
  // of use.
  caption(1, "Hello my friend.", CaptionPhase::final);
  EXPECT_EQ(cancels(plan()), 0u);
  EXPECT_EQ(state.units[0].id, unit_id);

  // The preview's answer is kept; the grown unit then gets a final job.
  EXPECT_FALSE(answer(*job, "你好我的").ignored);
  // The answer translates "Hello my" while the unit now holds the whole sentence, so it shows as
  // provisional and a job is still due.
  EXPECT_FALSE(state.units[0].up_to_date);
  plan();
  EXPECT_EQ(shown(1).text, "你好我的");
  EXPECT_TRUE(shown(1).provisional);
  auto final_job = next(true);
  ASSERT_TRUE(final_job);
  EXPECT_TRUE(final_job->final_request);
  EXPECT_EQ(final_job->text, "Hello my friend.");
  answer(*final_job, "你好我的朋友。");
  plan();
  EXPECT_EQ(shown(1).text, "你好我的朋友。");
  EXPECT_FALSE(shown(1).provisional);
  EXPECT_TRUE(shown(1).complete);
  EXPECT_EQ(captions.at(Key{1, 1, 1}).translation_attempt->state, TranslationAttemptState::complete);
}

TEST_F(UnitsPlanner, DivergingTextCancelsTheJobOnceAndDropsItsAnswer) {
  caption(1, "Hello my");
  plan();
  auto job = next();
  ASSERT_TRUE(job);
  caption(1, "Yellow fish");
  EXPECT_EQ(cancels(plan()), 1u);
  EXPECT_EQ(cancels(plan()), 0u);
  EXPECT_FALSE(next()) << "the cancelled job stays in flight until answered";
  // Though ignored, the answer frees the one slot in flight, so a job for the new text can go out.
  EXPECT_TRUE(answer(*job, "你好").ignored);
  plan();
  auto again = next();
  ASSERT_TRUE(again);
  EXPECT_EQ(again->text, "Yellow fish");
}

TEST_F(UnitsPlanner, PreviewsOffOnlyQueuesSettledSentences) {
  env_config.previews = false;
  caption(1, "First one. Second", CaptionPhase::partial);
  plan();
  EXPECT_TRUE(state.unit_jobs.empty()) << "a partial caption is not confirmed";
  // Once final, "First one." is settled, but "Second" has no sentence end and may go on in the
  // next caption, so it is not queued.
  caption(1, "First one. Second", CaptionPhase::final);
  plan();
  ASSERT_EQ(state.unit_jobs.size(), 1u);
  EXPECT_TRUE(state.unit_jobs.begin()->second.final_request);
  EXPECT_EQ(state.unit_jobs.begin()->second.text, "First one.");
}

TEST_F(UnitsPlanner, IdenticalSentencesAreMatchedByTheirRanges) {
  caption(1, "Yes. Yes.", CaptionPhase::final);
  plan();
  ASSERT_EQ(state.units.size(), 2u);
  const std::uint64_t a = state.units[0].id;
  const std::uint64_t b = state.units[1].id;
  EXPECT_NE(a, b);
  // Nothing has changed, so both units keep their ids. Equal text cannot tell them apart; the
  // second starts at 5, after four characters and a space.
  plan();
  ASSERT_EQ(state.units.size(), 2u);
  EXPECT_EQ(state.units[0].id, a);
  EXPECT_EQ(state.units[1].id, b);
  EXPECT_EQ(state.units[1].content.sources[0].start, 5u);
}

TEST_F(UnitsPlanner, QueueBoundDefersJobs) {
  env_config.translation_queue = 1;
  caption(1, "One. Two.", CaptionPhase::final);
  plan();
  EXPECT_EQ(state.unit_jobs.size(), 1u);
  auto first = next();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->text, "One.");
  // The job in flight does not count against the limit of 1, which leaves room for the second
  // sentence.
  plan();
  ASSERT_EQ(state.unit_jobs.size(), 1u);
  EXPECT_EQ(state.unit_jobs.begin()->second.text, "Two.");
}

TEST_F(UnitsPlanner, WithheldCaptionsAndTargetChanges) {
  caption(1, "Hello there.", CaptionPhase::final);
  caption(2, "Held back.", CaptionPhase::final);
  withheld.insert(Key{1, 1, 2});
  plan();
  ASSERT_EQ(state.units.size(), 1u);
  EXPECT_EQ(state.units[0].content.text, "Hello there.");
  auto job = next();
  ASSERT_TRUE(job);

  // A new target generation discards every unit; the old job's answer no longer fits.
  state.target = "de-DE";
  ++state.target_generation;
  state.unit_jobs.clear();
  plan();
  ASSERT_EQ(state.units.size(), 1u);
  EXPECT_NE(state.units[0].id, job->unit_id);
  EXPECT_TRUE(answer(*job, "你好。").ignored);
}

TEST_F(UnitsPlanner, SentenceSpanningCaptionsShowsWhereItEnds) {
  caption(1, "The weather", CaptionPhase::final);
  caption(2, "is nice today.", CaptionPhase::final);
  plan();
  ASSERT_EQ(state.units.size(), 1u);
  auto job = next();
  ASSERT_TRUE(job);
  EXPECT_EQ(job->text, "The weather is nice today.");
  answer(*job, "今天天气很好。");
  const EngineUpdate update = plan();
  // The text goes to the caption where the sentence ends. The first gets an empty translation
  // whose coverage still names both sources, with 0 to 11 being the whole of "The weather".
  EXPECT_EQ(shown(1).text, "");
  ASSERT_EQ(shown(1).coverage.size(), 2u);
  EXPECT_EQ(shown(1).coverage[0], (TranslationSource{Key{1, 1, 1}, 0, 11, 1}));
  EXPECT_EQ(shown(2).text, "今天天气很好。");
  EXPECT_TRUE(shown(2).managed);
  EXPECT_EQ(shown(2).request_id, job->id);
  EXPECT_TRUE(projected.contains(Key{1, 1, 2}));

  // Nothing changed: the next pass writes no caption.
  changed.clear();
  plan();
  EXPECT_TRUE(changed.empty());
}

TEST_F(UnitsPlanner, UnitsInOneCaptionJoinBySeparator) {
  for (const auto& [target, expected] : {std::pair{"en-US", "A B"}, std::pair{"zh-CN", "AB"}}) {
    captions.clear();
    state = TranslationState{};
    state.target = target;
    // The source is German so that en-US can be a target. Setting the locale afterwards works
    // because plan() has not run yet.
    caption(1, "Eins. Zwei.", CaptionPhase::final).locale = "de-DE";
    plan();
    for (const char* text : {"A", "B"}) {
      auto job = next();
      ASSERT_TRUE(job);
      answer(*job, text);
      plan();
    }
    EXPECT_EQ(shown(1).text, expected) << target;
    EXPECT_FALSE(shown(1).provisional);
  }
}

TEST_F(UnitsPlanner, RecutSentenceKeepsShowingTheOldTranslationUntilBothPartsArrive) {
  caption(1, "Hello there my", CaptionPhase::partial);
  plan();
  auto job = next();
  answer(*job, "OLD");
  plan();
  EXPECT_EQ(shown(1).text, "OLD");

  caption(1, "Hello there. My friend.", CaptionPhase::final);
  plan();
  ASSERT_EQ(state.units.size(), 2u);
  auto first = next();
  ASSERT_TRUE(first);
  answer(*first, "ONE");
  plan();
  // "My friend." has no translation yet, so the old text stays, marked provisional. When the
  // second part arrives both are joined, without a space because the target is zh-CN.
  EXPECT_EQ(shown(1).text, "OLD");
  EXPECT_TRUE(shown(1).provisional);
  auto second = next();
  ASSERT_TRUE(second);
  answer(*second, "TWO");
  plan();
  EXPECT_EQ(shown(1).text, "ONETWO");
  EXPECT_FALSE(shown(1).provisional);
}

TEST_F(UnitsPlanner, FailedUnitMarksItsCaptionsUntilRetried) {
  caption(1, "Broken sentence.", CaptionPhase::final);
  plan();
  auto job = next();
  // Text of spaces alone counts as a failure, even when no error is given.
  const EngineUpdate failed = answer(*job, "  ");
  EXPECT_EQ(failed.warnings, std::vector<std::string>{"translation_failed"});
  plan();
  EXPECT_EQ(state.units[0].error, "Translation returned no text");
  EXPECT_TRUE(state.unit_jobs.empty()) << "a failed unit waits for a retry";
  const auto& attempt = *captions.at(Key{1, 1, 1}).translation_attempt;
  EXPECT_EQ(attempt.state, TranslationAttemptState::failed);
  EXPECT_EQ(attempt.error, "Translation returned no text");

  EngineUpdate retry;
  // The retry takes effect at once: the caption has work again before a pass has queued the job.
  retry_translation_units(state, Key{1, 1, 1}, [this] { return next_id++; }, retry);
  EXPECT_TRUE(has_translation_work(state, Key{1, 1, 1}, true));
  plan();
  auto again = next();
  ASSERT_TRUE(again);
  EXPECT_TRUE(again->force_refresh);
  answer(*again, "好了。");
  plan();
  EXPECT_FALSE(shown(1).error);
  EXPECT_EQ(shown(1).text, "好了。");
  EXPECT_FALSE(has_translation_work(state, Key{1, 1, 1}, true));
}

TEST_F(UnitsPlanner, RetryResetsEveryCoveringUnitAndCancelsItsJob) {
  caption(1, "One. Two.", CaptionPhase::final);
  plan();
  auto job = next();
  ASSERT_TRUE(job);
  const std::uint64_t a = state.units[0].id;
  const std::uint64_t b = state.units[1].id;
  EngineUpdate retry;
  // Only the first sentence is in flight, so one cancellation is sent although both units get new
  // ids. The later answer names an id that is gone.
  retry_translation_units(state, Key{1, 1, 1}, [this] { return next_id++; }, retry);
  EXPECT_NE(state.units[0].id, a);
  EXPECT_NE(state.units[1].id, b);
  EXPECT_TRUE(state.units[0].force_refresh && state.units[1].force_refresh);
  EXPECT_EQ(cancels(retry), 1u);
  EXPECT_TRUE(answer(*job, "一。").ignored);
}

TEST_F(UnitsPlanner, ResultOrderingAndRuns) {
  // The words span 100 to 200, so the run at 100 to 150 below lies inside them; it is its text,
  // "你" against "你好。", that does not fit.
  caption(1, "Hello.", CaptionPhase::final).words = {{"Hello.", {100, 200}}};
  plan();
  auto job = next();
  ASSERT_TRUE(job);
  // An incomplete answer leaves the job in flight, so 6 may follow 5. The complete one ends it,
  // and 7 comes too late.
  EXPECT_FALSE(answer(*job, "你", 5, false).ignored);
  EXPECT_TRUE(answer(*job, "你好", 3, false).ignored) << "lower sequence";
  // Runs that do not join to the text are dropped; the text is still applied.
  EXPECT_FALSE(answer(*job, "你好。", 6, true, std::nullopt, {{"你", AudioRange{100, 150}}}).ignored);
  ASSERT_TRUE(state.units[0].translation);
  EXPECT_TRUE(state.units[0].translation->runs.empty());
  EXPECT_TRUE(answer(*job, "again", 7).ignored) << "no longer in flight";
}

TEST(UnitsRuns, RunsMustJoinAndStayInsideTheWords) {
  const std::vector<TimedText> words = {{"a", {10, 20}}, {"b", {20, 30}}};
  // The words span 10 to 30. A run may lack a range, but one it has must lie inside the span and
  // not be empty, so 5 to 20 and 20 to 20 both fail.
  EXPECT_TRUE(runs_fit({{"x", AudioRange{10, 20}}, {"y", std::nullopt}}, "xy", words));
  EXPECT_FALSE(runs_fit({{"x", AudioRange{10, 20}}}, "xy", words));
  EXPECT_FALSE(runs_fit({{"xy", AudioRange{5, 20}}}, "xy", words));
  EXPECT_FALSE(runs_fit({{"xy", AudioRange{20, 20}}}, "xy", words));
  EXPECT_FALSE(runs_fit({{"xy", AudioRange{10, 20}}}, "xy", {}));
  // Empty runs join to the empty text, so it is their number, one over the limit, that turns them
  // down.
  std::vector<TranslationRun> many(kMaxTranslationRuns + 1, TranslationRun{"", std::nullopt});
  EXPECT_FALSE(runs_fit(many, "", words));
}

}  // namespace
}  // namespace tavik_core
