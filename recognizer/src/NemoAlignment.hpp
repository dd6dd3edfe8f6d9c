#pragma once

// Timed tokens and what is built from them: sentences, a result text with segments, the merge of
// two token lists of overlapping audio pieces, and the generation surface's plain records.
// Torch-free: other modules may include it.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace TavikNemotron {

// Generation parameters shared by speech-to-text models. The recogniser reads only `language` and,
// in whole-recording transcription, `chunkDuration`; the rest is carried unchanged.
struct STTGenerateParameters {
    std::int64_t maxTokens = 8192;
    float temperature = 0.0f;
    float topP = 0.95f;
    std::int64_t topK = 0;
    bool verbose = false;
    std::optional<std::string> language;
    float chunkDuration = 1200.0f;
    float minChunkDuration = 1.0f;
    float repetitionPenalty = 1.0f;
    std::int64_t repetitionContextSize = 32;
    std::optional<std::int64_t> kvBits;
    std::int64_t kvGroupSize = 64;
    std::int64_t quantizedKVStart = 0;
};

struct NemoAlignedToken {
    std::int64_t id = 0;
    std::string text; // word-start markers already turned into spaces
    double start = 0; // seconds from the beginning of the audio
    double duration = 0;

    double end() const { return start + duration; }
    friend bool operator==(const NemoAlignedToken&, const NemoAlignedToken&) = default;
};

struct NemoAlignedSentence {
    std::string text;
    std::vector<NemoAlignedToken> tokens; // sorted by start, stable

    NemoAlignedSentence(std::string text, std::vector<NemoAlignedToken> tokens);
    double start() const;
    double end() const;
    double duration() const;
};

// One sentence of a result as a record ("text", "start", "end").
struct NemoSegment {
    std::string text;
    double start = 0;
    double end = 0;
    friend bool operator==(const NemoSegment&, const NemoSegment&) = default;
};

struct NemoAlignedResult {
    std::string text; // trimmed of white space and line breaks
    std::vector<NemoAlignedSentence> sentences;

    NemoAlignedResult(std::string_view text, std::vector<NemoAlignedSentence> sentences);
    std::vector<NemoSegment> segments() const;
};

struct NemoStreamingResult {
    std::string text;
    std::vector<std::int64_t> tokens;
    bool isFinal = false;
    double startTime = 0, endTime = 0, progress = 0, audioPosition = 0, audioDuration = 0;
    std::string language;
};

// The run-based merge found no run covering half of the overlap; the caller falls back to the
// subsequence merge.
struct NemoAlignmentError {
    enum class Kind { noStrongOverlap };
    Kind kind = Kind::noStrongOverlap;
};

// Whether the token at `index` ends a sentence: it holds "!", "?", "。", "？" or "！"; or it holds
// "." and is the last token or the next token's text holds a space.
bool endsSentence(const std::vector<NemoAlignedToken>& tokens, std::size_t index);
std::vector<NemoAlignedSentence> buildSentences(const std::vector<NemoAlignedToken>& tokens);
NemoAlignedResult buildAlignedResult(std::vector<NemoAlignedSentence> sentences);
// The result of a token list: its sentences and their texts joined and trimmed.
NemoAlignedResult alignedResult(const std::vector<NemoAlignedToken>& tokens);

// Merges the tokens of the next audio piece into those collected so far (both in time order, on
// one time axis). Tokens match when their ids are equal and their starts differ by less than
// overlap / 2. Throws NemoAlignmentError when the longest matching run is too short.
std::vector<NemoAlignedToken> mergeChunkTokensByRun(const std::vector<NemoAlignedToken>& previous,
                                                    const std::vector<NemoAlignedToken>& next, double overlap);
// The same through the longest common subsequence of the overlaps; never fails.
std::vector<NemoAlignedToken> mergeChunkTokensBySubsequence(const std::vector<NemoAlignedToken>& previous,
                                                            const std::vector<NemoAlignedToken>& next, double overlap);

struct STTOutput {
    std::string text;
    std::optional<std::vector<NemoSegment>> segments;
    std::optional<std::string> language;
    std::int64_t promptTokens = 0, generationTokens = 0, totalTokens = 0;
    double promptTps = 0, generationTps = 0, totalTime = 0, peakMemoryUsage = 0;

    std::string description() const;
};

} // namespace TavikNemotron
