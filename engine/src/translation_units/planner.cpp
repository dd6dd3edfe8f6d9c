#include <algorithm>
#include <functional>
#include <iterator>
#include <span>
#include <string_view>
#include <tuple>
#include <utility>

#include "caption/selections.hpp"
#include "translation_units/translation_state.hpp"

namespace tavik_core {
namespace {

RunPlace place_of(const Segment& caption) {
  return {caption.key.source, caption.session, caption.key.epoch, display_order(caption), caption.key};
}

// Runs never span two streams (source, session and epoch).
bool same_stream(const RunPlace& a, const RunPlace& b) {
  return a.source == b.source && a.session == b.session && a.epoch == b.epoch;
}

// Cuts captions in run order into runs and the runs into unit candidates; records what each
// run's source told it in `sources`.
std::vector<UnitCandidate> cut_runs(const TranslationState& state, const UnitEnvironment& env,
                                    const std::vector<const Segment*>& ordered,
                                    std::vector<PlanStamp::SourceFacts>& sources) {
  const std::string target = state.target.value_or(std::string());
  const SplitContext context{env.withheld, state.boundaries, target, env.chunk_clusters};
  std::vector<UnitCandidate> candidates;
  std::vector<const Segment*> run;
  const auto flush = [&] {
    if (run.empty()) return;
    const Segment& first = *run.front();
    const RunSource source = env.run_source ? env.run_source(first) : RunSource{};
    const PlanStamp::SourceFacts facts{first.key.source, first.key.epoch, first.session, source};
    if (std::find(sources.begin(), sources.end(), facts) == sources.end()) sources.push_back(facts);
    for (UnitCandidate& c : split_run(run, source, context)) candidates.push_back(std::move(c));
    run.clear();
  };
  for (const Segment* c : ordered) {
    if (!run.empty()) {
      const Segment* p = run.back();
      const BoundaryRecord* boundary = current_boundary(state.boundaries, *p);
      const bool breaks = p->key.source != c->key.source || p->key.epoch != c->key.epoch ||
                          p->session != c->session || p->locale != c->locale ||
                          env.withheld.contains(p->key) || env.withheld.contains(c->key) ||
                          (boundary != nullptr && boundary->utterance_end);
      if (breaks) flush();
    }
    run.push_back(c);
  }
  flush();
  return candidates;
}

// Cuts the whole caption history into unit candidates and records its run order.
std::vector<UnitCandidate> candidates_of(TranslationState& state, const UnitEnvironment& env,
                                         std::vector<PlanStamp::SourceFacts>& sources) {
  std::vector<std::pair<RunPlace, const Segment*>> placed;
  placed.reserve(env.captions.size());
  for (const auto& [key, caption] : env.captions) placed.emplace_back(place_of(caption), &caption);
  std::sort(placed.begin(), placed.end(),
            [](const auto& a, const auto& b) { return a.first < b.first; });
  state.run_order.clear();
  state.run_places.clear();
  state.run_places.reserve(placed.size());
  std::vector<const Segment*> ordered;
  ordered.reserve(placed.size());
  for (const auto& [place, caption] : placed) {
    state.run_order.insert(state.run_order.end(), place);
    state.run_places.emplace(place.key, place);
    ordered.push_back(caption);
  }
  return cut_runs(state, env, ordered, sources);
}

// Entries of a unit list by text and by the captions their sources name: two sorted lists,
// built and searched without a node per entry.
class ContentIndex {
 public:
  template <class Item, class ContentOf>
  ContentIndex(const std::vector<Item>& items, ContentOf content_of) {
    std::vector<std::pair<std::size_t, std::size_t>> hashed;
    hashed.reserve(items.size());
    for (std::size_t i = 0; i < items.size(); ++i) {
      const UnitContent& content = content_of(items[i]);
      hashed.emplace_back(hash(content), i);
      for (const TranslationSource& s : content.sources) by_key_.push_back({s.key, i});
    }
    std::sort(hashed.begin(), hashed.end());
    hashes_.reserve(hashed.size());
    by_hash_.reserve(hashed.size());
    for (const auto& [h, i] : hashed) {
      hashes_.push_back(h);
      by_hash_.push_back(i);
    }
    std::sort(by_key_.begin(), by_key_.end(), [](const Named& a, const Named& b) {
      return a.key < b.key || (a.key == b.key && a.at < b.at);
    });
  }
  // Entries that may have the same keys as `content` (text, locale, session, caption keys), ascending.
  std::span<const std::size_t> with_keys(const UnitContent& content) const {
    const auto [low, high] = std::equal_range(hashes_.begin(), hashes_.end(), hash(content));
    return std::span(by_hash_).subspan(static_cast<std::size_t>(low - hashes_.begin()),
                                       static_cast<std::size_t>(high - low));
  }
  // Entries naming one of the sources' captions, ascending and distinct.
  std::vector<std::size_t> naming(const std::vector<TranslationSource>& sources) const {
    std::vector<std::size_t> out;
    for (const TranslationSource& s : sources) {
      auto it = std::lower_bound(by_key_.begin(), by_key_.end(), s.key,
                                 [](const Named& n, const Key& key) { return n.key < key; });
      for (; it != by_key_.end() && it->key == s.key; ++it) out.push_back(it->at);
    }
    std::sort(out.begin(), out.end());
    out.erase(std::unique(out.begin(), out.end()), out.end());
    return out;
  }

 private:
  struct Named {
    Key key;
    std::size_t at = 0;
  };
  static std::size_t hash(const UnitContent& content) {
    std::size_t h = std::hash<std::string>{}(content.text);
    const auto mix = [&h](std::uint64_t v) { h ^= std::hash<std::uint64_t>{}(v) + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2); };
    mix(content.session);
    for (const TranslationSource& s : content.sources) {
      mix(s.key.source);
      mix(s.key.epoch);
      mix(s.key.segment);
    }
    return h;
  }
  std::vector<std::size_t> hashes_;   // ascending
  std::vector<std::size_t> by_hash_;  // the entry of each hash
  std::vector<Named> by_key_;         // by key, then entry
};

// True when more than one old unit has the candidate's keys and one of those units' source
// lists matches no candidate with the same keys: byte ranges cannot tell them apart.
bool is_ambiguous(const UnitCandidate& candidate, const std::vector<UnitCandidate>& candidates,
                  const ContentIndex& candidate_index, const std::vector<TranslationUnit>& old_units,
                  const ContentIndex& old_index) {
  std::size_t matches = 0;
  bool unmatched = false;
  for (const std::size_t u : old_index.with_keys(candidate.content)) {
    const TranslationUnit& unit = old_units[u];
    if (!same_keys(unit.content, candidate.content)) continue;
    ++matches;
    const std::span<const std::size_t> others = candidate_index.with_keys(candidate.content);
    const bool found = std::any_of(others.begin(), others.end(), [&](std::size_t o) {
      const UnitCandidate& other = candidates[o];
      return same_keys(other.content, candidate.content) &&
             same_source_ranges(other.content.sources, unit.content.sources);
    });
    if (!found) unmatched = true;
  }
  return matches > 1 && unmatched;
}

TranslationJob make_unit_job(const TranslationState& state, const TranslationUnit& unit,
                             std::uint64_t id) {
  TranslationJob job;
  job.unit_id = unit.id;
  job.id = id;
  if (!unit.content.sources.empty()) {
    job.key = unit.content.sources.front().key;
    job.source_revision = unit.content.sources.front().revision;
  }
  job.lineage = 0;
  job.target_generation = state.target_generation;
  job.source_locale = unit.content.locale;
  job.target = state.target.value_or(std::string());
  job.text = unit.content.text;
  job.final_request = unit.complete && unit.confirmed;
  job.force_refresh = unit.force_refresh;
  job.words = unit.content.words;
  job.speakers = unit.content.speakers;
  return job;
}

// True when a unit job still translates what its unit holds.
bool job_fits(const TranslationState& state, const TranslationJob& job) {
  if (!job.unit_id || job.target_generation != state.target_generation) return false;
  const TranslationUnit* unit = find_unit(state.units, *job.unit_id);
  if (unit == nullptr) return false;
  if (state.in_flight_content && state.in_flight_content->job_id == job.id) {
    return TranslationUnit::is_extended_by(state.in_flight_content->content, unit->content);
  }
  return unit->content.text == job.text;
}

PlanStamp stamp_of(const TranslationState& state, const UnitEnvironment& env,
                   std::vector<PlanStamp::SourceFacts> sources) {
  PlanStamp stamp;
  stamp.target = state.target;
  stamp.target_generation = state.target_generation;
  stamp.inputs_revision = state.inputs_revision;
  stamp.withheld = env.withheld.size();
  stamp.unit_jobs = state.unit_jobs.size();
  if (state.in_flight) stamp.in_flight = state.in_flight->id;
  stamp.in_flight_cancelled = state.in_flight_cancelled;
  if (state.in_flight_content) stamp.in_flight_content = state.in_flight_content->job_id;
  stamp.previews = env.previews;
  stamp.translation_queue = env.translation_queue;
  stamp.chunk_clusters = env.chunk_clusters;
  stamp.sources = std::move(sources);
  return stamp;
}

// True when what the last pass read besides the captions is unchanged.
bool inputs_unchanged(const TranslationState& state, const UnitEnvironment& env) {
  if (!state.plan_stamp) return false;
  const PlanStamp& last = *state.plan_stamp;
  std::vector<PlanStamp::SourceFacts> sources = last.sources;
  for (PlanStamp::SourceFacts& s : sources) {
    Segment probe;
    probe.key = Key{s.source, s.epoch, 0};
    probe.session = s.session;
    s.facts = env.run_source ? env.run_source(probe) : RunSource{};
  }
  return stamp_of(state, env, std::move(sources)) == last;
}

// Matches the candidates, in order, with the units of the last pass in `pool`; candidates
// without a match become new units.
std::vector<TranslationUnit> match_units(TranslationState& state, UnitEnvironment& env,
                                         std::vector<UnitCandidate>& candidates,
                                         std::vector<TranslationUnit>& pool) {
  std::vector<bool> taken(pool.size(), false);
  const ContentIndex pool_index(pool, [](const TranslationUnit& u) -> const UnitContent& { return u.content; });
  const ContentIndex candidate_index(candidates,
                                     [](const UnitCandidate& c) -> const UnitContent& { return c.content; });
  std::vector<bool> ambiguous(candidates.size());
  for (std::size_t c = 0; c < candidates.size(); ++c) {
    ambiguous[c] = is_ambiguous(candidates[c], candidates, candidate_index, pool, pool_index);
  }
  std::vector<TranslationUnit> units;
  units.reserve(candidates.size());
  for (std::size_t c = 0; c < candidates.size(); ++c) {
    UnitCandidate& candidate = candidates[c];
    std::optional<std::size_t> match;
    if (!ambiguous[c]) {
      const std::span<const std::size_t> same_text = pool_index.with_keys(candidate.content);
      for (const std::size_t i : same_text) {
        if (!taken[i] && TranslationUnit::same_request(pool[i].content, candidate.content)) {
          match = i;
          break;
        }
      }
      for (std::size_t k = 0; k < same_text.size() && !match; ++k) {
        const std::size_t i = same_text[k];
        if (!taken[i] && same_keys(pool[i].content, candidate.content)) match = i;
      }
      if (!match) {
        std::optional<std::size_t> overlapping;
        std::size_t count = 0;
        for (const std::size_t i : pool_index.naming(candidate.content.sources)) {
          if (!taken[i] && any_sources_overlap(pool[i].content.sources, candidate.content.sources)) {
            ++count;
            overlapping = i;
          }
        }
        if (count == 1 && !pool[*overlapping].complete &&
            TranslationUnit::is_extended_by(pool[*overlapping].content, candidate.content)) {
          match = overlapping;
        }
      }
    }
    if (!match) {
      TranslationUnit unit;
      unit.content = std::move(candidate.content);
      unit.id = env.next_id();
      unit.complete = candidate.complete;
      unit.confirmed = candidate.confirmed;
      units.push_back(std::move(unit));
      continue;
    }
    taken[*match] = true;
    TranslationUnit unit = std::move(pool[*match]);
    if (same_keys(unit.content, candidate.content) &&
        !TranslationUnit::same_request(unit.content, candidate.content)) {
      if (unit.translation) {
        unit.translation->content = candidate.content;
        unit.translation->runs.clear();
      }
      for (UnitTranslation& kept : state.kept) {
        if (kept.unit_id == unit.id) {
          kept.content = candidate.content;
          kept.runs.clear();
        }
      }
    }
    if (!same_keys(unit.content, candidate.content)) {
      unit.up_to_date = false;
      unit.error.reset();
      state.unit_jobs.erase(unit.id);
    }
    unit.content = std::move(candidate.content);
    unit.complete = candidate.complete;
    unit.confirmed = candidate.confirmed;
    units.push_back(std::move(unit));
  }
  return units;
}

// What a pass that re-planned from the change touched: units [first, end), the captions
// that changed or that the replaced units named, and whether every changed caption is still
// there at its display order.
struct ReplannedUnits {
  std::size_t first = 0;
  std::size_t end = 0;
  std::vector<Key> captions;
  bool captions_stay = true;
};

// Re-plans the units from a sentence boundary before the changed captions, keeping the
// units before it and those of later streams as they are. Applies only when nothing but
// captions changed and every changed caption, where it was and where it is, lies in one
// stream after a complete unit that starts a caption and follows a complete unit. Returns
// nothing, having changed nothing, when it does not apply.
//
// Why the result is the full re-plan's: runs never look back across a sentence boundary,
// so the candidates before the cut and those of other streams come out as the units they
// already are; candidates are matched only with units naming their captions, and the
// units before and after the changed ones match themselves and draw no ids.
std::optional<ReplannedUnits> plan_from_change(TranslationState& state, UnitEnvironment& env) {
  if (env.changed.empty() || state.units.empty() || !inputs_unchanged(state, env)) return std::nullopt;
  if (state.units_generation != state.target_generation) return std::nullopt;

  // The earliest place any changed caption had or has; all of them in its stream.
  std::optional<RunPlace> first;
  std::vector<std::pair<const Key*, std::optional<RunPlace>>> moves;
  moves.reserve(env.changed.size());
  for (const Key& key : env.changed) {
    std::optional<RunPlace> now;
    if (const auto it = env.captions.find(key); it != env.captions.end()) now = place_of(it->second);
    std::optional<RunPlace> was;
    if (const auto it = state.run_places.find(key); it != state.run_places.end()) was = it->second;
    for (const std::optional<RunPlace>& p : {was, now}) {
      if (!p) continue;
      if (first && !same_stream(*first, *p)) return std::nullopt;
      if (!first || *p < *first) first = *p;
    }
    moves.emplace_back(&key, now);
  }
  if (!first) return std::nullopt;

  const auto old_place = [&](const TranslationSource& s) -> const RunPlace* {
    const auto it = state.run_places.find(s.key);
    return it == state.run_places.end() ? nullptr : &it->second;
  };
  const auto stream_of = [](const RunPlace& p) { return std::tuple(p.source, p.session, p.epoch); };
  // Units of later streams stay; [cut, end) are the stream's units from the cut on.
  std::size_t end = state.units.size();
  while (end > 0) {
    const TranslationUnit& unit = state.units[end - 1];
    if (unit.content.sources.empty()) return std::nullopt;
    const RunPlace* p = old_place(unit.content.sources.front());
    if (p == nullptr) return std::nullopt;
    if (stream_of(*p) <= stream_of(*first)) break;
    --end;
  }
  std::optional<std::size_t> cut;
  for (std::size_t j = end; j-- > 1;) {
    const TranslationUnit& unit = state.units[j];
    const TranslationUnit& before = state.units[j - 1];
    if (unit.content.sources.empty() || before.content.sources.empty()) return std::nullopt;
    const RunPlace* p = old_place(unit.content.sources.front());
    const RunPlace* last = old_place(unit.content.sources.back());
    const RunPlace* prior = old_place(before.content.sources.front());
    if (p == nullptr || last == nullptr || prior == nullptr || !same_stream(*p, *first)) return std::nullopt;
    if (!same_stream(*prior, *first)) return std::nullopt;
    // The sentence starts right at the caption's first byte: cut there, a run gives the
    // same sentences and chunks as the whole run does.
    if (*last < *first && unit.complete && before.complete && unit.content.sources.front().start == 0) {
      cut = j;
      break;
    }
  }
  if (!cut) return std::nullopt;

  // Everything holds: update the run order and re-cut the stream from the cut.
  ReplannedUnits replanned{*cut, *cut, {}, true};
  for (const auto& [key, now] : moves) {
    if (const auto it = state.run_places.find(*key); it != state.run_places.end()) {
      if (!now || now->order != it->second.order) replanned.captions_stay = false;
      state.run_order.erase(it->second);
      state.run_places.erase(it);
    }
    if (now) {
      state.run_order.insert(*now);
      state.run_places.emplace(*key, *now);
    } else {
      state.boundaries.erase(*key);
    }
  }
  const RunPlace from = state.run_places.at(state.units[*cut].content.sources.front().key);
  std::vector<const Segment*> ordered;
  for (auto it = state.run_order.lower_bound(from); it != state.run_order.end() && same_stream(*it, from); ++it) {
    ordered.push_back(&env.captions.at(it->key));
  }
  std::vector<PlanStamp::SourceFacts> sources;
  std::vector<UnitCandidate> candidates = cut_runs(state, env, ordered, sources);

  std::vector<TranslationUnit> pool(std::make_move_iterator(state.units.begin() + static_cast<std::ptrdiff_t>(*cut)),
                                    std::make_move_iterator(state.units.begin() + static_cast<std::ptrdiff_t>(end)));
  replanned.captions.assign(env.changed.begin(), env.changed.end());
  for (const TranslationUnit& unit : pool) {
    for (const TranslationSource& s : unit.content.sources) replanned.captions.push_back(s.key);
  }
  std::vector<TranslationUnit> matched = match_units(state, env, candidates, pool);
  replanned.end = *cut + matched.size();
  std::set<std::uint64_t> kept_ids;
  for (const TranslationUnit& unit : matched) kept_ids.insert(unit.id);
  for (const TranslationUnit& unit : pool) {
    if (!kept_ids.contains(unit.id)) state.unit_jobs.erase(unit.id);
  }
  const auto at = state.units.erase(state.units.begin() + static_cast<std::ptrdiff_t>(*cut),
                                    state.units.begin() + static_cast<std::ptrdiff_t>(end));
  state.units.insert(at, std::make_move_iterator(matched.begin()), std::make_move_iterator(matched.end()));
  return replanned;
}

// The steps after matching: withdraws an unfit in-flight job, queues unit jobs, projects the
// translations (only those of `replanned` when it says so) and stamps the pass.
void finish_pass(TranslationState& state, UnitEnvironment& env, EngineUpdate& update,
                 std::vector<PlanStamp::SourceFacts> sources, std::optional<ReplannedUnits> replanned) {
  cancel_unfit_unit_job(state, update);

  const bool unit_in_flight = state.in_flight && state.in_flight->unit_id;
  const std::uint64_t in_flight_unit = unit_in_flight ? *state.in_flight->unit_id : 0;
  std::uint64_t free = env.translation_queue > state.unit_jobs.size()
                           ? env.translation_queue - state.unit_jobs.size()
                           : 0;
  for (std::size_t i = 0; i < state.units.size() && free > 0; ++i) {
    const TranslationUnit& unit = state.units[i];
    if (unit.up_to_date || state.unit_jobs.contains(unit.id)) continue;
    if (unit_in_flight && in_flight_unit == unit.id) continue;
    if (!env.previews && !(unit.complete && unit.confirmed)) continue;
    state.unit_jobs.emplace(unit.id, make_unit_job(state, unit, env.next_id()));
    --free;
  }

  state.last_projection_partial =
      replanned && replanned->captions_stay &&
      project_changed_translations(state, env, update, replanned->first, replanned->end, std::move(replanned->captions));
  if (!state.last_projection_partial) project_translations(state, env, update);
  state.plan_stamp = stamp_of(state, env, std::move(sources));
}

}  // namespace

bool in_flight_unit_job_fits(const TranslationState& state) {
  return state.in_flight && job_fits(state, *state.in_flight);
}

void plan_translation_units(TranslationState& state, UnitEnvironment& env, EngineUpdate& update) {
  if (!state.target) {
    state.plan_stamp.reset();
    state.last_pass = PlanPass::none;
    state.last_projection_partial = false;
    state.units.clear();
    state.kept.clear();
    state.boundaries.clear();
    state.in_flight_content.reset();
    state.unit_jobs.clear();
    return;
  }
  // Planning is a fixed point: with the same inputs a second pass keeps every unit, job
  // and caption as they are.
  if (env.changed.empty() && inputs_unchanged(state, env)) {
    state.last_pass = PlanPass::skipped;
    state.last_projection_partial = false;
    return;
  }
  if (std::optional<ReplannedUnits> replanned = plan_from_change(state, env)) {
    state.last_pass = PlanPass::from_change;
    finish_pass(state, env, update, state.plan_stamp->sources, std::move(replanned));
    return;
  }
  state.last_pass = PlanPass::full;
  if (state.units_generation != state.target_generation) {
    state.units.clear();
    state.kept.clear();
    state.units_generation = state.target_generation;
  }
  std::erase_if(state.boundaries, [&](const auto& entry) { return !env.captions.contains(entry.first); });

  std::vector<PlanStamp::SourceFacts> sources;
  std::vector<UnitCandidate> candidates = candidates_of(state, env, sources);
  std::vector<TranslationUnit> pool = std::move(state.units);
  state.units = match_units(state, env, candidates, pool);

  std::set<std::uint64_t> unit_ids;
  for (const TranslationUnit& unit : state.units) unit_ids.insert(unit.id);
  std::erase_if(state.unit_jobs, [&](const auto& entry) { return !unit_ids.contains(entry.first); });

  finish_pass(state, env, update, std::move(sources), std::nullopt);
}

std::optional<TranslationJob> hand_out_unit_job(TranslationState& state, bool final_only) {
  if (state.in_flight) return std::nullopt;
  while (true) {
    auto it = state.unit_jobs.end();
    for (auto candidate = state.unit_jobs.begin(); candidate != state.unit_jobs.end(); ++candidate) {
      if (final_only && !candidate->second.final_request) continue;
      if (it == state.unit_jobs.end() || candidate->second.id < it->second.id) it = candidate;
    }
    if (it == state.unit_jobs.end()) return std::nullopt;
    TranslationJob job = std::move(it->second);
    state.unit_jobs.erase(it);
    if (!job_fits(state, job)) continue;
    const TranslationUnit* unit = find_unit(state.units, *job.unit_id);
    job.final_request = unit->complete && unit->confirmed;
    job.words = unit->content.words;
    job.speakers = unit->content.speakers;
    state.in_flight_content = InFlightContent{job.id, unit->content};
    state.in_flight_sequence = 0;
    state.in_flight_cancelled = false;
    state.in_flight = job;
    return job;
  }
}

}  // namespace tavik_core
