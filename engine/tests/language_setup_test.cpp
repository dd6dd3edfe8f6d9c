/*
 * Checks how a list of candidate languages is validated and how evidence of the spoken language
 * leads to a proposed change of locale. Each tracker test starts in en-US and feeds evidence to
 * LidTracker::observe, which keeps its streak inside the setup, so the order of calls within a
 * test matters. Agreeing evidence builds the streak until a proposal comes back. Positions count
 * samples, 16000 to the second.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine_commands/language_records.hpp"
#include "language/language_setup.hpp"

namespace tavik_core {
namespace {

// The check is an EXPECT because gtest's ASSERT macros return no value and do not compile in a
// function that returns one.
LanguageSetup make_setup(LidPolicy policy = {}) {
  auto setup = LanguageSetup::create({"en-US", "zh-CN"}, "en-US", policy);
  EXPECT_TRUE(setup.ok());
  LanguageSetup out = std::move(setup).value();
  out.mark_recognizer_ready("en-US", 0);
  return out;
}

// A speech count of 0 stands for speech through the whole range, so a caller cannot ask for
// evidence without speech.
Evidence evidence(std::uint64_t start, std::uint64_t end, std::map<std::string, double, std::less<>> p,
                  std::uint64_t speech = 0) {
  Evidence e;
  e.range = {start, end};
  e.probabilities = std::move(p);
  e.speech_samples = speech ? speech : end - start;
  return e;
}

// The range is two seconds long: 72000 gives 40000 to 72000. An end below 32000 would wrap the
// unsigned start round.
Evidence chinese(std::uint64_t end) { return evidence(end - 32000, end, {{"en", 0.05}, {"zh", 0.95}}); }

TEST(LanguageSetup, CreationChecksInOrder) {
  struct Case {
    std::vector<std::string> candidates;
    std::string initial;
    LidPolicy policy;
    std::string_view code;
  };
  LidPolicy five;
  five.confirmations = 5;
  // The first row breaks two rules, the policy and the single candidate, and must report the
  // policy. With "en-GB", the candidate "en" resolves to en-US, so the initial locale is well
  // formed but not in the list; "auto" is no locale and gets another code.
  const std::vector<Case> cases = {
      {{"en"}, "en", five, "invalid_lid_policy"},
      {{"en"}, "en", {}, "invalid_candidates"},
      {{"en", "fr", "de", "es", "ja", "ko", "id", "yue", "pt"}, "en", {}, "invalid_candidates"},
      {{"en", "auto"}, "en", {}, "invalid_locale"},
      {{"zh-CN", "zh-TW"}, "zh-CN", {}, "indistinguishable_candidates"},
      {{"en", "english"}, "en", {}, "indistinguishable_candidates"},
      {{"en", "fr-FR"}, "en-GB", {}, "invalid_initial_locale"},
      {{"en", "fr-FR"}, "auto", {}, "invalid_locale"},
  };
  for (const auto& c : cases) {
    auto setup = LanguageSetup::create(c.candidates, c.initial, c.policy);
    ASSERT_FALSE(setup.ok()) << c.code;
    EXPECT_EQ(setup.error().code, c.code);
  }
  auto cantonese = LanguageSetup::create({"yue-HK", "zh-HK"}, "zh_hk", {});
  ASSERT_TRUE(cantonese.ok());
  EXPECT_EQ(cantonese->locale(), "zh-HK");

  auto english = LanguageSetup::create({"en", "fr-FR"}, "english", {});
  ASSERT_TRUE(english.ok());
  EXPECT_EQ(english->locale(), "en-US");
}

TEST(LanguageSetup, CandidatesInLanguageCodeOrder) {
  auto setup = LanguageSetup::create({"zh", "en"}, "zh", {});
  ASSERT_TRUE(setup.ok());
  // Candidates come back resolved and sorted, and is_candidate compares with the resolved form, so
  // plain "zh" is not found.
  EXPECT_EQ(setup->candidate_locales(), (std::vector<std::string>{"en-US", "zh-CN"}));
  EXPECT_TRUE(setup->is_candidate("zh-CN"));
  EXPECT_FALSE(setup->is_candidate("zh"));
}

TEST(LidTracker, TwoSpacedConfirmationsProposeASwitchFromTheFirstStart) {
  LanguageSetup setup = make_setup();
  EXPECT_FALSE(LidTracker::observe(setup, chinese(72000), 72000));
  EXPECT_EQ(setup.tracker().pending_count, 1u);
  // This end is 24000 samples, or 1.5 s, after the first, far enough to count as the second
  // confirmation. Replay starts where the first item starts, 72000 - 32000 = 40000, not at the
  // second's 64000.
  auto proposal = LidTracker::observe(setup, chinese(96000), 100000);
  ASSERT_TRUE(proposal);
  EXPECT_EQ(*proposal, (LidProposal{"zh-CN", 40000}));
}

TEST(LidTracker, SpacingOfTheStreak) {
  LanguageSetup setup = make_setup();
  ASSERT_FALSE(LidTracker::observe(setup, chinese(100000), 100000));
  // 1.0 s later: neither counted nor cleared.
  EXPECT_FALSE(LidTracker::observe(setup, chinese(116000), 116000));
  // Counting this item would have completed the streak. The next gap is still measured from
  // 100000, the last counted end.
  EXPECT_EQ(setup.tracker().pending_count, 1u);
  EXPECT_EQ(setup.tracker().pending_last_end, 100000u);
  // 4.0 s after the counted item: a new streak with a new start.
  EXPECT_FALSE(LidTracker::observe(setup, chinese(164000), 164000));
  EXPECT_EQ(setup.tracker().pending_count, 1u);
  EXPECT_EQ(setup.tracker().pending_start, 132000u);
  // 3.75 s later still continues it.
  auto proposal = LidTracker::observe(setup, chinese(224000), 224000);
  ASSERT_TRUE(proposal);
  EXPECT_EQ(proposal->replay_from, 132000u);
}

TEST(LidTracker, DisqualifyingEvidenceClearsTheStreak) {
  LidPolicy policy;
  struct Case {
    const char* name;
    Evidence item;
    std::uint64_t audio_end;
  };
  // Each item ends 30000 samples after the pending one at 70000, so it would complete the streak
  // but for the fault it is named after. Some sit just past a limit: 132001 - 100000 is one sample
  // over two seconds, and 29999 is just under half of 60000.
  const std::vector<Case> cases = {
      {"sum 1.02", evidence(68000, 100000, {{"en", 0.07}, {"zh", 0.95}}), 100000},
      {"too old", chinese(100000), 132001},
      {"ends beyond audio", chinese(100000), 99999},
      {"little speech", evidence(68000, 100000, {{"en", 0.05}, {"zh", 0.95}}, 19199), 100000},
      {"half speech", evidence(40000, 100000, {{"en", 0.05}, {"zh", 0.95}}, 29999), 100000},
      {"one language", evidence(68000, 100000, {{"zh", 1.0}}), 100000},
      {"not a candidate", evidence(68000, 100000, {{"fr", 0.95}, {"zh", 0.05}}), 100000},
      {"current language", evidence(68000, 100000, {{"en", 0.95}, {"zh", 0.05}}), 100000},
      {"low probability", evidence(68000, 100000, {{"en", 0.16}, {"zh", 0.84}}), 100000},
      {"negative", evidence(68000, 100000, {{"en", -0.05}, {"zh", 1.05}}), 100000},
  };
  for (const auto& c : cases) {
    LanguageSetup setup = make_setup(policy);
    ASSERT_FALSE(LidTracker::observe(setup, chinese(70000), 70000));
    ASSERT_TRUE(setup.tracker().pending) << c.name;
    EXPECT_FALSE(LidTracker::observe(setup, c.item, c.audio_end)) << c.name;
    EXPECT_FALSE(setup.tracker().pending) << c.name;
  }
  // A lead below the margin, under a policy that lets 0.55 lead.
  LidPolicy loose;
  // With the floor at 0.5, zh at 0.55 is probable enough, so its lead of 0.10 decides.
  loose.min_probability = 0.5;
  LanguageSetup narrow = make_setup(loose);
  ASSERT_FALSE(LidTracker::observe(narrow, chinese(70000), 70000));
  EXPECT_FALSE(LidTracker::observe(narrow, evidence(68000, 100000, {{"en", 0.45}, {"zh", 0.55}}), 100000));
  EXPECT_FALSE(narrow.tracker().pending);

  // A sum of 0.995 is close enough to count.
  LanguageSetup setup = make_setup(policy);
  ASSERT_FALSE(LidTracker::observe(setup, chinese(70000), 70000));
  EXPECT_TRUE(LidTracker::observe(setup, evidence(68000, 100000, {{"en", 0.045}, {"zh", 0.95}}), 100000));
}

TEST(LidTracker, LateOrRepeatedEvidenceChangesNothing) {
  LanguageSetup setup = make_setup();
  ASSERT_FALSE(LidTracker::observe(setup, chinese(100000), 100000));
  const LidTracker before = setup.tracker();
  // Same end, other content; an earlier end.
  EXPECT_FALSE(LidTracker::observe(setup, evidence(68000, 100000, {{"en", 1.0}, {"zh", 0.0}}), 130000));
  // This item ends 40000 samples before the audio does, old enough to clear a streak, yet nothing
  // changes: lateness is decided before age.
  EXPECT_FALSE(LidTracker::observe(setup, chinese(90000), 130000));
  EXPECT_EQ(setup.tracker().pending, before.pending);
  EXPECT_EQ(setup.tracker().pending_count, before.pending_count);
}

TEST(LidTracker, ResidenceAfterTheLocaleTookEffect) {
  LanguageSetup setup = make_setup();
  EXPECT_FALSE(LidTracker::observe(setup, chinese(40000), 40000));
  // The locale must have held for 64000 samples, four seconds, so evidence one sample short starts
  // no streak.
  EXPECT_FALSE(LidTracker::observe(setup, chinese(63999), 63999));
  EXPECT_FALSE(setup.tracker().pending);
  EXPECT_FALSE(LidTracker::observe(setup, chinese(64000), 64000));
  EXPECT_TRUE(setup.tracker().pending);

  // A recogniser that became ready later restarts residence and the streak.
  setup.mark_recognizer_ready("en-US", 60000);
  EXPECT_FALSE(setup.tracker().pending);
  EXPECT_FALSE(LidTracker::observe(setup, chinese(100000), 100000));
  EXPECT_FALSE(setup.tracker().pending);
}

}  // namespace
}  // namespace tavik_core
