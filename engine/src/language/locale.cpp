/*
 * Maps written names of languages and backends to fixed forms and decides whether two tags mean
 * the same language. Tags go through normalize_locale first; language_key reduces the result to
 * language and script, and same_language compares two such keys. Backend names are looked up
 * unchanged in a table indexed by the enum's value.
 */
#include "language/locale.hpp"

#include <array>

#include "translation_units/utf8.hpp"

namespace tavik_core {

namespace {

// Order must follow the Backend enumerators, since parse_backend and backend_name convert between
// index and enum by cast.
constexpr std::array<std::string_view, 8> kBackendNames = {
    "soniox",          "apple-speech",    "qwen3-0.6b",    "qwen3-1.7b",
    "qwen3-0.6b-8bit", "qwen3-1.7b-8bit", "nemotron-0.6b", "nemotron-0.6b-8bit"};

struct Alias {
  std::string_view word;
  std::string_view tag;
};

// Words and tags are lower case because the lookup follows lower-casing; the tag then goes through
// the same checks and re-casing as typed text.
constexpr Alias kAliases[] = {
    {"en", "en-us"},        {"english", "en-us"},   {"zh", "zh-cn"},        {"cmn", "zh-cn"},
    {"chinese", "zh-cn"},   {"mandarin", "zh-cn"},  {"yue", "yue-hk"},      {"cantonese", "yue-hk"},
    {"ja", "ja-jp"},        {"japanese", "ja-jp"},  {"ko", "ko-kr"},        {"korean", "ko-kr"},
    {"es", "es-es"},        {"spanish", "es-es"},   {"fr", "fr-fr"},        {"french", "fr-fr"},
    {"de", "de-de"},        {"german", "de-de"},    {"id", "id-id"},        {"indonesian", "id-id"},
};

constexpr bool is_ascii_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
constexpr char to_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }
constexpr char to_upper(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }

}  // namespace

bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

// The result is a view into `text`. For all-blank text the first loop reaches the end and the
// second does not run, giving an empty view.
std::string_view trim_white_space(std::string_view text) {
  std::size_t begin = 0;
  while (begin < text.size()) {
    const utf8::Decoded d = utf8::decode_at(text, begin);
    if (!is_white_space(d.c)) break;
    begin += d.length;
  }
  std::size_t end = text.size();
  while (end > begin) {
    const utf8::Decoded d = utf8::decode_before(text, end);
    if (!is_white_space(d.c)) break;
    end -= d.length;
  }
  return text.substr(begin, end - begin);
}

Result<Backend> parse_backend(std::string_view name) {
  for (std::size_t i = 0; i < kBackendNames.size(); ++i) {
    if (kBackendNames[i] == name) return static_cast<Backend>(i);
  }
  return kUnsupportedBackend;
}

Result<void> validate_backend(std::string_view name) {
  if (auto backend = parse_backend(name); !backend) return backend.error();
  return {};
}

// A value outside the table gives an empty view.
std::string_view backend_name(Backend backend) {
  const auto index = static_cast<std::size_t>(backend);
  return index < kBackendNames.size() ? kBackendNames[index] : std::string_view{};
}

// Lower-cases and unifies separators, expands an alias, then checks and re-cases each subtag in
// place: " zh_hant_tw " becomes "zh-Hant-TW".
Result<std::string> normalize_locale(std::string_view tag) {
  const std::string_view trimmed = trim_white_space(tag);
  std::string text(trimmed);
  for (char& c : text) c = (c == '_') ? '-' : to_lower(c);
  // An alias must match the whole text: "english" becomes "en-us", while "english-us" stays and
  // fails on its seven-letter first subtag.
  for (const Alias& alias : kAliases) {
    if (alias.word == text) {
      text.assign(alias.tag);
      break;
    }
  }
  std::size_t subtags = 0;
  std::size_t start = 0;
  while (true) {
    const std::size_t dash = text.find('-', start);
    const std::size_t end = dash == std::string::npos ? text.size() : dash;
    const std::size_t length = end - start;
    ++subtags;
    // A zero length catches empty text and leading, doubled or trailing dashes.
    if (subtags > 3 || length < 1 || length > 8) return kInvalidLocale;
    // This rejects "auto", whose four letters are too long for a language.
    if (subtags == 1 && (length < 2 || length > 3)) return kInvalidLocale;
    for (std::size_t i = start; i < end; ++i) {
      // Digits are refused too, so a numeric region such as "es-419" is invalid.
      if (!is_ascii_letter(text[i])) return kInvalidLocale;
    }
    if (subtags > 1) {
      // Four letters are cased as a script ("Hant"), other lengths as a region ("TW").
      if (length == 4) {
        text[start] = to_upper(text[start]);
      } else {
        for (std::size_t i = start; i < end; ++i) text[i] = to_upper(text[i]);
      }
    }
    if (dash == std::string::npos) break;
    start = dash + 1;
  }
  return text;
}

// Regions are dropped except to infer a Chinese script, so "en-US" and "en-GB" share a key while
// "zh-TW" and "zh-CN" do not.
std::optional<LanguageKey> language_key(std::string_view tag) {
  auto normalized = normalize_locale(tag);
  if (!normalized) return std::nullopt;
  const std::string_view text = *normalized;
  LanguageKey key;
  bool hant_region = false;
  std::size_t start = 0;
  for (std::size_t index = 0;; ++index) {
    const std::size_t dash = text.find('-', start);
    const std::string_view part = text.substr(start, dash == std::string_view::npos ? dash : dash - start);
    if (index == 0) {
      // Gives "fil" and "tl" tags the same key.
      key.language = part == "fil" ? std::string("tl") : std::string(part);
    } else if (part.size() == 4) {
      if (!key.script) key.script = std::string(part);
    } else if (part == "TW" || part == "HK" || part == "MO") {
      hant_region = true;
    }
    if (dash == std::string_view::npos) break;
    start = dash + 1;
  }
  // An explicit script outranks the region: "zh-Hans-HK" stays Hans, while "zh-HK" becomes Hant.
  if (!key.script && key.language == "zh") key.script = std::string(hant_region ? "Hant" : "Hans");
  return key;
}

// A tag that does not normalise matches nothing, itself included: "auto" against "auto" is false.
bool same_language(std::string_view a, std::string_view b) {
  // Asked for the same caption locale and target again and again: the last answer is kept
  // (parsing both tags cost a tenth of a recognition revision).
  thread_local std::string last_a;
  thread_local std::string last_b;
  thread_local std::optional<bool> last_same;
  // The cache holds one ordered pair per thread, so it needs no lock, and swapped arguments are
  // worked out afresh.
  if (last_same && a == last_a && b == last_b) return *last_same;
  const auto left = language_key(a);
  const auto right = left ? language_key(b) : std::nullopt;
  last_a.assign(a);
  last_b.assign(b);
  last_same = left && right && *left == *right;
  return *last_same;
}

}  // namespace tavik_core
