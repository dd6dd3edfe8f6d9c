#pragma once

// The layers the recogniser's networks are built from. Each names its parameters into a
// ParameterTable under a dotted path (Parameters.hpp); a projection may hold 8-bit weights
// (LinearInt8.cpp).

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <ATen/core/Tensor.h>
#include <ATen/core/ivalue.h>

#include "NemotronASRPrecision.hpp"
#include "Network/GroupQuantization.hpp"
#include "Network/Int8Kernel.hpp"
#include "Network/Parameters.hpp"

namespace TavikNemotron {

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
    // The product quantises every frame on its own (the own kernel; libtorch's engines quantise a
    // call's frames together), so a frame's output does not depend on the frames beside it.
    bool quantizesFramesAlone() const { return codes_.defined(); }
    // The weight as the layer uses it: dequantised when packed.
    Tensor denseWeight() const;
    // Bytes the layer keeps resident for its weight and bias.
    std::uint64_t residentBytes() const;

private:
    void finishPacking(const Tensor& w);
    void unpack();
    // x·weightᵀ + bias through the packed weight: libtorch's engines or the own kernel.
    Tensor packedProduct(const Tensor& x) const;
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

// 2-D convolution of channels-first activations [B, in, H, W]; callers that run several in a row
// keep the activations channels-first between them. Stored weight [out, kh, kw, in/groups].
struct Conv2d {
    Tensor weight; // held [out, in/groups, kh, kw]
    Tensor bias;
    std::int64_t stride = 1;
    std::int64_t groups = 1;

    Conv2d() = default;
    Conv2d(std::int64_t in, std::int64_t out, std::int64_t kernel, std::int64_t stride, std::int64_t groups, bool withBias);
    // x padded by `padding` (constant_pad_nd's order: W before, W after, H before, H after) with
    // zeros, convolved, and with `relu` rectified. An ungrouped or depthwise convolution computes its
    // output channels in blocks of kChannelBlock on the compute threads (a depthwise block pads and
    // reads only its own input channels); the blocks do not depend on the thread count.
    Tensor forwardChannelsFirst(const Tensor& x, at::IntArrayRef padding = {}, bool relu = false) const;
    static constexpr std::int64_t kChannelBlock = 16;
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

// softmax over the key axis of (scale · q·kᵀ + mask), times v. q [B, H, T, D], k and v [B, H, Tk, D];
// mask additive and broadcastable to [B, H, T, Tk], or undefined for none.
Tensor scaledDotProductAttention(const Tensor& q, const Tensor& k, const Tensor& v, double scale, const Tensor& mask);

} // namespace TavikNemotron
