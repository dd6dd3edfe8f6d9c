#pragma once

#include <map>
#include <set>
#include <string>

#include "engine/engine.hpp"
#include "translation_units/translation_state.hpp"

namespace tavik_core {

// A caption history in incremental mode: committed English captions of two or three
// sentences each, some sentences running over into the next caption, and an open tail.
class History {
 public:
  explicit History(std::size_t count) {
    state.target = "zh-CN";
    for (std::size_t i = 0; i < count; ++i) {
      Segment& s = captions[Key{1, 1, i + 1}];
      s.key = Key{1, 1, i + 1};
      s.session = 1;
      s.ordinal = next_id++;
      s.locale = "en-US";
      s.text = i % 3 == 2 ? "and so the meeting went on until late. Then we left"
                          : "We talked about the weather today. It was sunny and warm.";
      s.text_revision = 1;
      s.range = AudioRange{i * 48000, i * 48000 + 40000};
      s.phase = i + 1 == count ? CaptionPhase::partial : CaptionPhase::committed;
    }
  }

  EngineUpdate plan() {
    EngineUpdate update;
    UnitEnvironment env{captions, withheld, changed, projected, {}, [this] { return next_id++; }, true, 64, 96};
    plan_translation_units(state, env, update);
    changed.clear();
    return update;
  }

  // Answers every unit job so that each unit shows a translation.
  void translate_all() {
    while (true) {
      plan();
      bool any = false;
      while (auto job = hand_out_unit_job(state, false)) {
        EngineUpdate update;
        apply_translation_result(state, *job, 1, "译文。", true, std::nullopt, {}, update);
        any = true;
      }
      if (!any) break;
    }
    plan();
  }

  std::uint64_t next_id = 1;
  std::map<Key, Segment> captions;
  std::set<Key> withheld, changed, projected;
  TranslationState state;
};

}  // namespace tavik_core
