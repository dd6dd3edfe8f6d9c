#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "caption/segment.hpp"
#include "engine/update.hpp"
#include "translation_units/split_run.hpp"
#include "translation_units/units.hpp"

namespace tavik_core {

// The unit content recorded with the last unit job handed out.
struct InFlightContent {
  std::uint64_t job_id = 0;
  UnitContent content;

  friend bool operator==(const InFlightContent&, const InFlightContent&) = default;
};

// What a planning pass read besides the captions. When it is unchanged and no caption
// changed, another pass would change nothing.
struct PlanStamp {
  // What a run's audio source told the pass, per source, epoch and session.
  struct SourceFacts {
    std::uint32_t source = 0;
    std::uint64_t epoch = 0;
    std::uint64_t session = 0;
    RunSource facts;
    friend bool operator==(const SourceFacts&, const SourceFacts&) = default;
  };
  std::optional<std::string> target;
  std::uint64_t target_generation = 0;
  std::uint64_t inputs_revision = 0;
  std::size_t withheld = 0;
  std::size_t unit_jobs = 0;
  std::optional<std::uint64_t> in_flight;
  bool in_flight_cancelled = false;
  std::optional<std::uint64_t> in_flight_content;
  bool previews = false;
  std::uint64_t translation_queue = 0;
  std::size_t chunk_clusters = 0;
  std::vector<SourceFacts> sources;

  friend bool operator==(const PlanStamp&, const PlanStamp&) = default;
};

// Where a caption sits in the order planning cuts runs in: by source, session, epoch,
// display order, then key.
struct RunPlace {
  std::uint32_t source = 0;
  std::uint64_t session = 0;
  std::uint64_t epoch = 0;
  std::uint64_t order = 0;
  Key key;

  friend auto operator<=>(const RunPlace&, const RunPlace&) = default;
  friend bool operator==(const RunPlace&, const RunPlace&) = default;
};

// How the last planning pass went.
enum class PlanPass { none, skipped, from_change, full };

// The engine's translation work: the caption-mode waiting lines, the translation units,
// their kept translations and jobs, and the one job in flight.
struct TranslationState {
  std::optional<std::string> target;
  std::uint64_t target_generation = 1;

  std::optional<TranslationJob> in_flight;
  bool in_flight_cancelled = false;      // a cancel_translation was sent for it
  std::uint64_t in_flight_sequence = 0;  // highest result sequence applied to it
  std::optional<InFlightContent> in_flight_content;

  std::deque<TranslationJob> final_queue;
  std::map<Key, TranslationJob> preview_requests;

  std::vector<TranslationUnit> units;
  std::vector<UnitTranslation> kept;  // the unit translations the captions show
  std::map<std::uint64_t, TranslationJob> unit_jobs;
  std::uint64_t units_generation = 1;

  BoundaryMap boundaries;
  std::set<Key> pending_changes;  // captions whose unit translation changed

  // Counts changes to the planning inputs kept here that the stamp does not show: boundary
  // records, applied results and retries.
  std::uint64_t inputs_revision = 0;
  // What the last planning pass read; none forces a full pass.
  std::optional<PlanStamp> plan_stamp;
  // The captions in run order as the last pass saw them, and each one's place there (looked
  // up several times a pass, by hash: the cost stays flat as the history grows).
  std::set<RunPlace> run_order;
  std::unordered_map<Key, RunPlace, KeyHash> run_places;
  PlanPass last_pass = PlanPass::none;
  // How far apart in display order two captions of one kept translation lie, at most; none
  // until a full projection has measured it.
  std::optional<std::uint64_t> kept_reach;
  // The last pass projected only the captions of the units it re-planned.
  bool last_projection_partial = false;
};

// What a run needs to know of its source: see RunSource.
using RunSourceLookup = std::function<RunSource(const Segment& first)>;

// Engine state the unit planning reads and writes besides TranslationState.
struct UnitEnvironment {
  std::map<Key, Segment>& captions;
  const std::set<Key>& withheld;
  std::set<Key>& changed;  // captions changed since the last pass: every change must be listed
  std::set<Key>& projected;
  RunSourceLookup run_source;
  std::function<std::uint64_t()> next_id;  // draws from the engine's id counter
  bool previews = true;
  std::uint64_t translation_queue = 64;
  std::size_t chunk_clusters = 96;
};

// Re-plans the translation units from the caption history, withdraws an in-flight job
// whose unit changed, queues unit jobs and projects the kept translations onto captions.
void plan_translation_units(TranslationState& state, UnitEnvironment& env, EngineUpdate& update);

// Writes every covered caption's managed translation and attempt from the kept
// translations (the last step of planning).
void project_translations(TranslationState& state, UnitEnvironment& env, EngineUpdate& update);

// Projects as project_translations does, but only the captions that units [first, end) or
// `zone` name, for a pass that re-planned just those units and changed just those captions
// (none removed, none moved in display order). The rest of the kept list and every other
// caption stay as the last pass left them. Returns false, having changed nothing, when a
// unit outside the range or a kept translation reaching outside the zone could be affected.
bool project_changed_translations(TranslationState& state, UnitEnvironment& env, EngineUpdate& update,
                                  std::size_t first, std::size_t end, std::vector<Key> zone);

// The unit job to hand out next (smallest id; final jobs only when `final_only`), already
// in flight, or nothing. Jobs whose unit changed are dropped on the way.
std::optional<TranslationJob> hand_out_unit_job(TranslationState& state, bool final_only);

// True when the in-flight unit job still fits its unit.
bool in_flight_unit_job_fits(const TranslationState& state);

// Marks the in-flight job cancelled and tells the host, once.
void cancel_in_flight(TranslationState& state, EngineUpdate& update);
// Cancels the in-flight unit job when it no longer fits its unit.
void cancel_unfit_unit_job(TranslationState& state, EngineUpdate& update);

// Applies a result of the in-flight unit job (a copy in `job`).
void apply_translation_result(TranslationState& state, const TranslationJob& job,
                              std::uint64_t sequence, const std::string& text, bool complete,
                              const std::optional<std::string>& error,
                              const std::vector<TranslationRun>& runs, EngineUpdate& update);

// Resets the units that cover the caption and cancels an in-flight job of theirs.
void retry_translation_units(TranslationState& state, const Key& key,
                             const std::function<std::uint64_t()>& next_id, EngineUpdate& update);

// True when the caption has queued, pending, in-flight or unit translation work.
bool has_translation_work(const TranslationState& state, const Key& key, bool incremental);

// Every caption for which has_translation_work holds, ascending, in one pass over the work.
std::vector<Key> keys_with_translation_work(const TranslationState& state, bool incremental);

// Checks translation runs against a text and the words they render: at most 4,096 runs
// whose texts join to `text`, each source range non-empty and inside the words' span.
bool runs_fit(const std::vector<TranslationRun>& runs, const std::string& text,
              const std::vector<TimedText>& words);

inline constexpr std::size_t kMaxTranslationRuns = 4096;

// The error of a completed translation that has no visible text.
inline constexpr std::string_view kNoTranslationText = "Translation returned no text";

}  // namespace tavik_core
