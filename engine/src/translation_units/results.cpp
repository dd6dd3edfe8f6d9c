/*
 * Takes translation results into the units and manages the single in-flight job around them:
 * retrying, cancelling and reporting outstanding work. An accepted result is stored on its unit
 * only; putting it on a caption is left to the projection. Cancelling just flags the in-flight
 * job, which keeps its slot until a final result arrives and is ignored.
 */
#include <algorithm>

#include "caption/word_checks.hpp"
#include "language/locale.hpp"
#include "translation_units/translation_state.hpp"

namespace tavik_core {
namespace {

bool names_key(const std::vector<TranslationSource>& sources, const Key& key) {
  return std::any_of(sources.begin(), sources.end(), [&](const TranslationSource& s) { return s.key == key; });
}

}  // namespace

bool runs_fit(const std::vector<TranslationRun>& runs, const std::string& text,
              const std::vector<TimedText>& words) {
  // The runs must spell out the text exactly and in order. For "ab cd" the runs "ab", " " and "cd"
  // move the offset to 2, 3 and 5, the full length. The offset cannot pass the end of the text,
  // because a run that is too long already fails the comparison.
  if (runs.size() > kMaxTranslationRuns) return false;
  std::size_t offset = 0;
  for (const TranslationRun& run : runs) {
    if (text.compare(offset, run.text.size(), run.text) != 0) return false;
    offset += run.text.size();
  }
  if (offset != text.size()) return false;
  const auto [low, high] = words_extent(words);
  return std::all_of(runs.begin(), runs.end(), [&](const TranslationRun& run) {
    // A run may lack a range, but a range that is given must be non-empty and lie within the
    // extent of the words. Without words no range is accepted.
    if (!run.source_range) return true;
    return !words.empty() && run.source_range->start < run.source_range->end &&
           run.source_range->start >= low && run.source_range->end <= high;
  });
}

void apply_translation_result(TranslationState& state, const TranslationJob& job,
                              std::uint64_t sequence, const std::string& text, bool complete,
                              const std::optional<std::string>& error,
                              const std::vector<TranslationRun>& runs, EngineUpdate& update) {
  ++state.inputs_revision;
  // Sequence numbers must rise, so a repeated or late result is ignored before it can touch the
  // in-flight job.
  if (sequence <= state.in_flight_sequence) {
    update.ignored = true;
    return;
  }
  state.in_flight_sequence = sequence;
  // Evaluated while the in-flight fields are still set, since they are cleared below. A partial
  // result goes no further than recording its sequence.
  const bool fits = in_flight_unit_job_fits(state);
  if (!complete) return;

  // The slot is emptied before the result is judged, so a final result that ends up ignored still
  // makes room for the next job.
  std::optional<InFlightContent> recorded_content = std::move(state.in_flight_content);
  state.in_flight.reset();
  state.in_flight_content.reset();
  if (!recorded_content || recorded_content->job_id != job.id || !fits || state.in_flight_cancelled) {
    update.ignored = true;
    return;
  }
  TranslationUnit& unit = *find_unit(state.units, *job.unit_id);
  UnitContent recorded = std::move(recorded_content->content);
  bool keep_runs = true;
  if (same_keys(recorded, unit.content) && !TranslationUnit::same_request(recorded, unit.content)) {
    recorded = unit.content;
    keep_runs = false;
  }
  unit.up_to_date = TranslationUnit::same_request(recorded, unit.content);
  unit.force_refresh = false;

  // Text of nothing but white space counts as a failure. On failure the unit's previous
  // translation is left in place beside the error.
  if (!error && !trim_white_space(text).empty()) {
    UnitTranslation translation;
    // Runs that do not fit are dropped while the text is still accepted. This has to come before
    // recorded is moved away, as it reads the recorded words.
    if (keep_runs && runs_fit(runs, text, recorded.words)) translation.runs = runs;
    translation.content = std::move(recorded);
    translation.text = text;
    translation.unit_id = unit.id;
    translation.request_id = job.id;
    unit.error.reset();
    unit.translation = std::move(translation);
  } else {
    unit.error = error ? *error : std::string(kNoTranslationText);
    update.warnings.emplace_back("translation_failed");
  }
}

void retry_translation_units(TranslationState& state, const Key& key,
                             const std::function<std::uint64_t()>& next_id, EngineUpdate& update) {
  ++state.inputs_revision;
  for (TranslationUnit& unit : state.units) {
    if (!names_key(unit.content.sources, key)) continue;
    unit.up_to_date = false;
    unit.force_refresh = true;
    unit.error.reset();
    // The job entry is stored under the old id, so it is erased before the id is replaced. The
    // unit's translation is not touched by a retry.
    state.unit_jobs.erase(unit.id);
    unit.id = next_id();
  }
  // Comes after the loop so that the in-flight job is judged against the units' new ids.
  cancel_unfit_unit_job(state, update);
}

void cancel_in_flight(TranslationState& state, EngineUpdate& update) {
  // A job already flagged adds no second cancel effect.
  if (!state.in_flight || state.in_flight_cancelled) return;
  state.in_flight_cancelled = true;
  update.effects.push_back(EngineEffect::CancelTranslation{state.in_flight->id});
}

void cancel_unfit_unit_job(TranslationState& state, EngineUpdate& update) {
  if (state.in_flight && state.in_flight->unit_id && !in_flight_unit_job_fits(state)) cancel_in_flight(state, update);
}

bool has_translation_work(const TranslationState& state, const Key& key, bool incremental) {
  if (std::any_of(state.final_queue.begin(), state.final_queue.end(),
                  [&](const TranslationJob& job) { return job.key == key; })) {
    return true;
  }
  if (state.preview_requests.contains(key)) return true;
  if (state.in_flight && state.in_flight->key == key) return true;
  if (!incremental) return false;
  for (const TranslationUnit& unit : state.units) {
    if (unit.needs_work() && names_key(unit.content.sources, key)) return true;
  }
  // The in-flight content can name more captions than the job's own key, which was tested above.
  return state.in_flight_content && names_key(state.in_flight_content->content.sources, key);
}

// Collects the keys for which has_translation_work would return true, so a new kind of work has to
// be added to both.
std::vector<Key> keys_with_translation_work(const TranslationState& state, bool incremental) {
  std::vector<Key> keys;
  for (const TranslationJob& job : state.final_queue) keys.push_back(job.key);
  for (const auto& [key, job] : state.preview_requests) keys.push_back(key);
  if (state.in_flight) keys.push_back(state.in_flight->key);
  if (incremental) {
    const auto add_sources = [&](const std::vector<TranslationSource>& sources) {
      for (const TranslationSource& source : sources) keys.push_back(source.key);
    };
    for (const TranslationUnit& unit : state.units) {
      if (unit.needs_work()) add_sources(unit.content.sources);
    }
    if (state.in_flight_content) add_sources(state.in_flight_content->content.sources);
  }
  std::sort(keys.begin(), keys.end());
  keys.erase(std::unique(keys.begin(), keys.end()), keys.end());
  return keys;
}

}  // namespace tavik_core
