/*
 * Splits UTF-8 text into trimmed byte ranges, one per sentence, with ICU's rules for the locale's
 * language. Cuts are gathered first and the text is then walked from cut to cut, so the closing
 * cut alone still yields the whole text when ICU fails.
 */
#include "Translation/SentenceRanges.hpp"

#include "Models/ModelLanguages.hpp"

#include <unicode/brkiter.h>
#include <unicode/locid.h>
#include <unicode/utext.h>

#include <memory>
#include <string>

namespace TavikServices {

std::vector<ByteRange> sentenceRanges(std::string_view text, std::string_view locale) {
    std::vector<ByteRange> ranges;
    if (text.empty()) return ranges;

    // Cut points: the start of every sentence but the first. Without a working break iterator the
    // whole text is one piece.
    std::vector<std::size_t> cuts;
    UErrorCode status = U_ZERO_ERROR;
    const std::string language = ModelLanguages::language(locale);
    std::unique_ptr<icu::BreakIterator> sentences(
        icu::BreakIterator::createSentenceInstance(icu::Locale(language.c_str()), status));
    UText* utext = utext_openUTF8(nullptr, text.data(), static_cast<std::int64_t>(text.size()), &status);
    if (U_SUCCESS(status) && sentences) {
        sentences->setText(utext, status);
        if (U_SUCCESS(status)) {
            // Over a UTF-8 UText, ICU's positions are byte offsets, so they index the text
            // directly.
            for (std::int32_t at = sentences->next(); at != icu::BreakIterator::DONE; at = sentences->next()) {
                if (static_cast<std::size_t>(at) < text.size()) cuts.push_back(static_cast<std::size_t>(at));
            }
        }
    }
    utext_close(utext);

    std::size_t start = 0;
    cuts.push_back(text.size());
    for (std::size_t cut : cuts) {
        const ByteRange inner = trimmedRange(text.substr(start, cut - start));
        // Trimmed offsets are relative to the piece, so start is added: "Hi. Bye." gives 0 to 3
        // and 4 to 8. Blank pieces are dropped.
        if (inner.end > inner.start) ranges.push_back(ByteRange{start + inner.start, start + inner.end});
        start = cut;
    }
    return ranges;
}

} // namespace TavikServices
