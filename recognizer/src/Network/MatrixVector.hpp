#pragma once

// Products too small for the BLAS library to divide over threads, shared out over the compute
// threads (ComputePool.hpp) instead:
// - a weight matrix times one vector: a decoding step (an LSTM step, the joint for one frame) reads
//   every weight once for a single input row, bound by memory bandwidth that one core does not
//   saturate; the rows share out;
// - a batch of small matrix products (attention heads over a streaming chunk): the products share out.

#include <initializer_list>

#include <ATen/core/Tensor.h>

namespace TavikNemotron {

// One term of a sum of products: weight [rows, in] (float or bfloat16) times vector [in].
struct MatrixVectorTerm {
    const at::Tensor& weight;
    const at::Tensor& vector;
};

// A single row (a decoding step) goes through a matrix-vector product, which reads each weight
// once; a matrix product would first copy the whole weight into its blocked layout.
inline bool singleRow(const at::Tensor& x) { return x.dim() >= 1 && x.numel() == x.size(-1); }

// bias + Σ weight·vector over the terms, as float [rows]; bias [rows] or undefined. Every row is
// summed in float from weights of either type (a bfloat16 weight reads half the bytes). Rows go in
// contiguous blocks to the compute threads (computeThreads); a product too small to gain from
// more threads stays on the calling thread. Throws std::invalid_argument on shapes that differ.
at::Tensor matrixVector(std::initializer_list<MatrixVectorTerm> terms, const at::Tensor& bias);

// a [B, H, n, k] · b [B, H, k, m] (either broadcast over B or H) as [B, H, n, m]: each of the B·H
// products on one thread. Other ranks go to at::matmul.
at::Tensor batchedProduct(const at::Tensor& a, const at::Tensor& b);

} // namespace TavikNemotron
