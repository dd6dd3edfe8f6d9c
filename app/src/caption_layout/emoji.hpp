#pragma once

#include <string_view>

namespace tavik_app::caption_layout {

// Whether a grapheme cluster (UTF-8) shows as an emoji: it holds a character drawn as an emoji
// by default, or it starts with one that may be and asks to be (U+FE0F or a keycap).
bool is_emoji_cluster(std::string_view cluster);

}  // namespace tavik_app::caption_layout
