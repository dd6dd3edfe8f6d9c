#pragma once

#include <cstddef>
#include <string_view>
#include <vector>

namespace TavikServices {

// A byte range of a UTF-8 text.
struct TextRange {
    std::size_t begin = 0;
    std::size_t end = 0;
    friend bool operator==(const TextRange&, const TextRange&) = default;
};

// The sentences of a UTF-8 text in order, by the Unicode sentence rules of the language of
// `locale` (a locale or a language code), each trimmed of white space and line breaks at both ends;
// empty sentences are dropped. An empty text has none.
std::vector<TextRange> sentenceRanges(std::string_view text, std::string_view locale);

// The text without white space and line breaks at either end.
std::string_view trimWhiteSpace(std::string_view text);

// True when the text holds nothing but punctuation, white space and line breaks (also when empty).
bool isPunctuationOnly(std::string_view text);

} // namespace TavikServices
