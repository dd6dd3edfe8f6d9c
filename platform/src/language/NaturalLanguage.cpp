/*
 * Splits UTF-8 text with ICU break iterators and estimates its languages with CLD2. The three
 * splitting functions share segments(), which returns byte ranges; only sentences() passes a
 * language, the others use the root rules. For identification, dominantLanguage() asks the
 * object's own hypotheses() for a single entry, which comes from CLD2 in the system identifier and
 * from a table in the fake one.
 */
#include "language/NaturalLanguage.h"

#include <unicode/brkiter.h>
#include <unicode/uchar.h>
#include <unicode/utext.h>
#include <unicode/utf8.h>

#include <cld2/public/compact_lang_det.h>

#include <algorithm>
#include <memory>

namespace CLD2 {
const char* LanguageCode(Language lang);
}

namespace tavik::platform::language {
namespace {

enum class Unit { sentence, word, grapheme };

std::vector<TextRange> segments(std::string_view text, Unit unit, std::string_view language) {
    std::vector<TextRange> out;
    if (text.empty()) return out;
    UErrorCode status = U_ZERO_ERROR;
    icu::Locale locale = language.empty() ? icu::Locale::getRoot() : icu::Locale::forLanguageTag(std::string(language), status);
    if (U_FAILURE(status)) {
        // A tag ICU rejects falls back to the root rules. The status must be cleared, since ICU
        // calls do nothing when handed one that already holds a failure.
        status = U_ZERO_ERROR;
        locale = icu::Locale::getRoot();
    }
    std::unique_ptr<icu::BreakIterator> iterator;
    switch (unit) {
    case Unit::sentence: iterator.reset(icu::BreakIterator::createSentenceInstance(locale, status)); break;
    case Unit::word: iterator.reset(icu::BreakIterator::createWordInstance(locale, status)); break;
    case Unit::grapheme: iterator.reset(icu::BreakIterator::createCharacterInstance(locale, status)); break;
    }
    UText* utext = utext_openUTF8(nullptr, text.data(), static_cast<std::int64_t>(text.size()), &status);
    if (U_FAILURE(status) || !iterator) {
        utext_close(utext);
        // Without a usable iterator the whole text becomes one range, for words and graphemes too,
        // so callers still get ranges that cover it.
        out.push_back(TextRange{0, text.size()});
        return out;
    }
    // UTF-8 text: break positions are byte offsets.
    iterator->setText(utext, status);
    std::int32_t start = iterator->first();
    for (std::int32_t end = iterator->next(); end != icu::BreakIterator::DONE; start = end, end = iterator->next()) {
        // For "Hi, you" the breaks give [0,2), [2,3), [3,4) and [4,7); the comma and the space
        // have the status UBRK_WORD_NONE, which leaves [0,2) and [4,7). The loop header still
        // moves `start` past a skipped segment.
        if (unit == Unit::word && iterator->getRuleStatus() == UBRK_WORD_NONE) continue;
        out.push_back(TextRange{static_cast<std::size_t>(start), static_cast<std::size_t>(end)});
    }
    utext_close(utext);
    return out;
}

class Cld2Identifier final : public LanguageIdentifier {
public:
    std::vector<LanguageHypothesis> hypotheses(std::string_view text, std::size_t maximum) const override {
        std::vector<LanguageHypothesis> out;
        if (text.empty() || maximum == 0) return out;
        CLD2::Language languages[3];
        int percents[3] = {0, 0, 0};
        double scores[3];
        int textBytes = 0;
        bool reliable = false;
        int validPrefix = 0;
        CLD2::ExtDetectLanguageSummaryCheckUTF8(text.data(), static_cast<int>(text.size()), true, nullptr, 0, languages,
                                                percents, scores, nullptr, &textBytes, &reliable, &validPrefix);
        for (int i = 0; i < 3 && out.size() < maximum; ++i) {
            // Slots without a known language are passed over and do not count toward `maximum`. A
            // share of 70 percent becomes 0.7.
            if (languages[i] == CLD2::UNKNOWN_LANGUAGE || percents[i] <= 0) continue;
            out.push_back(LanguageHypothesis{CLD2::LanguageCode(languages[i]), percents[i] / 100.0});
        }
        // Stable, so languages with equal shares stay in the order CLD2 gave them.
        std::stable_sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.probability > b.probability; });
        return out;
    }
};

} // namespace

std::vector<TextRange> sentences(std::string_view text, std::string_view language) {
    return segments(text, Unit::sentence, language);
}
std::vector<TextRange> words(std::string_view text) { return segments(text, Unit::word, ""); }
std::vector<TextRange> graphemes(std::string_view text) { return segments(text, Unit::grapheme, ""); }

std::string letters(std::string_view text) {
    std::string out;
    std::int32_t length = static_cast<std::int32_t>(text.size());
    for (std::int32_t i = 0; i < length;) {
        std::int32_t start = i;
        UChar32 c;
        U8_NEXT(text.data(), i, length, c);
        // U8_NEXT sets a negative value for ill-formed bytes and has already moved `i` past them,
        // so they are dropped and the loop still advances.
        if (c < 0) continue;
        // The original bytes are copied, not re-encoded: "a1 b" gives "ab", and a combining accent
        // stays behind its letter.
        if (U_GET_GC_MASK(c) & (U_GC_L_MASK | U_GC_M_MASK)) out.append(text.substr(static_cast<std::size_t>(start), static_cast<std::size_t>(i - start)));
    }
    return out;
}

std::optional<std::string> LanguageIdentifier::dominantLanguage(std::string_view text) const {
    auto top = hypotheses(text, 1);
    if (top.empty()) return std::nullopt;
    return top.front().language;
}

std::shared_ptr<LanguageIdentifier> systemLanguageIdentifier() {
    static const std::shared_ptr<LanguageIdentifier> identifier = std::make_shared<Cld2Identifier>();
    return identifier;
}

std::vector<LanguageHypothesis> FakeLanguageIdentifier::hypotheses(std::string_view text, std::size_t maximum) const {
    auto it = answers.find(std::string(text));
    if (it == answers.end()) return {};
    std::vector<LanguageHypothesis> out = it->second;
    // The table's order is kept and nothing sorts it here, so entries must be listed most probable
    // first for dominantLanguage() to pick the right one.
    if (out.size() > maximum) out.resize(maximum);
    return out;
}

} // namespace tavik::platform::language
