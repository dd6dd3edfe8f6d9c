#pragma once

// Products too small for the BLAS library to divide over threads, shared out over the compute
// threads (ComputePool.hpp) instead:
// - a weight matrix times one vector or a few: a decoding step (an LSTM step, the joint for one
//   frame) or a streaming chunk's float projections read every weight once for a few input rows,
//   bound by memory bandwidth that one core does not saturate; the rows share out;
// - a batch of small matrix products (attention heads over a streaming chunk): the products share out.

#include <cstdint>
#include <initializer_list>

#include <ATen/core/Tensor.h>

namespace TavikNemotron {

// One term of a sum of products: weight [rows, in] (float or bfloat16) times vectors [..., in].
struct MatrixVectorTerm {
    const at::Tensor& weight;
    const at::Tensor& vector;
};

// A single row (a decoding step) goes through a matrix-vector product, which reads each weight
// once; a matrix product would first copy the whole weight into its blocked layout.
inline bool singleRow(const at::Tensor& x) { return x.dim() >= 1 && x.numel() == x.size(-1); }

// Input rows up to which a float projection goes through matrixVector: each weight row is read once
// and summed against every row while it is in the first-level cache, where a matrix product first
// copies the whole weight into its blocked layout on one thread.
inline constexpr std::int64_t kFewRows = 32;
inline bool fewRows(const at::Tensor& x) { return x.dim() >= 1 && x.size(-1) > 0 && x.numel() / x.size(-1) <= kFewRows; }

// bias + Σ weight·vector over the terms, as float [..., rows] (the first term's vectors' shape with
// the last axis of rows); bias [rows] or undefined; every term has as many vectors. Every row is
// summed in float from weights of either type (a bfloat16 weight reads half the bytes), each sum
// in the same order whatever the number of vectors or threads. Rows go in contiguous blocks to the
// compute threads (computeThreads); a product too small to gain from more threads stays on the
// calling thread. Throws std::invalid_argument on shapes that differ.
at::Tensor matrixVector(std::initializer_list<MatrixVectorTerm> terms, const at::Tensor& bias);

// Small products of float rows on the calling thread, on the vector units where the CPU has them:
// out[i·n + j] = Σ_c a[i·aStride + c]·b[j·bStride + c] over c < width, for i < m and j < n (a few
// rows against many: a chunk's queries against its keys);
void rowProducts(const float* a, std::int64_t aStride, std::int64_t m, const float* b, std::int64_t bStride, std::int64_t n,
                 std::int64_t width, float* out);
// out[i·outStride + c] = Σ_j w[i·n + j]·b[j·bStride + c] over j < n, for i < m and c < width (the
// values a chunk's queries weigh).
void weightedRows(const float* w, std::int64_t m, std::int64_t n, const float* b, std::int64_t bStride, std::int64_t width,
                  float* out, std::int64_t outStride);

// a [B, H, n, k] · b [B, H, k, m] (either broadcast over B or H) as [B, H, n, m]: each of the B·H
// products on one thread. Other ranks go to at::matmul.
at::Tensor batchedProduct(const at::Tensor& a, const at::Tensor& b);

} // namespace TavikNemotron
