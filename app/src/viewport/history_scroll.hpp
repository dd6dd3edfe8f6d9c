#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "selection/selection_document.hpp"

namespace tavik_app::viewport {

// One piece of a fragment on one visual line of the history, in content coordinates.
struct HistoryRow {
  selection::FragmentKey key;
  std::uint64_t start = 0;  // bytes, relative to the fragment's start
  std::uint64_t end = 0;
  float top = 0;
  float bottom = 0;

  friend bool operator==(const HistoryRow&, const HistoryRow&) = default;
};

// The history's reading position, anchored to a piece of text rather than to a pixel
// offset so that it holds while new captions arrive.
struct HistoryScroll {
  struct Anchor {
    selection::FragmentKey key;
    std::uint64_t offset = 0;
    float distance = 0;  // the anchored line's top minus the scroll position

    friend bool operator==(const Anchor&, const Anchor&) = default;
  };

  std::optional<Anchor> anchor;
  float pending_delta = 0;  // positive scrolls towards older captions
  bool detached = false;

  // The scroll position in 0..max_offset; consumes `pending_delta` and re-anchors.
  float position(const std::vector<HistoryRow>& rows, float max_offset);
};

}  // namespace tavik_app::viewport
