/*
 * Writes statuses, snapshots and snapshot changes as JSON, reads the cursor a caller sends, and
 * builds the caption lists that snapshots share. Each append function works out a size estimate
 * and passes it with a writer to append_record, where a failed write becomes kSerializationError;
 * the to_json functions run the same path on an empty string. Object keys go out in alphabetical
 * order, so a new member belongs at its sorted place. The SharedCaptions constructors keep empty
 * runs out, because the iterator steps through runs without checking for them.
 */
#include "engine/snapshot_records.hpp"

#include <algorithm>
#include <cassert>
#include <numeric>

#include "wire/json_writer.hpp"
#include "wire/record_reader.hpp"

namespace tavik_core {

namespace {

// A name's position here is the index that read_snapshot_cursor switches on, so the two must
// change together.
constexpr std::string_view kCursorFields[] = {"after", "history_limit", "known_keys"};
// A member outside these three names makes the whole document fail.
constexpr wire::RecordShape kCursorShape{kCursorFields, 3, wire::UnknownMembers::reject, 3, wire::first_fields(3)};

template <class Keys>
void write_keys(JsonWriter& w, const Keys& keys) {
  write_array(w, keys, write_key);
}

template <class Captions>
void write_captions(JsonWriter& w, const Captions& captions) {
  write_array(w, captions, write_segment);
}

// Empty projections, replacements and withheld captions are left out altogether, while captions,
// caption_members and sources are written even when empty. A reader has to take a missing list as
// an empty one.
void write_snapshot_object(JsonWriter& w, const EngineSnapshot& s, bool with_projections) {
  w.begin_object();
  w.key("caption_members");
  write_keys(w, s.caption_members);
  if (with_projections && !s.caption_projections.empty()) {
    w.key("caption_projections");
    write_captions(w, s.caption_projections);
  }
  if (!s.caption_replacements.empty()) {
    w.key("caption_replacements");
    write_array(w, s.caption_replacements, [](JsonWriter& out, const CaptionReplacement& replacement) {
      out.begin_object();
      out.key("key");
      write_key(out, replacement.key);
      out.key("previous");
      write_keys(out, replacement.previous);
      out.end_object();
    });
  }
  w.key("captions");
  write_captions(w, s.captions);
  w.key("sources");
  write_array(w, s.sources, write_source_status);
  w.key("target");
  w.string_or_null(s.target);
  w.key("version");
  w.unsigned_integer(s.version);
  if (!s.withheld_captions.empty()) {
    w.key("withheld_captions");
    write_keys(w, s.withheld_captions);
  }
  w.end_object();
}

// Two characters for the brackets and one separator per caption: captions estimated at 100 and 50
// give 2 + 101 + 51 = 154.
template <class Captions>
std::size_t captions_estimate(const Captions& captions) {
  std::size_t size = 2;
  for (const auto& caption : captions) size += estimated_caption_json_size(caption) + 1;
  return size;
}

// Record is deduced from both the record and the writer, so the writer must take exactly that type
// by const reference.
template <class Record>
Result<void> append_record(std::string& out, const Record& record, std::size_t estimate,
                           void (*write)(JsonWriter&, const Record&)) {
  if (!append_json(out, estimate, [&](JsonWriter& w) { write(w, record); })) return kSerializationError;
  return {};
}

// Flat allowances for each part, not a measured length. One source, two member keys and nothing
// else give 256 + 320 + 2 + 2 + 96 = 676. Projections are counted even for a changes record, which
// leaves them out, so the estimate runs high there.
std::size_t snapshot_estimate(const EngineSnapshot& s) {
  std::size_t size = 256 + s.sources.size() * 320 + captions_estimate(s.captions) +
                     captions_estimate(s.caption_projections) +
                     (s.caption_members.size() + s.withheld_captions.size()) * 48;
  for (const auto& replacement : s.caption_replacements) size += 64 + replacement.previous.size() * 48;
  return size;
}

}  // namespace

std::string_view source_state_name(SourceState state) {
  switch (state) {
    case SourceState::starting: return "starting";
    case SourceState::running: return "running";
    case SourceState::stopping: return "stopping";
    case SourceState::stopped: return "stopped";
    case SourceState::failed: return "failed";
  }
  // Reached only by a value outside the enum. With no default case above, a compiler can warn when
  // a new state lacks a name.
  return "starting";
}

std::string_view language_status_name(LanguageStatus status) {
  switch (status) {
    case LanguageStatus::pending: return "pending";
    case LanguageStatus::accepted: return "accepted";
    case LanguageStatus::rejected: return "rejected";
  }
  return "pending";
}

void write_source_status(JsonWriter& w, const SourceStatus& s) {
  w.begin_object();
  w.key("automatic");
  w.boolean(s.automatic);
  w.key("auxiliary_disabled");
  w.boolean(s.auxiliary_disabled);
  w.key("backend");
  w.string(s.backend);
  w.key("diarization_disabled");
  w.boolean(s.diarization_disabled);
  w.key("epoch");
  w.unsigned_integer(s.epoch);
  w.key("error");
  w.string_or_null(s.error);
  // The optional language members are left out when unset, unlike error, which keeps its key.
  if (s.language_boundary) {
    w.key("language_boundary");
    w.unsigned_integer(*s.language_boundary);
  }
  w.key("language_detection_disabled");
  w.boolean(s.language_detection_disabled);
  if (s.language_request) {
    w.key("language_request");
    w.unsigned_integer(*s.language_request);
  }
  if (s.language_status) {
    w.key("language_status");
    w.string(language_status_name(*s.language_status));
  }
  w.key("locale");
  w.string(s.locale);
  w.key("session");
  w.unsigned_integer(s.session);
  w.key("source");
  w.unsigned_integer(s.source);
  w.key("state");
  w.string(source_state_name(s.state));
  w.end_object();
}

void write_snapshot(JsonWriter& w, const EngineSnapshot& snapshot) { write_snapshot_object(w, snapshot, true); }

void write_snapshot_changes(JsonWriter& w, const SnapshotChanges& changes) {
  w.begin_object();
  w.key("caption_changes");
  write_captions(w, changes.caption_changes);
  w.key("history_members");
  write_keys(w, changes.history_members);
  w.key("snapshot");
  // The nested snapshot goes out without caption_projections even when it holds some.
  write_snapshot_object(w, changes.snapshot, false);
  w.end_object();
}

Result<void> append_source_status_json(std::string& out, const SourceStatus& status) {
  return append_record(out, status, 320, write_source_status);
}

Result<void> append_snapshot_json(std::string& out, const EngineSnapshot& snapshot) {
  return append_record(out, snapshot, snapshot_estimate(snapshot), write_snapshot);
}

Result<void> append_snapshot_changes_json(std::string& out, const SnapshotChanges& changes) {
  const std::size_t estimate = snapshot_estimate(changes.snapshot) +
                               captions_estimate(changes.caption_changes) +
                               changes.history_members.size() * 48;
  return append_record(out, changes, estimate, write_snapshot_changes);
}

namespace {
template <class Record>
Result<std::string> to_json(const Record& record, Result<void> (*append)(std::string&, const Record&)) {
  std::string out;
  // On failure the local string is dropped and just the error is returned.
  if (auto written = append(out, record); !written) return written.error();
  return out;
}
}  // namespace

Result<std::string> snapshot_to_json(const EngineSnapshot& snapshot) {
  return to_json(snapshot, &append_snapshot_json);
}
Result<std::string> snapshot_changes_to_json(const SnapshotChanges& changes) {
  return to_json(changes, &append_snapshot_changes_json);
}
Result<std::string> source_status_to_json(const SourceStatus& status) {
  return to_json(status, &append_source_status_json);
}

// Fields are filled in as members arrive, in whatever order the document has them. A failure part
// way discards the half-filled cursor. Limits are a separate step, so a caller runs
// check_snapshot_cursor_limits on the result.
Result<SnapshotCursor> read_snapshot_cursor(std::string_view json) {
  SnapshotCursor cursor;
  const bool read = wire::read_document(json, NestingLimit::every_value, [&](JsonReader& r) {
    return wire::read_record(r, kCursorShape, [&](std::uint32_t i) {
      switch (i) {
        case 0: return wire::read_field(r, cursor.after);
        case 1: return wire::read_field(r, cursor.history_limit);
        default: return wire::read_field(r, cursor.known_keys);
      }
    });
  });
  if (!read) return kInvalidSnapshotCursorJson;
  return cursor;
}

Result<void> check_snapshot_cursor_limits(const SnapshotCursor& cursor) {
  // Exactly 200 passes and 201 is refused, for either value.
  if (cursor.history_limit > kMaxRetainedSnapshotCaptions ||
      cursor.known_keys.size() > kMaxRetainedSnapshotCaptions) {
    return kSnapshotCursorLimit;
  }
  return {};
}

// Copies each caption into a record of its own and puts them all in one run. An empty input leaves
// runs_ null, which runs() answers with the shared empty list.
SharedCaptions::SharedCaptions(const std::vector<Segment>& captions) {
  if (captions.empty()) return;
  auto run = std::make_shared<Run>();
  run->reserve(captions.size());
  for (const Segment& caption : captions) run->push_back(std::make_shared<const Segment>(caption));
  // Read before the next line moves the run away.
  size_ = run->size();
  runs_ = std::make_shared<const Runs>(Runs{std::move(run)});
}

SharedCaptions::SharedCaptions(Runs runs) {
  // An empty run would make the iterator dereference a record that does not exist. Runs of 3, 0
  // and 2 records become two runs with a size of 5.
  std::erase_if(runs, [](const std::shared_ptr<const Run>& run) { return !run || run->empty(); });
  if (runs.empty()) return;
  for (const auto& run : runs) size_ += run->size();
  runs_ = std::make_shared<const Runs>(std::move(runs));
}

// The caller vouches for the runs and the count. The assertions check both only in builds that
// keep them; otherwise size() and empty() answer from `size` as given.
SharedCaptions::SharedCaptions(Runs runs, std::size_t size) : size_(size) {
  assert(std::all_of(runs.begin(), runs.end(), [](const auto& run) { return run && !run->empty(); }));
  assert(std::accumulate(runs.begin(), runs.end(), std::size_t{0},
                         [](std::size_t n, const auto& run) { return n + run->size(); }) == size);
  if (!runs.empty()) runs_ = std::make_shared<const Runs>(std::move(runs));
}

}  // namespace tavik_core
