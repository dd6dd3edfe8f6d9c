#pragma once

// The acoustic encoder: subsampling, then conformer blocks with relative-position attention limited
// to a fixed left context and a short look-ahead. Runs either over a whole sequence (context enforced
// by a mask) or chunk by chunk with per-layer caches (the cached block step).

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "NemotronASRConfig.hpp"
#include "Network/Attention.hpp"
#include "Network/Subsampling.hpp"
#include "Network/Tensor.hpp"

namespace TavikNemotron {

// linear2(SiLU(linear1(x))).
class NemotronASRFeedForward {
public:
    NemotronASRFeedForward(std::int64_t dModel, std::int64_t hidden, bool withBias);
    Tensor forward(const Tensor& x) const;
    void parameters(ParameterTable& table, const std::string& prefix);

    Linear linear1;
    Linear linear2;
};

// Gated pointwise convolution, depthwise convolution over time, normalisation, SiLU, pointwise.
class NemotronASRConvolution {
public:
    NemotronASRConvolution(const NemotronASRConformerConfig& config);

    // Full-sequence form: [B, T, d] -> [B, T + padLeft + padRight − K + 1, d].
    Tensor forward(const Tensor& x) const;
    // a = pointwise_conv1(x), then first half · sigmoid(second half): [B, T, d].
    Tensor gated(const Tensor& x) const;
    // Depthwise convolution (unpadded) of a gated signal, then normalisation, SiLU, pointwise_conv2.
    Tensor finish(const Tensor& gatedSignal) const;

    void parameters(ParameterTable& table, const std::string& prefix);

    Linear pointwiseConv1; // a kernel-1 convolution is a projection; stored [out, 1, in]
    Conv1d depthwiseConv;
    LayerNorm batchNorm; // a layer normalisation, whatever the configuration calls it
    Linear pointwiseConv2;
    std::int64_t padLeft;
    std::int64_t padRight;
};

// The keys and values a block's attention projected from a stream's cached frames, [B, cached, d]
// each. Kept beside the attention cache when the key and value projections quantise every frame on
// its own (the 8-bit kernel): a step then projects only its new frames and attends to exactly what
// projecting every frame again gives.
struct ProjectedKeys {
    Tensor keys;
    Tensor values;
};

class NemotronASRConformerBlock {
public:
    explicit NemotronASRConformerBlock(const NemotronASRConformerConfig& config);

    // x [B, T, d]; posEmb for T frames; mask [1, 1, T, T] additive or undefined.
    Tensor forward(const Tensor& x, const Tensor& posEmb, const Tensor& mask) const;

    struct Step {
        Tensor y;             // [B, n, d]
        Tensor newAttnCache;  // the last min(left, cached + n) attention inputs
        Tensor newConvCache;  // the last min(convCacheLen, cached + n) gated frames
        std::optional<ProjectedKeys> newProjected; // those of newAttnCache's frames, where the block keeps them
    };
    // The streaming form over n new frames x [B, n, d] with the caches of earlier chunks (absent at
    // the start of a stream). Always causal; every new frame sees every cached and every new frame.
    // `projected` holds the attention cache's frames projected (the last step's newProjected); absent,
    // or not of the cache's frames, they are projected again.
    Step step(const Tensor& x, const std::optional<Tensor>& attnCache, const std::optional<Tensor>& convCache,
              std::int64_t left, std::int64_t convCacheLen, NemoRelPositionalEncoding& posEnc,
              const std::optional<ProjectedKeys>& projected = std::nullopt) const;

    void parameters(ParameterTable& table, const std::string& prefix);

    LayerNorm normFeedForward1;
    NemotronASRFeedForward feedForward1;
    LayerNorm normSelfAtt;
    NemoRelPositionMultiHeadAttention selfAttn;
    LayerNorm normConv;
    NemotronASRConvolution conv;
    LayerNorm normFeedForward2;
    NemotronASRFeedForward feedForward2;
    LayerNorm normOut;
};

// [1, 1, T, T] float additive mask: query i may see key j when 0 ≤ c(i) − c(j) ≤ ⌊left / chunk⌋
// (unlimited for a negative left), with chunk = max(right + 1, 1) and c(t) = ⌊t / chunk⌋; 0 where
// allowed, −1e9 elsewhere.
Tensor chunkedLimitedMask(std::int64_t frames, std::int64_t left, std::int64_t right);

// The attention context (left, right) a list gives: empty -> (56, 13); one element -> (it, 13).
std::pair<std::int64_t, std::int64_t> attentionContext(const std::vector<std::int64_t>& list);

class NemotronASRConformer {
public:
    explicit NemotronASRConformer(const NemotronASRConformerConfig& config);

    struct Output {
        Tensor y;          // [B, T′, d]
        Tensor outLengths; // [B] int32
    };
    // Full-sequence forward of log-mel frames x [B, T, featIn]. lengths absent: T for every row.
    // attContextSize absent: the configuration's first entry. Not thread-safe (see the encoding).
    Output forward(const Tensor& x, const std::optional<Tensor>& lengths = std::nullopt,
                   const std::optional<std::vector<std::int64_t>>& attContextSize = std::nullopt);

    // The streaming step of block `layer`; see NemotronASRConformerBlock::step.
    NemotronASRConformerBlock::Step cachedBlockStep(std::size_t layer, const Tensor& x,
                                                    const std::optional<Tensor>& attnCache,
                                                    const std::optional<Tensor>& convCache, std::int64_t left,
                                                    std::int64_t convCacheLen,
                                                    const std::optional<ProjectedKeys>& projected = std::nullopt);

    // Parameters "pre_encode.…" and "layers.i.…" under `prefix` (the model uses "encoder").
    void parameters(ParameterTable& table, const std::string& prefix);

    // Marks the blocks' projections (feed-forward, attention including the position projection,
    // pointwise convolutions) to hold 8-bit weights.
    // They quantise whenever they are given a weight; `packHeld` quantises the weights they hold
    // now (leave it false before loading or randomising: the zeros need no packing).
    void useInt8Projections(Int8Engine engine, bool packHeld);

    NemotronASRConformerConfig args;
    NemoRelPositionalEncoding posEnc;
    NemotronASRCausalDwStridingSubsampling preEncode;
    std::vector<NemotronASRConformerBlock> layers;
};

} // namespace TavikNemotron
