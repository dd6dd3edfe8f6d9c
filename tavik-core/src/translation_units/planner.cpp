/*
 * Keeps the translation units in step with the caption history and manages their jobs.
 * plan_translation_units cuts the captions into candidates, matches these with the units of the
 * last pass so that ids and translations survive, then queues jobs and projects the translations.
 * hand_out_unit_job later takes one queued job, checks it against its unit again and marks it as
 * in flight. Both work on the shared TranslationState, whose stamp of the last pass lets a
 * repeated call with unchanged inputs return early.
 */
#include <algorithm>
#include <functional>
#include <unordered_map>
#include <utility>

#include "caption/selections.hpp"
#include "translation_units/translation_state.hpp"

namespace tavik_core {
namespace {

// Cuts the caption history into runs and the runs into unit candidates; records what each
// run's source told it in `sources`.
std::vector<UnitCandidate> candidates_of(const TranslationState& state, const UnitEnvironment& env,
                                         std::vector<PlanStamp::SourceFacts>& sources) {
  std::vector<const Segment*> ordered;
  ordered.reserve(env.captions.size());
  for (const auto& [key, caption] : env.captions) ordered.push_back(&caption);
  // Puts captions that can share a run next to each other, since the loop below compares each
  // caption only with the one before it. Captions that compare equal keep their order in
  // env.captions.
  std::stable_sort(ordered.begin(), ordered.end(), [](const Segment* a, const Segment* b) {
    if (a->key.source != b->key.source) return a->key.source < b->key.source;
    if (a->session != b->session) return a->session < b->session;
    if (a->key.epoch != b->key.epoch) return a->key.epoch < b->key.epoch;
    return display_order(*a) < display_order(*b);
  });

  const std::string target = state.target.value_or(std::string());
  const SplitContext context{env.withheld, state.boundaries, target, env.chunk_clusters};
  std::vector<UnitCandidate> candidates;
  std::vector<const Segment*> run;
  const auto flush = [&] {
    if (run.empty()) return;
    const Segment& first = *run.front();
    // One caption can stand for the whole run because all its captions share source, epoch and
    // session. Without a run_source callback a default RunSource is used.
    const RunSource source = env.run_source ? env.run_source(first) : RunSource{};
    const PlanStamp::SourceFacts facts{first.key.source, first.key.epoch, first.session, source};
    // Several runs can have the same facts. They are recorded once, in a fixed order, so
    // plan_is_current can ask for them again and compare.
    if (std::find(sources.begin(), sources.end(), facts) == sources.end()) sources.push_back(facts);
    for (UnitCandidate& c : split_run(run, source, context)) candidates.push_back(std::move(c));
    run.clear();
  };
  for (const Segment* c : ordered) {
    if (!run.empty()) {
      const Segment* p = run.back();
      const BoundaryRecord* boundary = current_boundary(state.boundaries, *p);
      // Testing the withheld set on both sides puts a withheld caption in a run by itself. With
      // captions A, B and C of one source, epoch, session and locale, withholding B gives the runs
      // A, B and C. An utterance end breaks after the caption that carries it.
      const bool breaks = p->key.source != c->key.source || p->key.epoch != c->key.epoch ||
                          p->session != c->session || p->locale != c->locale ||
                          env.withheld.contains(p->key) || env.withheld.contains(c->key) ||
                          (boundary != nullptr && boundary->utterance_end);
      if (breaks) flush();
    }
    run.push_back(c);
  }
  // The loop flushes only when a break follows, so the last run is still waiting here.
  flush();
  return candidates;
}

// Entries of a unit list by text and by the captions their sources name.
class ContentIndex {
 public:
  template <class Item, class ContentOf>
  ContentIndex(const std::vector<Item>& items, ContentOf content_of) {
    // Only positions and hashes are stored, so lookups still work after contents have been moved
    // out of the list, as long as its elements keep their places.
    for (std::size_t i = 0; i < items.size(); ++i) {
      const UnitContent& content = content_of(items[i]);
      by_keys_[hash(content)].push_back(i);
      index_sources(by_key_, content.sources, i);
    }
  }
  // Entries that may have the same keys as `content` (text, locale, session, caption keys), ascending.
  const std::vector<std::size_t>& with_keys(const UnitContent& content) const {
    // Only hashes are compared, so different contents can share an entry. Callers confirm each hit
    // with same_keys or same_request.
    const auto it = by_keys_.find(hash(content));
    return it == by_keys_.end() ? kNone : it->second;
  }
  // Entries naming one of the sources' captions, ascending and distinct.
  std::vector<std::size_t> naming(const std::vector<TranslationSource>& sources) const {
    std::vector<std::size_t> out;
    for (const TranslationSource& s : sources) {
      const auto it = by_key_.find(s.key);
      if (it != by_key_.end()) out.insert(out.end(), it->second.begin(), it->second.end());
    }
    // A unit that names two of the captions is found twice. Without removing the repeats, the
    // matching code would count it as two overlapping units.
    std::sort(out.begin(), out.end());
    out.erase(std::unique(out.begin(), out.end()), out.end());
    return out;
  }

 private:
  static std::size_t hash(const UnitContent& content) {
    // Revisions and byte ranges are left out on purpose of lookup: a unit whose ranges moved must
    // still be found under the same hash. The locale is left out too, so same_keys has to tell
    // such contents apart.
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
  static inline const std::vector<std::size_t> kNone;
  std::unordered_map<std::size_t, std::vector<std::size_t>> by_keys_;
  KeyIndex by_key_;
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
    // Looks for a candidate that still has exactly the ranges of this old unit. Say two old units
    // share keys at bytes 0-3 and 5-8, and the candidates are now at 0-3 and 6-9. The second old
    // unit finds no partner, so the result is true for both candidates. A single old unit is never
    // ambiguous, however far its ranges moved.
    const auto& others = candidate_index.with_keys(candidate.content);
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
  // The job takes key and revision from the first source only. With no sources both keep their
  // default values.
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
  // A job already handed out is compared with the content saved at that moment, and is_extended_by
  // decides whether the unit's present content still suits it. A job that is only queued needs
  // exactly the same text, as it can be replaced at no cost.
  if (state.in_flight_content && state.in_flight_content->job_id == job.id) {
    return TranslationUnit::is_extended_by(state.in_flight_content->content, unit->content);
  }
  return unit->content.text == job.text;
}

// Collects the inputs that decide whether a pass can be skipped. The withheld set and the queue
// enter by size, work in flight by job id. A new input to planning must be added here too, or
// plan_is_current could skip a pass that is needed.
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

// True when nothing the last pass read has changed since: a pass would change nothing.
bool plan_is_current(const TranslationState& state, const UnitEnvironment& env) {
  if (!state.plan_stamp || !env.changed.empty()) return false;
  const PlanStamp& last = *state.plan_stamp;
  std::vector<PlanStamp::SourceFacts> sources = last.sources;
  // Asks run_source again for each recorded run. The probe has only source, epoch and session
  // filled in and segment 0, so the callback must base its answer on those three. Working on a
  // copy in the same order lets the stamps be compared directly.
  for (PlanStamp::SourceFacts& s : sources) {
    Segment probe;
    probe.key = Key{s.source, s.epoch, 0};
    probe.session = s.session;
    s.facts = env.run_source ? env.run_source(probe) : RunSource{};
  }
  return stamp_of(state, env, std::move(sources)) == last;
}

}  // namespace

bool in_flight_unit_job_fits(const TranslationState& state) {
  return state.in_flight && job_fits(state, *state.in_flight);
}

void plan_translation_units(TranslationState& state, UnitEnvironment& env, EngineUpdate& update) {
  // Without a target all planning state is dropped, including the stamp, so the next call with a
  // target runs a full pass. state.in_flight itself is not touched here.
  if (!state.target) {
    state.plan_stamp.reset();
    state.units.clear();
    state.kept.clear();
    state.boundaries.clear();
    state.in_flight_content.reset();
    state.unit_jobs.clear();
    return;
  }
  // Planning is a fixed point: with the same inputs a second pass keeps every unit, job
  // and caption as they are.
  if (plan_is_current(state, env)) return;
  // Units of another target generation hold translations for that generation. Clearing them before
  // matching gives every candidate a new unit and id.
  if (state.units_generation != state.target_generation) {
    state.units.clear();
    state.kept.clear();
    state.units_generation = state.target_generation;
  }
  // Must come before candidates_of, which reads the boundaries when it cuts runs.
  std::erase_if(state.boundaries, [&](const auto& entry) { return !env.captions.contains(entry.first); });

  std::vector<PlanStamp::SourceFacts> sources;
  std::vector<UnitCandidate> candidates = candidates_of(state, env, sources);

  // Match the candidates with the units of the last pass.
  std::vector<TranslationUnit> pool = std::move(state.units);
  // Marks old units already claimed, so two candidates never continue the same unit.
  std::vector<bool> taken(pool.size(), false);
  const ContentIndex pool_index(pool, [](const TranslationUnit& u) -> const UnitContent& { return u.content; });
  const ContentIndex candidate_index(candidates,
                                     [](const UnitCandidate& c) -> const UnitContent& { return c.content; });
  // All ambiguity tests are done before the matching loop, because that loop moves contents out of
  // both lists while is_ambiguous has to compare them whole.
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
      const std::vector<std::size_t>& same_text = pool_index.with_keys(candidate.content);
      // Looks through all entries for an equal request before settling for one that shares only
      // the keys. Among repeated texts this prefers the old unit that needs no change.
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
      // The last resort is a unit whose text has grown or changed. It is continued only if it is
      // the single free unit that overlaps, is not complete and is extended by the candidate. If
      // two old units were merged, count is 2 and the candidate becomes a new unit.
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
    // Set before the move below. The searches test taken first, so the emptied pool entry is not
    // read again.
    taken[*match] = true;
    TranslationUnit unit = std::move(pool[*match]);
    // The keys are the same but the request differs. The translated text is kept and moved to the
    // new content, while its runs are cleared because their source ranges refer to the old one.
    // The kept translations of this unit get the same treatment.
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
    // With other keys the old result no longer belongs to the text. Erasing the queued job lets
    // the loop further down make a new one from the current content. This test must come before
    // the content is replaced.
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
  state.units = std::move(units);

  // Jobs of vanished units are removed before the free places are counted, so they do not block
  // units that still exist.
  std::set<std::uint64_t> unit_ids;
  for (const TranslationUnit& unit : state.units) unit_ids.insert(unit.id);
  std::erase_if(state.unit_jobs, [&](const auto& entry) { return !unit_ids.contains(entry.first); });

  cancel_unfit_unit_job(state, update);

  const bool unit_in_flight = state.in_flight && state.in_flight->unit_id;
  const std::uint64_t in_flight_unit = unit_in_flight ? *state.in_flight->unit_id : 0;
  // The comparison protects the unsigned subtraction: a queue of 4 with 6 jobs gives 0 instead of
  // a huge number, and with 3 jobs it gives 1.
  std::uint64_t free = env.translation_queue > state.unit_jobs.size()
                           ? env.translation_queue - state.unit_jobs.size()
                           : 0;
  // Units are in candidate order, so when places run short the earlier ones are queued first.
  for (std::size_t i = 0; i < state.units.size() && free > 0; ++i) {
    const TranslationUnit& unit = state.units[i];
    if (unit.up_to_date || state.unit_jobs.contains(unit.id)) continue;
    // A unit whose job is in flight gets no second job in this pass.
    if (unit_in_flight && in_flight_unit == unit.id) continue;
    // With previews off, only units that are both complete and confirmed are translated.
    if (!env.previews && !(unit.complete && unit.confirmed)) continue;
    state.unit_jobs.emplace(unit.id, make_unit_job(state, unit, env.next_id()));
    --free;
  }

  project_translations(state, env, update);
  // Stamped last, after the queue has changed. An earlier stamp would record the old number of
  // jobs and make the next call run a needless pass.
  state.plan_stamp = stamp_of(state, env, std::move(sources));
}

std::optional<TranslationJob> hand_out_unit_job(TranslationState& state, bool final_only) {
  if (state.in_flight) return std::nullopt;
  while (true) {
    auto it = state.unit_jobs.end();
    // The map is ordered by unit id, so the job with the lowest job id has to be searched for.
    for (auto candidate = state.unit_jobs.begin(); candidate != state.unit_jobs.end(); ++candidate) {
      if (final_only && !candidate->second.final_request) continue;
      if (it == state.unit_jobs.end() || candidate->second.id < it->second.id) it = candidate;
    }
    if (it == state.unit_jobs.end()) return std::nullopt;
    TranslationJob job = std::move(it->second);
    state.unit_jobs.erase(it);
    // The job has already left the queue, so a stale one is dropped and the search goes on. Each
    // round removes an entry, which guarantees that the loop ends.
    if (!job_fits(state, job)) continue;
    const TranslationUnit* unit = find_unit(state.units, *job.unit_id);
    // job_fits compares only the text of a queued job. Completeness, words and speakers may have
    // changed since it was queued, so they are taken from the unit again.
    job.final_request = unit->complete && unit->confirmed;
    job.words = unit->content.words;
    job.speakers = unit->content.speakers;
    // Saves the content together with the job id, so job_fits can later judge the unit against
    // what was really sent. The new in-flight id also makes the last stamp differ, so the next
    // planning call does a full pass.
    state.in_flight_content = InFlightContent{job.id, unit->content};
    state.in_flight_sequence = 0;
    state.in_flight_cancelled = false;
    state.in_flight = job;
    return job;
  }
}

}  // namespace tavik_core
