#include "wire/utf8.hpp"

#include <gtest/gtest.h>

namespace {

// The one check every reader of outside text uses: well-formed sequences only, and the escaped
// form that quotes ill-formed bytes as text.
TEST(WireUtf8, WellFormedOnlyAndIllFormedBytesEscaped) {
  struct Case {
    std::string text;
    bool valid;
    std::string escaped;
  } cases[] = {
      {"", true, ""},
      {"caf\xC3\xA9 \xE5\xAD\x97\xF0\x9F\x98\x80", true, "caf\xC3\xA9 \xE5\xAD\x97\xF0\x9F\x98\x80"},
      {std::string("a\0b", 3), true, std::string("a\0b", 3)},
      {"\xFF", false, "\\xFF"},
      {"caf\xC3", false, "caf\\xC3"},
      {"\xC0\xAF", false, "\\xC0\\xAF"},              // overlong
      {"\xE0\x80\xAF x", false, "\\xE0\\x80\\xAF x"}, // overlong
      {"\xED\xA0\x80", false, "\\xED\\xA0\\x80"},     // a surrogate
      {"\xF4\x90\x80\x80", false, "\\xF4\\x90\\x80\\x80"}, // past U+10FFFF
  };
  for (const auto& c : cases) {
    EXPECT_EQ(tavik_core::is_valid_utf8(c.text), c.valid) << c.escaped;
    EXPECT_EQ(tavik_core::escaped_utf8(c.text), c.escaped);
    EXPECT_TRUE(tavik_core::is_valid_utf8(tavik_core::escaped_utf8(c.text)));
  }
}

}  // namespace
