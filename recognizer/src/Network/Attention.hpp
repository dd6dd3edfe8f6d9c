#pragma once

// Multi-head self-attention with relative positions: every score has a content term and a term from
// a sinusoidal encoding of the distance between query and key frame.

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include "Network/Tensor.hpp"

namespace TavikNemotron {

// The four projections of multi-head attention and the derived sizes.
class NemoMultiHeadAttention {
public:
    NemoMultiHeadAttention(std::int64_t nHead, std::int64_t nFeat, bool withBias);

    void parameters(ParameterTable& table, const std::string& prefix);

    std::int64_t nHead;
    std::int64_t headDim;
    float scale; // headDim^-0.5
    std::int64_t nFeat;
    Linear linearQ;
    Linear linearK;
    Linear linearV;
    Linear linearOut;
};

// Relative-position attention: adds a bias-free projection of the position encodings ("linear_pos")
// and two learned per-head biases ("posBiasU" for the content term, "posBiasV" for the position term).
class NemoRelPositionMultiHeadAttention : public NemoMultiHeadAttention {
public:
    // Throws std::invalid_argument for zero heads or a width the head count does not divide.
    NemoRelPositionMultiHeadAttention(std::int64_t nHead, std::int64_t nFeat, bool withBias);

    // query [B, T, nFeat]; key and value [B, Tk, nFeat], where the Tk − T frames before the current
    // ones are cached; posEmb [1 or B, 2·Tk − 1, nFeat] for Tk keys; mask additive, broadcastable to
    // [B, nHead, T, Tk], or undefined. Result [B, T, nFeat].
    Tensor forward(const Tensor& query, const Tensor& key, const Tensor& value, const Tensor& posEmb,
                   const Tensor& mask) const;
    // The same with keys and values already projected: linearK(key) and linearV(value).
    Tensor forwardProjected(const Tensor& query, const Tensor& keys, const Tensor& values, const Tensor& posEmb,
                            const Tensor& mask) const;

    void parameters(ParameterTable& table, const std::string& prefix);

    Linear linearPos;
    Tensor posBiasU; // [nHead, headDim]
    Tensor posBiasV; // [nHead, headDim]

private:
    // linearPos(posEmb) [1 or B, P, nFeat], or undefined where `frames` float queries are cheaper
    // projected than the encodings (positionScores then projects the queries).
    Tensor projectedEncodings(const Tensor& posEmb, std::int64_t frames) const;
    // Unshifted position scores [B, nHead, T, P] of queries qV [B, nHead, T, headDim].
    Tensor positionScores(const Tensor& qV, const Tensor& posEmb) const;
    // linearPos(posEmb) for an 8-bit linearPos on a streaming step, from the band of encodings
    // projected so far, grown by the rows it lacks (a stream's steps share one once its attention
    // cache is full).
    Tensor projectedPositions(const Tensor& posEmb) const;

    // The band of encoding rows [first, first + rows) an 8-bit linearPos has projected, with the
    // weight it held then. Shared by copies of the layer; new weights or a new table replace it.
    struct ProjectedPositions {
        std::mutex mutex;
        Tensor band;
        std::int64_t first = 0;
        Tensor weight;
        Tensor projected;
    };
    std::shared_ptr<ProjectedPositions> projectedPositions_ = std::make_shared<ProjectedPositions>();
};

// x [B, H, T, P] -> x [B, H, T, P] with row i shifted so that, after keeping the first Tk columns,
// column j holds relative distance (i + Tk − T) − j.
Tensor relativeShift(const Tensor& x);

// The table of sinusoidal encodings of relative distances, built at the first forward (for maxLen
// distances, at most kFirstTableLength, or as many as that call needs); grows on demand and never
// shrinks. Not thread-safe: forward may rebuild the table.
class NemoRelPositionalEncoding {
public:
    static constexpr std::int64_t kFirstTableLength = 512;

    NemoRelPositionalEncoding(std::int64_t dModel, std::int64_t maxLen, bool xscaling);

    // x [B, T, dModel] preceded by cacheLength cached frames: (x · scaleInput, encodings
    // [1, 2L − 1, dModel] of distances L − 1 down to −(L − 1), L = T + cacheLength), both in x's type.
    std::pair<Tensor, Tensor> forward(const Tensor& x, std::int64_t cacheLength);

    std::int64_t dModel;
    std::int64_t maxLen;
    float scaleInput;
    Tensor pe; // [1, 2·maxLen − 1, dModel] once built; row i encodes distance (maxLen − 1) − i

private:
    void build();
};

} // namespace TavikNemotron
