/*
 * Checks the caption index against a slow, plain model: a map of captions that is walked in full
 * for each question. A random run adds, commits and removes captions, reporting each change to the
 * index. After each step it compares the committed captions found before a randomly picked one,
 * and the set of captions still open.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>
#include <vector>

#include "engine/caption_index.hpp"

namespace tavik_core {
namespace {

// The committed captions before `caption` as a walk over the whole history finds them:
// same source, epoch and session, sorted stably (from key order) by ordinal or end.
std::vector<Key> walk_history(const std::map<Key, Segment>& captions, const Segment& caption, bool by_ordinal,
                              std::size_t count) {
  std::vector<const Segment*> earlier;
  for (const auto& [key, other] : captions) {
    if (key.source != caption.key.source || key.epoch != caption.key.epoch) continue;
    if (key == caption.key || other.phase != CaptionPhase::committed || other.session != caption.session) continue;
    // By time, a caption ending exactly where this one starts still counts as earlier.
    if (by_ordinal ? other.ordinal < caption.ordinal : other.range.end <= caption.range.start) earlier.push_back(&other);
  }
  std::stable_sort(earlier.begin(), earlier.end(), [by_ordinal](const Segment* a, const Segment* b) {
    return by_ordinal ? a->ordinal < b->ordinal : a->range.end < b->range.end;
  });
  std::vector<Key> out;
  // Keeps the last `count` in ascending order. The min stops the subtraction from wrapping: with 2
  // found and a count of 3, i starts at 0.
  for (std::size_t i = earlier.size() - std::min(count, earlier.size()); i < earlier.size(); ++i) {
    out.push_back(earlier[i]->key);
  }
  return out;
}

// Random histories with repeated end samples, several sessions and epochs, commits and
// removals: the index picks what the walk picks.
TEST(CaptionIndex, CommittedBeforeMatchesAWalkOverTheHistory) {
  // The fixed seed makes a failing step repeat on the next run.
  std::mt19937 random(7);
  const auto pick = [&](std::uint64_t n) { return random() % n; };
  std::map<Key, Segment> captions;
  CaptionIndex index;
  std::uint64_t ordinal = 0;
  for (int step = 0; step < 3000; ++step) {
    // Only 2 * 2 * 60 = 240 keys exist, so 3000 steps often land on a present caption and reach
    // the commit and removal branches.
    const Key key{static_cast<std::uint32_t>(pick(2)), 1 + pick(2), 1 + pick(60)};
    auto found = captions.find(key);
    if (found == captions.end()) {
      Segment& s = captions[key];
      s.key = key;
      s.session = 1 + pick(2);
      s.ordinal = ++ordinal;
      s.range.start = pick(20) * 100;
      s.range.end = s.range.start + pick(3) * 100;
      index.added(s);
    } else if (found->second.phase != CaptionPhase::committed && pick(3) != 0) {
      found->second.phase = CaptionPhase::committed;
      index.committed(found->second);
    } else if (pick(4) == 0) {
      // Told before the erase, while the segment passed by reference still exists.
      index.removed(found->second);
      captions.erase(found);
    }
    const auto any = std::next(captions.begin(), static_cast<std::ptrdiff_t>(pick(captions.size())));
    for (const bool by_ordinal : {true, false}) {
      for (const std::size_t count : {0u, 1u, 3u}) {
        std::vector<Key> found;
        for (const Segment* before : index.committed_before(any->second, by_ordinal, count)) {
          found.push_back(before->key);
        }
        EXPECT_EQ(found, walk_history(captions, any->second, by_ordinal, count))
            << "step " << step << " by_ordinal " << by_ordinal << " count " << count;
      }
    }
    // The map yields keys in ascending order, so the comparison also requires uncommitted() to
    // iterate in that order.
    std::vector<Key> open;
    for (const auto& [k, s] : captions) {
      if (s.phase != CaptionPhase::committed) open.push_back(k);
    }
    EXPECT_EQ(std::vector<Key>(index.uncommitted().begin(), index.uncommitted().end()), open);
    if (::testing::Test::HasFailure()) return;
  }
}

}  // namespace
}  // namespace tavik_core
