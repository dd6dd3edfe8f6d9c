/*
 * Builds runs, captions and snapshots with fixed defaults, so that a presenter test spells out
 * only the fields it is about.
 */
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "presenter/caption_presenter.hpp"

namespace tavik_app::testing {

using caption_transport::DisplayCaption;
using caption_transport::DisplayRun;

inline DisplayRun run(std::string text, std::optional<std::string> speaker = std::nullopt) {
  return DisplayRun{std::move(text), std::move(speaker), std::nullopt};
}

// A caption of source 0 with ordinal and segment `n`, spanning [start, end) samples.
inline DisplayCaption caption(std::uint64_t n, std::string text, std::uint64_t start = 0,
                              std::uint64_t end = 16'000) {
  DisplayCaption c;
  c.caption.key = {0, 0, n};
  c.caption.ordinal = n;
  c.caption.session = 1;
  c.caption.locale = "en-US";
  c.caption.text = std::move(text);
  c.caption.range = {start, end};
  // The stylings that tests attach carry revision 1 too; with a different number here their runs
  // would be ignored.
  c.caption.text_revision = 1;
  return c;
}

inline presenter::DisplaySnapshot snapshot(std::uint64_t version, const std::vector<DisplayCaption>& captions,
                                           std::optional<std::string> target = std::nullopt) {
  presenter::DisplaySnapshot s;
  s.version = version;
  s.target = std::move(target);
  // Each call allocates new records, so a test of unit reuse must copy a snapshot instead of
  // building it twice.
  for (const auto& c : captions) s.captions.push_back(std::make_shared<const DisplayCaption>(c));
  return s;
}

}  // namespace tavik_app::testing
