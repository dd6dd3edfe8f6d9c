#pragma once

#include <string>
#include <vector>

#include "caption_layout/caption_layout.hpp"
#include "caption_layout/fake_text_system.hpp"

namespace tavik_app::testing {

using caption_layout::DisplaySource;
using caption_layout::UnitText;

inline caption_transport::DisplayRun plain(std::string text, std::optional<std::string> speaker = std::nullopt) {
  return {std::move(text), std::move(speaker), std::nullopt};
}

// A unit with `words` words of original text and, when `translated`, as many of translation.
inline UnitText words_unit(std::uint64_t ordinal, int words, bool translated = true, bool starts_paragraph = false) {
  UnitText u;
  std::string text;
  for (int i = 0; i < words; ++i) text += (i ? " word" : "word");
  u.original = {plain(text)};
  if (translated) u.translation = {plain(text)};
  u.ordinal = ordinal;
  u.starts_paragraph = starts_paragraph;
  return u;
}

inline DisplaySource source(std::uint32_t id, std::vector<UnitText> units, std::string label = "") {
  return DisplaySource{std::move(label), std::move(units), id, false};
}

// A text system whose glyphs are font size / 2 wide, and a window at a scale factor.
struct LayoutBench {
  caption_layout::FakeTextSystem text_system;
  caption_layout::LayoutWindow window(float scale = 1) { return {scale, &text_system}; }
};

}  // namespace tavik_app::testing
