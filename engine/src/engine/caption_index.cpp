#include "engine/caption_index.hpp"

#include <algorithm>
#include <limits>

namespace tavik_core {

void CaptionIndex::committed(const Segment& caption) {
  const Key& k = caption.key;
  uncommitted_.erase(k);
  const Entry by_ordinal{k.source, k.epoch, caption.session, caption.ordinal, k};
  const Entry by_end{k.source, k.epoch, caption.session, caption.range.end, k};
  const auto [at, inserted] = committed_.try_emplace(k, by_ordinal, by_end);
  if (!inserted) return;
  by_ordinal_.insert(by_ordinal);
  by_end_.insert(by_end);
}

void CaptionIndex::removed(const Segment& caption) {
  uncommitted_.erase(caption.key);
  const auto found = committed_.find(caption.key);
  if (found == committed_.end()) return;
  by_ordinal_.erase(found->second.first);
  by_end_.erase(found->second.second);
  committed_.erase(found);
}

std::vector<Key> CaptionIndex::committed_before(const Segment& caption, bool by_ordinal, std::size_t count) const {
  std::vector<Key> out;
  if (count == 0) return out;
  const Key& k = caption.key;
  constexpr auto kLast = std::numeric_limits<std::uint64_t>::max();
  const std::set<Entry>& index = by_ordinal ? by_ordinal_ : by_end_;
  // Past the last entry that comes before the caption.
  auto it = by_ordinal ? index.lower_bound({k.source, k.epoch, caption.session, caption.ordinal, Key{}})
                       : index.upper_bound({k.source, k.epoch, caption.session, caption.range.start,
                                            Key{std::numeric_limits<std::uint32_t>::max(), kLast, kLast}});
  while (it != index.begin() && out.size() < count) {
    --it;
    if (it->source != k.source || it->epoch != k.epoch || it->session != caption.session) break;
    if (it->key != k) out.push_back(it->key);
  }
  std::reverse(out.begin(), out.end());
  return out;
}

}  // namespace tavik_core
