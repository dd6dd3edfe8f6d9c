/*
 * Turns feature frames into encoder frames: a subsampling front end, then a stack of blocks that
 * each apply half a feed-forward, self-attention, a gated convolution and another half
 * feed-forward. A whole recording goes through forward, which builds one set of position encodings
 * and one mask for all blocks. A stream goes block by block through cachedBlockStep, where cached
 * frames stand in for the mask and the convolution's padding; the caller keeps the caches a step
 * returns and hands them to the same block's next step. Both paths share the weights and the
 * position table, which may be rebuilt on use, so calls on one encoder must not overlap.
 */
#include "Network/Conformer.hpp"

#include <vector>

#include <ATen/ATen.h>

#include "Network/EncoderParts.hpp"

namespace TavikNemotron {

NemotronASRFeedForward::NemotronASRFeedForward(std::int64_t dModel, std::int64_t hidden, bool withBias)
    : linear1(dModel, hidden, withBias), linear2(hidden, dModel, withBias) {}

Tensor NemotronASRFeedForward::forward(const Tensor& x) const { return linear2(at::silu(linear1(x))); }

void NemotronASRFeedForward::parameters(ParameterTable& table, const std::string& prefix) {
    linear1.parameters(table, parameterPath(prefix, "linear1"));
    linear2.parameters(table, parameterPath(prefix, "linear2"));
}

NemotronASRConvolution::NemotronASRConvolution(const NemotronASRConformerConfig& config)
    : pointwiseConv1(config.dModel, 2 * config.dModel, config.useBias),
      depthwiseConv(config.dModel, config.dModel, config.convKernelSize, config.dModel, config.useBias),
      batchNorm(config.dModel),
      pointwiseConv2(config.dModel, config.dModel, config.useBias) {
    // The causal case ignores the configured left and right: a kernel of 9 pads 8 zero frames
    // before the signal and none after it, so no frame waits for later ones.
    const bool causal = config.convContextSize.kind == NemotronASRConvContextSize::Kind::causal;
    padLeft = causal ? config.convKernelSize - 1 : config.convContextSize.left;
    padRight = causal ? 0 : config.convContextSize.right;
}

// The projection doubles the width and the sigmoid of one half gates the other. Each frame is
// computed without its neighbours, which lets a streaming step gate just its new frames and cache
// the result.
Tensor NemotronASRConvolution::gated(const Tensor& x) const {
    const InEncoderPart convolution(EncoderPart::convolution);
    const Tensor a = pointwiseConv1(x);
    const auto halves = a.chunk(2, -1);
    return halves[0] * at::sigmoid(halves[1]);
}

// Expects a signal already extended in time, by padding in forward or by cached history in a step;
// it adds no context of its own.
Tensor NemotronASRConvolution::finish(const Tensor& gatedSignal) const {
    const InEncoderPart convolution(EncoderPart::convolution);
    return pointwiseConv2(at::silu(batchNorm(depthwiseConv(gatedSignal))));
}

Tensor NemotronASRConvolution::forward(const Tensor& x) const {
    // Pad along time (axis 1 of [B, T, d]): the pad list runs from the last axis backwards.
    return finish(at::constant_pad_nd(gated(x), {0, 0, padLeft, padRight}, 0));
}

// Both pointwise convolutions are held as Linear layers, hence the separate stored layout for
// their weights.
void NemotronASRConvolution::parameters(ParameterTable& table, const std::string& prefix) {
    pointwiseConv1.parameters(table, parameterPath(prefix, "pointwise_conv1"), StoredLayout::pointwise);
    depthwiseConv.parameters(table, parameterPath(prefix, "depthwise_conv"));
    batchNorm.parameters(table, parameterPath(prefix, "batch_norm"));
    pointwiseConv2.parameters(table, parameterPath(prefix, "pointwise_conv2"), StoredLayout::pointwise);
}

NemotronASRConformerBlock::NemotronASRConformerBlock(const NemotronASRConformerConfig& config)
    : normFeedForward1(config.dModel),
      feedForward1(config.dModel, config.dModel * config.ffExpansionFactor, config.useBias),
      normSelfAtt(config.dModel),
      selfAttn(config.nHeads, config.dModel, config.useBias),
      normConv(config.dModel),
      conv(config),
      normFeedForward2(config.dModel),
      feedForward2(config.dModel, config.dModel * config.ffExpansionFactor, config.useBias),
      normOut(config.dModel) {}

// Each sub-layer normalises its input and adds its output to the unnormalised signal; the
// feed-forwards count half. The step method repeats this order, so a change here must be made
// there too or streamed and whole-recording results drift apart.
Tensor NemotronASRConformerBlock::forward(const Tensor& x, const Tensor& posEmb, const Tensor& mask) const {
    const Tensor x1 = x + 0.5 * feedForward1.forward(normFeedForward1(x));
    const Tensor a = normSelfAtt(x1);
    const Tensor x2 = x1 + selfAttn.forward(a, a, a, posEmb, mask);
    const Tensor x3 = x2 + conv.forward(normConv(x2));
    const Tensor x4 = x3 + 0.5 * feedForward2.forward(normFeedForward2(x3));
    return normOut(x4);
}

// Runs the block on new frames only. `left` is the number of attention frames to keep and must not
// be negative, as that would leave the cache empty; `convCacheLen` must be what the depthwise
// kernel consumes, its size less one.
NemotronASRConformerBlock::Step NemotronASRConformerBlock::step(const Tensor& x, const std::optional<Tensor>& attnCache,
                                                                const std::optional<Tensor>& convCache, std::int64_t left,
                                                                std::int64_t convCacheLen, NemoRelPositionalEncoding& posEnc,
                                                                const std::optional<ProjectedKeys>& projected) const {
    const Tensor x1 = x + 0.5 * feedForward1.forward(normFeedForward1(x));
    const Tensor a = normSelfAtt(x1);
    Tensor attended;
    Tensor newAttnCache;
    std::optional<ProjectedKeys> newProjected;
    {
        const InEncoderPart attention(EncoderPart::attention);
        // The cache holds frames that normSelfAtt has already normalised, so they join the new
        // ones directly.
        const Tensor kv = attnCache ? at::cat({*attnCache, a}, 1) : a;
        const std::int64_t cached = attnCache ? attnCache->size(1) : 0;
        // With left 56, 56 cached frames and 14 new ones, keys is 70 and kept 56, so the oldest 14
        // drop out after this step. Early in a stream kept equals keys and nothing is dropped.
        const std::int64_t keys = kv.size(1), kept = std::min(left, keys);
        // Passed for its length and type only; the scaled copy of the frames is discarded.
        const Tensor posEmb = posEnc.forward(a, cached).second;
        if (selfAttn.linearK.quantizesFramesAlone() && selfAttn.linearV.quantizesFramesAlone()) {
            // A frame's key and value do not depend on the frames projected beside it.
            const bool reusable = projected && cached > 0 && projected->keys.size(1) == cached && projected->values.size(1) == cached;
            // In that example 14 frames are projected instead of 70. Where the projections do not
            // match the cache in length, everything is projected again from the cached frames.
            const Tensor k = reusable ? at::cat({projected->keys, selfAttn.linearK(a)}, 1) : selfAttn.linearK(kv);
            const Tensor v = reusable ? at::cat({projected->values, selfAttn.linearV(a)}, 1) : selfAttn.linearV(kv);
            attended = selfAttn.forwardProjected(a, k, v, posEmb, Tensor());
            // Trimmed exactly like newAttnCache below, so the lengths agree at the next step and
            // the projections can be reused.
            newProjected = ProjectedKeys{k.slice(1, keys - kept).contiguous(), v.slice(1, keys - kept).contiguous()};
        } else {
            // Here a frame's projection may depend on its neighbours, so the full span is
            // projected at every step and no projections are returned.
            attended = selfAttn.forward(a, kv, kv, posEmb, Tensor());
        }
        newAttnCache = kv.slice(1, keys - kept).contiguous();
    }
    const Tensor x2 = x1 + attended;

    const Tensor g = conv.gated(normConv(x2));
    Tensor cc;
    Tensor newConvCache;
    {
        const InEncoderPart convolution(EncoderPart::convolution);
        // Zeros at the start of a stream match the causal padding of the whole-recording path.
        const Tensor history = convCache ? *convCache : at::zeros({g.size(0), convCacheLen, g.size(2)}, g.options());
        cc = at::cat({history, g}, 1);
        const std::int64_t total = cc.size(1);
        // With a cache of 8 and 14 new frames, cc has 22: a kernel of 9 yields 14 outputs to add
        // to x2, and the last 8 gated frames become the next history.
        newConvCache = cc.slice(1, total - std::min(convCacheLen, total)).contiguous();
    }
    const Tensor x3 = x2 + conv.finish(cc);
    const Tensor x4 = x3 + 0.5 * feedForward2.forward(normFeedForward2(x3));
    return {normOut(x4), std::move(newAttnCache), std::move(newConvCache), std::move(newProjected)};
}

void NemotronASRConformerBlock::parameters(ParameterTable& table, const std::string& prefix) {
    normFeedForward1.parameters(table, parameterPath(prefix, "norm_feed_forward1"));
    feedForward1.parameters(table, parameterPath(prefix, "feed_forward1"));
    normSelfAtt.parameters(table, parameterPath(prefix, "norm_self_att"));
    selfAttn.parameters(table, parameterPath(prefix, "self_attn"));
    normConv.parameters(table, parameterPath(prefix, "norm_conv"));
    conv.parameters(table, parameterPath(prefix, "conv"));
    normFeedForward2.parameters(table, parameterPath(prefix, "norm_feed_forward2"));
    feedForward2.parameters(table, parameterPath(prefix, "feed_forward2"));
    normOut.parameters(table, parameterPath(prefix, "norm_out"));
}

// Frames attend by chunk: to their whole own chunk and to leftChunks before it. With left 56 and
// right 13 a chunk is 14 frames and leftChunks is 4, so frame 70, in chunk 5, sees frames 14 to
// 83. A left that is no multiple of the chunk rounds down.
Tensor chunkedLimitedMask(std::int64_t frames, std::int64_t left, std::int64_t right) {
    const std::int64_t chunk = std::max<std::int64_t>(right + 1, 1);
    // A negative left means no practical limit on the past.
    const std::int64_t leftChunks = left >= 0 ? left / chunk : 1000000;
    std::vector<std::int32_t> chunkOf(static_cast<std::size_t>(frames));
    for (std::int64_t t = 0; t < frames; ++t)
        chunkOf[static_cast<std::size_t>(t)] =
            static_cast<std::int32_t>(std::floor(static_cast<float>(t) / static_cast<float>(chunk)));
    // Everything starts blocked and the loop opens the allowed pairs. A frame can always see
    // itself, so no row stays fully blocked.
    std::vector<float> mask(static_cast<std::size_t>(frames * frames), -1e9f);
    for (std::int64_t i = 0; i < frames; ++i)
        for (std::int64_t j = 0; j < frames; ++j) {
            const std::int64_t behind = chunkOf[static_cast<std::size_t>(i)] - chunkOf[static_cast<std::size_t>(j)];
            if (behind >= 0 && behind <= leftChunks) mask[static_cast<std::size_t>(i * frames + j)] = 0.0f;
        }
    return at::tensor(mask, at::kFloat).reshape({1, 1, frames, frames});
}

// Missing entries take the defaults, so {70} gives 70 and 13; entries past the second are ignored.
std::pair<std::int64_t, std::int64_t> attentionContext(const std::vector<std::int64_t>& list) {
    if (list.empty()) return {56, 13};
    if (list.size() == 1) return {list[0], 13};
    return {list[0], list[1]};
}

NemotronASRConformer::NemotronASRConformer(const NemotronASRConformerConfig& config)
    : args(config), posEnc(config.dModel, config.posEmbMaxLen, config.xscaling), preEncode(config) {
    layers.reserve(static_cast<std::size_t>(config.nLayers));
    for (std::int64_t i = 0; i < config.nLayers; ++i) layers.emplace_back(config);
}

NemotronASRConformer::Output NemotronASRConformer::forward(const Tensor& x, const std::optional<Tensor>& lengths,
                                                          const std::optional<std::vector<std::int64_t>>& attContextSize) {
    // Without lengths every row counts as full.
    const Tensor rowLengths = lengths ? *lengths : at::full({x.size(0)}, x.size(1), at::kInt);
    auto [s, outLengths] = preEncode.forward(x, rowLengths);
    auto [scaled, posEmb] = posEnc.forward(s, 0);

    // The call's own context wins, then the first configured one, then the default.
    std::vector<std::int64_t> chosen = {56, 13};
    if (attContextSize) chosen = *attContextSize;
    else if (!args.attContextSize.empty()) chosen = args.attContextSize.front();
    const auto [left, right] = attentionContext(chosen);

    // Any other style leaves the mask undefined, and attention then spans the whole recording in
    // both directions.
    Tensor mask;
    if (args.attContextStyle == "chunked_limited")
        mask = chunkedLimitedMask(scaled.size(1), left, right).to(scaled.scalar_type());
    for (const auto& layer : layers) scaled = layer.forward(scaled, posEmb, mask);
    return {scaled, outLengths};
}

// Neither preEncode nor the input scaling of forward is applied, so x must arrive ready for the
// block. An index past the last layer throws std::out_of_range.
NemotronASRConformerBlock::Step NemotronASRConformer::cachedBlockStep(std::size_t layer, const Tensor& x,
                                                                     const std::optional<Tensor>& attnCache,
                                                                     const std::optional<Tensor>& convCache,
                                                                     std::int64_t left, std::int64_t convCacheLen,
                                                                     const std::optional<ProjectedKeys>& projected) {
    return layers.at(layer).step(x, attnCache, convCache, left, convCacheLen, posEnc, projected);
}

// The position table is computed, not loaded, so it has no entry here.
void NemotronASRConformer::parameters(ParameterTable& table, const std::string& prefix) {
    preEncode.parameters(table, parameterPath(prefix, "pre_encode"));
    for (std::size_t i = 0; i < layers.size(); ++i) layers[i].parameters(table, parameterPath(prefix, "layers." + std::to_string(i)));
}

// Covers the feed-forward, attention and pointwise layers of every block; the front end, norms and
// depthwise convolutions keep their type.
void NemotronASRConformer::useInt8Projections(Int8Engine engine, bool packHeld) {
    for (auto& layer : layers) {
        for (Linear* linear : {&layer.feedForward1.linear1, &layer.feedForward1.linear2, &layer.feedForward2.linear1,
                               &layer.feedForward2.linear2, &layer.selfAttn.linearQ, &layer.selfAttn.linearK,
                               &layer.selfAttn.linearV, &layer.selfAttn.linearOut, &layer.selfAttn.linearPos, &layer.conv.pointwiseConv1,
                               &layer.conv.pointwiseConv2}) {
            linear->int8 = true;
            linear->engine = engine;
            // Comes last, once the layer's mode and engine are set.
            if (packHeld) linear->pack();
        }
    }
}

} // namespace TavikNemotron
