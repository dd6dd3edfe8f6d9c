#pragma once

// The tensor layer: the few neural-network pieces the recogniser's networks are built from, over
// libtorch's CPU tensors.
//
// - Activations are [batch, time, channels]; layers compute in the element type of their weights
//   (32-bit float unless a loader asks for bfloat16). A projection may instead hold its weight as
//   8-bit integers with a scale per output row and compute with float activations; an embedding
//   may hold group-quantised rows. Both are unpacked only where they are used.
// - Weight files store convolution kernels channels-last; layers hold them in libtorch's order and
//   permute once, when weights are applied.
// - Every layer names its parameters into a ParameterTable under a dotted path, so a whole network
//   can be loaded from a weight map with full verification (applyParameters).
//
// - Callers run networks under c10::InferenceMode (no autograd bookkeeping) and choose the thread
//   count with setComputeThreads; nothing here changes either.
//
// This header includes only libtorch's tensor class; sources include the operator headers.

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include <ATen/core/Tensor.h>
#include <ATen/core/ivalue.h>

#include "Network/Int8Kernel.hpp"
#include "NemotronASRPrecision.hpp"
#include "Network/GroupQuantization.hpp"

namespace TavikNemotron {

struct SafeTensorsEntry;
class SafeTensorsFile;

using Tensor = at::Tensor;

// How the weight files lay out a parameter relative to the tensor a layer holds.
enum class StoredLayout {
    asHeld, // same shape and order
    pointwise, // stored [out, 1, in]; held [out, in]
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
        // Called after a new value was put in `held` (an 8-bit projection packs it there).
        std::function<void()> settled;
        // For a packed parameter: its dense value and its resident bytes (else `held` tells both).
        std::function<Tensor()> dense;
        std::function<std::uint64_t()> bytes;
        // Takes a group-quantised checkpoint weight: codes [rows, cols] (one per byte), float scales
        // and biases (or none) [rows, cols / groupSize]. Absent for parameters that cannot hold one.
        std::function<void(const Tensor&, const Tensor&, const Tensor&, std::int64_t, QuantizationMode)> takeGroupQuantized;
    };

    void add(const std::string& name, Tensor& held, StoredLayout layout = StoredLayout::asHeld);
    void add(const std::string& name, Slot slot);
    const std::map<std::string, Slot>& slots() const { return slots_; }
    // The parameter as the weight files store it (the inverse of the load-time permutation),
    // dequantised when it is held packed.
    Tensor stored(const std::string& name) const;
    // Bytes resident for all parameters, packed ones at their packed size.
    std::uint64_t residentBytes() const;

private:
    std::map<std::string, Slot> slots_;
};

// Joins a parameter path: prefix "a.b" and key "c" give "a.b.c"; an empty prefix gives "c".
std::string parameterPath(const std::string& prefix, const std::string& key);

// Applies weights by stored name: every parameter must receive a weight of its stored shape and no
// weight may be left over, else ParameterError and nothing changes. Floating-point weights become
// `computeType`; integer weights keep their type. Weights are taken one at a time (an 8-bit
// projection packs its weight before the next is converted), so `weights` may be views of a file.
// Names in `supplied` were set by the caller (a packed checkpoint layer) and need no weight.
void applyParameters(const ParameterTable& table, const std::map<std::string, Tensor>& weights,
                     at::ScalarType computeType = at::kFloat, const std::set<std::string>& supplied = {});

// Converts every floating-point parameter to `computeType`; each is then settled like a loaded
// one, so a layer that holds a parameter in its own form (a compact LSTM's bfloat16) keeps it.
void convertParameters(const ParameterTable& table, at::ScalarType computeType);

// Fills every parameter of two or more dimensions with normal values of deviation 1/sqrt(fan-in),
// the same for the same seed. For benchmarks and tests: networks are constructed with zero weights
// (whose pages are not touched until written, so a network about to be loaded costs no memory).
void randomizeParameters(const ParameterTable& table, std::uint64_t seed);

// A weight file entry copied into a tensor: F32, BF16 and F16 keep their type; U32 becomes int32
// with the same bits (libtorch has no unsigned 32-bit type).
Tensor toTensor(const SafeTensorsEntry& entry);
std::map<std::string, Tensor> loadTensors(const SafeTensorsFile& file);
// The same without a copy: a tensor over the file's mapping, valid while the file is open (a copy
// when the bytes are not aligned for the element type).
Tensor viewTensor(const SafeTensorsEntry& entry);

// y = x·weightᵀ + bias; weight [out, in], bias [out] or none.
//
// With `int8` set, a weight put in place (loaded, randomised, or given to pack()) is quantised
// symmetrically with one scale per output row, packed for the engine, and the dense weight is
// released: `weight` keeps only its shape (a broadcast zero). Activations stay float; each call
// quantises them on the fly. Every engine but oneDNN divides a product over the compute threads:
// the own kernel by rows; QNNPACK through row blocks, one per compute thread at packing
// (computeThreads), each on the thread that takes it.
struct Linear {
    Tensor weight;
    Tensor bias; // undefined when the layer has none
    bool int8 = false;
    Int8Engine engine = Int8Engine::qnnpack;

    Linear() = default;
    Linear(std::int64_t in, std::int64_t out, bool withBias);
    Tensor operator()(const Tensor& x) const;
    // Registers "weight" (held as `layout` stores it) and "bias".
    void parameters(ParameterTable& table, const std::string& prefix, StoredLayout layout = StoredLayout::asHeld);

    // Quantises the current weight when `int8` is set and it is not packed yet.
    void pack();
    bool packed() const { return !packed_.empty() || codes_.defined(); }
    // The weight as the layer uses it: dequantised when packed.
    Tensor denseWeight() const;
    // Bytes the layer keeps resident for its weight and bias.
    std::uint64_t residentBytes() const;

private:
    void finishPacking(const Tensor& w);
    void unpack();
    Tensor int8Product(const Tensor& x) const;

    // Row blocks of QNNPACK's layers have at least this many rows.
    static constexpr std::int64_t kMinBlockRows = 128;

    std::vector<c10::IValue> packed_; // one packed weight per row block
    Int8Weights codes_; // the recogniser's own kernel's weight
    Tensor rowScales_; // and its scale per row
    std::uint64_t packedBytes_ = 0;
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

// Rows of `weight` [count, width] looked up by integer ids. A group-quantised table stays packed
// (one byte per code); only the rows looked up are dequantised.
struct Embedding {
    Tensor weight;

    Embedding() = default;
    Embedding(std::int64_t count, std::int64_t width);
    Tensor operator()(const Tensor& ids) const;
    void parameters(ParameterTable& table, const std::string& prefix);

    // Holds the table as codes [count, width] (uint8) with float scales and biases [count, groups].
    void setQuantized(Tensor codes, Tensor scales, Tensor biases, std::int64_t groupSize,
                      QuantizationMode mode = QuantizationMode::affine);
    bool quantized() const { return codes_.defined(); }
    std::uint64_t residentBytes() const;

private:
    Tensor codes_;
    Tensor scales_;
    Tensor biases_;
    std::int64_t groupSize_ = 0;
    QuantizationMode mode_ = QuantizationMode::affine;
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
//
// With `compact` set, Wx and Wh are held as bfloat16 whatever is put in place (loaded, converted,
// randomised): a decoding step sums them in float and reads half the bytes; several rows at once
// widen them to the activations' type first.
struct LSTMLayer {
    Tensor Wx;
    Tensor Wh;
    Tensor bias;
    bool compact = false;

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

// The CPU runs AVX2 (the 8-bit kernel of Int8Engine::avx2).
bool cpuHasAvx2();

// The tensor's bytes, or only the bytes behind it when it is a broadcast placeholder.
std::uint64_t residentBytes(const Tensor& tensor);

// softmax over the key axis of (scale · q·kᵀ + mask), times v. q [B, H, T, D], k and v [B, H, Tk, D];
// mask additive and broadcastable to [B, H, T, Tk], or undefined for none.
Tensor scaledDotProductAttention(const Tensor& q, const Tensor& k, const Tensor& v, double scale, const Tensor& mask);

} // namespace TavikNemotron
