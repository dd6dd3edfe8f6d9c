#pragma once

// Reading the recogniser's timed tokens: where a sentence ends, where a long utterance may be cut,
// the first-pass sentence in a second-pass text, and timed words for recognition events. Pure
// functions; times are seconds, positions samples at 16 kHz.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "NemoAlignment.hpp"
#include "Records/CaptionRecords.hpp"

namespace TavikOnDevice {

using TavikNemotron::NemoAlignedToken;

struct SentenceEndpoint {
    struct Boundary {
        std::int64_t samples = 0; // cut position from the start of the utterance's audio
        std::string text;         // tokens up to the sentence end, joined and trimmed
        double tokenEnd = 0;      // end of the sentence-final token
        std::int64_t tokenCount = 0;
        friend bool operator==(const Boundary&, const Boundary&) = default;
    };

    // Token `index` holds sentence punctuation and the last five tokens through it end with three
    // letters and one of ".", "!", "?" (or one full-width mark), then only white space.
    static bool isSentenceEnd(const std::vector<NemoAlignedToken>& tokens, std::size_t index);
    // The latest sentence end whose cut (0.2 s before the next word) lies in [1 s, limit).
    static std::optional<Boundary> boundary(const std::vector<NemoAlignedToken>& tokens, std::int64_t limit);
    // The text through the sentence end nearest to `time`, when it is at most 1.5 s away.
    static std::optional<std::string> text(const std::vector<NemoAlignedToken>& tokens, double time);
};

// The texts of the first `count` tokens joined, trimmed.
std::string joinedText(const std::vector<NemoAlignedToken>& tokens, std::size_t count);

// One word per token inside `range`, when the token texts make up `text`; else none.
std::vector<TavikServices::TimedText> timedWords(const std::vector<NemoAlignedToken>& tokens, const std::string& text,
                                                 TavikServices::SampleRange range);

// One closed utterance, from the recognition step to its final decoding.
struct Utterance {
    std::uint64_t id = 0;
    TavikServices::SampleRange range;
    std::vector<float> samples; // from the range's start; after a sentence cut also what followed it
    std::string text;
    std::vector<NemoAlignedToken> tokens;
    std::optional<double> sentenceEnd;
};

} // namespace TavikOnDevice
