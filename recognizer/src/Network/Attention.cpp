#include "Network/Attention.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>
#include <vector>

#include <ATen/ATen.h>

#include "Network/ComputePool.hpp"
#include "Network/EncoderParts.hpp"
#include "Network/MatrixVector.hpp"

namespace TavikNemotron {
namespace {

std::int64_t checkedHeads(std::int64_t nHead, std::int64_t nFeat) {
    if (nHead < 1 || nFeat % nHead != 0)
        throw std::invalid_argument("attention needs a head count that divides the width " + std::to_string(nFeat) +
                                    ", not " + std::to_string(nHead));
    return nHead;
}

// softmax over the keys of scale · (content score + position score), times the values, for every
// head of every batch row at once, without a mask: q [B, T, d], k and v [B, Tk, d], p [1 or B,
// 2Tk − 1, d], all float. The position score of query i and key j is (q_i + biasV)·p_(T − 1 − i + j),
// the one the relative shift keeps; only those are computed. One task a head, on the compute
// threads, without libtorch between the steps. Result [B, T, d].
Tensor attendUnmasked(const Tensor& q, const Tensor& k, const Tensor& v, const Tensor& p, const Tensor& biasU,
                      const Tensor& biasV, std::int64_t heads, float scale) {
    const Tensor qs = q.contiguous(), ks = k.contiguous(), vs = v.contiguous(), ps = p.contiguous();
    const Tensor us = biasU.to(at::kFloat).contiguous(), ws = biasV.to(at::kFloat).contiguous();
    const std::int64_t batch = q.size(0), frames = q.size(1), keys = k.size(1), width = q.size(2), headDim = width / heads;
    const std::int64_t encodingRows = p.size(0) == 1 ? 0 : 2 * keys - 1;
    Tensor out = at::empty({batch, frames, width}, at::kFloat);
    const float *queries = qs.data_ptr<float>(), *keyRows = ks.data_ptr<float>(), *valueRows = vs.data_ptr<float>();
    const float *encodings = ps.data_ptr<float>(), *contentBias = us.data_ptr<float>(), *positionBias = ws.data_ptr<float>();
    float* result = out.data_ptr<float>();
    const std::int64_t positionRows = frames + keys - 1; // the encodings any query reads
    parallelFor(0, batch * heads, 1, [&](std::int64_t begin, std::int64_t end) {
        std::vector<float> withContentBias(static_cast<std::size_t>(frames * headDim)), withPositionBias(withContentBias.size());
        std::vector<float> weights(static_cast<std::size_t>(frames * keys)), positionScores(static_cast<std::size_t>(frames * positionRows));
        for (std::int64_t task = begin; task < end; ++task) {
            const std::int64_t b = task / heads, column = task % heads * headDim;
            for (std::int64_t i = 0; i < frames; ++i) {
                const float* query = queries + (b * frames + i) * width + column;
                for (std::int64_t c = 0; c < headDim; ++c) {
                    withContentBias[static_cast<std::size_t>(i * headDim + c)] = query[c] + contentBias[column + c];
                    withPositionBias[static_cast<std::size_t>(i * headDim + c)] = query[c] + positionBias[column + c];
                }
            }
            rowProducts(withContentBias.data(), headDim, frames, keyRows + b * keys * width + column, width, keys, headDim,
                        weights.data());
            rowProducts(withPositionBias.data(), headDim, frames, encodings + b * encodingRows * width + column, width, positionRows,
                        headDim, positionScores.data());
            for (std::int64_t i = 0; i < frames; ++i) {
                float* row = weights.data() + i * keys;
                const float* positions = positionScores.data() + i * positionRows + frames - 1 - i;
                float peak = -std::numeric_limits<float>::infinity();
                for (std::int64_t j = 0; j < keys; ++j) peak = std::max(peak, row[j] = row[j] * scale + positions[j] * scale);
                float total = 0;
                for (std::int64_t j = 0; j < keys; ++j) total += (row[j] = std::exp(row[j] - peak));
                for (std::int64_t j = 0; j < keys; ++j) row[j] /= total;
            }
            weightedRows(weights.data(), frames, keys, valueRows + b * keys * width + column, width, headDim,
                         result + b * frames * width + column, width);
        }
    });
    return out;
}

} // namespace

NemoMultiHeadAttention::NemoMultiHeadAttention(std::int64_t nHead, std::int64_t nFeat, bool withBias)
    : nHead(nHead),
      headDim(nFeat / nHead),
      scale(std::pow(static_cast<float>(nFeat / nHead), -0.5f)),
      nFeat(nFeat),
      linearQ(nFeat, nFeat, withBias),
      linearK(nFeat, nFeat, withBias),
      linearV(nFeat, nFeat, withBias),
      linearOut(nFeat, nFeat, withBias) {}

void NemoMultiHeadAttention::parameters(ParameterTable& table, const std::string& prefix) {
    linearQ.parameters(table, parameterPath(prefix, "linear_q"));
    linearK.parameters(table, parameterPath(prefix, "linear_k"));
    linearV.parameters(table, parameterPath(prefix, "linear_v"));
    linearOut.parameters(table, parameterPath(prefix, "linear_out"));
}

NemoRelPositionMultiHeadAttention::NemoRelPositionMultiHeadAttention(std::int64_t nHead, std::int64_t nFeat, bool withBias)
    : NemoMultiHeadAttention(checkedHeads(nHead, nFeat), nFeat, withBias),
      linearPos(nFeat, nFeat, false),
      posBiasU(initialParameter({nHead, nFeat / nHead})),
      posBiasV(initialParameter({nHead, nFeat / nHead})) {}

void NemoRelPositionMultiHeadAttention::parameters(ParameterTable& table, const std::string& prefix) {
    NemoMultiHeadAttention::parameters(table, prefix);
    linearPos.parameters(table, parameterPath(prefix, "linear_pos"));
    table.add(parameterPath(prefix, "posBiasU"), posBiasU);
    table.add(parameterPath(prefix, "posBiasV"), posBiasV);
}

Tensor relativeShift(const Tensor& x) {
    const std::int64_t b = x.size(0), h = x.size(1), t = x.size(2), p = x.size(3);
    const Tensor padded = at::constant_pad_nd(x, {1, 0}, 0);
    return padded.view({b, h, p + 1, t}).slice(2, 1).reshape({b, h, t, p});
}

Tensor NemoRelPositionMultiHeadAttention::forward(const Tensor& query, const Tensor& key, const Tensor& value,
                                                  const Tensor& posEmb, const Tensor& mask) const {
    const InEncoderPart attention(EncoderPart::attention);
    return forwardProjected(query, linearK(key), linearV(value), posEmb, mask);
}

Tensor NemoRelPositionMultiHeadAttention::forwardProjected(const Tensor& query, const Tensor& k, const Tensor& v,
                                                           const Tensor& posEmb, const Tensor& mask) const {
    const InEncoderPart attention(EncoderPart::attention);
    const Tensor q = linearQ(query);
    const std::int64_t batch = q.size(0), frames = q.size(1), keys = k.size(1);
    const bool floats = q.scalar_type() == at::kFloat && k.scalar_type() == at::kFloat && v.scalar_type() == at::kFloat;
    if (!mask.defined() && floats && frames <= keys && posEmb.size(1) == 2 * keys - 1) {
        // A streaming step's queries over their cache: libtorch's steps between the products cost
        // more than the products.
        const Tensor p = projectedEncodings(posEmb, frames);
        if (p.defined() && p.scalar_type() == at::kFloat && (p.size(0) == 1 || p.size(0) == batch))
            return linearOut(attendUnmasked(q, k, v, p, posBiasU, posBiasV, nHead, scale));
    }

    const Tensor qHeads = q.view({batch, frames, nHead, headDim});
    const Tensor qU = (qHeads + posBiasU.to(q.scalar_type())).transpose(1, 2);
    const Tensor qV = (qHeads + posBiasV.to(q.scalar_type())).transpose(1, 2);
    const Tensor kHeads = k.view({batch, keys, nHead, headDim}).transpose(1, 2);
    const Tensor vHeads = v.view({batch, keys, nHead, headDim}).transpose(1, 2);

    Tensor bd = relativeShift(positionScores(qV, posEmb)).slice(3, 0, keys) * scale;
    if (mask.defined()) bd = bd + mask;
    const Tensor attended = scaledDotProductAttention(qU, kHeads, vHeads, scale, bd);
    return linearOut(attended.transpose(1, 2).reshape({batch, frames, nFeat}));
}

Tensor NemoRelPositionMultiHeadAttention::projectedEncodings(const Tensor& posEmb, std::int64_t frames) const {
    const std::int64_t positions = posEmb.size(1);
    // qV·(posEmb·Wᵀ)ᵀ per head equals (qV·W_head)·posEmbᵀ. A streaming chunk has a few queries and
    // many encodings, so projecting the queries is several times cheaper; long sequences are not.
    const double direct = static_cast<double>(positions) * static_cast<double>(nFeat + frames);
    const double reassociated = static_cast<double>(frames) * static_cast<double>(nFeat + nHead * positions);
    const bool fewQueries = reassociated < direct;
    if (fewQueries && !linearPos.packed()) return Tensor();
    // The projection runs on the one shared set of encodings. An 8-bit weight has no float form to
    // project the queries with, so a streaming step projects the encodings and, where the kernel
    // quantises each on its own, keeps them for the steps after it.
    return fewQueries && linearPos.quantizesFramesAlone() ? projectedPositions(posEmb) : linearPos(posEmb);
}

Tensor NemoRelPositionMultiHeadAttention::positionScores(const Tensor& qV, const Tensor& posEmb) const {
    const std::int64_t batch = qV.size(0), frames = qV.size(2), positions = posEmb.size(1);
    Tensor p = projectedEncodings(posEmb, frames);
    if (!p.defined()) {
        const Tensor perHead = linearPos.weight.view({1, nHead, headDim, nFeat});
        return batchedProduct(batchedProduct(qV, perHead), posEmb.unsqueeze(1).transpose(-2, -1));
    }
    if (p.size(0) == 1 && batch > 1) p = p.expand({batch, positions, nFeat}); // the batch broadcast afterwards
    const Tensor pHeads = p.reshape({batch, positions, nHead, headDim}).transpose(1, 2);
    return batchedProduct(qV, pHeads.transpose(-2, -1));
}

Tensor NemoRelPositionMultiHeadAttention::projectedPositions(const Tensor& posEmb) const {
    // Encodings are rows of the encoding table, which is replaced, never written, when it grows. The
    // 8-bit kernel quantises each row on its own, so a row's projection does not depend on the rows
    // projected with it: a kept band of projected rows serves every view of rows inside it and grows
    // by projecting only the rows it lacks.
    const std::int64_t rows = posEmb.size(1), width = nFeat;
    const bool tableRows = posEmb.dim() == 3 && posEmb.size(0) == 1 && posEmb.size(2) == width && posEmb.stride(2) == 1 &&
                           posEmb.stride(1) == width && posEmb.storage_offset() % width == 0;
    if (!tableRows) return linearPos(posEmb);
    const std::int64_t first = posEmb.storage_offset() / width, end = first + rows;
    ProjectedPositions& kept = *projectedPositions_;
    Tensor keptRows; // the kept projection when posEmb overlaps or adjoins it
    std::int64_t keptFirst = 0;
    {
        const std::lock_guard lock(kept.mutex);
        if (kept.weight.is_same(linearPos.weight) && kept.band.defined() && kept.band.storage().is_alias_of(posEmb.storage()) &&
            kept.band.scalar_type() == posEmb.scalar_type()) {
            const std::int64_t keptEnd = kept.first + kept.band.size(1);
            if (first >= kept.first && end <= keptEnd) return kept.projected.narrow(1, first - kept.first, rows);
            if (first <= keptEnd && end >= kept.first) {
                keptRows = kept.projected;
                keptFirst = kept.first;
            }
        }
    }
    const auto tableBand = [&](std::int64_t from, std::int64_t to) {
        return posEmb.as_strided({1, to - from, width}, {(to - from) * width, width, 1}, from * width);
    };
    // A stream's context grows on both sides by a chunk a step until its attention cache is full:
    // the rows missing on either side go through one product, which reads the weights once.
    Tensor projected;
    std::int64_t begin = first;
    if (!keptRows.defined()) {
        projected = linearPos(posEmb);
    } else {
        const std::int64_t keptEnd = keptFirst + keptRows.size(1);
        const std::int64_t left = std::max<std::int64_t>(0, keptFirst - first), right = std::max<std::int64_t>(0, end - keptEnd);
        const Tensor missing = linearPos(at::cat({tableBand(keptFirst - left, keptFirst), tableBand(keptEnd, keptEnd + right)}, 1));
        projected = at::cat({missing.narrow(1, 0, left), keptRows, missing.narrow(1, left, right)}, 1);
        begin = keptFirst - left;
    }
    const std::lock_guard lock(kept.mutex);
    kept.band = tableBand(begin, begin + projected.size(1));
    kept.first = begin;
    kept.weight = linearPos.weight;
    kept.projected = projected;
    return projected.narrow(1, first - begin, rows);
}

NemoRelPositionalEncoding::NemoRelPositionalEncoding(std::int64_t dModel, std::int64_t maxLen, bool xscaling)
    : dModel(dModel),
      maxLen(maxLen),
      scaleInput(xscaling ? std::sqrt(static_cast<float>(dModel)) : 1.0f) {}

void NemoRelPositionalEncoding::build() {
    const std::int64_t rows = 2 * maxLen - 1;
    std::vector<float> table(static_cast<std::size_t>(std::max<std::int64_t>(rows, 0) * dModel), 0.0f);
    const float step = 9.2103405f / static_cast<float>(dModel); // ln 10000 / dModel
    for (std::int64_t i = 0; i < rows; ++i) {
        const float pos = static_cast<float>((maxLen - 1) - i);
        float* row = table.data() + i * dModel;
        for (std::int64_t c = 0; c < dModel; c += 2) {
            const float angle = std::exp(-(static_cast<float>(c) * step)) * pos;
            row[c] = std::sin(angle);
            if (c + 1 < dModel) row[c + 1] = std::cos(angle);
        }
    }
    if (rows >= 1) pe = at::tensor(table, at::kFloat).reshape({1, rows, dModel});
}

std::pair<Tensor, Tensor> NemoRelPositionalEncoding::forward(const Tensor& x, std::int64_t cacheLength) {
    const std::int64_t length = x.size(1) + cacheLength;
    if (!pe.defined()) {
        // The configured length is a guess at what calls will need, not a size to trust.
        maxLen = std::max({std::min(maxLen, kFirstTableLength), length, std::int64_t{1}});
        build();
    } else if (maxLen < length) {
        maxLen = length + 1;
        build();
    }
    const Tensor scaled = x * at::scalar_tensor(scaleInput, x.options());
    const std::int64_t centre = pe.size(1) / 2;
    const Tensor posEmb = pe.slice(1, centre - (length - 1), centre + length).to(x.scalar_type());
    return {scaled, posEmb};
}

} // namespace TavikNemotron
