#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "audio/audio_range.hpp"
#include "caption/segment.hpp"
#include "caption/value_records.hpp"
#include "engine/caption_index.hpp"
#include "engine/config.hpp"
#include "engine/error.hpp"
#include "engine/snapshot_records.hpp"
#include "engine/source.hpp"
#include "engine/update.hpp"
#include "engine_commands/command.hpp"
#include "translation_units/translation_state.hpp"

namespace tavik_core {

class SnapshotPublisher;

inline constexpr EngineError kUnknownSource{"unknown_source", "Unknown audio source"};
// What source lifecycle, speaker and selection commands answer for a source they do not know.
inline constexpr EngineError kUnknownSourceLifecycle{"unknown_source", "Unknown source"};
inline constexpr EngineError kInvalidSnapshotRequest{
    "invalid_snapshot_cursor", "Expected up to 200 history captions and a current snapshot cursor"};
inline constexpr EngineError kInvalidText{"invalid_text", "Text exceeds 64 KiB or contains a NUL byte"};

// At most 64 KiB and no NUL byte.
Result<void> check_text(std::string_view text);

// One caption engine: its configuration, state and snapshot publisher. Not thread-safe:
// callers serialise access. Dropping the engine closes its publisher.
class Engine {
 public:
  // Validates the configuration, then builds the engine with its initial snapshot.
  static Result<Engine> create(Config config);

  Engine(Engine&&) noexcept;
  Engine& operator=(Engine&&) = delete;
  Engine(const Engine&) = delete;
  ~Engine();

  const Config& config() const { return config_; }
  const std::optional<std::string>& target() const { return translation_.target; }
  std::uint64_t version() const { return version_; }
  std::uint64_t target_generation() const { return translation_.target_generation; }
  const TranslationState& translation_state() const { return translation_; }
  const std::shared_ptr<SnapshotPublisher>& publisher() const { return publisher_; }

  // Takes the next engine-wide id (epochs, sessions, requests, ordinals).
  std::uint64_t next_id() { return next_id_++; }

  Result<EngineUpdate> apply(const Command& command);
  Result<EngineUpdate> push_audio(std::uint32_t source, std::uint64_t session, std::uint64_t start,
                                  std::span<const float> samples);
  // The source's retained range of samples.
  Result<AudioRange> audio_window(std::uint32_t source) const;
  // Copies the samples [start, end) of the source into `out`.
  Result<void> read_audio(std::uint32_t source, std::uint64_t start, std::uint64_t end, float* out) const;

  EngineSnapshot snapshot(bool include_projections = true) const;
  // The same, with every caption record copied afresh rather than shared with the last
  // published snapshot (for checks).
  EngineSnapshot rebuilt_snapshot() const;
  Result<SnapshotChanges> snapshot_changes(const SnapshotCursor& cursor) const;
  Result<SourceStatus> source_status(std::uint32_t source) const;

  // Read access for inspection.
  const std::map<Key, Segment>& captions() const { return captions_; }
  const std::map<std::uint32_t, Source>& sources() const { return sources_; }
  const std::set<Key>& withheld() const { return withheld_; }

 private:
  Engine(Config config, std::shared_ptr<SnapshotPublisher> publisher);

  // Ends every operation that may change the engine: a new version and a published snapshot
  // when a caption changed or `force` is set.
  EngineUpdate finish_update(EngineUpdate update, bool force);
  // Finishes an update that did not apply.
  EngineUpdate ignore(EngineUpdate update) {
    update.ignored = true;
    return finish_update(std::move(update), false);
  }

  // Source lifecycle.
  Result<EngineUpdate> start_source(const Command::Start& command);
  Result<EngineUpdate> ready_source(const Command::Ready& command);
  Result<EngineUpdate> stop_source(const Command::Stop& command);
  Result<EngineUpdate> retire_source(const Command::Retired& command);
  Result<EngineUpdate> fail_source(const Command::Failure& command);
  Result<EngineUpdate> finalize_source(const Command::AsrFinalized& command);

  // Recognition results into captions.
  Result<EngineUpdate> apply_recognition(const Key& key, std::uint64_t sequence, AudioRange range,
                                         const std::string& text, bool is_final,
                                         const std::vector<TimedText>& words, bool provider);
  Result<EngineUpdate> insert_recognition(const Key& key, std::uint64_t sequence, std::uint64_t start,
                                          std::uint64_t end, const std::string& text, bool is_final,
                                          const std::vector<TimedText>& words, bool provider);
  bool upsert_caption_text(const Key& key, std::uint64_t sequence, std::uint64_t start, std::uint64_t end,
                           const std::string& text, bool is_final, const std::vector<TimedText>& words,
                           EngineUpdate& update);
  EngineUpdate remove_caption(const Key& key, std::uint64_t sequence);
  void finalize_through(std::uint32_t source, std::uint64_t epoch, std::uint64_t through, EngineUpdate& update);
  void commit_settled_captions(std::uint32_t source, bool force, EngineUpdate& update);
  std::optional<Key> oldest_evictable_caption() const;
  // False when the history is full and no caption may be evicted for a new `key`.
  bool make_room_for(const Key& key);
  // Removes the caption and its queued translation work; false when it was not there.
  bool erase_caption(const Key& key);
  Result<EngineUpdate> apply_provider_recognition(const Command::ProviderRecognition& command);
  Result<EngineUpdate> apply_alignment(const Command::Alignment& command);

  // Speakers and auxiliary analysis.
  Result<EngineUpdate> apply_speakers(std::uint32_t source, std::uint64_t session, std::uint64_t revision,
                                      std::optional<AudioRange> range, const std::vector<SpeakerSpan>& spans,
                                      const std::vector<SpeakerFrame>& frames);
  enum class AuxiliaryKind : std::uint8_t { all, diarization, language_detection };
  Result<EngineUpdate> disable_auxiliary(std::uint32_t source, std::uint64_t session, AuxiliaryKind kind);

  // Snapshots.
  // Non-withheld captions in display order, and every caption key in key order.
  struct CaptionLayout {
    std::uint64_t revision = 0;
    std::vector<const Segment*> shown;
    std::vector<Key> shown_keys;  // the keys of `shown`, side by side
    std::size_t sorted_from = 0;  // shown_keys from here on are in key order
    SharedKeys members;
  };
  // Built again only after captions_moved().
  const CaptionLayout& caption_layout() const;
  // Call when a caption is added, removed, withheld, released or moved in display order.
  void captions_moved() { ++layout_revision_; }
  EngineSnapshot build_snapshot(const std::vector<const Segment*>& shown, bool include_projections) const;
  // The projected, shown captions in key order, each copied.
  SharedCaptions projected_records() const;
  // The caption's shared record: the one made since its last change, or a new copy, which
  // is kept when `keep` is set (projected captions; shown ones are kept in last_shown_).
  SharedCaptions::Record record_of(const Segment& caption, bool keep) const;
  // The last `visible_segments` of `shown`, sharing the records of the last snapshot built
  // where their captions have not changed since.
  SharedCaptions shown_records(const std::vector<const Segment*>& shown) const;
  // Drops the shared records of these captions: they changed.
  void forget_records(const std::set<Key>& keys);
  // A caption changed in what snapshots write without a new version (a repeated result's new
  // sequence): its records are made again, in the projections too.
  void renew_records(const Key& key);
  // Brings projections_ to this version: only the runs holding a caption in `changed` are
  // made again, and only those captions copied.
  void refresh_projections(const std::set<Key>& changed);
  void remake_projection_runs(const std::set<Key>& changed);

  // Caption translation state. The caption-by-caption queue and translation units plug in here.
  void schedule_caption_translation(const Key& key, bool final_request, EngineUpdate& update);
  void refresh_translation_on_commit(const Key& key, EngineUpdate& update);
  void drop_queued_translation(const Key& key);
  // Cancels the in-flight job when it belongs to `key`.
  void cancel_translation_of(const Key& key, EngineUpdate& update);
  void plan_translation_units(EngineUpdate& update);
  // Marks the in-flight job cancelled and tells the host, once.
  void cancel_inflight_translation(EngineUpdate& update);
  // Texts of the committed captions before this one, oldest first.
  std::vector<std::string> translation_context(const Segment& caption) const;

  // Translation commands.
  Result<EngineUpdate> hand_out_translation(bool final_only);
  Result<EngineUpdate> apply_translation(const Command::Translation& command);
  Result<EngineUpdate> retry_translation(const Command::RetryTranslation& command);
  Result<EngineUpdate> change_target(const Command::Target& command);
  Result<EngineUpdate> record_translation_boundary(const Command::TranslationBoundary& command);

  // Language switching.
  Result<EngineUpdate> request_switch(std::uint32_t source, std::string_view locale,
                                      const std::optional<std::string>& backend,
                                      std::optional<std::uint64_t> replay_from, bool manual);
  // Continues `update`; an unchanged locale and backend still switch when `force` is set.
  Result<EngineUpdate> switch_language(std::uint32_t source, std::string_view locale,
                                       const std::optional<std::string>& backend,
                                       std::optional<std::uint64_t> replay_from, bool manual, bool force,
                                       EngineUpdate update);

  // Replay after a switch.
  void end_replay(std::uint32_t source, std::string_view reason, EngineUpdate& update);
  Result<EngineUpdate> accept_replay_candidate(const Key& key, std::uint64_t sequence, std::uint64_t start,
                                               std::uint64_t end, const std::string& text, bool is_final,
                                               const std::vector<TimedText>& words);
  // Marks the candidates ending by `through` final, then tries the cut-over.
  void complete_replay(std::uint32_t source, std::uint64_t through, EngineUpdate& update);
  // Cuts over when the replay is complete; true when the replay has ended either way.
  bool try_complete_replay(std::uint32_t source, EngineUpdate& update);
  void reorder_epoch_captions(std::uint32_t source, std::uint64_t epoch);
  Result<EngineUpdate> replay_timed_out(const Command::ReplayTimeout& command);

  // Language selection.
  Result<EngineUpdate> enable_language_selection(const Command::EnableLanguageSelection& command);
  Result<EngineUpdate> resume_automatic(const Command::ResumeAutomatic& command);
  Result<EngineUpdate> apply_speech_segment(const Command::SpeechSegment& command);
  Result<EngineUpdate> apply_utterance_consumed(const Command::UtteranceConsumed& command);
  Result<EngineUpdate> apply_formal_language(const Command::FormalLanguage& command);
  Result<EngineUpdate> apply_language_selected(const Command::LanguageSelected& command);
  Result<EngineUpdate> apply_language_verification(const Command::LanguageVerification& command);
  Result<EngineUpdate> apply_lid(const Command::Lid& command);
  Result<EngineUpdate> select_language_from_evidence(std::uint32_t source, std::uint64_t epoch,
                                                     const Evidence& evidence);
  Result<EngineUpdate> accept_language_selection(std::uint32_t source, const AcceptedSelection& accepted,
                                                 std::uint64_t through, EngineUpdate update);
  void request_finish_utterance(std::uint32_t source, std::uint64_t through, EngineUpdate& update);
  void note_speech_boundary(std::uint32_t source, std::uint64_t sample);
  void discard_pending_selection(Source& source);
  // Captions of the source ending after this sample wait for a pending language decision.
  std::optional<std::uint64_t> commit_hold_after(const Source& source) const;

  Config config_;
  std::uint64_t version_ = 0;
  std::uint64_t next_id_ = 1;
  std::shared_ptr<SnapshotPublisher> publisher_;

  TranslationState translation_;
  std::map<std::uint32_t, Source> sources_;
  std::map<Key, Segment> captions_;
  CaptionIndex caption_index_;
  std::set<Key> changed_;
  std::set<Key> withheld_;
  std::map<Key, std::uint64_t> changed_at_;
  std::set<std::pair<std::uint64_t, Key>> changes_by_version_;  // changed_at_ by version
  std::set<Key> projected_;
  std::map<Key, std::vector<Key>> replacements_;
  std::uint64_t layout_revision_ = 1;
  std::uint64_t cleaned_layout_ = 0;  // the layout revision the keyed sets were last cleaned at
  mutable CaptionLayout layout_;
  // The projected captions the last published snapshot shares, and the version and
  // withheld captions they were made for.
  SharedCaptions projections_;
  // Shared records of projected captions that have not changed since they were made.
  mutable std::map<Key, SharedCaptions::Record> records_;
  // The shown records of the last snapshot built, in display order, and which of them
  // belong to captions that changed since (a lookup in records_ for each shown caption cost
  // a third of a revision).
  mutable std::shared_ptr<const SharedCaptions::Run> last_shown_;
  mutable std::vector<bool> last_shown_stale_;
  std::uint64_t projections_version_ = 0;
  std::set<Key> projections_withheld_;
};

}  // namespace tavik_core
