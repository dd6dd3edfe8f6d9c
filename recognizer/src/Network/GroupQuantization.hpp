#pragma once

// Group-quantised checkpoint weights: codes packed into 32-bit words with one scale (and for the
// affine mode one bias) per group of columns of a row.
//
//   affine  value = scale·code + bias; codes of 1 to 8 bits; scales and biases as floats
//   mxfp4   4-bit E2M1 codes in groups of 32, a power-of-two scale per group (one E8M0 byte)
//   mxfp8   8-bit E4M3 codes in groups of 32, an E8M0 scale per group
//   nvfp4   4-bit E2M1 codes in groups of 16, an E4M3 scale per group (one byte)
//
// The floating-point modes store no biases.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <ATen/core/Tensor.h>

namespace TavikNemotron {

enum class QuantizationMode { affine, mxfp4, mxfp8, nvfp4 };

// The mode a checkpoint's settings name ("affine", "mxfp4", "mxfp8", "nvfp4"); none for any other text.
std::optional<QuantizationMode> quantizationMode(std::string_view name);

// Why a group size and bit width do not suit the mode (the floating-point modes fix both), or none
// when they do.
std::optional<std::string> unsuitableSettings(QuantizationMode mode, std::int64_t groupSize, std::int64_t bits);

// Codes packed into 32-bit words [rows, cols·bits/32] as stored, to one code per byte [rows, cols].
// Each row is one bit stream from the lowest bit of its first word, so a width that does not divide
// 32 (3, 5, 6 bits) runs across words.
at::Tensor unpackCodes(const at::Tensor& words, std::int64_t bits);

// Stored scales [rows, groups] as 32-bit floats: affine scales are floats already, the other modes
// store one byte per group (E8M0 or E4M3).
at::Tensor groupScales(const at::Tensor& stored, QuantizationMode mode);

// Why scales and biases (or none) do not fit codes [rows, cols] in groups of `groupSize`: each must
// be [rows, cols / groupSize], one row of groups per row of codes. None when they fit.
std::optional<std::string> groupsMismatch(const at::Tensor& codes, const at::Tensor& scales, const at::Tensor& biases,
                                          std::int64_t groupSize);

// codes [rows, cols] with float scales (and for affine, biases or none) [rows, cols / groupSize]
// to 32-bit floats.
at::Tensor dequantizeGroups(const at::Tensor& codes, const at::Tensor& scales, const at::Tensor& biases,
                            std::int64_t groupSize, QuantizationMode mode = QuantizationMode::affine);

} // namespace TavikNemotron
