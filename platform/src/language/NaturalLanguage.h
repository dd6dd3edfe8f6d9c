#pragma once

// Natural-language services: text segmentation (ICU break iterators) and language identification
// of a text (CLD2 on Linux, a table in tests).

#include <cstddef>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tavik::platform::language {

// A half-open range of UTF-8 code units in a text.
struct TextRange {
    std::size_t lower = 0;
    std::size_t upper = 0;

    friend bool operator==(const TextRange&, const TextRange&) = default;
};

// The sentences of `text` by the sentence rules of `language` (a BCP-47 tag; "" for the root rules),
// covering the whole text with their trailing spaces.
std::vector<TextRange> sentences(std::string_view text, std::string_view language = "");
// The word tokens of `text`: segments holding a letter, digit or ideograph (no spaces, no punctuation).
std::vector<TextRange> words(std::string_view text);
// The user-perceived characters of `text`.
std::vector<TextRange> graphemes(std::string_view text);
// The code points of `text` that are letters or marks (general categories L and M), in order.
std::string letters(std::string_view text);

struct LanguageHypothesis {
    std::string language; // a BCP-47 language code ("en", "zh", "zh-Hant")
    double probability = 0;

    friend bool operator==(const LanguageHypothesis&, const LanguageHypothesis&) = default;
};

// Identifies the language a text is written in.
class LanguageIdentifier {
public:
    virtual ~LanguageIdentifier() = default;
    // At most `maximum` hypotheses, most probable first.
    virtual std::vector<LanguageHypothesis> hypotheses(std::string_view text, std::size_t maximum) const = 0;
    // The most probable language; none when the text gives no clear answer.
    virtual std::optional<std::string> dominantLanguage(std::string_view text) const;
};

// CLD2: up to three languages with the share of the text each covers; nothing for text it cannot place.
std::shared_ptr<LanguageIdentifier> systemLanguageIdentifier();

// Answers from a table of texts; any other text gets no hypothesis.
class FakeLanguageIdentifier : public LanguageIdentifier {
public:
    std::map<std::string, std::vector<LanguageHypothesis>> answers;

    std::vector<LanguageHypothesis> hypotheses(std::string_view text, std::size_t maximum) const override;
};

} // namespace tavik::platform::language
