#pragma once

// Products of a weight matrix and one vector: a decoding step (an LSTM step, the joint for one
// frame) reads every weight once for a single input row, so it is bound by memory bandwidth, which
// one core does not saturate. The rows share out over libtorch's OpenMP team.

#include <initializer_list>

#include <ATen/core/Tensor.h>

namespace TavikNemotron {

// One term of a sum of products: weight [rows, in] (float or bfloat16) times vector [in].
struct MatrixVectorTerm {
    const at::Tensor& weight;
    const at::Tensor& vector;
};

// bias + Σ weight·vector over the terms, as float [rows]; bias [rows] or undefined. Every row is
// summed in float from weights of either type (a bfloat16 weight reads half the bytes). Rows go in
// contiguous blocks to the compute threads (at::get_num_threads); a product too small to gain from
// more threads stays on the calling thread. Throws std::invalid_argument on shapes that differ.
at::Tensor matrixVector(std::initializer_list<MatrixVectorTerm> terms, const at::Tensor& bias);

} // namespace TavikNemotron
