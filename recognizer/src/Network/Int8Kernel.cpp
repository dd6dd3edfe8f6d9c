#include "Network/Int8Kernel.hpp"

#include <algorithm>
#include <stdexcept>

#include <immintrin.h>

#include <ATen/ATen.h>

namespace TavikNemotron {
namespace {

// Activations are quantised per frame to at most this magnitude (11 bits): products with 8-bit
// weights summed over `in` inputs stay inside 32 bits for in <= 16,000. A pair of products then
// never reaches the one sum a 16-bit multiply-add cannot hold, so every kernel's sums are exact.
constexpr std::int32_t kActivationLevels = 1023;
constexpr std::int64_t kInputsPerBlock = 1024; // a tile's activations: 16 KB

#define TAVIK_AVX2 "avx2"
#define TAVIK_AVX512_VNNI "avx2,avx512f,avx512bw,avx512vl,avx512vnni"
#define TAVIK_AVX_VNNI "avx2,avxvnni"

// Inputs a kernel takes a step: one vector of 16-bit activations.
std::int64_t stepInputs(Int8Instructions instructions) { return instructions == Int8Instructions::avx512Vnni ? 32 : 16; }

// Inputs a frame holds in the layout: `in` rounded up to whole steps.
std::int64_t paddedInputs(std::int64_t in, Int8Instructions instructions) {
    const std::int64_t step = stepInputs(instructions);
    return (in + step - 1) / step * step;
}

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
// and then adds; AVX-VNNI does both in one dot product.
#define TAVIK_256_BIT_KERNEL(NAME, TARGET)                                                                                   \
    template <int Frames>                                                                                                   \
    __attribute__((target(TARGET))) void NAME(const std::int8_t* codes, std::int64_t width, const std::int16_t* activations, \
                                              std::int64_t first, std::int64_t last, bool add, std::int32_t* sums) {       \
        static_assert(kInt8FramesPerTile == 8 && Frames >= 1 && Frames <= kInt8FramesPerTile);                              \
        for (std::int64_t r = first; r < last; ++r) {                                                                       \
            const std::int8_t* w8 = codes + r * width;                                                                      \
            const std::int8_t* const stop = w8 + width;                                                                     \
            const std::int16_t* x = activations;                                                                            \
            __m256i s0 = _mm256_setzero_si256(), s1 = s0, s2 = s0, s3 = s0, s4 = s0, s5 = s0, s6 = s0, s7 = s0;             \
            for (; w8 < stop; w8 += 16, x += Frames * 16) {                                                                 \
                const __m256i w = _mm256_cvtepi8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(w8)));             \
                TAVIK_FRAMES                                                                                                \
            }                                                                                                               \
            storeSums<Frames>(laneTotals(s0, s1, s2, s3, s4, s5, s6, s7), add, r - first, last - first, sums);             \
        }                                                                                                                   \
    }

#define TAVIK_ACTIVATIONS(f) _mm256_load_si256(reinterpret_cast<const __m256i*>(x + (f) * 16))
#define TAVIK_ACCUMULATE(s, w, a) _mm256_add_epi32(_mm256_madd_epi16(w, a), s)
TAVIK_256_BIT_KERNEL(avx2RowSums, TAVIK_AVX2)
#undef TAVIK_ACCUMULATE
#define TAVIK_ACCUMULATE(s, w, a) _mm256_dpwssd_avx_epi32(s, w, a)
TAVIK_256_BIT_KERNEL(avxVnniRowSums, TAVIK_AVX_VNNI)
#undef TAVIK_ACCUMULATE
#undef TAVIK_ACTIVATIONS
#undef TAVIK_256_BIT_KERNEL

// The AVX-512 VNNI kernel over one block, as the 256-bit ones on 512-bit vectors: 32 inputs a
// step, each frame's 32 codes together; a last step of 16 loads its weights under a mask (the
// activations past `in` are zeros).
template <int Frames>
__attribute__((target(TAVIK_AVX512_VNNI))) void avx512VnniRowSums(const std::int8_t* codes, std::int64_t width,
                                                                  const std::int16_t* activations, std::int64_t first,
                                                                  std::int64_t last, bool add, std::int32_t* sums) {
    static_assert(kInt8FramesPerTile == 8 && Frames >= 1 && Frames <= kInt8FramesPerTile);
    const std::int64_t whole = width - width % 32;
#define TAVIK_ACTIVATIONS(f) _mm512_load_si512(x + (f) * 32)
#define TAVIK_ACCUMULATE(s, w, a) _mm512_dpwssd_epi32(s, w, a)
#define TAVIK_HALVES(f) _mm256_add_epi32(_mm512_castsi512_si256(s##f), _mm512_extracti64x4_epi64(s##f, 1))
    for (std::int64_t r = first; r < last; ++r) {
        const std::int8_t* w8 = codes + r * width;
        const std::int16_t* x = activations;
        __m512i s0 = _mm512_setzero_si512(), s1 = s0, s2 = s0, s3 = s0, s4 = s0, s5 = s0, s6 = s0, s7 = s0;
        for (const std::int8_t* const stop = w8 + whole; w8 < stop; w8 += 32, x += Frames * 32) {
            const __m512i w = _mm512_cvtepi8_epi16(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(w8)));
            TAVIK_FRAMES
        }
        if (whole < width) {
            const __m512i w = _mm512_cvtepi8_epi16(_mm256_maskz_loadu_epi8(0xFFFF, w8));
            TAVIK_FRAMES
        }
        storeSums<Frames>(laneTotals(TAVIK_HALVES(0), TAVIK_HALVES(1), TAVIK_HALVES(2), TAVIK_HALVES(3), TAVIK_HALVES(4),
                                     TAVIK_HALVES(5), TAVIK_HALVES(6), TAVIK_HALVES(7)),
                          add, r - first, last - first, sums);
    }
#undef TAVIK_HALVES
#undef TAVIK_ACCUMULATE
#undef TAVIK_ACTIVATIONS
}
#undef TAVIK_FRAMES
#undef TAVIK_FRAME

using Kernel = void (*)(const std::int8_t*, std::int64_t, const std::int16_t*, std::int64_t, std::int64_t, bool, std::int32_t*);

constexpr Kernel avx2Kernels[] = {avx2RowSums<1>, avx2RowSums<2>, avx2RowSums<3>, avx2RowSums<4>,
                                  avx2RowSums<5>, avx2RowSums<6>, avx2RowSums<7>, avx2RowSums<8>};
constexpr Kernel avxVnniKernels[] = {avxVnniRowSums<1>, avxVnniRowSums<2>, avxVnniRowSums<3>, avxVnniRowSums<4>,
                                     avxVnniRowSums<5>, avxVnniRowSums<6>, avxVnniRowSums<7>, avxVnniRowSums<8>};
constexpr Kernel avx512VnniKernels[] = {avx512VnniRowSums<1>, avx512VnniRowSums<2>, avx512VnniRowSums<3>,
                                        avx512VnniRowSums<4>, avx512VnniRowSums<5>, avx512VnniRowSums<6>,
                                        avx512VnniRowSums<7>, avx512VnniRowSums<8>};

// Quantises one frame to 16-bit codes of at most kActivationLevels in magnitude and returns its
// scale: the same float operations as round(x / (max(max|x|, 1e-30) / levels)), rounding half to
// even. `in` is a multiple of 16; input k's code goes to codes[(k / step) · stride + k % step].
__attribute__((target(TAVIK_AVX2))) float quantizeFrame(const float* x, std::int64_t in, std::int16_t* codes, std::int64_t step,
                                                        std::int64_t stride) {
    const __m256 signBit = _mm256_set1_ps(-0.0f);
    __m256 peak = _mm256_setzero_ps();
    for (std::int64_t k = 0; k < in; k += 8) peak = _mm256_max_ps(peak, _mm256_andnot_ps(signBit, _mm256_loadu_ps(x + k)));
    alignas(32) float lanes[8];
    _mm256_store_ps(lanes, peak);
    const float scale = std::max(*std::max_element(lanes, lanes + 8), 1e-30f) / static_cast<float>(kActivationLevels);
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

// Frames laid out for `instructions`, all codes zero; `place(f, codes, step, stride)` fills frame f.
template <class Place>
Int8Frames layOut(std::int64_t count, std::int64_t in, Int8Instructions instructions, Place place) {
    Int8Frames frames;
    frames.instructions = instructions;
    frames.count = count;
    frames.in = in;
    frames.scales.resize(static_cast<std::size_t>(count));
    const std::int64_t step = stepInputs(instructions), padded = paddedInputs(in, instructions);
    frames.codes.assign(static_cast<std::size_t>(count * padded), 0);
    for (std::int64_t f = 0; f < count; ++f) {
        const std::int64_t tile = f / kInt8FramesPerTile, tileFrames = std::min(kInt8FramesPerTile, count - tile * kInt8FramesPerTile);
        std::int16_t* first = frames.codes.data() + tile * kInt8FramesPerTile * padded + (f % kInt8FramesPerTile) * step;
        frames.scales[static_cast<std::size_t>(f)] = place(f, first, step, tileFrames * step);
    }
    return frames;
}

} // namespace

bool cpuRuns(Int8Instructions instructions) {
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

std::optional<Int8Instructions> fastestInt8Instructions() {
    for (const Int8Instructions instructions : {Int8Instructions::avx512Vnni, Int8Instructions::avxVnni, Int8Instructions::avx2})
        if (cpuRuns(instructions)) return instructions;
    return std::nullopt;
}

bool int8KernelFits(std::int64_t in) {
    return in % 16 == 0 && in * 127 * kActivationLevels < (std::int64_t{1} << 31);
}

Int8Weights Int8Weights::pack(const at::Tensor& codes, Int8Instructions instructions) {
    if (codes.dim() != 2 || codes.scalar_type() != at::kChar || !int8KernelFits(codes.size(1)))
        throw std::invalid_argument("8-bit codes do not fit the kernel");
    Int8Weights weights;
    weights.instructions = instructions;
    weights.rows = codes.size(0);
    weights.in = codes.size(1);
    // The columns of each input block, one block after another, each block row-major (block b
    // starts at b·kInputsPerBlock·rows), so a tile's activations stay in the first-level cache while
    // the rows' weights stream past them.
    if (weights.in <= kInputsPerBlock) {
        weights.codes = codes.contiguous();
    } else {
        std::vector<at::Tensor> blocks;
        for (std::int64_t begin = 0; begin < weights.in; begin += kInputsPerBlock)
            blocks.push_back(codes.narrow(1, begin, std::min(kInputsPerBlock, weights.in - begin)).reshape({-1}));
        weights.codes = at::cat(blocks);
    }
    return weights;
}

std::uint64_t Int8Weights::bytes() const { return static_cast<std::uint64_t>(codes.numel()); }

Int8Frames Int8Frames::quantize(const float* x, std::int64_t count, std::int64_t in, Int8Instructions instructions) {
    return layOut(count, in, instructions, [&](std::int64_t f, std::int16_t* codes, std::int64_t step, std::int64_t stride) {
        return quantizeFrame(x + f * in, in, codes, step, stride);
    });
}

Int8Frames Int8Frames::fromCodes(const std::int16_t* codes, std::int64_t count, std::int64_t in, Int8Instructions instructions) {
    return layOut(count, in, instructions, [&](std::int64_t f, std::int16_t* placed, std::int64_t step, std::int64_t stride) {
        for (std::int64_t k = 0; k < in; ++k) placed[k / step * stride + k % step] = codes[f * in + k];
        return 1.0f;
    });
}

void int8RowSums(const Int8Weights& weights, const Int8Frames& frames, std::int64_t firstFrame, std::int64_t first,
                 std::int64_t last, std::int32_t* sums) {
    const std::int64_t rows = weights.rows, in = weights.in;
    if (firstFrame % kInt8FramesPerTile != 0 || firstFrame >= frames.count || frames.instructions != weights.instructions ||
        frames.in != in)
        throw std::invalid_argument("8-bit frames do not match the kernel's tile");
    const std::int64_t frameCount = std::min(kInt8FramesPerTile, frames.count - firstFrame);
    const std::int8_t* codes = weights.codes.data_ptr<std::int8_t>();
    const Kernel kernel = (weights.instructions == Int8Instructions::avx2      ? avx2Kernels
                           : weights.instructions == Int8Instructions::avxVnni ? avxVnniKernels
                                                                              : avx512VnniKernels)[frameCount - 1];
    const std::int16_t* tile = frames.codes.data() + firstFrame * paddedInputs(in, frames.instructions);
    // One block of inputs at a time: 8 frames of 4,096 inputs would not fit the first-level cache,
    // and each multiply would wait on the second level. A block's activations start `begin` inputs
    // into every frame of the tile, which the layout keeps together.
    for (std::int64_t begin = 0; begin < in; begin += kInputsPerBlock)
        kernel(codes + begin * rows, std::min(kInputsPerBlock, in - begin), tile + begin * frameCount, first, last, begin > 0, sums);
}

} // namespace TavikNemotron

#undef TAVIK_AVX_VNNI
#undef TAVIK_AVX512_VNNI
#undef TAVIK_AVX2
