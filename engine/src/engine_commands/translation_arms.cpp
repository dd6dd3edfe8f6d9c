/*
 * Hands out translation jobs one at a time, applies the answers, and handles retries, a new target
 * language and confirmed text boundaries. The job being worked on sits in the in_flight slot of
 * translation_, and nothing else is handed out until it is empty. Unit jobs are tried first, then
 * the final queue, then previews. Answers are matched by request id and, for caption jobs, by
 * lineage, text and target generation, because the caption may have changed while the job was out.
 */
#include <algorithm>
#include <utility>

#include "caption/word_checks.hpp"
#include "engine/engine.hpp"
#include "language/locale.hpp"
#include "translation_units/utf8.hpp"

namespace tavik_core {

namespace {

constexpr EngineError kInvalidTranslation{"invalid_translation", "A provider error must complete the request"};
constexpr EngineError kUnknownSegment{"unknown_segment", "Caption is no longer retained"};
constexpr EngineError kInvalidTranslationBoundary{"invalid_translation_boundary",
                                                  "Confirmation must end at a source text boundary"};
constexpr std::string_view kSuperseded = "Translation superseded";

// Unicode scalar values of UTF-8 text.
std::size_t scalar_count(std::string_view text) {
  return static_cast<std::size_t>(std::count_if(
      text.begin(), text.end(), [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }));
}

// A caption without words passes, since all_of is true for an empty list.
bool words_inside(const Segment& caption) {
  return std::all_of(caption.words.begin(), caption.words.end(), [&](const TimedText& w) {
    return w.range.start >= caption.range.start && w.range.end <= caption.range.end;
  });
}

}  // namespace

Result<EngineUpdate> Engine::hand_out_translation(bool final_only) {
  EngineUpdate update;
  TranslationState& t = translation_;
  // Another round runs only after a stale job was dropped. That job has already left its queue, so
  // the loop cannot pick it again.
  while (!t.in_flight) {
    if (auto unit_job = hand_out_unit_job(t, final_only)) {
      update.translation = std::move(unit_job);
      break;
    }
    std::optional<TranslationJob> candidate;
    if (!t.final_queue.empty()) {
      candidate = std::move(t.final_queue.front());
      t.final_queue.pop_front();
    } else if (!final_only) {
      auto chosen = t.preview_requests.end();
      for (auto it = t.preview_requests.begin(); it != t.preview_requests.end(); ++it) {
        if (config_.translation_preview_max_chars) {
          // A preview over the limit is skipped but stays queued, and a caption that is gone
          // counts as partial. The limit is in characters, not bytes: with a limit of 80, a
          // partial of 81 waits.
          const auto caption = captions_.find(it->second.key);
          const bool partial = caption == captions_.end() || caption->second.phase == CaptionPhase::partial;
          if (partial && scalar_count(it->second.text) > *config_.translation_preview_max_chars) continue;
        }
        // The requests are keyed by caption, so the lowest id has to be searched for to serve the
        // oldest first.
        if (chosen == t.preview_requests.end() || it->second.id < chosen->second.id) chosen = it;
      }
      if (chosen != t.preview_requests.end()) {
        candidate = std::move(chosen->second);
        t.preview_requests.erase(chosen);
      }
    }
    if (!candidate) break;

    t.in_flight = std::move(candidate);
    // Answers must exceed this number, so the first one needs a sequence of at least 1.
    t.in_flight_sequence = 0;
    t.in_flight_cancelled = false;
    TranslationJob& job = *t.in_flight;
    const auto caption = captions_.find(job.key);
    // The job is dropped if its caption is withheld or gone, or has had a newer request since; the
    // emptied slot lets the loop try the next.
    if (withheld_.contains(job.key) || caption == captions_.end() || caption->second.last_request != job.id) {
      t.in_flight.reset();
      continue;
    }
    const Segment& c = caption->second;
    // Words and speakers are refreshed only while the caption still has the exact text and range
    // of the job; otherwise the timings would belong to other words. The job goes out either way.
    if (c.text_revision == job.source_revision && c.text == job.text && job.source_range == c.range &&
        words_inside(c)) {
      job.words = c.words;
      job.speakers = c.speakers;
    }
    update.translation = job;
  }
  return finish_update(std::move(update), false);
}

// Applies a partial or complete answer to the job in flight. Text and error are checked before the
// request id, so a malformed answer is an error even when it is late. An error counts only in a
// complete answer.
Result<EngineUpdate> Engine::apply_translation(const Command::Translation& command) {
  if (auto valid = check_text(command.text); !valid) return valid.error();
  if (command.error) {
    if (auto valid = check_text(*command.error); !valid) return valid.error();
    if (!command.complete) return kInvalidTranslation;
  }
  TranslationState& t = translation_;
  if (!t.in_flight || t.in_flight->id != command.request_id) return ignore(EngineUpdate{});
  // A copy, because a complete answer empties the slot below while the job is still needed to the
  // end.
  const TranslationJob job = *t.in_flight;
  EngineUpdate update;
  if (job.unit_id) {
    apply_translation_result(t, job, command.sequence, command.text, command.complete, command.error, command.runs,
                             update);
    return finish_update(std::move(update), true);
  }

  const bool runs_usable = runs_fit(command.runs, command.text, job.words);
  // This holds for complete answers too: after a partial with sequence 3, the closing one needs at
  // least 4.
  if (command.sequence <= t.in_flight_sequence) return ignore(std::move(update));
  t.in_flight_sequence = command.sequence;
  // Freed before the caption is checked, so the next job can go out even if this answer turns out
  // to be of no use.
  if (command.complete) t.in_flight.reset();

  const auto preview = t.preview_requests.find(job.key);
  const TranslationJob* newer_preview =
      preview != t.preview_requests.end() && preview->second.lineage == job.lineage &&
              preview->second.source_revision > job.source_revision
          ? &preview->second
          : nullptr;

  const auto found = captions_.find(job.key);
  // The caption may have grown since the job was made: an answer for "good" still serves "good
  // morning", but not "god". A changed target generation rules the answer out.
  if (found == captions_.end() || withheld_.contains(job.key) || found->second.lineage != job.lineage ||
      !found->second.text.starts_with(job.text) || job.target_generation != t.target_generation) {
    return ignore(std::move(update));
  }
  Segment& caption = found->second;
  const bool blank = trim_white_space(command.text).empty();
  std::optional<std::string> error = command.error;
  // A complete answer without visible text counts as a failure; a blank partial does not.
  if (!error && command.complete && blank) error = std::string(kNoTranslationText);

  bool touched = false;
  if (caption.last_request == command.request_id && caption.translation_attempt &&
      caption.translation_attempt->request_id == command.request_id) {
    TranslationAttempt& attempt = *caption.translation_attempt;
    if (!command.complete) {
      // A partial answer leaves the attempt pending: a change only when it was not.
      touched = attempt.state != TranslationAttemptState::pending;
      attempt.state = TranslationAttemptState::pending;
    } else {
      attempt.state = !blank && !error ? TranslationAttemptState::complete : TranslationAttemptState::failed;
      attempt.error = error;
      touched = true;
    }
  }

  // A newer preview may already have replaced last_request while it waits for the slot. With
  // request 40 in flight and 41 queued for a later revision of the same lineage, the answer to 40
  // is still shown until 41 has its turn.
  const bool current = caption.last_request == command.request_id ||
                       (newer_preview != nullptr && newer_preview->id == caption.last_request);
  if (!current) {
    // Closes a partial translation left by this superseded request, keeping its text, so it does
    // not stay unfinished for good.
    if (caption.translation && caption.translation->request_id == command.request_id && command.complete) {
      caption.translation->complete = true;
      caption.translation->error = error ? *error : std::string(kSuperseded);
      touched = true;
    }
  } else if (!blank && !error) {
    Translation translation;
    translation.target = job.target;
    translation.text = command.text;
    translation.source_revision = job.source_revision;
    translation.request_id = command.request_id;
    translation.complete = command.complete;
    translation.source_range = job.source_range;
    if (runs_usable) translation.runs = command.runs;
    caption.translation = std::move(translation);
    touched = true;
  } else if (command.complete) {
    update.warnings.emplace_back("translation_failed");
    // A failure does not wipe out a usable translation for the same target. One from another
    // request stays as it is; one built from this request's partials keeps its text and is marked
    // complete with the error.
    const bool has_good = caption.translation && caption.translation->target == job.target &&
                          !caption.translation->text.empty();
    if (!has_good) {
      Translation failed;
      failed.target = job.target;
      failed.text = command.text;
      failed.source_revision = job.source_revision;
      failed.request_id = command.request_id;
      failed.complete = true;
      failed.error = error;
      failed.source_range = job.source_range;
      caption.translation = std::move(failed);
    } else if (caption.translation->request_id == command.request_id) {
      caption.translation->complete = true;
      caption.translation->error = error;
    }
    touched = true;
  }

  if (!touched) return ignore(std::move(update));
  changed_.insert(job.key);
  if (caption.phase == CaptionPhase::committed) update.records.push_back(caption);
  return finish_update(std::move(update), true);
}

// Restarts translation units as well when incremental translation is on, then schedules the whole
// caption. If that puts a job for the caption in the final queue, the job is marked to force a
// refresh.
Result<EngineUpdate> Engine::retry_translation(const Command::RetryTranslation& command) {
  if (!captions_.contains(command.key)) return kUnknownSegment;
  EngineUpdate update;
  if (config_.incremental_translation) {
    retry_translation_units(translation_, command.key, [this] { return next_id(); }, update);
  }
  schedule_caption_translation(command.key, true, update);
  for (TranslationJob& job : translation_.final_queue) {
    if (job.key == command.key) {
      job.force_refresh = true;
      break;
    }
  }
  const Segment& caption = captions_.at(command.key);
  if (caption.phase == CaptionPhase::committed) update.records.push_back(caption);
  return finish_update(std::move(update), true);
}

Result<EngineUpdate> Engine::change_target(const Command::Target& command) {
  std::optional<std::string> target;
  if (command.locale) {
    auto normalized = normalize_locale(*command.locale);
    if (!normalized) return normalized.error();
    target = std::move(*normalized);
  }
  TranslationState& t = translation_;
  // Compared after normalising, so another spelling of the current locale changes nothing. No
  // locale at all means no target.
  if (target == t.target) return ignore(EngineUpdate{});

  EngineUpdate update;
  t.target = std::move(target);
  // Makes answers to earlier jobs unusable even if the target returns to its old value: from
  // generation 1, two changes lead to 3, which an old job does not match.
  ++t.target_generation;
  t.final_queue.clear();
  t.preview_requests.clear();
  t.unit_jobs.clear();
  cancel_inflight_translation(update);

  for (auto& [key, caption] : captions_) {
    changed_.insert(key);
    caption.translation_attempt.reset();
    caption.last_request = 0;
    // Only committed captions may keep their old translation, and only if the new target is not
    // their own language. A committed German caption with French text keeps it when the target
    // becomes English and loses it when the target becomes German.
    const bool keeps = caption.phase == CaptionPhase::committed &&
                       (!t.target || !same_language(*t.target, caption.locale));
    if (!keeps) caption.translation.reset();
  }
  if (config_.previews && t.target) {
    // Open captions of the current epoch and session get a new preview if they contain a word
    // character. The keys are gathered first, so scheduling does not run while captions_ is being
    // walked.
    const std::vector<Key> open = collect_caption_keys(captions_, [this](const Segment& caption) -> std::optional<Key> {
      const auto source = sources_.find(caption.key.source);
      if (caption.phase == CaptionPhase::committed || !has_word_character(caption.text) || source == sources_.end() ||
          source->second.epoch != caption.key.epoch || source->second.session != caption.session) {
        return std::nullopt;
      }
      return caption.key;
    });
    for (const Key& key : open) schedule_caption_translation(key, false, update);
  }
  return finish_update(std::move(update), true);
}

Result<EngineUpdate> Engine::record_translation_boundary(const Command::TranslationBoundary& command) {
  const auto found = captions_.find(command.key);
  if (found == captions_.end() || found->second.asr_sequence != command.sequence) return ignore(EngineUpdate{});
  const std::string& text = found->second.text;
  // The offset counts bytes and must not split a character: in a text made of one two-byte
  // character, 0 and 2 are accepted and 1 is refused.
  if (command.confirmed_bytes > text.size() || !utf8::is_boundary(text, command.confirmed_bytes)) {
    return kInvalidTranslationBoundary;
  }
  ++translation_.inputs_revision;
  // A later confirmation for the same caption replaces the earlier one. The text revision is
  // stored with it, so it can be told which text the offset belongs to.
  translation_.boundaries.insert_or_assign(
      command.key, BoundaryRecord{found->second.text_revision, command.confirmed_bytes, command.utterance_end});
  return finish_update(EngineUpdate{}, true);
}

}  // namespace tavik_core
