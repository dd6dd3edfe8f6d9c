/*
 * Finds the byte range left after trimming UTF-8 text, walking whole code points inwards from both
 * ends. With punctuation on, "  hi. " gives {2, 4}; without it, {2, 5}.
 */
#include "Foundation/TextTrim.hpp"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

namespace TavikServices {
namespace {

bool isTrimmable(UChar32 c, bool punctuation) {
    // ICU's macros report an ill-formed sequence as a negative value, which must not reach the
    // property lookups and stops the trimming.
    if (c < 0) return false;
    if (u_isUWhiteSpace(c)) return true;
    return punctuation && u_ispunct(c);
}

} // namespace

ByteRange trimmedRange(std::string_view text, bool punctuation) {
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
    const auto length = static_cast<std::int32_t>(text.size());
    std::int32_t start = 0;
    while (start < length) {
        std::int32_t next = start;
        UChar32 c;
        U8_NEXT(bytes, next, length, c);
        if (!isTrimmable(c, punctuation)) break;
        start = next;
    }
    std::int32_t end = length;
    // The backward walk stops at `start`, so an all-blank text ends with both offsets at its
    // length.
    while (end > start) {
        std::int32_t previous = end;
        UChar32 c;
        U8_PREV(bytes, start, previous, c);
        if (!isTrimmable(c, punctuation)) break;
        end = previous;
    }
    return ByteRange{static_cast<std::size_t>(start), static_cast<std::size_t>(end)};
}

} // namespace TavikServices
