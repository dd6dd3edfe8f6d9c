/*
 * Pins how locale tags and backend names are parsed and when two tags count as the same language.
 * Tables of input and expected output run through loops that name the failing row. The parsers
 * return a value or an error, so their loops assert ok() before reading either.
 */
#include <gtest/gtest.h>

#include <string>

#include "language/locale.hpp"

namespace tavik_core {
namespace {

TEST(LanguageLocale, NormalisesAcceptedForms) {
  // After the language, casing goes by the length of a subtag and not by its place: zh-tw-hant
  // becomes zh-TW-Hant. A bare en gains a default region, while pt has none and stays as it is.
  const std::pair<const char*, const char*> cases[] = {
      {" EN_us \t", "en-US"},     {"english", "en-US"},      {"Cantonese", "yue-HK"}, {"zh_hant_tw", "zh-Hant-TW"},
      {"sr-latn-rs", "sr-Latn-RS"}, {"pt", "pt"},            {"ZH-cn", "zh-CN"},      {"zh_CN", "zh-CN"},
      {"zh_cn", "zh-CN"},         {"zh", "zh-CN"},           {"cmn", "zh-CN"},        {"chinese", "zh-CN"},
      {"MANDARIN", "zh-CN"},      {"yue", "yue-HK"},         {"ja", "ja-JP"},         {"japanese", "ja-JP"},
      {"ko", "ko-KR"},            {"korean", "ko-KR"},       {"es", "es-ES"},         {"spanish", "es-ES"},
      {"fr", "fr-FR"},            {"french", "fr-FR"},       {"de", "de-DE"},         {"german", "de-DE"},
      {"id", "id-ID"},            {"indonesian", "id-ID"},   {"en", "en-US"},         {"zh-tw-hant", "zh-TW-Hant"},
      {"fil-ph", "fil-PH"},       {"\u3000en-gb\u00a0\u2028", "en-GB"}, {"xy-abcdefgh", "xy-ABCDEFGH"}};
  for (const auto& [in, out] : cases) {
    auto normalized = normalize_locale(in);
    ASSERT_TRUE(normalized.ok()) << in;
    EXPECT_EQ(*normalized, out) << in;
  }
}

TEST(LanguageLocale, RefusesMalformedTags) {
  // The alias english is refused once a region follows it. Digits, doubled or dangling separators,
  // a fourth subtag and a subtag of nine letters fail too.
  for (const char* bad : {"auto", "", "   ", "e", "english-us", "es-419", "a-b-c-d", "zh-hans-cn-x", "engl",
                          "en--us", "-en", "en-", "en-abcdefghi", "en us", "é", "en-US\xff", "zh_hans_cn_x"}) {
    auto normalized = normalize_locale(bad);
    ASSERT_FALSE(normalized.ok()) << bad;
    EXPECT_EQ(normalized.error(), kInvalidLocale) << bad;
  }
}

TEST(LanguageLocale, Backends) {
  for (const char* name : {"soniox", "apple-speech", "qwen3-0.6b", "qwen3-1.7b", "qwen3-0.6b-8bit", "qwen3-1.7b-8bit",
                           "nemotron-0.6b", "nemotron-0.6b-8bit"}) {
    auto backend = parse_backend(name);
    ASSERT_TRUE(backend.ok()) << name;
    EXPECT_EQ(backend_name(*backend), name);
    EXPECT_TRUE(validate_backend(name).ok());
  }
  // Backend names must match exactly: unlike locales, they get no trimming, case folding or
  // underscore folding.
  for (const char* bad : {"Soniox", " soniox", "soniox ", "", "whisper", "apple_speech"}) {
    auto backend = parse_backend(bad);
    ASSERT_FALSE(backend.ok()) << bad;
    EXPECT_EQ(backend.error(), kUnsupportedBackend);
    EXPECT_FALSE(validate_backend(bad).ok());
  }
}

TEST(LanguageLocale, LanguageKeys) {
  // For Chinese the region implies the script, HK and MO giving Hant, but a written script wins
  // and a bare zh falls back to Hans. yue gets no script, and fil is keyed as tl.
  EXPECT_EQ(language_key("zh-HK"), (LanguageKey{"zh", "Hant"}));
  EXPECT_EQ(language_key("zh-Hans-HK"), (LanguageKey{"zh", "Hans"}));
  EXPECT_EQ(language_key("zh"), (LanguageKey{"zh", "Hans"}));
  EXPECT_EQ(language_key("zh-MO"), (LanguageKey{"zh", "Hant"}));
  EXPECT_EQ(language_key("yue"), (LanguageKey{"yue", std::nullopt}));
  EXPECT_EQ(language_key("zh-tw-hant"), (LanguageKey{"zh", "Hant"}));
  EXPECT_EQ(language_key("fil-PH"), (LanguageKey{"tl", std::nullopt}));
  EXPECT_EQ(language_key("sr-Latn"), (LanguageKey{"sr", "Latn"}));
  EXPECT_FALSE(language_key("auto").has_value());
}

TEST(LanguageLocale, SameLanguage) {
  const std::tuple<const char*, const char*, bool> cases[] = {
      {"en-US", "en-GB", true},  {"zh-CN", "zh-Hans-SG", true}, {"zh-TW", "zh-CN", false}, {"fil-PH", "tl", true},
      {"yue-HK", "zh-HK", false}, {"cmn", "zh-SG", true},       {"zh-HK", "zh-TW", true},  {"sr-Latn", "sr-Cyrl", false},
      {"sr-Latn", "sr", false},  {"auto", "auto", false},       {"en", "bogus-tag-x-y", false}, {"EN", "en_au", true}};
  // Both orders are checked because the relation must be symmetric. A tag without a key equals
  // nothing, so auto does not even match itself.
  for (const auto& [a, b, same] : cases) {
    EXPECT_EQ(same_language(a, b), same) << a << " / " << b;
    EXPECT_EQ(same_language(b, a), same) << b << " / " << a;
  }
}

TEST(LanguageLocale, TrimWhiteSpace) {
  EXPECT_EQ(trim_white_space(" \t\n\v\f\r\u0085\u00a0x y\u2000\u200a\u202f\u205f\u3000\u1680"), "x y");
  EXPECT_EQ(trim_white_space("\u200bx"), "\u200bx");  // zero-width space is not White_Space
  EXPECT_EQ(trim_white_space("   "), "");
  // An invalid UTF-8 byte counts as text and stays, while the space after it is still trimmed.
  EXPECT_EQ(trim_white_space("\xff "), "\xff");
  EXPECT_EQ(trim_white_space(""), "");
}

}  // namespace
}  // namespace tavik_core
