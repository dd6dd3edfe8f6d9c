/*
 * Checks the rules that decide, from language probabilities over recent audio, whether to ask
 * about the language, note a new boundary or do nothing, along with the checks on answers, speech
 * segments and verification windows. Positions are sample counts, with 48,000 samples to three
 * seconds. Tests set a status, an audio end and a HostSelection, then read the returned plan or
 * error. Many cases come in pairs, one at a limit and one a single sample beyond it.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "engine_commands/language_records.hpp"
#include "engine_selection/selection_rules.hpp"

namespace tavik_core {
namespace {

using Action = SelectionPlan::Action;

// inputs() stores pointers to candidates and selection, so the Fixture must outlive what it
// returns, and later changes to selection show through it.
struct Fixture {
  std::vector<std::string> candidates{"en-US", "zh-CN"};
  HostSelection selection;
  SelectionInputs inputs(std::uint64_t audio_end, SelectionStatus status, std::uint64_t oldest = 0) {
    SelectionInputs in;
    in.audio_end = audio_end;
    in.oldest_retained = oldest;
    in.status = status;
    in.locale = "en-US";
    in.candidates = &candidates;
    in.selection = &selection;
    return in;
  }
};

// The default is a confident zh against the current en-US, and an empty map stands for silence.
// end must not be smaller than length, since the subtraction is unsigned.
Evidence probe(std::uint64_t end, std::map<std::string, double, std::less<>> p = {{"en", 0.05}, {"zh", 0.95}},
               std::uint64_t length = kSelectionEvidenceSamples) {
  Evidence e;
  e.range = {end - length, end};
  e.probabilities = std::move(p);
  e.speech_samples = 40000;
  return e;
}

TEST(SelectionEvidence, OnlyFreshThreeSecondWindows) {
  Fixture f;
  const auto in = f.inputs(200000, SelectionStatus::pending, 100000);
  // A window must hold exactly 48,000 samples and end no later than the audio end and no more than
  // 32,000 samples before it.
  EXPECT_EQ(plan_selection_from_evidence(probe(190000, {}, 47999), in).error(), kEvidenceNotFresh);
  EXPECT_EQ(plan_selection_from_evidence(probe(190000, {}, 48001), in).error(), kEvidenceNotFresh);
  EXPECT_EQ(plan_selection_from_evidence(probe(200000 - 32001), in).error(), kEvidenceNotFresh);
  EXPECT_EQ(plan_selection_from_evidence(probe(200001), in).error(), kEvidenceNotFresh);
  EXPECT_EQ(plan_selection_from_evidence(probe(147999), in).error(), kEvidenceNotFresh);  // left the history
  Evidence talkative = probe(190000);
  talkative.speech_samples = 48001;
  EXPECT_EQ(plan_selection_from_evidence(talkative, in).error(), kEvidenceNotFresh);
  EXPECT_TRUE(plan_selection_from_evidence(probe(200000 - 32000), in).ok());
}

TEST(SelectionEvidence, IncompleteDistributionsFail) {
  Fixture f;
  const auto in = f.inputs(200000, SelectionStatus::pending);
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // In turn: candidate zh is missing, the sum is 1.02, one value is not a number, and one is
  // negative although the sum is 1.
  for (const auto& p : std::vector<std::map<std::string, double, std::less<>>>{
           {{"en", 1.0}}, {{"en", 0.5}, {"zh", 0.52}}, {{"en", nan}, {"zh", 1.0}}, {{"en", -0.1}, {"zh", 1.1}}}) {
    auto plan = plan_selection_from_evidence(probe(180000, p), in);
    ASSERT_FALSE(plan.ok());
    EXPECT_EQ(plan.error(), kEvidenceDistribution);
  }
  // No probabilities at all is a valid result, not a broken distribution.
  EXPECT_TRUE(plan_selection_from_evidence(probe(180000, {}), in).ok());
}

TEST(SelectionEvidence, SpeechStillGoingOn) {
  Fixture f;
  // Ending 9,599 samples before the audio end: nothing, however bad the distribution.
  auto plan = plan_selection_from_evidence(probe(190401, {{"en", 1.0}}), f.inputs(200000, SelectionStatus::accepted));
  ASSERT_TRUE(plan.ok());
  EXPECT_EQ(plan->action, Action::none);
  // 3,199 samples after an acceptance without speech segments: a new unverified stretch.
  plan = plan_selection_from_evidence(probe(196801), f.inputs(200000, SelectionStatus::accepted));
  EXPECT_EQ(plan->action, Action::note_boundary);
  EXPECT_EQ(plan->boundary, 196801u);
  f.selection.open_speech_id = 7;
  // The same evidence inside an open speech segment marks no boundary.
  plan = plan_selection_from_evidence(probe(196801), f.inputs(200000, SelectionStatus::accepted));
  EXPECT_EQ(plan->action, Action::none);
}

TEST(SelectionEvidence, PendingAsksAboutTheUnverifiedStretch) {
  Fixture f;
  f.selection.language_boundary = 50000;
  auto plan = plan_selection_from_evidence(probe(180000), f.inputs(200000, SelectionStatus::pending, 60000));
  ASSERT_TRUE(plan.ok());
  EXPECT_EQ(plan->action, Action::ask);
  // 180,000 - 96,000 is 84,000, later than both the boundary at 50,000 and the oldest audio at
  // 60,000, so the length limit decides the start. The plan still reports the original boundary.
  EXPECT_EQ(plan->range, (AudioRange{84000, 180000}));  // 96,000 samples back
  EXPECT_EQ(plan->boundary, 50000u);
  EXPECT_EQ(plan->hint, std::optional<std::string>("zh"));
  EXPECT_FALSE(plan->outside_hint);

  // A boundary inside the window shortens the range; under three seconds nothing is asked.
  f.selection.language_boundary = 140000;
  plan = plan_selection_from_evidence(probe(180000), f.inputs(200000, SelectionStatus::pending));
  EXPECT_EQ(plan->action, Action::none);
}

TEST(SelectionEvidence, AcceptedAsksOnlyAboutAConfidentOtherLanguage) {
  Fixture f;
  const auto in = f.inputs(200000, SelectionStatus::accepted);
  // Neither the current language nor another at 0.8 is reason to ask. At 0.95 zh is, and the
  // question covers just the probe's own window.
  EXPECT_EQ(plan_selection_from_evidence(probe(180000, {{"en", 0.95}, {"zh", 0.05}}), in)->action, Action::none);
  EXPECT_EQ(plan_selection_from_evidence(probe(180000, {{"en", 0.2}, {"zh", 0.8}}), in)->action, Action::none);
  auto plan = plan_selection_from_evidence(probe(180000), in);
  EXPECT_EQ(plan->action, Action::ask);
  EXPECT_EQ(plan->range, (AudioRange{132000, 180000}));
  EXPECT_EQ(plan->boundary, 132000u);

  // 180,000 - 132,001 is 47,999, one sample short of the required spacing; 132,000 below gives
  // exactly 48,000.
  f.selection.last_request_sample = 132001;  // within three seconds of the last request
  EXPECT_EQ(plan_selection_from_evidence(probe(180000), f.inputs(200000, SelectionStatus::accepted))->action,
            Action::none);
  f.selection.last_request_sample = 132000;
  EXPECT_EQ(plan_selection_from_evidence(probe(180000), f.inputs(200000, SelectionStatus::accepted))->action,
            Action::ask);
}

TEST(SelectionEvidence, AcceptedSilenceAsksEverySixSeconds) {
  Fixture f;
  f.selection.last_request_sample = 100000;
  // This is 95,999 samples after the last request, one short of six seconds. The audio end of
  // 206,000 leaves at least 10,000 samples after the evidence, which keeps clear of the rule for
  // speech still going on.
  EXPECT_EQ(plan_selection_from_evidence(probe(195999, {}), f.inputs(206000, SelectionStatus::accepted))->action,
            Action::none);
  auto plan = plan_selection_from_evidence(probe(196000, {}), f.inputs(206000, SelectionStatus::accepted));
  EXPECT_EQ(plan->action, Action::ask);
  EXPECT_FALSE(plan->hint);
}

TEST(SelectionEvidence, OutsideHints) {
  Fixture f;
  const std::map<std::string, double, std::less<>> french{{"en", 0.02}, {"fr", 0.98}};
  // fr is not among the candidates but can still raise a question, and the plan marks it as an
  // outside hint.
  auto plan = plan_selection_from_evidence(probe(180000, french), f.inputs(200000, SelectionStatus::pending));
  EXPECT_EQ(plan->action, Action::ask);
  EXPECT_TRUE(plan->outside_hint);

  // Rejected with the same outside language as the last answer: nothing.
  f.selection.answered_hint = "fr";
  EXPECT_EQ(plan_selection_from_evidence(probe(180000, french), f.inputs(200000, SelectionStatus::rejected))->action,
            Action::none);
  f.selection.answered_hint = "de";
  EXPECT_EQ(plan_selection_from_evidence(probe(180000, french), f.inputs(200000, SelectionStatus::rejected))->action,
            Action::ask);

  // Accepted, outside, and the recogniser's own report agrees with the current locale: nothing.
  f.selection.formal_report = FormalReport{"en", 160000, 0.9};
  EXPECT_EQ(plan_selection_from_evidence(probe(180000, french), f.inputs(200000, SelectionStatus::accepted))->action,
            Action::none);
  f.selection.formal_report = FormalReport{"en", 155999, std::nullopt};  // too long before the evidence end
  EXPECT_EQ(plan_selection_from_evidence(probe(180000, french), f.inputs(200000, SelectionStatus::accepted))->action,
            Action::ask);
  f.selection.formal_report = FormalReport{"en", 170000, 0.74};
  EXPECT_EQ(plan_selection_from_evidence(probe(180000, french), f.inputs(200000, SelectionStatus::accepted))->action,
            Action::ask);
}

TEST(SelectionAnswer, StaleAfterFourSeconds) {
  SelectionRequest request;
  request.range_start = 100000;
  request.range_end = 148000;
  // An answer may lag the end of its range by up to 64,000 samples. It is also stale once the
  // start of that range has left the history, whatever its age.
  EXPECT_FALSE(selection_answer_is_stale(request, 148000 + 64000, 100000));
  EXPECT_TRUE(selection_answer_is_stale(request, 148000 + 64001, 100000));
  EXPECT_TRUE(selection_answer_is_stale(request, 150000, 100001));
}

TEST(SpeechSegments, BoundariesMustBeOrdered) {
  const HostSelection fresh;
  HostSelection open;
  open.open_speech_id = 9;
  open.open_speech_start = 1000;
  HostSelection closed;
  closed.speech_phase = SpeechPhase::closed;
  closed.speech_end = 5000;
  // The id of the finished segment stays set, so the closed phase, not the id, must tell that no
  // segment is open.
  closed.open_speech_id = 9;
  closed.speech_through = 6000;
  const std::optional<std::uint64_t> none;
  struct Case {
    const char* name;
    const HostSelection& sel;
    std::optional<std::uint64_t> start, end;
    std::uint64_t through;
    bool ok;
  };
  const std::vector<Case> cases = {
      {"both", fresh, 10, 20, 30, false},
      {"neither", fresh, none, none, 30, false},
      {"first start", fresh, 10, none, 30, true},
      {"start after through", fresh, 31, none, 30, false},
      {"through beyond audio", fresh, 10, none, 100001, false},
      {"start before history", fresh, 9, none, 30, false},
      {"second start while open", open, 2000, none, 3000, false},
      {"end of open segment", open, none, 2000, 3000, true},
      {"end before its start", open, none, 999, 3000, false},
      {"end after through", open, none, 3001, 3000, false},
      {"end without open segment", closed, none, 6000, 7000, false},
      {"start before last end", closed, 4999, none, 7000, false},
      {"start at last end", closed, 5000, none, 7000, true},
      {"through going back", closed, 5000, none, 5999, false},
  };
  // The audio end is 100,000 and the oldest sample kept is 10, so a start of 10 passes and 9
  // fails. A report must carry either a start or an end, not both or neither.
  for (const auto& c : cases) {
    EXPECT_EQ(check_speech_segment(c.sel, c.start, c.end, c.through, 100000, 10).ok(), c.ok) << c.name;
  }
}

TEST(Verification, WindowBounds) {
  VerifiedDecision d;
  d.range = {100000, 200000};
  // The range may end up to 32,000 samples before the audio end, but not after it, and may not
  // start before the oldest audio.
  EXPECT_TRUE(check_verification_window(d, 232000, 0).ok());
  EXPECT_FALSE(check_verification_window(d, 232001, 0).ok());
  EXPECT_FALSE(check_verification_window(d, 199999, 0).ok());
  EXPECT_FALSE(check_verification_window(d, 210000, 100001).ok());
  // 128,001 samples is one more than eight seconds and is refused, as is the empty range below.
  d.range = {100000, 228001};
  EXPECT_FALSE(check_verification_window(d, 230000, 0).ok());
  d.range = {100000, 100000};
  EXPECT_FALSE(check_verification_window(d, 110000, 0).ok());
  d.range = {100000, 200000};
  // The range is valid again here, so only the size of base decides: 512 entries pass and 513 do
  // not.
  d.base.resize(512);
  EXPECT_TRUE(check_verification_window(d, 210000, 0).ok());
  d.base.resize(513);
  EXPECT_EQ(check_verification_window(d, 210000, 0).error(), kInvalidVerification);
}

// Letters are counted as characters, not bytes, and must reach the given number. Hello 12345! has
// only five, since digits and punctuation do not count.
TEST(FormalLanguageText, CountsAlphabeticCharacters) {
  EXPECT_FALSE(has_alphabetic_characters("Hello 12345!", 6));
  EXPECT_TRUE(has_alphabetic_characters("Hello, w", 6));
  EXPECT_TRUE(has_alphabetic_characters("你好世界你好", 6));
  EXPECT_FALSE(has_alphabetic_characters("\xC2\xA9\xC2\xA9 abcd", 6));  // © is not a letter
  // The literal is split because the hex escape would otherwise swallow the letters after it,
  // which are hex digits too.
  EXPECT_TRUE(has_alphabetic_characters("\xC2\xAA" "abcde", 6));        // ª is
}

}  // namespace
}  // namespace tavik_core
