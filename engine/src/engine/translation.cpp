/*
 * Decides which captions need translating and keeps their translation state in step with the
 * waiting work. A job is in final_queue, in preview_requests, which holds one job per caption key,
 * or in flight. Scheduling adds a job, cancels a running preview that has lost its use, and
 * records the attempt on the caption; it does not run the job. On commit, a matching preview is
 * kept where possible and a final request is scheduled otherwise. Under incremental_translation
 * the per-caption path does nothing, and plan_translation_units hands the same state to the unit
 * planner.
 */
#include <algorithm>
#include <utility>

#include "caption/selections.hpp"
#include "caption/word_checks.hpp"
#include "engine/engine.hpp"
#include "language/locale.hpp"

namespace tavik_core {

namespace {

constexpr std::string_view kQueueFull = "Translation queue is full; retry explicitly";
constexpr std::string_view kPreviewSuperseded = "Translation preview superseded before execution";

// The caption has a translation into `target` with visible text.
bool has_usable_translation(const std::optional<std::string>& target, const std::optional<Translation>& translation) {
  // The source revision is not compared, so a translation of older text still counts as usable.
  return target && translation && translation->target == *target && !trim_white_space(translation->text).empty();
}

}  // namespace

void Engine::cancel_inflight_translation(EngineUpdate& update) { cancel_in_flight(translation_, update); }

void Engine::cancel_translation_of(const Key& key, EngineUpdate& update) {
  if (translation_.in_flight && translation_.in_flight->key == key) cancel_inflight_translation(update);
}

// Clears both waiting places but not a job in flight; cancel_translation_of handles that one.
void Engine::drop_queued_translation(const Key& key) {
  std::erase_if(translation_.final_queue, [&](const TranslationJob& job) { return job.key == key; });
  translation_.preview_requests.erase(key);
}

std::vector<std::string> Engine::translation_context(const Segment& caption) const {
  std::vector<std::string> context;
  if (config_.context_sentences == 0) return context;
  const auto source = sources_.find(caption.key.source);
  // False as well when the source is unknown.
  const bool by_ordinal = source != sources_.end() && source->second.backend_kind == Backend::soniox;
  const std::vector<const Segment*> before =
      caption_index_.committed_before(caption, by_ordinal, config_.context_sentences);
  context.reserve(before.size());
  // The texts are copied, so the job does not depend on captions that may change or be erased
  // while it waits.
  for (const Segment* earlier : before) context.push_back(earlier->text);
  return context;
}

// Every request gets a new job id, which last_request and the attempt then carry to tie the
// caption to that job. A withheld or missing caption, or no target, returns with nothing changed.
void Engine::schedule_caption_translation(const Key& key, bool final_request, EngineUpdate& update) {
  if (config_.incremental_translation || withheld_.contains(key) || !translation_.target) return;
  const auto found = captions_.find(key);
  if (found == captions_.end()) return;
  Segment& caption = found->second;
  const std::string& target = *translation_.target;

  // Nothing to translate: the running job, waiting jobs and any earlier translation of this
  // caption are all dropped. A last_request of 0 means that no job is expected.
  if (same_language(caption.locale, target)) {
    cancel_translation_of(key, update);
    drop_queued_translation(key);
    caption.translation.reset();
    caption.translation_attempt.reset();
    caption.last_request = 0;
    changed_.insert(key);
    return;
  }

  TranslationJob job;
  job.id = next_id();
  job.key = key;
  job.source_revision = caption.text_revision;
  job.lineage = caption.lineage;
  job.target_generation = translation_.target_generation;
  job.source_locale = caption.locale;
  job.target = target;
  job.text = caption.text;
  job.context = translation_context(caption);
  job.final_request = final_request;
  job.source_range = caption.range;
  // Kept apart because the job is moved into a queue before its id is used again.
  const std::uint64_t job_id = job.id;

  bool refused = false;
  if (final_request) {
    // Dropped before the size check, so a caption's own older job frees its place. With a limit of
    // 4 and four jobs waiting, one of them for this key, three remain and the new one fits.
    drop_queued_translation(key);
    if (translation_.final_queue.size() >= config_.translation_queue) {
      refused = true;
      caption.last_request = 0;
      // A usable translation stays in view when the queue is full. Otherwise a finished, empty
      // translation carrying the error takes its place.
      if (!has_usable_translation(translation_.target, caption.translation)) {
        Translation placeholder;
        placeholder.target = target;
        placeholder.source_revision = caption.text_revision;
        placeholder.request_id = job_id;
        placeholder.source_range = caption.range;
        placeholder.complete = true;
        placeholder.error = std::string(kQueueFull);
        caption.translation = std::move(placeholder);
      }
      update.warnings.emplace_back("translation_backpressure");
    } else {
      translation_.final_queue.push_back(std::move(job));
    }
  } else {
    translation_.preview_requests.insert_or_assign(key, std::move(job));
    // Each call adds at most one entry, so one eviction restores the limit. The lowest id goes:
    // with a limit of 2, ids 7 and 9 waiting and 12 added, 7 is dropped.
    if (translation_.preview_requests.size() > config_.translation_queue) {
      auto oldest = translation_.preview_requests.begin();
      for (auto it = translation_.preview_requests.begin(); it != translation_.preview_requests.end(); ++it) {
        if (it->second.id < oldest->second.id) oldest = it;
      }
      const Key evicted_key = oldest->first;
      const std::uint64_t evicted_id = oldest->second.id;
      translation_.preview_requests.erase(oldest);
      if (const auto evicted = captions_.find(evicted_key); evicted != captions_.end()) {
        auto& attempt = evicted->second.translation_attempt;
        // The attempt is failed only if it still belongs to the evicted job; a newer attempt on
        // that caption is left alone.
        if (attempt && attempt->request_id == evicted_id) {
          attempt->state = TranslationAttemptState::failed;
          attempt->error = std::string(kPreviewSuperseded);
          changed_.insert(evicted_key);
        }
      }
    }
  }

  // A final request cancels a running preview of any caption. A preview request cancels only its
  // own caption's, and only when the text no longer extends what is being translated or the
  // lineage changed: a job on "good mor" survives "good morning" but not "goodbye". A refused
  // request cancels nothing.
  if (!refused && translation_.in_flight && !translation_.in_flight->final_request) {
    const TranslationJob& running = *translation_.in_flight;
    const bool stale = running.key == key &&
                       (!caption.text.starts_with(running.text) || running.lineage != caption.lineage);
    if (final_request || stale) cancel_inflight_translation(update);
  }

  changed_.insert(key);
  if (!refused) caption.last_request = job_id;
  TranslationAttempt attempt;
  attempt.request_id = job_id;
  attempt.source_revision = caption.text_revision;
  attempt.target = target;
  attempt.state = refused ? TranslationAttemptState::failed : TranslationAttemptState::pending;
  if (refused) attempt.error = std::string(kQueueFull);
  caption.translation_attempt = std::move(attempt);
}

// Reuses a preview when it matches the committed caption exactly, finished or still running, and
// schedules a final request otherwise. The caption must exist once reuse is on and a target is
// set, as at() throws on a missing key.
void Engine::refresh_translation_on_commit(const Key& key, EngineUpdate& update) {
  if (!config_.reuse_translation_previews || !translation_.target) {
    schedule_caption_translation(key, true, update);
    return;
  }
  const Segment& caption = captions_.at(key);
  const auto& t = caption.translation;
  const auto& attempt = caption.translation_attempt;
  // The preview must answer the caption's latest request and match its target, revision and range.
  // One made at revision 3 is not reused for a caption committed at revision 4.
  const bool finished_preview = t && caption.last_request != 0 && t->request_id == caption.last_request &&
                                t->target == *translation_.target && t->source_revision == caption.text_revision &&
                                t->source_range == caption.range && t->complete && !t->error &&
                                !trim_white_space(t->text).empty() && attempt &&
                                attempt->request_id == t->request_id &&
                                attempt->state == TranslationAttemptState::complete;
  if (finished_preview) return;
  // Jobs that belong to a translation unit are left out, since they do not stand for a single
  // caption.
  if (translation_.in_flight && !translation_.in_flight_cancelled && !translation_.in_flight->final_request &&
      !translation_.in_flight->unit_id) {
    TranslationJob& running = *translation_.in_flight;
    if (running.id == caption.last_request && running.key == key && running.lineage == caption.lineage &&
        running.source_revision == caption.text_revision && running.source_range == caption.range &&
        running.source_locale == caption.locale && running.target_generation == translation_.target_generation &&
        running.target == *translation_.target && running.text == caption.text) {
      // Promoting the running job avoids a second request for the same text. It also protects the
      // job, because schedule_caption_translation cancels only jobs that are not final.
      running.final_request = true;
      return;
    }
  }
  schedule_caption_translation(key, true, update);
}

void Engine::plan_translation_units(EngineUpdate& update) {
  UnitEnvironment env{captions_,
                      withheld_,
                      changed_,
                      projected_,
                      [this](const Segment& first) {
                        RunSource facts;
                        const auto found = sources_.find(first.key.source);
                        // An unknown source leaves the facts at their defaults.
                        if (found == sources_.end()) return facts;
                        const Source& source = found->second;
                        // A run also counts as ended when its source has moved on: captions from
                        // epoch 5 are ended once the source is at epoch 8, even if it is running.
                        facts.ended = source.state == SourceState::stopped || source.epoch != first.key.epoch ||
                                      source.session != first.session;
                        facts.provider_spaced = source.backend_kind == Backend::soniox;
                        return facts;
                      },
                      [this] { return next_id(); },
                      config_.previews,
                      config_.translation_queue,
                      static_cast<std::size_t>(config_.translation_chunk_chars)};
  // The namespace is spelled out because the plain name would find this member function first.
  tavik_core::plan_translation_units(translation_, env, update);
  // Cleared after planning, because the planner is handed translation_ with these changes still in
  // it.
  translation_.pending_changes.clear();
}

}  // namespace tavik_core
