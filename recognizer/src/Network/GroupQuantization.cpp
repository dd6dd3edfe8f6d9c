/*
 * Expands packed, group-quantised weights to floats. Words are first split into one code per byte,
 * stored scales are decoded to floats, and then each code's value is multiplied by its group's
 * scale, with an optional bias added. Affine codes count as plain integers, while the other modes
 * look their codes up in a table. The two checking functions return a description of the problem,
 * or nothing when the input fits, and the group layout has to be checked before dequantising.
 */
#include "Network/GroupQuantization.hpp"

#include <array>
#include <cmath>
#include <limits>
#include <vector>

#include <ATen/ATen.h>

#include "Network/Parameters.hpp"

namespace TavikNemotron {
namespace {

// E4M3 without infinities: sign, four exponent bits (bias 7), three mantissa bits; 0x7F and 0xFF
// are NaN.
float e4m3Value(std::uint8_t code) {
    // Exponent 0 holds the subnormals, with no implied leading 1. So 0x01 is 1/8 · 2^−6, 0x38
    // (exponent 7, mantissa 0) is 1.0 and 0x7E is 1.75 · 2^8 = 448.
    const int exponent = (code >> 3) & 0xF, mantissa = code & 0x7;
    float magnitude = 0;
    if (exponent == 0xF && mantissa == 0x7) magnitude = std::numeric_limits<float>::quiet_NaN();
    else if (exponent == 0) magnitude = std::ldexp(static_cast<float>(mantissa) / 8.0f, -6);
    else magnitude = std::ldexp(1.0f + static_cast<float>(mantissa) / 8.0f, exponent - 7);
    return (code & 0x80) ? -magnitude : magnitude;
}

// The value of every code of a floating-point mode, indexed by code.
const at::Tensor& codeTable(QuantizationMode mode) {
    // The top bit of the four is the sign, so codes 8 to 15 repeat codes 0 to 7 negated.
    static const at::Tensor e2m1 = at::tensor(std::vector<float>{0.0f, 0.5f, 1.0f, 1.5f, 2.0f, 3.0f, 4.0f, 6.0f, -0.0f, -0.5f,
                                                                 -1.0f, -1.5f, -2.0f, -3.0f, -4.0f, -6.0f});
    static const at::Tensor e4m3 = [] {
        std::vector<float> values(256);
        for (int code = 0; code < 256; ++code) values[static_cast<std::size_t>(code)] = e4m3Value(static_cast<std::uint8_t>(code));
        return at::tensor(values);
    }();
    return mode == QuantizationMode::mxfp8 ? e4m3 : e2m1;
}

// Codes of any shape to their values.
at::Tensor codeValues(const at::Tensor& codes, QuantizationMode mode) {
    // index_select takes a one-dimensional index, so the codes are flattened for the lookup and
    // then given their shape back.
    return codeTable(mode).index_select(0, codes.to(at::kLong).reshape({-1})).reshape(codes.sizes());
}

} // namespace

std::optional<QuantizationMode> quantizationMode(std::string_view name) {
    if (name == "affine") return QuantizationMode::affine;
    if (name == "mxfp4") return QuantizationMode::mxfp4;
    if (name == "mxfp8") return QuantizationMode::mxfp8;
    if (name == "nvfp4") return QuantizationMode::nvfp4;
    return std::nullopt;
}

// For affine only the code width is checked here; a group size that doesn't divide the columns is
// caught by groupsMismatch.
std::optional<std::string> unsuitableSettings(QuantizationMode mode, std::int64_t groupSize, std::int64_t bits) {
    struct Fixed {
        const char* name;
        std::int64_t groupSize, bits;
    };
    Fixed fixed{};
    switch (mode) {
    case QuantizationMode::affine:
        // Codes are held one per byte.
        if (bits >= 1 && bits <= 8) return std::nullopt;
        return "affine codes hold 1 to 8 bits, not " + std::to_string(bits);
    case QuantizationMode::mxfp4: fixed = {"mxfp4", 32, 4}; break;
    case QuantizationMode::mxfp8: fixed = {"mxfp8", 32, 8}; break;
    case QuantizationMode::nvfp4: fixed = {"nvfp4", 16, 4}; break;
    }
    if (groupSize == fixed.groupSize && bits == fixed.bits) return std::nullopt;
    return std::string("mode ") + fixed.name + " stores " + std::to_string(fixed.bits) + "-bit codes in groups of " +
           std::to_string(fixed.groupSize) + ", not " + std::to_string(bits) + "-bit codes in groups of " + std::to_string(groupSize);
}

// Gives [rows, codes per row] from packed 32-bit words [rows, words]. `bits` must be 1 to 8, as
// the result holds one code per byte.
at::Tensor unpackCodes(const at::Tensor& words, std::int64_t bits) {
    const std::int64_t rows = words.size(0);
    if (32 % bits != 0) {
        // Codes run across word boundaries: the row is one bit stream, lowest bit of the first word first.
        const at::Tensor wordBits = at::bitwise_right_shift(
            words.to(at::kLong).bitwise_and(static_cast<std::int64_t>(0xFFFFFFFF)).unsqueeze(-1), at::arange(32, at::kLong));
        // Bits left over at the end of the row are dropped: 2 words of 3-bit codes give 64 / 3 =
        // 21 codes and one unused bit.
        const std::int64_t count = words.size(1) * 32 / bits;
        const at::Tensor codeBits =
            wordBits.bitwise_and(1).reshape({rows, -1}).narrow(1, 0, count * bits).reshape({rows, count, bits});
        // Shifts each bit to its place and sums them, so bits 1, 0, 1 make code 5.
        return at::bitwise_left_shift(codeBits, at::arange(bits, at::kLong)).sum(-1).to(at::kByte);
    }
    const std::int64_t perWord = 32 / bits;
    // The mask clears the sign extension that a signed 32-bit word with its top bit set picks up
    // when widened.
    const at::Tensor wide = words.to(at::kLong).bitwise_and(static_cast<std::int64_t>(0xFFFFFFFF));
    const at::Tensor shifts = at::arange(perWord, at::kLong) * bits;
    // The lowest bits come first: at 4 bits, the word 0x21 gives codes 1, 2 and then six zeros.
    return at::bitwise_right_shift(wide.unsqueeze(-1), shifts)
        .bitwise_and(static_cast<std::int64_t>((std::int64_t{1} << bits) - 1))
        .reshape({rows, words.size(1) * perWord})
        .to(at::kByte);
}

at::Tensor groupScales(const at::Tensor& stored, QuantizationMode mode) {
    switch (mode) {
    case QuantizationMode::affine: return stored.to(at::kFloat);
    case QuantizationMode::mxfp4:
    // A stored 127 means a scale of 1, 128 means 2 and 126 means 0.5.
    case QuantizationMode::mxfp8: return at::exp2(stored.to(at::kFloat) - 127.0f); // E8M0: a power of two
    case QuantizationMode::nvfp4: return codeValues(stored, QuantizationMode::mxfp8); // E4M3
    }
    return stored.to(at::kFloat);
}

std::optional<std::string> groupsMismatch(const at::Tensor& codes, const at::Tensor& scales, const at::Tensor& biases,
                                          std::int64_t groupSize) {
    if (codes.dim() != 2) return "codes of " + std::to_string(codes.dim()) + " dimensions";
    // The sign test comes first so that a group size of 0 never reaches the remainder.
    if (groupSize <= 0 || codes.size(1) % groupSize != 0)
        return std::to_string(codes.size(1)) + " columns in groups of " + std::to_string(groupSize);
    const std::vector<std::int64_t> groups{codes.size(0), codes.size(1) / groupSize};
    if (scales.sizes() != at::IntArrayRef(groups)) return "scales " + shapeText(scales.sizes()) + " for groups " + shapeText(groups);
    if (biases.defined() && biases.sizes() != at::IntArrayRef(groups))
        return "biases " + shapeText(biases.sizes()) + " for groups " + shapeText(groups);
    return std::nullopt;
}

// Expects a layout that groupsMismatch accepts, and codes already unpacked.
at::Tensor dequantizeGroups(const at::Tensor& codes, const at::Tensor& scales, const at::Tensor& biases, std::int64_t groupSize,
                            QuantizationMode mode) {
    const std::int64_t rows = codes.size(0), cols = codes.size(1);
    const at::Tensor values = mode == QuantizationMode::affine ? codes.to(at::kFloat) : codeValues(codes, mode);
    // The added last axis spreads one scale over its whole group. An affine code 3 with scale 0.5
    // and bias −1 becomes 3 · 0.5 − 1 = 0.5.
    at::Tensor grouped = values.reshape({rows, cols / groupSize, groupSize}) * scales.to(at::kFloat).unsqueeze(-1);
    if (biases.defined()) grouped = grouped + biases.to(at::kFloat).unsqueeze(-1);
    return grouped.reshape({rows, cols});
}

} // namespace TavikNemotron
