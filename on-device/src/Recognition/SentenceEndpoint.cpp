/*
 * Finds sentence ends in the recogniser's timed tokens and turns the tokens into cut positions,
 * text and timed words. A token counts as a sentence end after a plain punctuation search and then
 * a regular expression over the joined text of up to five tokens. boundary and text both scan with
 * that test, one for the latest usable cut, the other for the end nearest a given time. Nothing is
 * kept between calls except each thread's compiled pattern.
 */
#include "Recognition/SentenceEndpoint.hpp"

#include <algorithm>
#include <cmath>
#include <memory>

#include <unicode/regex.h>
#include <unicode/unistr.h>

#include "Foundation/TextTrim.hpp"

namespace TavikOnDevice {
namespace {

constexpr double sampleRate = 16000;

bool hasSentencePunctuation(const std::string& text) {
    for (std::string_view mark : {".", "?", "!", "。", "？", "！"})
        if (text.find(mark) != std::string::npos) return true;
    return false;
}

// Three letters must stand before an ASCII mark, so "done." ends a sentence while "Dr." and "3."
// do not; a full-width mark needs no letters. If the pattern cannot be compiled or the match
// fails, the answer is false.
bool matchesSentencePattern(const std::string& text) {
    // One compiled pattern per thread; matchers are not shareable.
    thread_local const std::unique_ptr<icu::RegexPattern> pattern = [] {
        UErrorCode status = U_ZERO_ERROR;
        UParseError parseError;
        std::unique_ptr<icu::RegexPattern> compiled(icu::RegexPattern::compile(
            icu::UnicodeString::fromUTF8(u8"(?:\\p{L}{3}[.!?]|[。？！])\\s*$"), parseError, status));
        return U_SUCCESS(status) ? std::move(compiled) : nullptr;
    }();
    if (!pattern) return false;
    UErrorCode status = U_ZERO_ERROR;
    const icu::UnicodeString input = icu::UnicodeString::fromUTF8(text);
    std::unique_ptr<icu::RegexMatcher> matcher(pattern->matcher(input, status));
    return U_SUCCESS(status) && matcher->find(status) && U_SUCCESS(status);
}

std::string joined(const std::vector<NemoAlignedToken>& tokens, std::size_t from, std::size_t through) {
    std::string out;
    for (std::size_t i = from; i <= through; ++i) out += tokens[i].text;
    return out;
}

std::uint64_t offset(double seconds) { return static_cast<std::uint64_t>(std::trunc(std::max(0.0, seconds * sampleRate))); }

} // namespace

bool SentenceEndpoint::isSentenceEnd(const std::vector<NemoAlignedToken>& tokens, std::size_t index) {
    // The mark must be in this very token; otherwise a blank token after "done." would count as a
    // second end.
    if (!hasSentencePunctuation(tokens[index].text)) return false;
    // A word may be split over several tokens, such as "hel", "lo", ".", so earlier ones are
    // joined to find the three letters.
    return matchesSentencePattern(joined(tokens, index >= 4 ? index - 4 : 0, index));
}

std::optional<SentenceEndpoint::Boundary> SentenceEndpoint::boundary(const std::vector<NemoAlignedToken>& tokens,
                                                                     std::int64_t limit) {
    for (std::size_t i = tokens.size(); i-- > 0;) {
        if (!isSentenceEnd(tokens, i)) continue;
        double t = tokens[i].end();
        // Blank tokens are passed over; if no word follows, t stays at the end of the sentence's
        // own last token.
        for (std::size_t k = i + 1; k < tokens.size(); ++k) {
            if (!TavikServices::isBlank(tokens[k].text)) {
                t = tokens[k].start;
                break;
            }
        }
        // With the next word at 2.2 s the cut is 2.0 s, or 32000 samples. A next word at 1.1 s
        // gives about 14400, below the minimum, so the search goes on to an earlier end.
        const auto cut = static_cast<std::int64_t>(std::max(t - 0.2, 0.0) * sampleRate);
        if (cut >= 16000 && cut < limit)
            return Boundary{cut, joinedText(tokens, i + 1), tokens[i].end(), static_cast<std::int64_t>(i + 1)};
    }
    return std::nullopt;
}

std::optional<std::string> SentenceEndpoint::text(const std::vector<NemoAlignedToken>& tokens, double time) {
    std::optional<std::size_t> chosen;
    double best = 0;
    for (std::size_t i = 0; i < tokens.size(); ++i) {
        if (!isSentenceEnd(tokens, i)) continue;
        const double distance = std::abs(tokens[i].end() - time);
        // The strict comparison keeps the earlier of two equally near ends.
        if (!chosen || distance < best) chosen = i, best = distance;
    }
    if (!chosen || best > 1.5) return std::nullopt;
    return joinedText(tokens, *chosen + 1);
}

std::string joinedText(const std::vector<NemoAlignedToken>& tokens, std::size_t count) {
    std::string out;
    for (std::size_t i = 0; i < count && i < tokens.size(); ++i) out += tokens[i].text;
    return std::string(TavikServices::trimmed(out));
}

std::vector<TavikServices::TimedText> timedWords(const std::vector<NemoAlignedToken>& tokens, const std::string& text,
                                                 TavikServices::SampleRange range) {
    std::size_t first = 0;
    while (first < tokens.size() && TavikServices::isBlank(tokens[first].text)) ++first;
    if (first == tokens.size()) return {};
    std::vector<std::string> pieces;
    for (std::size_t i = first; i < tokens.size(); ++i) pieces.push_back(tokens[i].text);
    // Leading white space of the first piece and trailing white space of the last.
    const std::string& head = pieces.front();
    pieces.front() = head.substr(TavikServices::trimmedRange(head).start);
    // With a single token, head and tail are the same string, so the tail's range is measured only
    // after the front was trimmed.
    std::string& tail = pieces.back();
    const auto tailRange = TavikServices::trimmedRange(tail);
    if (!TavikServices::isBlank(tail)) tail.resize(tailRange.end);
    else tail.clear();
    std::string all;
    for (const auto& piece : pieces) all += piece;
    // When `text` differs from the joined tokens, the times would belong to other words, so none
    // are given.
    if (all != text) return {};
    std::vector<TavikServices::TimedText> words;
    for (std::size_t i = 0; i < pieces.size(); ++i) {
        const NemoAlignedToken& token = tokens[first + i];
        const std::uint64_t start = std::min(range.start + offset(token.start), range.end);
        // The end is raised to the start and then capped at the range's end, so start <= end holds
        // even for token times outside the utterance.
        const std::uint64_t end = std::min(std::max(range.start + offset(token.end()), start), range.end);
        words.push_back({pieces[i], {start, end}});
    }
    return words;
}

} // namespace TavikOnDevice
