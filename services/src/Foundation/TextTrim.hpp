#pragma once

#include <cstddef>
#include <string_view>

// Trimming UTF-8 text by Unicode properties. Invalid bytes count as ordinary characters.
namespace TavikServices {

struct ByteRange {
    std::size_t start = 0;
    std::size_t end = 0;
    friend bool operator==(const ByteRange&, const ByteRange&) = default;
};

// The part of `text` left after removing white space and line breaks (and, with `punctuation`,
// punctuation characters too) from both ends; an empty text gives {0, 0}, an all-blank one an
// empty range.
ByteRange trimmedRange(std::string_view text, bool punctuation = false);

inline std::string_view trimmed(std::string_view text, bool punctuation = false) {
    const ByteRange range = trimmedRange(text, punctuation);
    return text.substr(range.start, range.end - range.start);
}

// Empty after trimming white space and line breaks.
inline bool isBlank(std::string_view text) { return trimmed(text).empty(); }

} // namespace TavikServices
