/*
 * Computes dot products and matrix products of floats with AVX2 and FMA; the plain dot also takes
 * its weights as bfloat16. The two matrix products split their m rows into bands of at most eight
 * through inRowsOfEight, which turns a band's height into a template argument for the kernel that
 * handles it. The kernels work in whole vectors of 8 with no scalar remainder, so lengths and
 * widths have to be multiples of 8. hasVectorDot must have returned true before the others run,
 * because a CPU without these instructions faults on them.
 */
#include "Network/VectorKernels.hpp"

#include <algorithm>

#include <immintrin.h>

namespace TavikNemotron::vectorKernels {
namespace {

// Eight weights as floats: bfloat16 is the high half of a float, so widening is a shift.
__attribute__((target("avx2,fma"))) __m256 widen8(const float* w) { return _mm256_loadu_ps(w); }
// The zero-extended 16 bits land in the upper half of each 32-bit lane: 0x3F80 becomes 0x3F800000,
// which is 1.0f. The load needs no alignment.
__attribute__((target("avx2,fma"))) __m256 widen8(const std::uint16_t* w) {
    const __m256i wide = _mm256_cvtepu16_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(w)));
    return _mm256_castsi256_ps(_mm256_slli_epi32(wide, 16));
}

// Folds 8 lanes to 4, then 2, then 1, by adding the upper half onto the lower each time.
__attribute__((target("avx2,fma"))) float horizontalSum(__m256 v) {
    const __m128 half = _mm_add_ps(_mm256_castps256_ps128(v), _mm256_extractf128_ps(v, 1));
    const __m128 pairs = _mm_add_ps(half, _mm_movehl_ps(half, half));
    return _mm_cvtss_f32(_mm_add_ss(pairs, _mm_shuffle_ps(pairs, pairs, 1)));
}

// Four separate sums let four multiply-adds be in flight at once, where a single sum would make
// each wait for the one before. For n = 40 the first loop runs once and the second once. Values
// past the last multiple of 8 are not added.
template <class Weight>
__attribute__((target("avx2,fma"))) float dotAvx2(const Weight* w, const float* x, std::int64_t n) {
    __m256 s0 = _mm256_setzero_ps(), s1 = s0, s2 = s0, s3 = s0;
    std::int64_t k = 0;
    for (; k + 32 <= n; k += 32) {
        // 32 weights are one cache line of bfloat16, two of floats; a decoding step reads a matrix's
        // rows one after another.
        prefetchAhead(w + k);
        // 16 floats are 64 bytes, so this reaches the second cache line of the block.
        if constexpr (sizeof(Weight) == 4) prefetchAhead(w + k + 16);
        s0 = _mm256_fmadd_ps(widen8(w + k), _mm256_loadu_ps(x + k), s0);
        s1 = _mm256_fmadd_ps(widen8(w + k + 8), _mm256_loadu_ps(x + k + 8), s1);
        s2 = _mm256_fmadd_ps(widen8(w + k + 16), _mm256_loadu_ps(x + k + 16), s2);
        s3 = _mm256_fmadd_ps(widen8(w + k + 24), _mm256_loadu_ps(x + k + 24), s3);
    }
    for (; k + 8 <= n; k += 8) s0 = _mm256_fmadd_ps(widen8(w + k), _mm256_loadu_ps(x + k), s0);
    return horizontalSum(_mm256_add_ps(_mm256_add_ps(s0, s1), _mm256_add_ps(s2, s3)));
}

// Lane i of the result is the sum of s_i's lanes: eight horizontal sums at once.
__attribute__((target("avx2,fma"))) __m256 laneTotals(__m256 s0, __m256 s1, __m256 s2, __m256 s3, __m256 s4, __m256 s5,
                                                      __m256 s6, __m256 s7) {
    // hadd adds neighbours within each 128-bit half, so after two rounds h0123 holds the
    // lower-half sums of s0 to s3 in its low half and their upper-half sums in its high half. The
    // permutes gather the low halves (0x20) and the high halves (0x31) of both vectors, and adding
    // them completes the totals in the order s0 to s7.
    const __m256 h01 = _mm256_hadd_ps(s0, s1), h23 = _mm256_hadd_ps(s2, s3);
    const __m256 h45 = _mm256_hadd_ps(s4, s5), h67 = _mm256_hadd_ps(s6, s7);
    const __m256 h0123 = _mm256_hadd_ps(h01, h23), h4567 = _mm256_hadd_ps(h45, h67);
    return _mm256_add_ps(_mm256_permute2f128_ps(h0123, h4567, 0x20), _mm256_permute2f128_ps(h0123, h4567, 0x31));
}

// Rows [0, Rows) of a (Rows at most 8) against one row of b: each 8 of b's values are loaded once
// for every row of a.
template <int Rows>
__attribute__((target("avx2,fma"))) void rowsAgainstOne(const float* a, std::int64_t aStride, const float* b, std::int64_t width,
                                                        float* out, std::int64_t outStride) {
    __m256 s[8];
#pragma GCC unroll 8
    // All eight are zeroed even when Rows is smaller, because laneTotals reads all eight.
    for (int i = 0; i < 8; ++i) s[i] = _mm256_setzero_ps();
    for (std::int64_t c = 0; c < width; c += 8) {
        const __m256 x = _mm256_loadu_ps(b + c);
#pragma GCC unroll 8
        for (int i = 0; i < Rows; ++i) s[i] = _mm256_fmadd_ps(_mm256_loadu_ps(a + i * aStride + c), x, s[i]);
    }
    alignas(32) float totals[8];
    _mm256_store_ps(totals, laneTotals(s[0], s[1], s[2], s[3], s[4], s[5], s[6], s[7]));
    // Only Rows totals are written, so a short last band does not touch memory past the output's
    // last row.
    for (int i = 0; i < Rows; ++i) out[i * outStride] = totals[i];
}

// out rows [0, Rows) (Rows at most 8), 8 columns from `column`: every row of b read once for them.
template <int Rows>
__attribute__((target("avx2,fma"))) void weightedColumns(const float* w, std::int64_t n, const float* b, std::int64_t bStride,
                                                         std::int64_t column, float* out, std::int64_t outStride) {
    __m256 s[8];
#pragma GCC unroll 8
    for (int i = 0; i < 8; ++i) s[i] = _mm256_setzero_ps();
    for (std::int64_t j = 0; j < n; ++j) {
        const __m256 x = _mm256_loadu_ps(b + j * bStride + column);
#pragma GCC unroll 8
        // Entry j of weight row i is spread over all lanes and scales 8 columns of b's row j; the
        // sums stay in registers until every j has been added.
        for (int i = 0; i < Rows; ++i) s[i] = _mm256_fmadd_ps(_mm256_set1_ps(w[i * n + j]), x, s[i]);
    }
#pragma GCC unroll 8
    // Overwrites the output instead of adding to it; with n = 0 it stores zeros.
    for (int i = 0; i < Rows; ++i) _mm256_storeu_ps(out + i * outStride + column, s[i]);
}

// Calls the body with the band's first row and its height as a constant. For m = 19 the bands
// start at 0, 8 and 16 with heights 8, 8 and 3; for m = 0 the body is not called.
template <class Body>
void inRowsOfEight(std::int64_t m, Body body) {
    for (std::int64_t first = 0; first < m; first += 8) {
        switch (std::min<std::int64_t>(8, m - first)) {
        case 1: body.template operator()<1>(first); break;
        case 2: body.template operator()<2>(first); break;
        case 3: body.template operator()<3>(first); break;
        case 4: body.template operator()<4>(first); break;
        case 5: body.template operator()<5>(first); break;
        case 6: body.template operator()<6>(first); break;
        case 7: body.template operator()<7>(first); break;
        default: body.template operator()<8>(first); break;
        }
    }
}

} // namespace

// out is a dense m by n matrix: element (i, j) is the dot product of a's row i and b's row j.
// Strides count floats, not bytes.
void rowProducts(const float* a, std::int64_t aStride, std::int64_t m, const float* b, std::int64_t bStride, std::int64_t n,
                 std::int64_t width, float* out) {
    inRowsOfEight(m, [&]<int Rows>(std::int64_t first) {
        for (std::int64_t j = 0; j < n; ++j) rowsAgainstOne<Rows>(a + first * aStride, aStride, b + j * bStride, width, out + first * n + j, n);
    });
}

// Row i of out becomes the sum over j of w[i * n + j] times b's row j. w is dense, n weights a
// row, while b and out have strides of their own.
void weightedRows(const float* w, std::int64_t m, std::int64_t n, const float* b, std::int64_t bStride, std::int64_t width,
                  float* out, std::int64_t outStride) {
    inRowsOfEight(m, [&]<int Rows>(std::int64_t first) {
        for (std::int64_t column = 0; column < width; column += 8)
            weightedColumns<Rows>(w + first * n, n, b, bStride, column, out + first * outStride, outStride);
    });
}

// The CPU is asked on the first call and the answer kept; initialising a static local is
// thread-safe.
bool hasVectorDot() {
    static const bool present = (__builtin_cpu_init(), __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma"));
    return present;
}

float dot(const float* w, const float* x, std::int64_t n) { return dotAvx2(w, x, n); }
float dot(const std::uint16_t* bfloat16, const float* x, std::int64_t n) { return dotAvx2(bfloat16, x, n); }

} // namespace TavikNemotron::vectorKernels
