#include <gtest/gtest.h>

#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "translation_units/translation_state.hpp"

namespace tavik_core {
namespace {

// The captions and translation state of a session, changed as the engine changes them.
struct Session {
  struct SourceRecord {
    std::uint64_t epoch = 1;
    std::uint64_t session = 1;
    std::string locale = "en-US";
    bool stopped = false;
  };

  EngineUpdate plan() {
    EngineUpdate update;
    UnitEnvironment env{captions,
                        withheld,
                        changed,
                        projected,
                        [this](const Segment& first) {
                          const SourceRecord& s = sources.at(first.key.source);
                          return RunSource{s.stopped || s.epoch != first.key.epoch || s.session != first.session,
                                           false};
                        },
                        [this] { return next_id++; },
                        previews,
                        translation_queue,
                        24};
    plan_translation_units(state, env, update);
    changed.clear();
    return update;
  }

  std::map<std::uint32_t, SourceRecord> sources{{0, {}}, {1, {}}};
  std::map<Key, Segment> captions;
  std::set<Key> withheld, changed, projected;
  TranslationState state;
  std::uint64_t next_id = 1;
  bool previews = true;
  std::uint64_t translation_queue = 4;
};

void expect_same(const Session& a, const Session& b, const EngineUpdate& ua, const EngineUpdate& ub,
                 const std::string& step) {
  SCOPED_TRACE(step);
  EXPECT_EQ(a.captions, b.captions);
  EXPECT_EQ(a.withheld, b.withheld);
  EXPECT_EQ(a.projected, b.projected);
  EXPECT_EQ(a.next_id, b.next_id);
  EXPECT_EQ(a.state.units, b.state.units);
  EXPECT_EQ(a.state.kept, b.state.kept);
  EXPECT_EQ(a.state.unit_jobs, b.state.unit_jobs);
  EXPECT_EQ(a.state.in_flight, b.state.in_flight);
  EXPECT_EQ(a.state.in_flight_cancelled, b.state.in_flight_cancelled);
  EXPECT_EQ(a.state.in_flight_content, b.state.in_flight_content);
  EXPECT_EQ(a.state.units_generation, b.state.units_generation);
  EXPECT_EQ(a.state.boundaries, b.state.boundaries);
  EXPECT_EQ(a.state.pending_changes, b.state.pending_changes);
  EXPECT_EQ(a.state.run_order, b.state.run_order);
  EXPECT_EQ(a.state.run_places, b.state.run_places);
  EXPECT_EQ(ua.effects, ub.effects);
  EXPECT_EQ(ua.records, ub.records);
  EXPECT_EQ(ua.warnings, ub.warnings);
  EXPECT_EQ(ua.ignored, ub.ignored);
}

const std::vector<std::string> kFragments = {
    "Hello my", " friend.", " It was", " Mr.", " Smith", " who left", " early.", " Yes.",
    " and then", " we", " 42", "...", " Then he said", " «stop».", " so", " Dr. Who?"};

// How a session goes: any step at random; mostly recognition, as while someone speaks; or
// recognition with the host translating every other step, so that re-planned units carry
// translations.
enum class Pace { mixed, live, translating };

// Drives a session with random recognition results, revisions, finalisations, commits,
// translations, retries, boundaries, withheld captions, evictions, target changes, source
// stops and language switches. After every step the planner runs twice on equal copies:
// once as it runs in the engine and once with its record of the last pass dropped, which
// forces the full re-plan from the whole history. Both must leave everything equal.
// Counts how the engine's passes went in `passes`, and the passes that projected only the
// re-planned units' captions in `partial_projections`.
void run_session(std::uint32_t seed, std::size_t steps, Pace pace, std::map<PlanPass, std::size_t>& passes,
                 std::size_t& partial_projections) {
  std::mt19937 random(seed);
  const auto pick = [&](std::size_t n) { return static_cast<std::size_t>(random() % n); };
  Session s;
  s.state.target = "zh-CN";
  s.previews = seed % 2 == 0;
  std::map<std::uint32_t, std::uint64_t> open;  // source -> open segment number, 0 when none
  std::uint64_t segment = 0;

  const auto touch = [&](const Key& key) { s.changed.insert(key); };
  const auto open_caption = [&](std::uint32_t source) -> Segment& {
    std::uint64_t& current = open[source];
    Session::SourceRecord& record = s.sources.at(source);
    if (current == 0 || !s.captions.contains(Key{source, record.epoch, current})) {
      current = ++segment;
      const Key key{source, record.epoch, current};
      Segment& created = s.captions[key];
      created.key = key;
      created.session = record.session;
      created.ordinal = s.next_id++;
      created.locale = record.locale;
    }
    return s.captions.at(Key{source, record.epoch, current});
  };
  const auto any_caption = [&]() -> Segment* {
    if (s.captions.empty()) return nullptr;
    auto it = s.captions.begin();
    std::advance(it, static_cast<std::ptrdiff_t>(pick(s.captions.size())));
    return &it->second;
  };

  for (std::size_t step = 0; step < steps; ++step) {
    std::size_t action = 0;
    switch (pace) {
      case Pace::mixed: action = pick(16); break;
      case Pace::live: action = pick(4) != 0 ? pick(5) : pick(16); break;
      case Pace::translating: action = pick(2) == 0 ? 6 : pick(6); break;
    }
    const auto source = static_cast<std::uint32_t>(pick(4) == 0 ? 1 : 0);
    std::string what = std::to_string(action);
    switch (action) {
      case 0: case 1: case 2: case 3: {  // a recognition result on the open caption
        Segment& c = open_caption(source);
        c.text += kFragments[pick(kFragments.size())];
        if (pick(4) == 0 && c.text.size() > 4) c.text.resize(c.text.size() - 3);
        if (pick(8) == 0) c.text.resize(c.text.size() / 2);  // the recogniser takes back its last words
        ++c.text_revision;
        c.phase = CaptionPhase::partial;
        c.words.clear();
        touch(c.key);
        break;
      }
      case 4: {  // the open caption becomes final
        Segment& c = open_caption(source);
        if (c.text.empty()) c.text = "Fine.";
        ++c.text_revision;
        c.phase = CaptionPhase::final;
        touch(c.key);
        open[source] = 0;
        break;
      }
      case 5: {  // settled captions are committed
        for (auto& [key, c] : s.captions) {
          if (c.phase == CaptionPhase::final && pick(2) == 0) {
            c.phase = CaptionPhase::committed;
            touch(key);
          }
        }
        break;
      }
      case 6: case 7: {  // the host translates the next job (every job it can when translating)
        const bool final_only = pick(3) == 0;
        std::size_t jobs = pace == Pace::translating ? 8 : 1;
        while (jobs-- > 0) {
          auto job = hand_out_unit_job(s.state, final_only);
          if (!job) break;
          EngineUpdate ignored;
          const std::size_t outcome = pick(5);
          if (outcome == 0) {
            apply_translation_result(s.state, *job, 1, "译文", false, std::nullopt, {}, ignored);
          } else if (outcome == 1) {
            apply_translation_result(s.state, *job, 1, "", true, std::string("down"), {}, ignored);
          } else {
            apply_translation_result(s.state, *job, 2, "译文" + std::to_string(job->id) + "。", true, std::nullopt,
                                     {}, ignored);
          }
        }
        break;
      }
      case 8: {  // a retry of one caption's units
        if (Segment* c = any_caption()) {
          EngineUpdate ignored;
          retry_translation_units(s.state, c->key, [&s] { return s.next_id++; }, ignored);
        }
        break;
      }
      case 9: {  // a boundary record
        if (Segment* c = any_caption()) {
          ++s.state.inputs_revision;
          s.state.boundaries.insert_or_assign(
              c->key, BoundaryRecord{c->text_revision, pick(c->text.size() + 1), pick(2) == 0});
        }
        break;
      }
      case 10: {  // a caption is withheld or released
        if (Segment* c = any_caption()) {
          if (!s.withheld.erase(c->key)) s.withheld.insert(c->key);
          touch(c->key);
        }
        break;
      }
      case 11: {  // the oldest caption is evicted
        if (!s.captions.empty()) {
          const Key key = s.captions.begin()->first;
          s.captions.erase(key);
          s.withheld.erase(key);
          touch(key);
        }
        break;
      }
      case 12: {  // a new target
        if (pick(4) == 0) {
          s.state.target = s.state.target == "zh-CN" ? "de-DE" : "zh-CN";
          ++s.state.target_generation;
          s.state.unit_jobs.clear();
          EngineUpdate ignored;
          cancel_in_flight(s.state, ignored);
        }
        break;
      }
      case 13: {  // the source stops, or starts again in a new epoch with another language
        Session::SourceRecord& record = s.sources.at(source);
        if (!record.stopped && pick(2) == 0) {
          record.stopped = true;
        } else {
          record.stopped = false;
          ++record.epoch;
          record.locale = record.locale == "en-US" ? "fr-FR" : "en-US";
          open[source] = 0;
        }
        break;
      }
      case 14: {  // a replay moves a caption in display order
        if (Segment* c = any_caption()) {
          c->presentation_order = s.next_id++;
          touch(c->key);
        }
        break;
      }
      default:  // nothing changes
        break;
    }

    Session reference = s;
    reference.state.plan_stamp.reset();
    const EngineUpdate planned = s.plan();
    const EngineUpdate replanned = reference.plan();
    ++passes[s.state.last_pass];
    if (s.state.last_projection_partial) ++partial_projections;
    expect_same(s, reference, planned, replanned, "seed " + std::to_string(seed) + " step " + std::to_string(step) +
                                                      " action " + what);
    // The one-pass set of captions with translation work names exactly those the per-caption check finds.
    std::vector<Key> busy;
    for (const auto& [key, caption] : s.captions) {
      if (has_translation_work(s.state, key, true)) busy.push_back(key);
    }
    std::vector<Key> listed = keys_with_translation_work(s.state, true);
    std::erase_if(listed, [&](const Key& key) { return !s.captions.contains(key); });
    EXPECT_EQ(listed, busy) << "seed " << seed << " step " << step;
    if (::testing::Test::HasFailure()) return;
  }
}

// Translated units whose text the recogniser then revises: re-planned from the change, their
// captions alone are projected again, and the kept translations must come out as the full
// pass leaves them (replaced, dropped when no unit covers them any more, kept in order).
TEST(UnitsPlanReuse, RevisedTranslatedUnitsProjectAsTheFullPass) {
  struct Case {
    const char* name;
    std::vector<std::string> open_texts;  // the open caption's text, translated after each
  };
  const std::vector<Case> cases = {
      {"the open sentence grows", {"It was", "It was sunny", "It was sunny and warm."}},
      {"a translated sentence is taken back", {"It was. Then we", "It was."}},
      {"the text shrinks inside a sentence", {"It was sunny. Then", "It was"}},
      {"a sentence splits in two", {"It was sunny and", "It was. Sunny and", "It was. Sunny. And"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Session s;
    s.state.target = "zh-CN";
    const std::vector<std::string> settled = {"We met today.", "Hello my friend."};
    for (std::uint64_t i = 1; i <= settled.size() + 1; ++i) {
      Segment& caption = s.captions[Key{0, 1, i}];
      caption.key = Key{0, 1, i};
      caption.session = 1;
      caption.ordinal = s.next_id++;
      caption.locale = "en-US";
      caption.text = i <= settled.size() ? settled[i - 1] : c.open_texts.front();
      caption.text_revision = 1;
      caption.phase = i <= settled.size() ? CaptionPhase::committed : CaptionPhase::partial;
      s.changed.insert(caption.key);
    }
    std::size_t partial = 0;
    for (std::size_t step = 0; step < c.open_texts.size(); ++step) {
      Segment& open = s.captions.at(Key{0, 1, settled.size() + 1});
      if (step > 0) {
        open.text = c.open_texts[step];
        ++open.text_revision;
        s.changed.insert(open.key);
      }
      Session reference = s;
      reference.state.plan_stamp.reset();
      const EngineUpdate planned = s.plan();
      const EngineUpdate replanned = reference.plan();
      expect_same(s, reference, planned, replanned, "text " + c.open_texts[step]);
      if (s.state.last_projection_partial) ++partial;
      // The host translates every job before the next revision.
      while (auto job = hand_out_unit_job(s.state, false)) {
        EngineUpdate ignored;
        apply_translation_result(s.state, *job, 1, "译文" + std::to_string(job->id) + "。", true, std::nullopt, {},
                                 ignored);
      }
      s.plan();
    }
    EXPECT_EQ(partial, c.open_texts.size() - 1);
  }
}

TEST(UnitsPlanReuse, PlanningMatchesAFullReplanAfterEveryStep) {
  std::map<PlanPass, std::size_t> passes;
  std::size_t partial_projections = 0;
  for (std::uint32_t seed = 1; seed <= 12; ++seed) run_session(seed, 300, Pace::mixed, passes, partial_projections);
  for (std::uint32_t seed = 1; seed <= 6; ++seed) run_session(seed, 300, Pace::live, passes, partial_projections);
  for (std::uint32_t seed = 1; seed <= 6; ++seed) run_session(seed, 300, Pace::translating, passes, partial_projections);
  // Each way of planning ran often enough to be compared.
  EXPECT_GE(passes[PlanPass::skipped], 300u);
  EXPECT_GE(passes[PlanPass::from_change], 300u);
  EXPECT_GE(passes[PlanPass::full], 300u);
  EXPECT_GE(partial_projections, 300u) << "of " << passes[PlanPass::from_change] << " passes from the change";
}

}  // namespace
}  // namespace tavik_core
