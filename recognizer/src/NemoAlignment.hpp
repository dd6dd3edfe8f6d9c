#pragma once

// Timed tokens and what is built from them: sentences, a result text with segments, the merge of
// two token lists of overlapping audio pieces, and the generation surface: its plain records, its
// error and the model contract. Torch-free (the contract's audio type is only declared): other
// modules may include it.

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

// The audio of the generation surface is a libtorch array; only its callers need the definition.
namespace at {
class Tensor;
}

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

// Figures of one generation (token counts, seconds, tokens per second, gigabytes).
struct STTGenerationInfo {
    std::int64_t promptTokenCount = 0, generationTokenCount = 0;
    double prefillTime = 0, generateTime = 0, tokensPerSecond = 0, peakMemoryUsage = 0;

    // Three lines: prompt tokens and rate, generated tokens and rate, peak memory.
    std::string summary() const;
};

// A piece of text a generation stream adds.
struct STTGenerationToken {
    std::string text;
    friend bool operator==(const STTGenerationToken&, const STTGenerationToken&) = default;
};

// An event of a generation stream: a piece of text, the generation's figures, or its output.
using STTGeneration = std::variant<STTGenerationToken, STTGenerationInfo, STTOutput>;

// A failure of a speech-to-text model; what() is the kind's prefix ("Invalid input: ", ...)
// followed by the message.
class STTError : public std::runtime_error {
public:
    enum class Kind { modelNotInitialized, generationFailed, invalidInput, audioProcessingFailed };

    STTError(Kind kind, const std::string& message);
    Kind kind() const { return kind_; }
    const std::string& message() const { return message_; }

private:
    Kind kind_;
    std::string message_;
};

// A speech-to-text model: its default parameters, whole-recording transcription and the same as
// events. Audio is an array of samples: one dimension, or channels on the last axis (averaged).
class STTGenerationModel {
public:
    virtual ~STTGenerationModel() = default;

    virtual STTGenerateParameters defaultGenerationParameters() const = 0;
    virtual STTOutput generate(const at::Tensor& audio, const STTGenerateParameters& parameters) = 0;
    // Every event of the transcription, in order; the transcription has run when it returns.
    virtual std::vector<STTGeneration> generateStream(const at::Tensor& audio, const STTGenerateParameters& parameters) = 0;

    // The same with the model's default parameters.
    STTOutput generate(const at::Tensor& audio) { return generate(audio, defaultGenerationParameters()); }
    std::vector<STTGeneration> generateStream(const at::Tensor& audio) {
        return generateStream(audio, defaultGenerationParameters());
    }
};

// The text added to `previous` to make `current`: the rest of `current` after it, or the whole of
// `current` when it does not begin with `previous` (a rewrite).
std::string textDelta(std::string_view previous, const std::string& current);

} // namespace TavikNemotron
