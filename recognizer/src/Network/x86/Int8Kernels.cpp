#include "Network/VectorKernels.hpp"

#include <algorithm>

#include <immintrin.h>

namespace TavikNemotron::vectorKernels {
namespace {

#define TAVIK_AVX2 "avx2"
#define TAVIK_AVX512_VNNI "avx2,avx512f,avx512bw,avx512vl,avx512vnni"
#define TAVIK_AVX_VNNI "avx2,avxvnni"

// Lane f of the result is the sum of s_f's lanes: eight horizontal sums at once.
__attribute__((target(TAVIK_AVX2))) inline __m256i laneTotals(__m256i s0, __m256i s1, __m256i s2, __m256i s3, __m256i s4,
                                                              __m256i s5, __m256i s6, __m256i s7) {
    const __m256i h01 = _mm256_hadd_epi32(s0, s1), h23 = _mm256_hadd_epi32(s2, s3);
    const __m256i h45 = _mm256_hadd_epi32(s4, s5), h67 = _mm256_hadd_epi32(s6, s7);
    const __m256i h0123 = _mm256_hadd_epi32(h01, h23), h4567 = _mm256_hadd_epi32(h45, h67);
    return _mm256_add_epi32(_mm256_permute2x128_si256(h0123, h4567, 0x20), _mm256_permute2x128_si256(h0123, h4567, 0x31));
}

// Writes a row's sums for the tile's frames: the first block sets them, later blocks add to them.
template <int Frames>
__attribute__((target(TAVIK_AVX2))) inline void storeSums(__m256i totals, bool add, std::int64_t row, std::int64_t rows,
                                                        std::int32_t* sums) {
    alignas(32) std::int32_t lanes[kInt8FramesPerTile];
    _mm256_store_si256(reinterpret_cast<__m256i*>(lanes), totals);
    for (std::int64_t f = 0; f < Frames; ++f) sums[f * rows + row] = add ? sums[f * rows + row] + lanes[f] : lanes[f];
}

// One step of every frame of the tile: s_f accumulates w against frame f's activations.
#define TAVIK_FRAME(f) \
    if constexpr (Frames > f) s##f = TAVIK_ACCUMULATE(s##f, w, TAVIK_ACTIVATIONS(f));
#define TAVIK_FRAMES TAVIK_FRAME(0) TAVIK_FRAME(1) TAVIK_FRAME(2) TAVIK_FRAME(3) TAVIK_FRAME(4) TAVIK_FRAME(5) TAVIK_FRAME(6) TAVIK_FRAME(7)

// The 256-bit kernels over one block of inputs: codes [rows, width] 8-bit, the block's columns;
// activations the tile's layout from the block's first input (per step of 16 inputs, each frame's
// 16 codes). Each 16 weights are widened once and multiplied into every frame of the tile; a short
// tile (the last one of a product, often the only one) costs only its own frames. AVX2 multiplies
// and then adds, and asks for weights ahead every step: its steps unrolled a cache line at a time,
// the compiler regroups the additions and spills the sums. AVX-VNNI does both in one dot product
// into its sum, four steps a line, and asks once a line.
#define TAVIK_256_BIT_STEP                                                                                                  \
    {                                                                                                                       \
        const __m256i w = _mm256_cvtepi8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(w8)));                     \
        TAVIK_FRAMES                                                                                                        \
        w8 += 16;                                                                                                           \
        x += Frames * 16;                                                                                                   \
    }
#define TAVIK_256_BIT_KERNEL(NAME, TARGET, BY_LINES)                                                                         \
    template <int Frames>                                                                                                   \
    __attribute__((target(TARGET))) void NAME(const std::int8_t* codes, std::int64_t width, const std::int16_t* activations, \
                                              std::int64_t first, std::int64_t last, bool add, std::int32_t* sums) {       \
        static_assert(kInt8FramesPerTile == 8 && Frames >= 1 && Frames <= kInt8FramesPerTile);                              \
        for (std::int64_t r = first; r < last; ++r) {                                                                       \
            const std::int8_t* w8 = codes + r * width;                                                                      \
            const std::int8_t* const stop = w8 + width;                                                                     \
            const std::int16_t* x = activations;                                                                            \
            __m256i s0 = _mm256_setzero_si256(), s1 = s0, s2 = s0, s3 = s0, s4 = s0, s5 = s0, s6 = s0, s7 = s0;             \
            if constexpr (BY_LINES) {                                                                                       \
                for (const std::int8_t* const lines = w8 + width / 64 * 64; w8 < lines;) {                                  \
                    prefetchAhead(w8);                                                                                      \
                    TAVIK_256_BIT_STEP TAVIK_256_BIT_STEP TAVIK_256_BIT_STEP TAVIK_256_BIT_STEP                             \
                }                                                                                                           \
            }                                                                                                               \
            while (w8 < stop) {                                                                                             \
                if constexpr (!BY_LINES) prefetchAhead(w8);                                                                 \
                TAVIK_256_BIT_STEP                                                                                          \
            }                                                                                                               \
            storeSums<Frames>(laneTotals(s0, s1, s2, s3, s4, s5, s6, s7), add, r - first, last - first, sums);             \
        }                                                                                                                   \
    }

#define TAVIK_ACTIVATIONS(f) _mm256_load_si256(reinterpret_cast<const __m256i*>(x + (f) * 16))
#define TAVIK_ACCUMULATE(s, w, a) _mm256_add_epi32(_mm256_madd_epi16(w, a), s)
TAVIK_256_BIT_KERNEL(avx2RowSums, TAVIK_AVX2, false)
#undef TAVIK_ACCUMULATE
#define TAVIK_ACCUMULATE(s, w, a) _mm256_dpwssd_avx_epi32(s, w, a)
TAVIK_256_BIT_KERNEL(avxVnniRowSums, TAVIK_AVX_VNNI, true)
#undef TAVIK_ACCUMULATE
#undef TAVIK_ACTIVATIONS
#undef TAVIK_256_BIT_KERNEL
#undef TAVIK_256_BIT_STEP

// The AVX-512 VNNI kernel over one block, as the 256-bit ones on 512-bit vectors: 32 inputs a
// step, two a cache line of weights, each frame's 32 codes together; a last step of 16 loads its
// weights under a mask (the activations past `in` are zeros).
template <int Frames>
__attribute__((target(TAVIK_AVX512_VNNI))) void avx512VnniRowSums(const std::int8_t* codes, std::int64_t width,
                                                                  const std::int16_t* activations, std::int64_t first,
                                                                  std::int64_t last, bool add, std::int32_t* sums) {
    static_assert(kInt8FramesPerTile == 8 && Frames >= 1 && Frames <= kInt8FramesPerTile);
    const std::int64_t whole = width - width % 32;
#define TAVIK_ACTIVATIONS(f) _mm512_load_si512(x + (f) * 32)
#define TAVIK_ACCUMULATE(s, w, a) _mm512_dpwssd_epi32(s, w, a)
#define TAVIK_HALVES(f) _mm256_add_epi32(_mm512_castsi512_si256(s##f), _mm512_extracti64x4_epi64(s##f, 1))
#define TAVIK_512_BIT_STEP                                                                                \
    {                                                                                                     \
        const __m512i w = _mm512_cvtepi8_epi16(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(w8))); \
        TAVIK_FRAMES                                                                                      \
        w8 += 32;                                                                                         \
        x += Frames * 32;                                                                                 \
    }
    for (std::int64_t r = first; r < last; ++r) {
        const std::int8_t* w8 = codes + r * width;
        const std::int16_t* x = activations;
        __m512i s0 = _mm512_setzero_si512(), s1 = s0, s2 = s0, s3 = s0, s4 = s0, s5 = s0, s6 = s0, s7 = s0;
        const std::int8_t* const lines = w8 + width / 64 * 64;
        const std::int8_t* const steps = w8 + whole;
        while (w8 < lines) {
            prefetchAhead(w8);
            TAVIK_512_BIT_STEP TAVIK_512_BIT_STEP
        }
        while (w8 < steps) TAVIK_512_BIT_STEP
        if (whole < width) {
            const __m512i w = _mm512_cvtepi8_epi16(_mm256_maskz_loadu_epi8(0xFFFF, w8));
            TAVIK_FRAMES
        }
        storeSums<Frames>(laneTotals(TAVIK_HALVES(0), TAVIK_HALVES(1), TAVIK_HALVES(2), TAVIK_HALVES(3), TAVIK_HALVES(4),
                                     TAVIK_HALVES(5), TAVIK_HALVES(6), TAVIK_HALVES(7)),
                          add, r - first, last - first, sums);
    }
#undef TAVIK_512_BIT_STEP
#undef TAVIK_HALVES
#undef TAVIK_ACCUMULATE
#undef TAVIK_ACTIVATIONS
}
#undef TAVIK_FRAMES
#undef TAVIK_FRAME

constexpr RowSumsKernel avx2Kernels[] = {avx2RowSums<1>, avx2RowSums<2>, avx2RowSums<3>, avx2RowSums<4>,
                                  avx2RowSums<5>, avx2RowSums<6>, avx2RowSums<7>, avx2RowSums<8>};
constexpr RowSumsKernel avxVnniKernels[] = {avxVnniRowSums<1>, avxVnniRowSums<2>, avxVnniRowSums<3>, avxVnniRowSums<4>,
                                     avxVnniRowSums<5>, avxVnniRowSums<6>, avxVnniRowSums<7>, avxVnniRowSums<8>};
constexpr RowSumsKernel avx512VnniKernels[] = {avx512VnniRowSums<1>, avx512VnniRowSums<2>, avx512VnniRowSums<3>,
                                        avx512VnniRowSums<4>, avx512VnniRowSums<5>, avx512VnniRowSums<6>,
                                        avx512VnniRowSums<7>, avx512VnniRowSums<8>};

} // namespace

// The same float operations as round(x / (max(max|x|, 1e-30) / levels)), rounding half to even.
__attribute__((target(TAVIK_AVX2))) float quantizeFrame(const float* x, std::int64_t in, std::int16_t* codes, std::int64_t step,
                                                        std::int64_t stride) {
    const __m256 signBit = _mm256_set1_ps(-0.0f);
    __m256 peak = _mm256_setzero_ps();
    for (std::int64_t k = 0; k < in; k += 8) peak = _mm256_max_ps(peak, _mm256_andnot_ps(signBit, _mm256_loadu_ps(x + k)));
    alignas(32) float lanes[8];
    _mm256_store_ps(lanes, peak);
    const float scale = std::max(*std::max_element(lanes, lanes + 8), 1e-30f) / static_cast<float>(kInt8ActivationLevels);
    const __m256 divisor = _mm256_set1_ps(scale);
    for (std::int64_t k = 0; k < in; k += 16) {
        const __m256i low = _mm256_cvtps_epi32(_mm256_div_ps(_mm256_loadu_ps(x + k), divisor));
        const __m256i high = _mm256_cvtps_epi32(_mm256_div_ps(_mm256_loadu_ps(x + k + 8), divisor));
        // packs interleaves the halves' 128-bit lanes; the permutation puts them back in order.
        _mm256_store_si256(reinterpret_cast<__m256i*>(codes + k / step * stride + k % step),
                           _mm256_permute4x64_epi64(_mm256_packs_epi32(low, high), 0xD8));
    }
    return scale;
}

bool runs(Int8Instructions instructions) {
    switch (instructions) {
    case Int8Instructions::avx2:
        return __builtin_cpu_supports("avx2");
    case Int8Instructions::avx512Vnni:
        return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw") &&
               __builtin_cpu_supports("avx512vl") &&
               __builtin_cpu_supports("avx512vnni");
    case Int8Instructions::avxVnni:
        return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("avxvnni");
    }
    return false;
}

RowSumsKernel rowSums(Int8Instructions instructions, std::int64_t frames) {
    const RowSumsKernel* kernels = instructions == Int8Instructions::avx2      ? avx2Kernels
                                   : instructions == Int8Instructions::avxVnni ? avxVnniKernels
                                                                               : avx512VnniKernels;
    return kernels[frames - 1];
}

} // namespace TavikNemotron::vectorKernels

#undef TAVIK_AVX_VNNI
#undef TAVIK_AVX512_VNNI
#undef TAVIK_AVX2
