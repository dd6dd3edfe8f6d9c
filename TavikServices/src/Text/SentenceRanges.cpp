/*
 * Cuts UTF-8 text into sentences with ICU's break iterator and trims white space by code point,
 * not by byte. Results are byte offsets into, or views of, the caller's text, which is never
 * copied. The trimming helper serves both the sentence list and trimWhiteSpace().
 */
#include "Text/SentenceRanges.hpp"

#include <unicode/brkiter.h>
#include <unicode/uchar.h>
#include <unicode/utext.h>
#include <unicode/utf8.h>

#include <memory>
#include <string>

#include "Models/ModelLanguages.hpp"

namespace TavikServices {
namespace {

bool isSpace(UChar32 c) { return u_isUWhiteSpace(c) || c == 0x2028 || c == 0x2029; }

// Code point at byte `i` of `text`, moving `i` past it; U+FFFD for invalid bytes.
UChar32 nextCodePoint(std::string_view text, std::size_t& i) {
    // U8_NEXT moves at least one byte even over an invalid sequence and then gives a negative
    // value, so loops built on this always end.
    UChar32 c;
    int32_t at = static_cast<int32_t>(i);
    U8_NEXT(text.data(), at, static_cast<int32_t>(text.size()), c);
    i = static_cast<std::size_t>(at);
    return c < 0 ? 0xFFFD : c;
}

// Moves both ends inwards: "  Hi. " with 0 and 6 gives 2 and 5. A range of white space alone ends
// with begin equal to end.
TextRange trimmed(std::string_view text, std::size_t begin, std::size_t end) {
    std::size_t i = begin;
    while (i < end) {
        std::size_t next = i;
        if (!isSpace(nextCodePoint(text, next))) break;
        i = next;
    }
    begin = i;
    while (end > begin) {
        int32_t at = static_cast<int32_t>(end);
        UChar32 c;
        U8_PREV(text.data(), static_cast<int32_t>(begin), at, c);
        // An invalid byte counts as text and stops the trimming.
        if (c < 0 || !isSpace(c)) break;
        end = static_cast<std::size_t>(at);
    }
    return TextRange{begin, end};
}

} // namespace

std::vector<TextRange> sentenceRanges(std::string_view text, std::string_view locale) {
    std::vector<TextRange> ranges;
    if (text.empty()) return ranges;
    UErrorCode status = U_ZERO_ERROR;
    std::string language = ModelLanguages::language(locale);
    std::unique_ptr<icu::BreakIterator> sentences(
        icu::BreakIterator::createSentenceInstance(icu::Locale(language.c_str()), status));
    UText* utext = utext_openUTF8(nullptr, text.data(), static_cast<int64_t>(text.size()), &status);
    // Without a usable iterator the whole trimmed text serves as one sentence, so no text is lost.
    if (U_FAILURE(status) || !sentences) {
        if (utext) utext_close(utext);
        TextRange whole = trimmed(text, 0, text.size());
        if (whole.end > whole.begin) ranges.push_back(whole);
        return ranges;
    }
    sentences->setText(utext, status);
    // Break positions of a UTF-8 UText are byte offsets.
    int32_t start = sentences->first();
    // Each break ends one sentence and begins the next: "Hi. Go." breaks at 0, 4 and 7 and gives 0
    // to 3 and 4 to 7 after trimming.
    for (int32_t end = sentences->next(); end != icu::BreakIterator::DONE; start = end, end = sentences->next()) {
        TextRange range = trimmed(text, static_cast<std::size_t>(start), static_cast<std::size_t>(end));
        if (range.end > range.begin) ranges.push_back(range);
    }
    utext_close(utext);
    return ranges;
}

std::string_view trimWhiteSpace(std::string_view text) {
    TextRange range = trimmed(text, 0, text.size());
    return text.substr(range.begin, range.end - range.begin);
}

bool isPunctuationOnly(std::string_view text) {
    for (std::size_t i = 0; i < text.size();) {
        UChar32 c = nextCodePoint(text, i);
        // u_ispunct covers the punctuation categories only; symbols such as "+" or "$" make the
        // result false.
        if (!u_ispunct(c) && !isSpace(c)) return false;
    }
    return true;
}

} // namespace TavikServices
