/*
 * Runs the forward passes of the normalisation, embedding, convolution and LSTM layers and of
 * scaled dot-product attention, and enters the layers' tensors in a ParameterTable. Constructors
 * only give tensors their shapes; weights arrive later through the table, by pointer or through
 * hooks that may change how a layer holds them. Calls are const and pick a path from the shapes
 * and types they meet: small or streaming inputs take direct routines, larger ones go to libtorch
 * or are divided over the compute threads. Table entries point into the layer, so it must stay at
 * its address while they are in use.
 */
#include "Network/Layers.hpp"

#include <algorithm>
#include <tuple>
#include <utility>

#include <ATen/ATen.h>
#include <c10/core/GradMode.h>
#include <c10/core/InferenceMode.h>

#include "Network/ComputePool.hpp"
#include "Network/MatrixVector.hpp"

namespace TavikNemotron {

LayerNorm::LayerNorm(std::int64_t width, double eps) : weight(initialParameter({width}, 1.0f)), bias(initialParameter({width})), eps(eps) {}

// The normalised width comes from `weight`, so the last axis of x must have exactly that length.
Tensor LayerNorm::operator()(const Tensor& x) const { return at::layer_norm(x, {weight.size(0)}, weight, bias, eps); }

void LayerNorm::parameters(ParameterTable& table, const std::string& prefix) {
    table.add(parameterPath(prefix, "weight"), weight);
    table.add(parameterPath(prefix, "bias"), bias);
}

Embedding::Embedding(std::int64_t count, std::int64_t width) : weight(initialParameter({count, width})) {}

// Ids of any shape are flattened, since index_select takes a one-dimensional index, and codes,
// scales and biases are gathered in the same order so that each row keeps its own groups. Ids [2,
// 3] into a table of width 640 become 6 rows [6, 640], then [2, 3, 640]. A repeated id is
// dequantised once per occurrence.
Tensor Embedding::operator()(const Tensor& ids) const {
    if (!quantized()) return at::embedding(weight, ids.to(at::kLong));
    const Tensor flat = ids.to(at::kLong).reshape({-1});
    const Tensor rows = dequantizeGroups(codes_.index_select(0, flat), scales_.index_select(0, flat),
                                         biases_.defined() ? biases_.index_select(0, flat) : Tensor(), groupSize_, mode_);
    std::vector<std::int64_t> shape(ids.sizes().begin(), ids.sizes().end());
    shape.push_back(codes_.size(1));
    // dequantizeGroups gives 32-bit floats; the scales' type decides what callers receive, so
    // bfloat16 scales give bfloat16 rows.
    return rows.reshape(shape).to(scales_.scalar_type());
}

void Embedding::parameters(ParameterTable& table, const std::string& prefix) {
    ParameterTable::Slot slot;
    slot.held = &weight;
    // Once the table is quantised, `held` points at a tensor with a shape but no values, so
    // readers of the weight must go through this hook. It dequantises every row on each call.
    slot.dense = [this] {
        return quantized() ? dequantizeGroups(codes_, scales_, biases_, groupSize_, mode_) : weight;
    };
    slot.bytes = [this] { return residentBytes(); };
    slot.takeGroupQuantized = [this](const Tensor& codes, const Tensor& scales, const Tensor& biases, std::int64_t groupSize,
                                     QuantizationMode mode) { setQuantized(codes, scales, biases, groupSize, mode); };
    table.add(parameterPath(prefix, "weight"), std::move(slot));
}

// Both checks come before any member changes, so a rejected table leaves the layer as it was. The
// shape test still works on a second call because `weight` keeps its shape after the first.
void Embedding::setQuantized(Tensor codes, Tensor scales, Tensor biases, std::int64_t groupSize, QuantizationMode mode) {
    if (codes.sizes() != weight.sizes())
        throw ParameterError("The quantised embedding has shape " + shapeText(codes.sizes()) + ", expected " +
                             shapeText(weight.sizes()));
    if (const auto mismatch = groupsMismatch(codes, scales, biases, groupSize))
        throw ParameterError("The quantised embedding does not fit its " + *mismatch);
    codes_ = codes.to(at::kByte).contiguous();
    // The scales keep their type here, as the lookup takes its output type from them.
    scales_ = scales.contiguous();
    biases_ = biases.defined() ? biases.contiguous() : Tensor();
    groupSize_ = groupSize;
    mode_ = mode;
    // Drops this layer's hold on the dense values. From here quantized() is true and lookups read
    // codes_.
    weight = shapeOnly(codes_.sizes());
}

std::uint64_t Embedding::residentBytes() const {
    // The qualified name is needed: inside the class, the plain name finds this member and hides
    // the free function.
    if (!quantized()) return TavikNemotron::residentBytes(weight);
    return TavikNemotron::residentBytes(codes_) + TavikNemotron::residentBytes(scales_) + TavikNemotron::residentBytes(biases_);
}

// `in` must be a multiple of `groups`, as the division truncates. With in = out = groups = 512 the
// weight is [512, 1, kernel], one filter per channel.
Conv1d::Conv1d(std::int64_t in, std::int64_t out, std::int64_t kernel, std::int64_t groups, bool withBias)
    : weight(initialParameter({out, in / groups, kernel})), groups(groups) {
    if (withBias) bias = initialParameter({out});
}

namespace {

// A depthwise convolution (one filter per channel) of float channels-last activations [B, T, C] by
// taps [kernel, C]: a direct loop. A streaming step convolves a few frames, where a general
// convolution call costs many times the arithmetic in setting itself up.
Tensor depthwise(const Tensor& x, const Tensor& taps, const Tensor& bias) {
    // The loops below index raw pointers, so frames must lie one after another, `channels` floats
    // each.
    const Tensor in = x.contiguous();
    const std::int64_t batch = in.size(0), frames = in.size(1), channels = in.size(2), kernel = taps.size(0);
    // The caller ensures frames >= kernel, so there is at least one output frame: 12 frames under
    // 9 taps give 4.
    const std::int64_t outFrames = frames - kernel + 1;
    Tensor y = bias.defined() ? bias.to(at::kFloat).expand({batch, outFrames, channels}).contiguous()
                              : at::zeros({batch, outFrames, channels}, at::kFloat);
    const float* source = in.data_ptr<float>();
    const float* w = taps.data_ptr<float>();
    float* out = y.data_ptr<float>();
    // Output frames per task, aiming at about 32K multiply-adds: 9 taps over 1,024 channels give
    // 32,768 / 9,216 = 3. The minimum of one covers filters larger than that.
    const std::int64_t grain = std::max<std::int64_t>(1, 32 * 1024 / (kernel * channels));
    parallelFor(0, batch * outFrames, grain, [&](std::int64_t begin, std::int64_t end) {
        for (std::int64_t row = begin; row < end; ++row) {
            // Rows number the output frames of all batch items in sequence. With 4 output frames
            // per item, row 6 is item 1, frame 2, and reads input frames 2 to 2 + kernel − 1 of
            // that item. Each row is written by one task.
            const std::int64_t b = row / outFrames, t = row % outFrames;
            float* __restrict target = out + row * channels;
            // Taps outside and channels inside keep the inner loop on consecutive floats. Tap k
            // meets frame t + k, unflipped, as in conv1d.
            for (std::int64_t k = 0; k < kernel; ++k) {
                const float* __restrict frame = source + (b * frames + t + k) * channels;
                const float* __restrict tap = w + k * channels;
                for (std::int64_t c = 0; c < channels; ++c) target[c] += tap[c] * frame[c];
            }
        }
    });
    return y;
}

} // namespace

Tensor Conv1d::operator()(const Tensor& x) const {
    const c10::optional<Tensor> b = bias.defined() ? c10::optional<Tensor>(bias) : c10::nullopt;
    if (weight.size(2) == 1 && groups == 1) // pointwise: a projection, no transposes
        return at::linear(x, weight.squeeze(2), b);
    const std::int64_t kernel = weight.size(2);
    // The direct loop needs one input channel per filter, a batch axis and 32-bit floats on both
    // sides, because it reads raw float pointers. An input shorter than the kernel is left to
    // conv1d.
    if (groups == weight.size(0) && weight.size(1) == 1 && x.dim() == 3 && x.size(2) == groups && x.size(1) >= kernel &&
        x.scalar_type() == at::kFloat && weight.scalar_type() == at::kFloat)
        return depthwise(x, weight.reshape({groups, kernel}).t().contiguous(), bias);
    const std::int64_t one = 1, zero = 0;
    // conv1d expects channels before time, so the axes are swapped on the way in and back on the
    // way out.
    return at::conv1d(x.transpose(1, 2), weight, b, at::IntArrayRef(one), at::IntArrayRef(zero), at::IntArrayRef(one), groups)
        .transpose(1, 2);
}

void Conv1d::parameters(ParameterTable& table, const std::string& prefix) {
    table.add(parameterPath(prefix, "weight"), weight, StoredLayout::conv1d);
    if (bias.defined()) table.add(parameterPath(prefix, "bias"), bias);
}

Conv2d::Conv2d(std::int64_t in, std::int64_t out, std::int64_t kernel, std::int64_t stride, std::int64_t groups, bool withBias)
    : weight(initialParameter({out, in / groups, kernel, kernel})), stride(stride), groups(groups) {
    if (withBias) bias = initialParameter({out});
}

Tensor Conv2d::forwardChannelsFirst(const Tensor& x, at::IntArrayRef padding, bool relu) const {
    const std::int64_t strides[] = {stride, stride}, noPadding[] = {0, 0}, dilation[] = {1, 1};
    const std::int64_t channels = weight.size(0);
    const bool depthwise = groups == channels && weight.size(1) == 1 && x.dim() == 4 && x.size(1) == channels;
    // Output channels [first, first + count) of the whole convolution.
    const auto block = [&](std::int64_t first, std::int64_t count) {
        // A depthwise output channel depends only on the input channel of the same index; an
        // ungrouped one reads them all, so x stays whole.
        Tensor input = depthwise ? x.narrow(1, first, count) : x;
        if (!padding.empty()) input = at::constant_pad_nd(input, padding, 0);
        const c10::optional<Tensor> b = bias.defined() ? c10::optional<Tensor>(bias.narrow(0, first, count)) : c10::nullopt;
        Tensor y = at::conv2d(input, weight.narrow(0, first, count), b, strides, noPadding, dilation, depthwise ? count : groups);
        return relu ? at::relu_(y) : y;
    };
    // Other groupings tie output channels to particular input ranges, so they are not split.
    // Unbatched input and layers of at most 16 channels also take a single call.
    if (!(depthwise || groups == 1) || x.dim() != 4 || channels <= kChannelBlock) return block(0, channels);
    // `before` indexes the padding list: 0 for width, 2 for height. An absent pair adds nothing,
    // so {1, 2} widens by 3 and leaves the height alone.
    const auto padded = [&](std::int64_t size, std::size_t before) {
        return size + (padding.size() > before + 1 ? padding[before] + padding[before + 1] : 0);
    };
    const std::int64_t kh = weight.size(2), kw = weight.size(3);
    // Must equal the size conv2d gives each block, or the copies into `out` would not match.
    // Height 80 padded by 1 + 1, with kernel 3 and stride 2, gives (82 − 3) / 2 + 1 = 40, the
    // division rounding down.
    const std::int64_t height = (padded(x.size(2), 2) - kh) / stride + 1, width = (padded(x.size(3), 0) - kw) / stride + 1;
    Tensor out = at::empty({x.size(0), channels, height, width}, x.options());
    // The helpers do not share the caller's autograd modes: each block takes them on.
    const bool inference = c10::InferenceMode::is_enabled(), grad = c10::GradMode::is_enabled();
    // Rounded up, so a shorter last block takes the remainder: 40 channels make blocks of 16, 16
    // and 8.
    const std::int64_t blocks = (channels + kChannelBlock - 1) / kChannelBlock;
    parallelFor(0, blocks, 1, [&](std::int64_t begin, std::int64_t end) {
        const c10::InferenceMode inferenceMode(inference);
        const c10::AutoGradMode gradMode(grad);
        for (std::int64_t b = begin; b < end; ++b) {
            const std::int64_t first = b * kChannelBlock, count = std::min(kChannelBlock, channels - first);
            out.narrow(1, first, count).copy_(block(first, count));
        }
    });
    return out;
}

void Conv2d::parameters(ParameterTable& table, const std::string& prefix) {
    table.add(parameterPath(prefix, "weight"), weight, StoredLayout::conv2d);
    if (bias.defined()) table.add(parameterPath(prefix, "bias"), bias);
}

LSTMLayer::LSTMLayer(std::int64_t in, std::int64_t hidden)
    : Wx(initialParameter({4 * hidden, in})), Wh(initialParameter({4 * hidden, hidden})), bias(initialParameter({4 * hidden})) {}

namespace {

// One LSTM step from its gate pre-activations z [..., 4H] (input, forget, cell, output) and the
// previous cell state (none: zero): the new hidden and cell states.
std::pair<Tensor, Tensor> lstmCell(const Tensor& z, const std::optional<Tensor>& previous) {
    // Splits the last axis into four parts of H, in the row order of Wx, Wh and bias; reordering
    // either side alone would swap the gates.
    const auto gates = z.chunk(4, -1);
    const Tensor i = at::sigmoid(gates[0]);
    const Tensor f = at::sigmoid(gates[1]);
    const Tensor g = at::tanh(gates[2]);
    const Tensor o = at::sigmoid(gates[3]);
    // Without a previous state the forget term is left out, which equals starting from zeros.
    Tensor c = previous ? f * *previous + i * g : i * g;
    Tensor h = o * at::tanh(c);
    return {std::move(h), std::move(c)};
}

} // namespace

LSTMLayer::Sequence LSTMLayer::operator()(const Tensor& x, const std::optional<Tensor>& h0, const std::optional<Tensor>& c0) const {
    // A decoding step (one row, one state) in one matrix-vector product of both weights.
    if (singleRow(x) && (!h0 || singleRow(*h0))) {
        const Tensor z = (h0 ? matrixVector({{Wx, x}, {Wh, *h0}}, bias) : matrixVector({{Wx, x}}, bias)).to(x.scalar_type());
        // The cell state is flattened to match the one-dimensional gates; the results regain their
        // batch and step axes below.
        const auto [h, c] = lstmCell(z, c0 ? std::optional<Tensor>(c0->reshape({-1})) : std::nullopt);
        return {h.reshape({1, 1, -1}), c.reshape({1, 1, -1})};
    }
    // Every step at once: [B, U, 4H].
    const Tensor recurrent = Wh.to(x.scalar_type());
    // The input's share does not depend on earlier steps, so one product covers them all. It
    // already includes the bias, which the loop must not add again.
    const Tensor projected = at::linear(x, Wx.to(x.scalar_type()), bias.to(x.scalar_type()));
    std::optional<Tensor> h = h0;
    std::optional<Tensor> c = c0;
    std::vector<Tensor> hidden;
    std::vector<Tensor> cell;
    const std::int64_t steps = x.size(1);
    hidden.reserve(static_cast<std::size_t>(steps));
    cell.reserve(static_cast<std::size_t>(steps));
    for (std::int64_t t = 0; t < steps; ++t) {
        Tensor z = projected.select(1, t);
        // [B, H] times Whᵀ [H, 4H] gives [B, 4H]. Only a first step without h0 skips this, since h
        // is set from then on.
        if (h) z = z + at::matmul(*h, recurrent.t());
        std::tie(h, c) = lstmCell(z, c);
        hidden.push_back(*h);
        cell.push_back(*c);
    }
    // Needs at least one step: stack rejects an empty list.
    return {at::stack(hidden, 1), at::stack(cell, 1)};
}

void LSTMLayer::parameters(ParameterTable& table, const std::string& prefix) {
    for (auto [key, held] : {std::pair{"Wx", &Wx}, std::pair{"Wh", &Wh}}) {
        ParameterTable::Slot slot;
        slot.held = held;
        // `compact` is read when the hook runs, not at registration, so it may be set after
        // parameters() is called.
        slot.settled = [this, held] {
            if (compact) *held = held->to(at::kBFloat16).contiguous();
        };
        table.add(parameterPath(prefix, key), std::move(slot));
    }
    table.add(parameterPath(prefix, "bias"), bias);
}

Tensor scaledDotProductAttention(const Tensor& q, const Tensor& k, const Tensor& v, double scale, const Tensor& mask) {
    // Heads are small products: each on its own thread.
    Tensor scores = batchedProduct(q, k.transpose(-2, -1)) * scale;
    // The mask is added after scaling, so its values act at full size: an entry of −infinity gets
    // weight zero from the softmax, provided its row keeps some finite score.
    if (mask.defined()) scores = scores + mask;
    return batchedProduct(at::softmax(scores, -1), v);
}

} // namespace TavikNemotron
