/*
 * Groups timed tokens into sentences and a result text, and merges the token lists of two
 * overlapping audio pieces. Both merges start from the same overlap search, which may already give
 * the finished list; otherwise each pairs up matching tokens in its own way and a shared step
 * assembles the list from the pairs. The run-based merge throws when its match is too weak, while
 * the subsequence merge falls back to a cut in time. The remaining code renders output records,
 * figures and errors as text.
 */
#include "NemoAlignment.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <string_view>

#include "Foundation/TextTrim.hpp"

namespace TavikNemotron {
namespace {

bool contains(std::string_view text, std::string_view part) { return text.find(part) != std::string_view::npos; }

void sortByStart(std::vector<NemoAlignedToken>& tokens) {
    std::stable_sort(tokens.begin(), tokens.end(),
                     [](const NemoAlignedToken& a, const NemoAlignedToken& b) { return a.start < b.start; });
}

// The limit is strict: with an overlap of 2 seconds the starts must lie less than 1 second apart,
// and an overlap of 0 matches nothing. Texts are not compared.
bool tokensMatch(const NemoAlignedToken& a, const NemoAlignedToken& b, double overlap) {
    return a.id == b.id && std::abs(a.start - b.start) < overlap / 2;
}

// The common first steps of both merges: either a finished result, or the two overlap windows.
struct Overlap {
    // When set, this is the finished merge and the window fields below are not to be used.
    std::optional<std::vector<NemoAlignedToken>> result;
    std::size_t prevOffset = 0; // position of overlapPrev's first token in previous
    std::size_t prevCount = 0;
    std::size_t nextCount = 0; // overlapNext is next's head
};

// Both lists must be non-empty. If previous ends at 10.0 and next starts at 8.0, the cutoff is
// 9.0: previous gives the tokens that end by then, next those that start at or after it. A token
// of previous that spans the cutoff is left out.
std::vector<NemoAlignedToken> cutAtMidpoint(const std::vector<NemoAlignedToken>& previous,
                                            const std::vector<NemoAlignedToken>& next) {
    const double cutoff = (previous.back().end() + next.front().start) * 0.5;
    std::vector<NemoAlignedToken> out;
    for (const auto& token : previous)
        if (token.end() <= cutoff) out.push_back(token);
    for (const auto& token : next)
        if (token.start >= cutoff) out.push_back(token);
    return out;
}

// Relies on both lists being in time order, as each scan stops at the first token outside its
// window. With previous ending at 10, next starting at 8 and an overlap of 2, the windows hold the
// tokens of previous that end after 6 and those of next that start before 12.
Overlap findOverlap(const std::vector<NemoAlignedToken>& previous, const std::vector<NemoAlignedToken>& next,
                    double overlap) {
    if (previous.empty()) return {next};
    if (next.empty()) return {previous};
    const double prevEnd = previous.back().end();
    const double nextStart = next.front().start;
    // The pieces do not overlap in time, so there is nothing to match and joining them keeps the
    // order.
    if (prevEnd <= nextStart) {
        std::vector<NemoAlignedToken> joined = previous;
        joined.insert(joined.end(), next.begin(), next.end());
        return {std::move(joined)};
    }
    Overlap o;
    o.prevOffset = previous.size();
    while (o.prevOffset > 0 && previous[o.prevOffset - 1].end() > nextStart - overlap) --o.prevOffset;
    o.prevCount = previous.size() - o.prevOffset;
    while (o.nextCount < next.size() && next[o.nextCount].start < prevEnd + overlap) ++o.nextCount;
    // A single token on either side is too little to align on, so the cut in time decides.
    if (o.prevCount < 2 || o.nextCount < 2) o.result = cutAtMidpoint(previous, next);
    return o;
}

// Assembles the merged list from ascending pairs of positions in previous and next.
std::vector<NemoAlignedToken> assemble(const std::vector<NemoAlignedToken>& previous,
                                       const std::vector<NemoAlignedToken>& next,
                                       const std::vector<std::pair<std::size_t, std::size_t>>& pairs) {
    // `pairs` must not be empty. What precedes the first pair comes from previous alone, and what
    // follows the last pair from next alone, so the lists change over within the matched stretch.
    std::vector<NemoAlignedToken> out(previous.begin(), previous.begin() + static_cast<std::ptrdiff_t>(pairs.front().first));
    for (std::size_t k = 0; k < pairs.size(); ++k) {
        out.push_back(previous[pairs[k].first]);
        if (k + 1 == pairs.size()) break;
        const auto [p0, q0] = pairs[k];
        const auto [p1, q1] = pairs[k + 1];
        // Between two pairs the list with more unmatched tokens wins, and previous wins a tie. For
        // pairs (3, 0) and (5, 3), next has two tokens in the gap and previous one, so tokens 1
        // and 2 of next are taken.
        if (q1 - q0 > p1 - p0) out.insert(out.end(), next.begin() + static_cast<std::ptrdiff_t>(q0 + 1), next.begin() + static_cast<std::ptrdiff_t>(q1));
        else out.insert(out.end(), previous.begin() + static_cast<std::ptrdiff_t>(p0 + 1), previous.begin() + static_cast<std::ptrdiff_t>(p1));
    }
    out.insert(out.end(), next.begin() + static_cast<std::ptrdiff_t>(pairs.back().second + 1), next.end());
    return out;
}

// `pattern` must take exactly one double. Output beyond 63 characters is cut off.
std::string format(const char* pattern, double value) {
    char buffer[64];
    std::snprintf(buffer, sizeof buffer, pattern, value);
    return buffer;
}

} // namespace

NemoAlignedSentence::NemoAlignedSentence(std::string text, std::vector<NemoAlignedToken> tokens)
    : text(std::move(text)), tokens(std::move(tokens)) {
    // Without `this->` the name would mean the parameter, whose contents have already been moved
    // into the member.
    sortByStart(this->tokens);
}

double NemoAlignedSentence::start() const { return tokens.empty() ? 0 : tokens.front().start; }
// The end of the token that starts last, which need not be the latest end when tokens overlap.
double NemoAlignedSentence::end() const { return tokens.empty() ? 0 : tokens.back().end(); }
double NemoAlignedSentence::duration() const { return tokens.empty() ? 0 : tokens.back().end() - tokens.front().start; }

NemoAlignedResult::NemoAlignedResult(std::string_view text, std::vector<NemoAlignedSentence> sentences)
    : text(TavikServices::trimmed(text)), sentences(std::move(sentences)) {}

std::vector<NemoSegment> NemoAlignedResult::segments() const {
    std::vector<NemoSegment> out;
    for (const auto& sentence : sentences) out.push_back({sentence.text, sentence.start(), sentence.end()});
    return out;
}

bool endsSentence(const std::vector<NemoAlignedToken>& tokens, std::size_t index) {
    const std::string& text = tokens[index].text;
    for (std::string_view mark : {"!", "?", "。", "？", "！"})
        if (contains(text, mark)) return true;
    // The look at the following token keeps a number whole: in "3", ".", "14" the point is
    // followed by no space, so the sentence goes on.
    if (!contains(text, ".")) return false;
    return index + 1 == tokens.size() || contains(tokens[index + 1].text, " ");
}

std::vector<NemoAlignedSentence> buildSentences(const std::vector<NemoAlignedToken>& tokens) {
    std::vector<NemoAlignedSentence> out;
    std::vector<NemoAlignedToken> group;
    std::string text;
    for (std::size_t i = 0; i < tokens.size(); ++i) {
        group.push_back(tokens[i]);
        text += tokens[i].text;
        if (endsSentence(tokens, i)) {
            out.emplace_back(std::move(text), std::move(group));
            // Both were moved from and hold unspecified contents; clearing makes them empty for
            // the next sentence.
            text.clear();
            group.clear();
        }
    }
    // Tokens after the last end mark still form a sentence, so none are lost.
    if (!group.empty()) out.emplace_back(std::move(text), std::move(group));
    return out;
}

NemoAlignedResult buildAlignedResult(std::vector<NemoAlignedSentence> sentences) {
    std::string text;
    // The texts are joined with no separator, because the spaces come with the tokens, and before
    // the sentences are moved into the result.
    for (const auto& sentence : sentences) text += sentence.text;
    return NemoAlignedResult(text, std::move(sentences));
}

NemoAlignedResult alignedResult(const std::vector<NemoAlignedToken>& tokens) { return buildAlignedResult(buildSentences(tokens)); }

// Tries each pair of starting positions in the two windows and extends it while tokens match,
// keeping the longest unbroken run. The strict comparison keeps the earliest of equally long runs.
std::vector<NemoAlignedToken> mergeChunkTokensByRun(const std::vector<NemoAlignedToken>& previous,
                                                    const std::vector<NemoAlignedToken>& next, double overlap) {
    Overlap o = findOverlap(previous, next, overlap);
    if (o.result) return std::move(*o.result);
    std::size_t bestA = 0, bestB = 0, bestLength = 0;
    for (std::size_t a = 0; a < o.prevCount; ++a) {
        for (std::size_t b = 0; b < o.nextCount; ++b) {
            std::size_t length = 0;
            while (a + length < o.prevCount && b + length < o.nextCount &&
                   tokensMatch(previous[o.prevOffset + a + length], next[b + length], overlap))
                ++length;
            if (length > bestLength) bestA = a, bestB = b, bestLength = length;
        }
    }
    // The run is measured against previous's window only, and the halving rounds down: with 5
    // tokens there, a run of 2 is enough.
    if (bestLength == 0 || bestLength < o.prevCount / 2) throw NemoAlignmentError{};
    std::vector<std::pair<std::size_t, std::size_t>> pairs;
    // Positions in previous are shifted by the window's offset; those in next need no shift, as
    // its window starts at the head.
    for (std::size_t k = 0; k < bestLength; ++k) pairs.emplace_back(o.prevOffset + bestA + k, bestB + k);
    return assemble(previous, next, pairs);
}

// Unlike the run-based merge, this allows unmatched tokens between matches, so one differing token
// does not break the alignment.
std::vector<NemoAlignedToken> mergeChunkTokensBySubsequence(const std::vector<NemoAlignedToken>& previous,
                                                            const std::vector<NemoAlignedToken>& next, double overlap) {
    Overlap o = findOverlap(previous, next, overlap);
    if (o.result) return std::move(*o.result);
    const std::size_t rows = o.prevCount + 1, columns = o.nextCount + 1;
    // Cell (a, b) holds the length of the longest common subsequence of the first a and first b
    // window tokens. Row 0 and column 0 stay zero, which gives the recurrence its base.
    std::vector<std::size_t> table(rows * columns, 0);
    auto at = [&](std::size_t a, std::size_t b) -> std::size_t& { return table[a * columns + b]; };
    auto match = [&](std::size_t a, std::size_t b) { return tokensMatch(previous[o.prevOffset + a], next[b], overlap); };
    for (std::size_t a = 1; a < rows; ++a)
        for (std::size_t b = 1; b < columns; ++b)
            at(a, b) = match(a - 1, b - 1) ? at(a - 1, b - 1) + 1 : std::max(at(a - 1, b), at(a, b - 1));
    std::vector<std::pair<std::size_t, std::size_t>> pairs;
    std::size_t a = o.prevCount, b = o.nextCount;
    // Walks back from the full windows to recover the pairs. Each match steps back in both lists,
    // so no token is paired twice; on equal lengths the walk steps back in next.
    while (a > 0 && b > 0) {
        if (match(a - 1, b - 1)) {
            pairs.emplace_back(o.prevOffset + a - 1, b - 1);
            --a, --b;
        } else if (at(a - 1, b) > at(a, b - 1)) {
            --a;
        } else {
            --b;
        }
    }
    if (pairs.empty()) return cutAtMidpoint(previous, next);
    // The walk found the pairs last to first, and assembling needs them ascending.
    std::reverse(pairs.begin(), pairs.end());
    return assemble(previous, next, pairs);
}

std::string STTOutput::description() const {
    std::string out = "STTOutput:\n  text: " + text + "\n";
    if (language) out += "  language: " + *language + "\n";
    out += "  prompt_tokens: " + std::to_string(promptTokens) + "\n";
    out += "  generation_tokens: " + std::to_string(generationTokens) + "\n";
    out += "  total_tokens: " + std::to_string(totalTokens) + "\n";
    out += "  prompt_tps: " + format("%.2f", promptTps) + "\n";
    out += "  generation_tps: " + format("%.2f", generationTps) + "\n";
    out += "  total_time: " + format("%.2f", totalTime) + "s\n";
    out += "  peak_memory_usage: " + format("%.2f", peakMemoryUsage) + " GB";
    return out;
}

namespace {

// The shortest decimal that reads back as the same value, with a fractional part: 0.0, 1.25, 2.0.
std::string shortestDecimal(double value) {
    // Fixed notation can take over 300 characters for very large or very small doubles, hence the
    // size.
    char buffer[400];
    const auto written = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed);
    std::string text(buffer, written.ptr);
    // Infinity and NaN are left without the ".0".
    if (std::isfinite(value) && text.find('.') == std::string::npos) text += ".0";
    return text;
}

const char* errorPrefix(STTError::Kind kind) {
    switch (kind) {
    case STTError::Kind::modelNotInitialized: return "Model not initialized: ";
    case STTError::Kind::generationFailed: return "Generation failed: ";
    case STTError::Kind::invalidInput: return "Invalid input: ";
    case STTError::Kind::audioProcessingFailed: return "Audio processing failed: ";
    }
    return "";
}

} // namespace

std::string STTGenerationInfo::summary() const {
    // The floor of a millisecond prevents division by zero: 50 tokens in 0 s are shown as 50000.00
    // tokens/s. The generation rate is printed as stored.
    const double promptRate = static_cast<double>(promptTokenCount) / std::max(prefillTime, 0.001);
    return "Prompt:     " + std::to_string(promptTokenCount) + " tokens, " + format("%.2f", promptRate) + " tokens/s, " +
           format("%.3f", prefillTime) + "s\nGeneration: " + std::to_string(generationTokenCount) + " tokens, " +
           format("%.2f", tokensPerSecond) + " tokens/s, " + format("%.3f", generateTime) + "s\nPeak Memory Usage: " +
           shortestDecimal(peakMemoryUsage) + " GB";
}

// what() carries the prefixed text, while the bare message is kept separately for message().
STTError::STTError(Kind kind, const std::string& message)
    : std::runtime_error(errorPrefix(kind) + message), kind_(kind), message_(message) {}

// From "Hel" to "Hello" the delta is "lo"; equal texts give an empty one.
std::string textDelta(std::string_view previous, const std::string& current) {
    return current.starts_with(previous) ? current.substr(previous.size()) : current;
}

} // namespace TavikNemotron
