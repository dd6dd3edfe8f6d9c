/*
 * Decides from Unicode character properties whether one grapheme cluster is an emoji, in a single
 * pass that stops early at a character with default emoji presentation.
 */
#include "caption_layout/emoji.hpp"

#include <unicode/uchar.h>

#include "translation_units/utf8.hpp"

namespace tavik_app::caption_layout {

bool is_emoji_cluster(std::string_view cluster) {
  bool may_be_emoji = false;
  bool asks_for_emoji = false;
  for (std::size_t i = 0; i < cluster.size();) {
    const auto d = tavik_core::utf8::decode_at(cluster, i);
    const auto c = static_cast<UChar32>(d.c);
    if (u_hasBinaryProperty(c, UCHAR_EMOJI_PRESENTATION)) return true;
    // Digits have the emoji property, so "1" alone gives false while "1" with U+FE0F and U+20E3
    // gives true.
    if (i == 0) may_be_emoji = u_hasBinaryProperty(c, UCHAR_EMOJI) || u_hasBinaryProperty(c, UCHAR_EXTENDED_PICTOGRAPHIC);
    if (c == 0xFE0F || c == 0x20E3) asks_for_emoji = true;
    i += d.length;
  }
  return may_be_emoji && asks_for_emoji;
}

}  // namespace tavik_app::caption_layout
