#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "engine/error.hpp"

namespace tavik_core {

inline constexpr EngineError kInvalidLocale{"invalid_locale", "Expected an explicit language tag, not auto"};
inline constexpr EngineError kUnsupportedBackend{"unsupported_backend",
                                                 "Unknown ASR model; no silent backend fallback"};

// The recognition backends the engine accepts.
enum class Backend : std::uint8_t {
  soniox,
  system_speech,  // "apple-speech"
  qwen3_0_6b,
  qwen3_1_7b,
  qwen3_0_6b_8bit,
  qwen3_1_7b_8bit,
  nemotron_0_6b,
  nemotron_0_6b_8bit,
};

// The backend a name denotes (exact, case-sensitive, untrimmed), or kUnsupportedBackend.
Result<Backend> parse_backend(std::string_view name);
Result<void> validate_backend(std::string_view name);
std::string_view backend_name(Backend backend);

// The canonical form of a locale tag, or kInvalidLocale.
Result<std::string> normalize_locale(std::string_view tag);

// What two tags must share to count as the same language.
struct LanguageKey {
  std::string language;
  std::optional<std::string> script;

  friend bool operator==(const LanguageKey&, const LanguageKey&) = default;
};

std::optional<LanguageKey> language_key(std::string_view tag);
bool same_language(std::string_view a, std::string_view b);

// Unicode White_Space.
bool is_white_space(char32_t c);
// `text` without leading and trailing White_Space characters (UTF-8).
std::string_view trim_white_space(std::string_view text);

}  // namespace tavik_core
