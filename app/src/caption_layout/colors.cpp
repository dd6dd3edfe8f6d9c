/*
 * Turns packed RGBA colours into HSLA and gives speakers their text colour: a label picks a
 * palette entry, which goes through the same conversion, and a label without a speaker number
 * stays white.
 */
#include "caption_layout/colors.hpp"

#include <algorithm>

#include "presenter/caption_presenter.hpp"

namespace tavik_app::caption_layout {

namespace {
constexpr std::uint32_t kSpeakerPalette[] = {0x7CDCE8FF, 0xEFA9D9FF, 0xF0D58AFF, 0xA6BCFFFF};
}  // namespace

Hsla rgba_to_hsla(std::uint32_t rgba) {
  const float r = static_cast<float>((rgba >> 24) & 0xFF) / 255.0f;
  const float g = static_cast<float>((rgba >> 16) & 0xFF) / 255.0f;
  const float b = static_cast<float>((rgba >> 8) & 0xFF) / 255.0f;
  const float a = static_cast<float>(rgba & 0xFF) / 255.0f;
  const float max = std::max({r, g, b});
  const float min = std::min({r, g, b});
  const float l = (max + min) / 2.0f;
  const float delta = max - min;
  float s = 0;
  // Lightness 0 or 1 would make a divisor zero, so black and white keep saturation 0.
  if (l > 0.0f && l < 1.0f) s = l < 0.5f ? delta / (2.0f * l) : delta / (2.0f - 2.0f * l);
  float h = 0;
  if (delta > 0.0f) {
    if (max == r) {
      // With red largest and g < b the quotient is negative; adding 6 keeps the hue within 0..1.
      // For 0xEFA9D9FF, -48/70 + 6 = 5.31, so h = 0.886.
      h = (g - b) / delta + (g < b ? 6.0f : 0.0f);
    } else if (max == g) {
      h = (b - r) / delta + 2.0f;
    } else {
      h = (r - g) / delta + 4.0f;
    }
    h /= 6.0f;
  }
  return {h, s, l, a};
}

Hsla speaker_color(const std::optional<std::string>& label) {
  if (!label) return kWhite;
  const auto n = presenter::speaker_number(*label);
  if (!n) return kWhite;
  return rgba_to_hsla(kSpeakerPalette[*n % 4]);
}

}  // namespace tavik_app::caption_layout
