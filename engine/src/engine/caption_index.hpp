#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <set>
#include <utility>
#include <vector>

#include "caption/segment.hpp"

namespace tavik_core {

// Indexes kept beside the caption history so that work on one caption does not walk the
// whole history: the captions not yet committed, and the committed captions of each
// source, epoch and session ordered by ordinal and by end sample. A committed caption
// never changes again; it only leaves the history.
class CaptionIndex {
 public:
  // A caption entered the history (not committed).
  void added(const Segment& caption) { uncommitted_.insert(caption.key); }
  // The caption has just been committed.
  void committed(const Segment& caption);
  // The caption is about to leave the history.
  void removed(const Segment& caption);

  // Keys of the captions not yet committed, in key order.
  const std::set<Key>& uncommitted() const { return uncommitted_; }

  // The last `count` committed captions of the caption's source, epoch and session that
  // come before it (by ordinal, or by ending at or before its start), oldest first; equal
  // orders rank in key order. They point into the history (no lookup by key): valid until
  // the caption is removed.
  std::vector<const Segment*> committed_before(const Segment& caption, bool by_ordinal, std::size_t count) const;

 private:
  struct Entry {
    std::uint32_t source = 0;
    std::uint64_t epoch = 0;
    std::uint64_t session = 0;
    std::uint64_t order = 0;
    Key key;
    friend auto operator<=>(const Entry&, const Entry&) = default;
  };

  std::set<Key> uncommitted_;
  // The two entries of each committed caption, as recorded at its commit.
  std::map<Key, std::pair<Entry, Entry>> committed_;
  std::map<Entry, const Segment*> by_ordinal_;
  std::map<Entry, const Segment*> by_end_;
};

}  // namespace tavik_core
