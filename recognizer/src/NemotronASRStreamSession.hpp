#pragma once

// Streaming recognition over one model: samples go in with step(), the text and token ids that
// became final come out as a Delta. Only whole chunks are encoded before finish(); encoder caches
// carry context from chunk to chunk. Not thread-safe; calls into sessions of one model must not
// overlap (the inference scheduler runs one at a time). Torch-free.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "NemoAlignment.hpp"

namespace TavikNemotron {

class NemotronASRModel;

class NemotronASRStreamSession {
public:
    struct Delta {
        std::string text;                  // added since the previous call (or the whole text after a rewrite)
        std::vector<std::int64_t> tokenIds; // tokens appended by this call
        friend bool operator==(const Delta&, const Delta&) = default;
    };
    // Seconds spent in each stage so far (a measure for benchmarks; steps are timed on the
    // steady clock and nothing depends on the figures).
    struct StageSeconds {
        double features = 0; // log-mel of the buffer
        double encoder = 0;  // subsampling, conformer blocks and the language prompt
        double decoding = 0; // greedy transducer search
        // Of the encoder, the conformer blocks' parts (Network/EncoderParts.hpp): their projections,
        // the rest of their attention and the rest of their convolution modules.
        double products = 0;
        double attention = 0;
        double convolution = 0;
    };
    struct State;

    NemotronASRStreamSession(std::shared_ptr<NemotronASRModel> model, std::optional<std::string> language,
                             std::optional<std::int64_t> chunkFrames);
    ~NemotronASRStreamSession();

    Delta step(std::span<const float> samples);
    // An audio array: two or more dimensions are averaged over the last (channels to mono).
    Delta step(const at::Tensor& samples);
    Delta finish();
    // Appends the samples and finishes in the same call, calling `chunkDecoded` after every chunk
    // it decodes (a whole buffer reported chunk by chunk).
    Delta finish(std::span<const float> samples, const std::function<void()>& chunkDecoded);

    const std::string& text() const;
    const std::vector<NemoAlignedToken>& alignedTokens() const;
    std::vector<std::int64_t> tokens() const;
    std::vector<NemoSegment> segments() const;
    bool isFinished() const;
    std::optional<std::int64_t> chunkFrames() const;
    // Feature frames consumed and encoder frames decoded so far.
    std::int64_t consumedFrames() const;
    std::int64_t emittedFrames() const;
    const StageSeconds& stageSeconds() const;

private:
    Delta advance(bool final, const std::function<void()>& chunkDecoded = {});
    std::unique_ptr<State> state_;
};

} // namespace TavikNemotron
