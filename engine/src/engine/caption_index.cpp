/*
 * Keeps committed captions in order by ordinal and by end sample, so that those just before a
 * given caption are found without scanning the history. The maps hold pointers to the caller's
 * captions, so a caption must stay at its address from committed() until removed().
 */
#include "engine/caption_index.hpp"

#include <algorithm>
#include <limits>

namespace tavik_core {

void CaptionIndex::committed(const Segment& caption) {
  const Key& k = caption.key;
  uncommitted_.erase(k);
  const Entry by_ordinal{k.source, k.epoch, caption.session, caption.ordinal, k};
  const Entry by_end{k.source, k.epoch, caption.session, caption.range.end, k};
  // Both entries are stored under the key so that removed() erases with the values used here, even
  // if the caption has changed since; a repeated call keeps the first ones.
  const auto [at, inserted] = committed_.try_emplace(k, by_ordinal, by_end);
  if (!inserted) return;
  by_ordinal_.emplace(by_ordinal, &caption);
  by_end_.emplace(by_end, &caption);
}

void CaptionIndex::removed(const Segment& caption) {
  uncommitted_.erase(caption.key);
  const auto found = committed_.find(caption.key);
  if (found == committed_.end()) return;
  by_ordinal_.erase(found->second.first);
  by_end_.erase(found->second.second);
  committed_.erase(found);
}

std::vector<const Segment*> CaptionIndex::committed_before(const Segment& caption, bool by_ordinal,
                                                           std::size_t count) const {
  std::vector<const Segment*> out;
  if (count == 0) return out;
  out.reserve(count);
  const Key& k = caption.key;
  constexpr auto kLast = std::numeric_limits<std::uint64_t>::max();
  const std::map<Entry, const Segment*>& index = by_ordinal ? by_ordinal_ : by_end_;
  // Past the last entry that comes before the caption.
  auto it = by_ordinal ? index.lower_bound({k.source, k.epoch, caption.session, caption.ordinal, Key{}})
                       : index.upper_bound({k.source, k.epoch, caption.session, caption.range.start,
                                            Key{std::numeric_limits<std::uint32_t>::max(), kLast, kLast}});
  // Walks back from the bound, nearest first. By ordinal, captions with an equal ordinal are left
  // out; by end, one ending exactly at the caption's start is taken in.
  while (it != index.begin() && out.size() < count) {
    --it;
    const Entry& entry = it->first;
    if (entry.source != k.source || entry.epoch != k.epoch || entry.session != caption.session) break;
    // A caption of zero length ends at its own start, so the walk by end can reach it.
    if (entry.key != k) out.push_back(it->second);
  }
  std::reverse(out.begin(), out.end());
  return out;
}

}  // namespace tavik_core
