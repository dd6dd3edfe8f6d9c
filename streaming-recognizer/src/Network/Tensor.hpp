#pragma once

// The tensor layer: the few neural-network pieces the recogniser's networks are built from, over
// libtorch's CPU tensors.
//
// - Activations are [batch, time, channels]; layers compute in the element type of their weights
//   (32-bit float unless a loader asks for bfloat16).
// - Weight files store convolution kernels channels-last; layers hold them in libtorch's order and
//   permute once, when weights are applied.
// - Every layer names its parameters into a ParameterTable under a dotted path, so a whole network
//   can be loaded from a weight map with full verification (applyParameters).
//
// - Callers run networks under c10::InferenceMode (no autograd bookkeeping) and choose the thread
//   count with at::set_num_threads; nothing here changes either.
//
// This header includes only libtorch's tensor class; sources include the operator headers.

#include <cstdint>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <ATen/core/Tensor.h>

namespace TavikNemotron {

struct SafeTensorsEntry;
class SafeTensorsFile;

using Tensor = at::Tensor;

// How the weight files lay out a parameter relative to the tensor a layer holds.
enum class StoredLayout {
    asHeld, // same shape and order
    conv1d, // stored [out, kernel, in/groups]; held [out, in/groups, kernel]
    conv2d, // stored [out, kh, kw, in/groups]; held [out, in/groups, kh, kw]
};

// Weights that do not fit a network: a parameter without a weight, a weight the network does not
// have, or a shape that differs.
class ParameterError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// A network's named parameters: dotted path -> the tensor a layer holds. The table points into the
// layers, so build it when it is needed and do not keep it across a move of the network.
class ParameterTable {
public:
    struct Slot {
        Tensor* held = nullptr;
        StoredLayout layout = StoredLayout::asHeld;
    };

    void add(const std::string& name, Tensor& held, StoredLayout layout = StoredLayout::asHeld);
    const std::map<std::string, Slot>& slots() const { return slots_; }
    // The parameter as the weight files store it (the inverse of the load-time permutation).
    Tensor stored(const std::string& name) const;

private:
    std::map<std::string, Slot> slots_;
};

// Joins a parameter path: prefix "a.b" and key "c" give "a.b.c"; an empty prefix gives "c".
std::string parameterPath(const std::string& prefix, const std::string& key);

// Applies weights by stored name: every parameter must receive a weight of its stored shape and no
// weight may be left over, else ParameterError and nothing changes. Floating-point weights become
// `computeType`; integer weights keep their type.
void applyParameters(const ParameterTable& table, const std::map<std::string, Tensor>& weights,
                     at::ScalarType computeType = at::kFloat);

// Converts every floating-point parameter to `computeType`.
void convertParameters(const ParameterTable& table, at::ScalarType computeType);

// Fills every parameter of two or more dimensions with normal values of deviation 1/sqrt(fan-in),
// the same for the same seed. For benchmarks and tests: networks are constructed with zero weights.
void randomizeParameters(const ParameterTable& table, std::uint64_t seed);

// A weight file entry copied into a tensor: F32, BF16 and F16 keep their type; U32 becomes int32
// with the same bits (libtorch has no unsigned 32-bit type).
Tensor toTensor(const SafeTensorsEntry& entry);
std::map<std::string, Tensor> loadTensors(const SafeTensorsFile& file);

// y = x·weightᵀ + bias; weight [out, in], bias [out] or none.
struct Linear {
    Tensor weight;
    Tensor bias; // undefined when the layer has none

    Linear() = default;
    Linear(std::int64_t in, std::int64_t out, bool withBias);
    Tensor operator()(const Tensor& x) const;
    void parameters(ParameterTable& table, const std::string& prefix);
};

// Normalisation over the last axis with scale and shift.
struct LayerNorm {
    Tensor weight;
    Tensor bias;
    double eps = 1e-5;

    LayerNorm() = default;
    explicit LayerNorm(std::int64_t width, double eps = 1e-5);
    Tensor operator()(const Tensor& x) const;
    void parameters(ParameterTable& table, const std::string& prefix);
};

// Rows of `weight` [count, width] looked up by integer ids.
struct Embedding {
    Tensor weight;

    Embedding() = default;
    Embedding(std::int64_t count, std::int64_t width);
    Tensor operator()(const Tensor& ids) const;
    void parameters(ParameterTable& table, const std::string& prefix);
};

// Valid (unpadded) stride-1 convolution along time of [B, T, in] activations giving
// [B, T − kernel + 1, out]. Stored weight [out, kernel, in/groups].
struct Conv1d {
    Tensor weight; // held [out, in/groups, kernel]
    Tensor bias;
    std::int64_t groups = 1;

    Conv1d() = default;
    Conv1d(std::int64_t in, std::int64_t out, std::int64_t kernel, std::int64_t groups, bool withBias);
    Tensor operator()(const Tensor& x) const;
    void parameters(ParameterTable& table, const std::string& prefix);
};

// Unpadded 2-D convolution of channels-first activations [B, in, H, W]; callers that run several in
// a row keep the activations channels-first between them. Stored weight [out, kh, kw, in/groups].
struct Conv2d {
    Tensor weight; // held [out, in/groups, kh, kw]
    Tensor bias;
    std::int64_t stride = 1;
    std::int64_t groups = 1;

    Conv2d() = default;
    Conv2d(std::int64_t in, std::int64_t out, std::int64_t kernel, std::int64_t stride, std::int64_t groups, bool withBias);
    Tensor forwardChannelsFirst(const Tensor& x) const;
    void parameters(ParameterTable& table, const std::string& prefix);
};

// One LSTM layer, batch first. Parameters "Wx" [4H, in], "Wh" [4H, H], "bias" [4H]; the four gate
// blocks are, in order, input, forget, cell candidate, output.
struct LSTMLayer {
    Tensor Wx;
    Tensor Wh;
    Tensor bias;

    struct Sequence {
        Tensor hidden; // [B, U, H], every step
        Tensor cell;   // [B, U, H], every step
    };

    LSTMLayer() = default;
    LSTMLayer(std::int64_t in, std::int64_t hidden);
    // x [B, U, in]; h0 and c0 [B, H] or absent (a zero start).
    Sequence operator()(const Tensor& x, const std::optional<Tensor>& h0, const std::optional<Tensor>& c0) const;
    void parameters(ParameterTable& table, const std::string& prefix);
};

// softmax over the key axis of (scale · q·kᵀ + mask), times v. q [B, H, T, D], k and v [B, H, Tk, D];
// mask additive and broadcastable to [B, H, T, Tk], or undefined for none.
Tensor scaledDotProductAttention(const Tensor& q, const Tensor& k, const Tensor& v, double scale, const Tensor& mask);

} // namespace TavikNemotron
