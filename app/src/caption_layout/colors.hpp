#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace tavik_app::caption_layout {

// A colour as hue, saturation, lightness and alpha, each 0 to 1.
struct Hsla {
  float h = 0;
  float s = 0;
  float l = 0;
  float a = 0;

  friend bool operator==(const Hsla&, const Hsla&) = default;
};

inline constexpr Hsla kWhite{0, 0, 1, 1};

// 0xRRGGBBAA to HSLA by the standard RGB-to-HSL conversion.
Hsla rgba_to_hsla(std::uint32_t rgba);

// The text colour of a run: the speaker palette entry n mod 4 for "speaker_<n>", else white.
Hsla speaker_color(const std::optional<std::string>& label);

}  // namespace tavik_app::caption_layout
