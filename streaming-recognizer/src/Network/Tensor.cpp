/*
 * Provides the basic network layers and carries their weights between the axis order of weight
 * files and the order ATen computes with. A layer allocates its tensors when constructed, and its
 * parameters() method registers them by path in a ParameterTable. The table holds pointers into
 * the layers, so applyParameters, convertParameters and randomizeParameters change the layers
 * themselves by writing through it. The layers must therefore stay alive and in place while a
 * table is used. The usual path is to construct, register, fill the weights, then call the layers.
 */
#include "Network/Tensor.hpp"

#include <cmath>
#include <cstring>
#include <sstream>

#include <ATen/ATen.h>

#include "SafeTensors.hpp"

namespace TavikNemotron {
namespace {

std::string shapeText(at::IntArrayRef shape) {
    std::ostringstream out;
    out << '[';
    for (std::size_t i = 0; i < shape.size(); ++i) out << (i ? ", " : "") << shape[i];
    out << ']';
    return out.str();
}

// Held tensor from its stored form.
Tensor fromStored(const Tensor& stored, StoredLayout layout) {
    switch (layout) {
    case StoredLayout::asHeld: return stored;
    // Swapping the last two axes is its own inverse, so toStored uses the same permutation: stored
    // [8, 3, 4] is held as [8, 4, 3].
    case StoredLayout::conv1d: return stored.permute({0, 2, 1});
    // Moves the last axis to second place: stored [32, 3, 3, 1] is held as [32, 1, 3, 3].
    case StoredLayout::conv2d: return stored.permute({0, 3, 1, 2});
    }
    return stored;
}

// Must stay the exact inverse of fromStored, because applyParameters checks shapes with this
// function and then converts with the other. A permuted result is a view that shares memory with
// the held tensor.
Tensor toStored(const Tensor& held, StoredLayout layout) {
    switch (layout) {
    case StoredLayout::asHeld: return held;
    case StoredLayout::conv1d: return held.permute({0, 2, 1});
    case StoredLayout::conv2d: return held.permute({0, 2, 3, 1});
    }
    return held;
}

at::ScalarType torchType(SafeTensorsDType dtype) {
    switch (dtype) {
    case SafeTensorsDType::F32: return at::kFloat;
    case SafeTensorsDType::BF16: return at::kBFloat16;
    case SafeTensorsDType::F16: return at::kHalf;
    // Same width and bit pattern, as the byte copy in toTensor requires; values below 2^31 keep
    // their meaning.
    case SafeTensorsDType::U32: return at::kInt;
    }
    return at::kFloat;
}

Tensor zeros(at::IntArrayRef shape) { return at::zeros(shape, at::kFloat); }

} // namespace

// Keeps the address of held, not a copy. Registering a name again replaces its earlier slot.
void ParameterTable::add(const std::string& name, Tensor& held, StoredLayout layout) {
    slots_[name] = Slot{&held, layout};
}

Tensor ParameterTable::stored(const std::string& name) const {
    const auto it = slots_.find(name);
    if (it == slots_.end()) throw ParameterError("The network has no parameter \"" + name + "\"");
    return toStored(*it->second.held, it->second.layout);
}

// "encoder" and "weight" give "encoder.weight"; an empty prefix gives "weight" without a leading
// dot.
std::string parameterPath(const std::string& prefix, const std::string& key) {
    return prefix.empty() ? key : prefix + "." + key;
}

// Both checking loops finish before the first write, so a missing, misshapen or surplus weight
// throws while the network still has its old values.
void applyParameters(const ParameterTable& table, const std::map<std::string, Tensor>& weights, at::ScalarType computeType) {
    for (const auto& [name, slot] : table.slots()) {
        const auto it = weights.find(name);
        if (it == weights.end()) throw ParameterError("No weight for the parameter \"" + name + "\"");
        // Compared in stored order, so the shapes in the error match the weight file. A Conv1d(4,
        // 8, 3) holds [8, 4, 3] and expects [8, 3, 4].
        const Tensor expected = toStored(*slot.held, slot.layout);
        if (it->second.sizes() != expected.sizes())
            throw ParameterError("The weight \"" + name + "\" has shape " + shapeText(it->second.sizes()) + ", expected " +
                                 shapeText(expected.sizes()));
    }
    for (const auto& [name, weight] : weights)
        if (!table.slots().contains(name)) throw ParameterError("The network has no parameter \"" + name + "\"");

    for (const auto& [name, slot] : table.slots()) {
        // The permuted view keeps the file's memory order; contiguous() below packs it into the
        // held order.
        Tensor value = fromStored(weights.at(name), slot.layout);
        // Integer weights keep their type; only floating-point ones follow computeType.
        if (at::isFloatingType(value.scalar_type())) value = value.to(computeType);
        *slot.held = value.contiguous();
    }
}

void convertParameters(const ParameterTable& table, at::ScalarType computeType) {
    for (const auto& [name, slot] : table.slots())
        if (at::isFloatingType(slot.held->scalar_type())) *slot.held = slot.held->to(computeType);
}

// One generator serves the slots in table order, so adding or renaming a parameter can change the
// values drawn for others under the same seed.
void randomizeParameters(const ParameterTable& table, std::uint64_t seed) {
    auto generator = at::detail::createCPUGenerator(seed);
    for (const auto& [name, slot] : table.slots()) {
        Tensor& held = *slot.held;
        // Biases and normalization weights have one axis and keep their current values, which are
        // 0 and 1 in a new layer.
        if (held.dim() < 2) continue;
        // Relies on the held order, with outputs on the first axis: [8, 4, 3] gives 96 / 8 = 12
        // and a deviation of about 0.289.
        const double fanIn = static_cast<double>(held.numel() / held.size(0));
        held = at::normal(0.0, 1.0 / std::sqrt(fanIn), held.sizes(), generator, held.options());
    }
}

Tensor toTensor(const SafeTensorsEntry& entry) {
    const at::ScalarType type = torchType(entry.dtype);
    // The buffer size comes from shape and type but the copy length from entry.bytes, so they must
    // agree: F32 of shape [2, 3] takes 24 bytes.
    Tensor out = at::empty(entry.shape, at::TensorOptions().dtype(type));
    // Weight files are little-endian, as is every machine this runs on.
    std::memcpy(out.data_ptr(), entry.bytes.data(), entry.bytes.size());
    return out;
}

std::map<std::string, Tensor> loadTensors(const SafeTensorsFile& file) {
    std::map<std::string, Tensor> out;
    // emplace keeps the first entry if a name occurs twice.
    for (const SafeTensorsEntry& entry : file.entries()) out.emplace(entry.name, toTensor(entry));
    return out;
}

Linear::Linear(std::int64_t in, std::int64_t out, bool withBias) : weight(zeros({out, in})) {
    // Without a bias the tensor stays undefined. The call and parameters() both test for that, so
    // no weight is demanded for it.
    if (withBias) bias = zeros({out});
}

Tensor Linear::operator()(const Tensor& x) const { return at::linear(x, weight, bias.defined() ? c10::optional<Tensor>(bias) : c10::nullopt); }

void Linear::parameters(ParameterTable& table, const std::string& prefix) {
    table.add(parameterPath(prefix, "weight"), weight);
    if (bias.defined()) table.add(parameterPath(prefix, "bias"), bias);
}

LayerNorm::LayerNorm(std::int64_t width, double eps) : weight(at::ones({width}, at::kFloat)), bias(zeros({width})), eps(eps) {}

Tensor LayerNorm::operator()(const Tensor& x) const { return at::layer_norm(x, {weight.size(0)}, weight, bias, eps); }

void LayerNorm::parameters(ParameterTable& table, const std::string& prefix) {
    table.add(parameterPath(prefix, "weight"), weight);
    table.add(parameterPath(prefix, "bias"), bias);
}

Embedding::Embedding(std::int64_t count, std::int64_t width) : weight(zeros({count, width})) {}

Tensor Embedding::operator()(const Tensor& ids) const { return at::embedding(weight, ids.to(at::kLong)); }

void Embedding::parameters(ParameterTable& table, const std::string& prefix) { table.add(parameterPath(prefix, "weight"), weight); }

// Both in and out must be divisible by groups. A depthwise layer with 8 channels and kernel 9
// holds [8, 1, 9].
Conv1d::Conv1d(std::int64_t in, std::int64_t out, std::int64_t kernel, std::int64_t groups, bool withBias)
    : weight(zeros({out, in / groups, kernel})), groups(groups) {
    if (withBias) bias = zeros({out});
}

// Takes and returns [batch, time, channels], while at::conv1d wants channels second, hence the
// transposes. Nothing is padded: 16 steps through kernel 9 leave 8, so the caller supplies the
// context.
Tensor Conv1d::operator()(const Tensor& x) const {
    const c10::optional<Tensor> b = bias.defined() ? c10::optional<Tensor>(bias) : c10::nullopt;
    if (weight.size(2) == 1 && groups == 1) // pointwise: a projection, no transposes
        return at::linear(x, weight.squeeze(2), b);
    // IntArrayRef points at these values without copying them, so they must outlive the call.
    const std::int64_t one = 1, zero = 0;
    return at::conv1d(x.transpose(1, 2), weight, b, at::IntArrayRef(one), at::IntArrayRef(zero), at::IntArrayRef(one), groups)
        .transpose(1, 2);
}

void Conv1d::parameters(ParameterTable& table, const std::string& prefix) {
    table.add(parameterPath(prefix, "weight"), weight, StoredLayout::conv1d);
    if (bias.defined()) table.add(parameterPath(prefix, "bias"), bias);
}

Conv2d::Conv2d(std::int64_t in, std::int64_t out, std::int64_t kernel, std::int64_t stride, std::int64_t groups, bool withBias)
    : weight(zeros({out, in / groups, kernel, kernel})), stride(stride), groups(groups) {
    if (withBias) bias = zeros({out});
}

Tensor Conv2d::forwardChannelsFirst(const Tensor& x) const {
    const c10::optional<Tensor> b = bias.defined() ? c10::optional<Tensor>(bias) : c10::nullopt;
    // With no padding here, 7 rows through kernel 3 and stride 2 leave 3; the caller pads
    // beforehand where it needs more.
    const std::int64_t strides[] = {stride, stride}, padding[] = {0, 0}, dilation[] = {1, 1};
    return at::conv2d(x, weight, b, strides, padding, dilation, groups);
}

void Conv2d::parameters(ParameterTable& table, const std::string& prefix) {
    table.add(parameterPath(prefix, "weight"), weight, StoredLayout::conv2d);
    if (bias.defined()) table.add(parameterPath(prefix, "bias"), bias);
}

LSTMLayer::LSTMLayer(std::int64_t in, std::int64_t hidden)
    : Wx(zeros({4 * hidden, in})), Wh(zeros({4 * hidden, hidden})), bias(zeros({4 * hidden})) {}

// A missing h0 or c0 acts as a zero state. x needs at least one step, as at::stack rejects an
// empty list.
LSTMLayer::Sequence LSTMLayer::operator()(const Tensor& x, const std::optional<Tensor>& h0, const std::optional<Tensor>& c0) const {
    const Tensor projected = at::linear(x, Wx, bias); // every step at once: [B, U, 4H]
    std::optional<Tensor> h = h0;
    std::optional<Tensor> c = c0;
    std::vector<Tensor> hidden;
    std::vector<Tensor> cell;
    const std::int64_t steps = x.size(1);
    hidden.reserve(static_cast<std::size_t>(steps));
    cell.reserve(static_cast<std::size_t>(steps));
    for (std::int64_t t = 0; t < steps; ++t) {
        Tensor z = projected.select(1, t);
        if (h) z = z + at::matmul(*h, Wh.t());
        // This order of input, forget, candidate and output must match the rows of Wx, Wh and
        // bias. A different order would still fit the shapes but give wrong results.
        const auto gates = z.chunk(4, -1);
        const Tensor i = at::sigmoid(gates[0]);
        const Tensor f = at::sigmoid(gates[1]);
        const Tensor g = at::tanh(gates[2]);
        const Tensor o = at::sigmoid(gates[3]);
        // The cell is updated first because the hidden state below reads the new value.
        c = c ? f * *c + i * g : i * g;
        h = o * at::tanh(*c);
        hidden.push_back(*h);
        cell.push_back(*c);
    }
    // Returns the state after each step; the last step of both, passed as h0 and c0, continues the
    // sequence.
    return {at::stack(hidden, 1), at::stack(cell, 1)};
}

void LSTMLayer::parameters(ParameterTable& table, const std::string& prefix) {
    table.add(parameterPath(prefix, "Wx"), Wx);
    table.add(parameterPath(prefix, "Wh"), Wh);
    table.add(parameterPath(prefix, "bias"), bias);
}

// scale multiplies the scores, so scaling for width 64 means passing 0.125. The mask is added
// before softmax: 0 keeps a position and minus infinity removes it.
Tensor scaledDotProductAttention(const Tensor& q, const Tensor& k, const Tensor& v, double scale, const Tensor& mask) {
    Tensor scores = at::matmul(q, k.transpose(-2, -1)) * scale;
    if (mask.defined()) scores = scores + mask;
    return at::matmul(at::softmax(scores, -1), v);
}

} // namespace TavikNemotron
