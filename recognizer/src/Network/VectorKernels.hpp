#pragma once

// The recogniser's kernels on vector instructions, behind entry points the portable code calls. An
// x86-64 build has the AVX2, AVX-VNNI and AVX-512 VNNI kernels (x86/); a build for another
// processor has none (portable/): runs() and hasVectorDot() are false there, and the other entry
// points, which are reached only after them, throw std::logic_error.

#include <cstdint>

#include "Network/Int8Kernel.hpp"

namespace TavikNemotron::vectorKernels {

bool runs(Int8Instructions instructions);

// How far ahead of the weights it reads a kernel asks the memory for more: a product's weights (an
// encoder layer's, a decoding step's matrices) come from memory, and waiting on each line as it
// comes a core reads them at a fraction of what the memory gives. A few rows ahead (the kernels
// read a block's rows one after another) covers the memory's latency and stays in the first-level
// cache until used.
inline constexpr std::int64_t kPrefetchAhead = 4096;
inline void prefetchAhead(const void* weights) { __builtin_prefetch(static_cast<const char*>(weights) + kPrefetchAhead, 0, 3); }

// Sums of rows [first, last) of one block of 8-bit codes [rows, width] against a tile of `Frames`
// frames laid out for the instructions; `add` adds to the sums instead of setting them.
using RowSumsKernel = void (*)(const std::int8_t* codes, std::int64_t width, const std::int16_t* activations, std::int64_t first,
                               std::int64_t last, bool add, std::int32_t* sums);
// The kernel for `frames` (1 to kInt8FramesPerTile) frames.
RowSumsKernel rowSums(Int8Instructions instructions, std::int64_t frames);

// Quantises one frame of `in` values (a multiple of 16) to codes of at most kInt8ActivationLevels in
// magnitude, input k's code at codes[(k / step) · stride + k % step], and returns its scale (on AVX2).
float quantizeFrame(const float* x, std::int64_t in, std::int16_t* codes, std::int64_t step, std::int64_t stride);

// The processor runs dot() (AVX2 and FMA).
bool hasVectorDot();
// Σ w[k]·x[k] over k < n − n % 8 with AVX2 and FMA, from float or bfloat16 weights; the caller adds
// the last n % 8 products.
float dot(const float* w, const float* x, std::int64_t n);
float dot(const std::uint16_t* bfloat16, const float* x, std::int64_t n);
// rowProducts and weightedRows of MatrixVector.hpp with AVX2 and FMA, for a width that is a
// multiple of 8.
void rowProducts(const float* a, std::int64_t aStride, std::int64_t m, const float* b, std::int64_t bStride, std::int64_t n,
                 std::int64_t width, float* out);
void weightedRows(const float* w, std::int64_t m, std::int64_t n, const float* b, std::int64_t bStride, std::int64_t width,
                  float* out, std::int64_t outStride);

} // namespace TavikNemotron::vectorKernels
