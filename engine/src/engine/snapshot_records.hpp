#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "caption/segment.hpp"
#include "caption/value_records.hpp"
#include "engine/error.hpp"

namespace tavik_core {

class JsonWriter;

inline constexpr EngineError kInvalidSnapshotCursorJson{"invalid_snapshot_cursor",
                                                        "Invalid snapshot cursor JSON"};
inline constexpr EngineError kSnapshotCursorLimit{"invalid_snapshot_cursor",
                                                  "Retained snapshot requests are limited to 200 captions"};
inline constexpr std::uint64_t kMaxRetainedSnapshotCaptions = 200;

enum class SourceState : std::uint8_t { starting = 0, running = 1, stopping = 2, stopped = 3, failed = 4 };
enum class LanguageStatus : std::uint8_t { pending = 0, accepted = 1, rejected = 2 };

std::string_view source_state_name(SourceState state);
std::string_view language_status_name(LanguageStatus status);

// The state of one source.
struct SourceStatus {
  std::uint32_t source = 0;
  std::uint64_t epoch = 0;
  std::uint64_t session = 0;
  std::string locale;
  std::string backend;
  bool auxiliary_disabled = false;
  bool diarization_disabled = false;
  bool language_detection_disabled = false;
  SourceState state = SourceState::starting;
  bool automatic = false;
  std::optional<std::string> error;
  std::optional<std::uint64_t> language_boundary;
  std::optional<std::uint64_t> language_request;  // the select_language request awaiting its answer
  std::optional<LanguageStatus> language_status;

  friend bool operator==(const SourceStatus&, const SourceStatus&) = default;
};

// A caption of the history that replaced earlier captions.
struct CaptionReplacement {
  Key key;
  std::vector<Key> previous;

  friend bool operator==(const CaptionReplacement&, const CaptionReplacement&) = default;
};

// A list of caption keys that snapshots share until the engine's list changes. Immutable.
class SharedKeys {
 public:
  using value_type = Key;
  using const_iterator = std::vector<Key>::const_iterator;
  using iterator = const_iterator;

  SharedKeys() = default;
  SharedKeys(std::vector<Key> keys) : keys_(std::make_shared<const std::vector<Key>>(std::move(keys))) {}
  SharedKeys(std::initializer_list<Key> keys) : SharedKeys(std::vector<Key>(keys)) {}

  const std::vector<Key>& keys() const { return keys_ ? *keys_ : kEmpty; }
  const_iterator begin() const { return keys().begin(); }
  const_iterator end() const { return keys().end(); }
  std::size_t size() const { return keys().size(); }
  bool empty() const { return keys().empty(); }

  friend bool operator==(const SharedKeys& a, const SharedKeys& b) { return a.keys() == b.keys(); }
  friend bool operator==(const SharedKeys& a, const std::vector<Key>& b) { return a.keys() == b; }

 private:
  static inline const std::vector<Key> kEmpty;
  std::shared_ptr<const std::vector<Key>> keys_;
};

// Caption records that snapshots share: runs of records in key order, each run shared by
// every snapshot until one of its captions changes. Immutable; reads like a const vector.
// Copies share the list of runs too: copying into a snapshot costs one reference.
class SharedCaptions {
 public:
  using Record = std::shared_ptr<const Segment>;
  using Run = std::vector<Record>;
  using Runs = std::vector<std::shared_ptr<const Run>>;
  using value_type = Segment;

  class const_iterator {
   public:
    using iterator_category = std::forward_iterator_tag;
    using value_type = Segment;
    using difference_type = std::ptrdiff_t;
    using pointer = const Segment*;
    using reference = const Segment&;

    const_iterator() = default;
    const_iterator(const Runs* runs, std::size_t run) : runs_(runs), run_(run) {}
    reference operator*() const { return *(*(*runs_)[run_])[at_]; }
    pointer operator->() const { return &**this; }
    const_iterator& operator++() {
      if (++at_ == (*runs_)[run_]->size()) {
        ++run_;
        at_ = 0;
      }
      return *this;
    }
    const_iterator operator++(int) {
      const_iterator before = *this;
      ++*this;
      return before;
    }
    friend bool operator==(const const_iterator& a, const const_iterator& b) {
      return a.run_ == b.run_ && a.at_ == b.at_;
    }

   private:
    const Runs* runs_ = nullptr;
    std::size_t run_ = 0;
    std::size_t at_ = 0;
  };
  using iterator = const_iterator;

  SharedCaptions() = default;
  SharedCaptions(const std::vector<Segment>& captions);
  SharedCaptions(std::initializer_list<Segment> captions) : SharedCaptions(std::vector<Segment>(captions)) {}
  // Empty runs are left out.
  explicit SharedCaptions(Runs runs);
  // Runs none of which is empty, `size` records in all: nothing to look at in each run.
  SharedCaptions(Runs runs, std::size_t size);

  const Runs& runs() const { return runs_ ? *runs_ : kNoRuns; }
  const_iterator begin() const { return {&runs(), 0}; }
  const_iterator end() const { return {&runs(), runs().size()}; }
  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }

  friend bool operator==(const SharedCaptions& a, const SharedCaptions& b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin());
  }
  friend bool operator==(const SharedCaptions& a, const std::vector<Segment>& b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin());
  }

 private:
  static inline const Runs kNoRuns;
  std::shared_ptr<const Runs> runs_;
  std::size_t size_ = 0;
};

// The engine's versioned view.
struct EngineSnapshot {
  std::uint64_t version = 0;
  std::vector<SourceStatus> sources;
  SharedCaptions captions;
  SharedKeys caption_members;
  std::optional<std::string> target;
  SharedCaptions caption_projections;
  std::vector<Key> withheld_captions;
  std::vector<CaptionReplacement> caption_replacements;

  friend bool operator==(const EngineSnapshot&, const EngineSnapshot&) = default;
};

// A snapshot with the retained captions a cursor's holder lacks.
struct SnapshotChanges {
  EngineSnapshot snapshot;
  std::vector<Key> history_members;
  std::vector<Segment> caption_changes;
};

// What a caller of the snapshot-changes call already holds.
struct SnapshotCursor {
  std::uint64_t after = 0;
  std::uint64_t history_limit = 0;
  std::vector<Key> known_keys;

  friend bool operator==(const SnapshotCursor&, const SnapshotCursor&) = default;
};

// Reads a cursor document. Every failure is kInvalidSnapshotCursorJson; bounds are not checked.
Result<SnapshotCursor> read_snapshot_cursor(std::string_view json);
// kSnapshotCursorLimit when history_limit or known_keys exceed 200.
Result<void> check_snapshot_cursor_limits(const SnapshotCursor& cursor);

void write_source_status(JsonWriter& writer, const SourceStatus& status);
void write_snapshot(JsonWriter& writer, const EngineSnapshot& snapshot);
void write_snapshot_changes(JsonWriter& writer, const SnapshotChanges& changes);

// Append the record's JSON object to `out`; on failure `out` is unchanged and the error
// is kSerializationError.
Result<void> append_source_status_json(std::string& out, const SourceStatus& status);
Result<void> append_snapshot_json(std::string& out, const EngineSnapshot& snapshot);
Result<void> append_snapshot_changes_json(std::string& out, const SnapshotChanges& changes);

Result<std::string> snapshot_to_json(const EngineSnapshot& snapshot);
Result<std::string> snapshot_changes_to_json(const SnapshotChanges& changes);
Result<std::string> source_status_to_json(const SourceStatus& status);

}  // namespace tavik_core
