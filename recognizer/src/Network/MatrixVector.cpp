/*
 * Computes small float products, choosing between vector kernels and plain loops by what the CPU
 * offers. matrixVector checks its terms, holds them as contiguous rows, and adds each weight row's
 * dot products to an output that already contains the bias, with blocks of rows shared over the
 * compute threads. rowProducts and weightedRows stay on the calling thread, while batchedProduct
 * makes each matrix pair of a batch a task of its own.
 */
#include "Network/MatrixVector.hpp"

#include "Network/ComputePool.hpp"
#include "Network/VectorKernels.hpp"

#include <algorithm>
#include <bit>
#include <cstdint>
#include <stdexcept>
#include <vector>

#include <ATen/ATen.h>
#include <ATen/Parallel.h>
#include <c10/core/GradMode.h>
#include <c10/core/InferenceMode.h>

namespace TavikNemotron {
namespace {

// A thread's share of a product reads at least this many weights: below it waking the helpers costs
// more than the reads it saves.
constexpr std::int64_t kMinWeightsPerThread = 32 * 1024;

// A weight as float: bfloat16 is the high half of a float, so widening is a shift.
float widen(float weight) { return weight; }
// The widening is exact: 0x3F80 becomes 0x3F800000, which is 1.0f.
float widen(std::uint16_t bfloat16) { return std::bit_cast<float>(static_cast<std::uint32_t>(bfloat16) << 16); }

template <class Weight>
float dotPlain(const Weight* w, const float* x, std::int64_t n) {
    float sum = 0;
    for (std::int64_t k = 0; k < n; ++k) sum += widen(w[k]) * x[k];
    return sum;
}

const bool vectorUnits = vectorKernels::hasVectorDot();

template <class Weight>
float dot(const Weight* w, const float* x, std::int64_t n) {
    if (!vectorUnits) return dotPlain(w, x, n);
    // The kernel covers whole groups of eight and the plain loop adds the rest: for n = 19, whole
    // is 16 and three products remain.
    const std::int64_t whole = n - n % 8;
    return vectorKernels::dot(w, x, n) + dotPlain(w + whole, x + whole, n - whole);
}

// One term with its weight's rows and its frames as float.
struct Term {
    // Only one of the two pointers is set, and row() tells the weight's type by testing floats.
    // They point into the storage that `weight` holds, so moving a Term keeps them valid.
    const float* floats = nullptr;
    const std::uint16_t* bfloat16s = nullptr;
    std::int64_t in = 0;
    at::Tensor weight; // kept alive while the product runs
    at::Tensor frames; // [frames, in]

    float row(std::int64_t r, std::int64_t frame) const {
        const float* x = frames.data_ptr<float>() + frame * in;
        return floats ? dot(floats + r * in, x, in) : dot(bfloat16s + r * in, x, in);
    }
};

} // namespace

void rowProducts(const float* a, std::int64_t aStride, std::int64_t m, const float* b, std::int64_t bStride, std::int64_t n,
                 std::int64_t width, float* out) {
    // Unlike in dot, no remainder is added after the kernel, so a width that is not a multiple of
    // 8 goes wholly through the plain loop.
    if (vectorUnits && width % 8 == 0) return vectorKernels::rowProducts(a, aStride, m, b, bStride, n, width, out);
    for (std::int64_t i = 0; i < m; ++i)
        for (std::int64_t j = 0; j < n; ++j) out[i * n + j] = dotPlain(a + i * aStride, b + j * bStride, width);
}

void weightedRows(const float* w, std::int64_t m, std::int64_t n, const float* b, std::int64_t bStride, std::int64_t width,
                  float* out, std::int64_t outStride) {
    if (vectorUnits && width % 8 == 0) return vectorKernels::weightedRows(w, m, n, b, bStride, width, out, outStride);
    for (std::int64_t i = 0; i < m; ++i) {
        float* row = out + i * outStride;
        // The output is overwritten, not added to, so the caller may pass uninitialised memory;
        // with n = 0 the rows come out as zeros.
        std::fill(row, row + width, 0.0f);
        for (std::int64_t j = 0; j < n; ++j)
            for (std::int64_t c = 0; c < width; ++c) row[c] += w[i * n + j] * b[j * bStride + c];
    }
}

at::Tensor matrixVector(std::initializer_list<MatrixVectorTerm> terms, const at::Tensor& bias) {
    if (terms.size() == 0) throw std::invalid_argument("A matrix-vector product needs a term");
    const std::int64_t rows = terms.begin()->weight.size(0);
    const at::Tensor& firstVector = terms.begin()->vector;
    if (firstVector.dim() < 1) throw std::invalid_argument("A matrix-vector term's weight and vector do not fit");
    // Vectors of shape [1, 4, 512] count as 4 frames. The lower bound of 1 avoids dividing by zero
    // when the last axis is empty.
    const std::int64_t frames = firstVector.numel() / std::max<std::int64_t>(firstVector.size(-1), 1);
    std::vector<Term> held;
    std::int64_t width = 0;
    for (const MatrixVectorTerm& term : terms) {
        const at::Tensor& w = term.weight;
        // Terms may differ in input width and in leading axes, but must agree on the number of
        // rows and of frames.
        if (w.dim() != 2 || w.size(0) != rows || term.vector.dim() < 1 || term.vector.size(-1) != w.size(1) ||
            term.vector.numel() != frames * w.size(1))
            throw std::invalid_argument("A matrix-vector term's weight and vector do not fit");
        Term t;
        t.in = w.size(1);
        // Contiguous storage is what lets row() find a frame at frame * in.
        t.frames = term.vector.reshape({frames, t.in}).to(at::kFloat).contiguous();
        if (w.scalar_type() == at::kBFloat16) {
            t.weight = w.contiguous();
            t.bfloat16s = reinterpret_cast<const std::uint16_t*>(t.weight.data_ptr<at::BFloat16>());
        } else {
            // Any type other than bfloat16 is read as float; a weight already float and contiguous
            // is used without a copy.
            t.weight = w.to(at::kFloat).contiguous();
            t.floats = t.weight.data_ptr<float>();
        }
        width += t.in;
        held.push_back(std::move(t));
    }
    if (bias.defined() && bias.numel() != rows) throw std::invalid_argument("A matrix-vector bias does not fit the weight");
    at::Tensor out = at::zeros({frames, rows}, at::kFloat);
    // The bias is broadcast to every frame first, since the loop below only adds.
    if (bias.defined()) out.copy_(bias.reshape({1, rows}));
    float* y = out.data_ptr<float>();
    // A thread's rows are summed against every frame while they are in its first-level cache.
    const std::int64_t grain = (kMinWeightsPerThread + width - 1) / std::max<std::int64_t>(width, 1);
    // The grain is rounded up: for a total width of 1280 it is 26 rows, or 33280 weights. Each row
    // index writes its own column of the output, so the threads need no lock.
    parallelFor(0, rows, grain, [&](std::int64_t begin, std::int64_t end) {
        for (std::int64_t r = begin; r < end; ++r)
            for (std::int64_t f = 0; f < frames; ++f)
                for (const Term& t : held) y[f * rows + r] += t.row(r, f);
    });
    // The last axis is replaced by the rows, so a one-dimensional vector gives a result of shape
    // [rows].
    std::vector<std::int64_t> shape(firstVector.sizes().begin(), firstVector.sizes().end() - 1);
    shape.push_back(rows);
    return out.reshape(shape);
}

at::Tensor batchedProduct(const at::Tensor& a, const at::Tensor& b) {
    // Inner sizes that differ also go to at::matmul, which raises the error for them.
    if (a.dim() != 4 || b.dim() != 4 || a.size(3) != b.size(2)) return at::matmul(a, b);
    const std::int64_t batch = std::max(a.size(0), b.size(0)), heads = std::max(a.size(1), b.size(1));
    // Expanding makes views without copying: a batch of 1 against a batch of 4 reads the same
    // matrix four times.
    const at::Tensor left = a.expand({batch, heads, a.size(2), a.size(3)});
    const at::Tensor right = b.expand({batch, heads, b.size(2), b.size(3)});
    at::Tensor out = at::empty({batch, heads, a.size(2), b.size(3)}, a.options());
    // The helpers do not share the caller's autograd modes: each piece takes them on.
    const bool inference = c10::InferenceMode::is_enabled(), grad = c10::GradMode::is_enabled();
    parallelFor(0, batch * heads, 1, [&](std::int64_t begin, std::int64_t end) {
        const c10::InferenceMode inferenceMode(inference);
        const c10::AutoGradMode gradMode(grad);
        for (std::int64_t i = begin; i < end; ++i) {
            // With 8 heads, i = 13 is batch 1, head 5. The target is a view, so the product lands
            // directly in `out`.
            at::Tensor target = out.select(0, i / heads).select(0, i % heads);
            at::mm_out(target, left.select(0, i / heads).select(0, i % heads), right.select(0, i / heads).select(0, i % heads));
        }
    });
    return out;
}

} // namespace TavikNemotron
