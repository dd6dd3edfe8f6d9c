#include <gtest/gtest.h>

#include "caption_layout/emoji.hpp"

namespace tavik_app::caption_layout {
namespace {

TEST(EmojiClusters, ShownAsEmojiByDefaultOrWhenAsked) {
  struct Case {
    const char* cluster;
    bool emoji;
  };
  const Case cases[] = {
      {"\xF0\x9F\x98\x80", true},                                      // grinning face
      {"\xE2\x98\x95", true},                                          // hot beverage, emoji by default
      {"\xE2\x9D\xA4\xEF\xB8\x8F", true},                              // heart + U+FE0F
      {"\xE2\x9D\xA4", false},                                         // heart alone is text
      {"1\xEF\xB8\x8F\xE2\x83\xA3", true},                             // keycap one
      {"1", false},
      {"#", false},
      {"\xC2\xA9", false},                                             // copyright sign
      {"\xF0\x9F\x87\xAB\xF0\x9F\x87\xB7", true},                      // flag
      {"\xF0\x9F\x91\x8D\xF0\x9F\x8F\xBD", true},                      // thumbs up, skin tone
      {"\xF0\x9F\x91\xA9\xE2\x80\x8D\xF0\x9F\x92\xBB", true},          // woman technologist (ZWJ)
      {"a", false},
      {"\xE4\xB8\xAD", false},                                         // CJK ideograph
      {"\xD9\x85", false},                                             // Arabic letter
      {"", false},
  };
  for (const Case& c : cases) EXPECT_EQ(is_emoji_cluster(c.cluster), c.emoji) << c.cluster;
}

}  // namespace
}  // namespace tavik_app::caption_layout
