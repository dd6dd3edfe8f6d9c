#include "Network/Int8Kernel.hpp"

#include <algorithm>
#include <stdexcept>

#include <immintrin.h>

#include <ATen/ATen.h>

namespace TavikNemotron {
namespace {

// Activations are quantised per frame to at most this magnitude (11 bits): products with 8-bit
// weights summed over `in` inputs stay inside 32 bits for in <= 16,000.
constexpr std::int32_t kActivationLevels = 1023;
// The VNNI kernels multiply unsigned bytes by signed ones: an activation code plus this offset is
// 1 to 2,047, split into a low and a high byte; each row's sum of codes takes the offset back out.
constexpr std::int32_t kActivationOffset = 1024;
constexpr std::int64_t kInputsPerStep = 16;
constexpr std::int64_t kInputsPerBlock = 1024; // a tile's activations: 16 KB
// A VNNI frame's high bytes start this far past its low ones' end, and the next frame as far past
// its high ones': the 16 streams a tile reads then never share a first-level cache set (at 4,096
// inputs, frames 8 KB apart with their halves 4 KB apart all fell in one set and evicted each other).
constexpr std::int64_t kVnniPadding = 64;

std::int64_t vnniHigh(std::int64_t in) { return in + kVnniPadding; }
std::int64_t vnniFrameBytes(std::int64_t in) { return 2 * (in + kVnniPadding); }

#define TAVIK_AVX2 "avx2"
#define TAVIK_AVX512_VNNI "avx2,avx512f,avx512bw,avx512vnni"
#define TAVIK_AVX_VNNI "avx2,avxvnni"

// Lane f of the result is the sum of s_f's lanes: eight horizontal sums at once.
__attribute__((target(TAVIK_AVX2))) inline __m256i laneTotals(__m256i s0, __m256i s1, __m256i s2, __m256i s3, __m256i s4,
                                                              __m256i s5, __m256i s6, __m256i s7) {
    const __m256i h01 = _mm256_hadd_epi32(s0, s1), h23 = _mm256_hadd_epi32(s2, s3);
    const __m256i h45 = _mm256_hadd_epi32(s4, s5), h67 = _mm256_hadd_epi32(s6, s7);
    const __m256i h0123 = _mm256_hadd_epi32(h01, h23), h4567 = _mm256_hadd_epi32(h45, h67);
    return _mm256_add_epi32(_mm256_permute2x128_si256(h0123, h4567, 0x20), _mm256_permute2x128_si256(h0123, h4567, 0x31));
}

// Writes a row's sums for the tile's frames: the first block sets them (less each row's offset
// correction, when given), later blocks add to them. Wrapping arithmetic: the sums that come out
// fit 32 bits even where a VNNI partial sum with its offset would not.
template <int Frames>
__attribute__((target(TAVIK_AVX2))) inline void storeSums(__m256i totals, bool add, std::int32_t correction, std::int64_t row,
                                                        std::int64_t rows, std::int32_t* sums) {
    alignas(32) std::uint32_t lanes[kInt8FramesPerTile];
    _mm256_store_si256(reinterpret_cast<__m256i*>(lanes), totals);
    for (std::int64_t f = 0; f < Frames; ++f) {
        std::int32_t& sum = sums[f * rows + row];
        const std::uint32_t base = add ? static_cast<std::uint32_t>(sum) : static_cast<std::uint32_t>(-correction);
        sum = static_cast<std::int32_t>(base + lanes[f]);
    }
}

// The AVX2 kernel over one block of inputs: codes [rows, width] 8-bit, the block's columns;
// activations [kInt8FramesPerTile, frameStride] 16-bit, from the block's first input. Each 16
// weights are widened once and multiplied into every frame of the tile; a short tile (the last one
// of a product, often the only one) costs only its own frames.
template <int Frames>
__attribute__((target(TAVIK_AVX2))) void avx2RowSums(const std::int8_t* codes, std::int64_t width, const std::int16_t* activations,
                                                     std::int64_t frameStride, std::int64_t first, std::int64_t last, bool add,
                                                     std::int32_t* sums) {
    static_assert(kInt8FramesPerTile == 8 && kInputsPerStep == 16 && Frames >= 1 && Frames <= kInt8FramesPerTile);
    // One byte offset walks every frame's activations at once, so a step costs one load per frame
    // folded into its multiply (indexing each frame apart cost more instructions than the multiplies).
    const auto* x = reinterpret_cast<const char*>(activations);
    const std::int64_t frameBytes = frameStride * 2;
#define TAVIK_LOAD(frame, offset) _mm256_loadu_si256(reinterpret_cast<const __m256i*>(x + (frame) * frameBytes + (offset)))
#define TAVIK_STEP(f) \
    if constexpr (Frames > f) s##f = _mm256_add_epi32(_mm256_madd_epi16(w, TAVIK_LOAD(f, offset)), s##f)
    for (std::int64_t r = first; r < last; ++r) {
        const std::int8_t* w8 = codes + r * width;
        const std::int8_t* const stop = w8 + width;
        // Eight accumulators held in registers (an array of them ends up in memory).
        __m256i s0 = _mm256_setzero_si256(), s1 = s0, s2 = s0, s3 = s0, s4 = s0, s5 = s0, s6 = s0, s7 = s0;
        for (std::int64_t offset = 0; w8 < stop; w8 += kInputsPerStep, offset += 2 * kInputsPerStep) {
            const __m256i w = _mm256_cvtepi8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(w8)));
            TAVIK_STEP(0);
            TAVIK_STEP(1);
            TAVIK_STEP(2);
            TAVIK_STEP(3);
            TAVIK_STEP(4);
            TAVIK_STEP(5);
            TAVIK_STEP(6);
            TAVIK_STEP(7);
        }
#undef TAVIK_STEP
#undef TAVIK_LOAD
        storeSums<Frames>(laneTotals(s0, s1, s2, s3, s4, s5, s6, s7), add, 0, r - first, last - first, sums);
    }
}

// The AVX-512 VNNI kernel over one block: each 64 weights are loaded once and summed with every
// frame's low and high activation bytes (two dot products per frame); a last step of 16 to 48
// inputs loads under a mask. activations: per frame (frameBytes apart) the low bytes, and the high
// bytes `high` further on.
template <int Frames>
__attribute__((target(TAVIK_AVX512_VNNI))) void avx512VnniRowSums(const std::int8_t* codes, std::int64_t width,
                                                                  const std::uint8_t* activations, std::int64_t frameBytes,
                                                                  std::int64_t high, const std::int32_t* codeSums, std::int64_t first,
                                                                  std::int64_t last, bool add, std::int32_t* sums) {
    const std::int64_t whole = width - width % 64;
    const __mmask64 tail = width % 64 == 0 ? 0 : (~std::uint64_t{0} >> (64 - width % 64));
    const std::uint8_t* x = activations;
#define TAVIK_FULL(p) _mm512_loadu_si512(p)
#define TAVIK_MASKED(p) _mm512_maskz_loadu_epi8(tail, p)
#define TAVIK_STEP(f, LOAD)                                                                 \
    if constexpr (Frames > f) {                                                             \
        l##f = _mm512_dpbusd_epi32(l##f, LOAD(x + (f) * frameBytes + k), w);                \
        h##f = _mm512_dpbusd_epi32(h##f, LOAD(x + (f) * frameBytes + high + k), w);         \
    }
#define TAVIK_STEPS(LOAD) \
    TAVIK_STEP(0, LOAD) TAVIK_STEP(1, LOAD) TAVIK_STEP(2, LOAD) TAVIK_STEP(3, LOAD) \
    TAVIK_STEP(4, LOAD) TAVIK_STEP(5, LOAD) TAVIK_STEP(6, LOAD) TAVIK_STEP(7, LOAD)
#define TAVIK_HALVES(f) \
    _mm256_add_epi32(_mm512_castsi512_si256(v##f), _mm512_extracti64x4_epi64(v##f, 1))
    for (std::int64_t r = first; r < last; ++r) {
        const std::int8_t* w8 = codes + r * width;
        __m512i l0 = _mm512_setzero_si512(), l1 = l0, l2 = l0, l3 = l0, l4 = l0, l5 = l0, l6 = l0, l7 = l0;
        __m512i h0 = l0, h1 = l0, h2 = l0, h3 = l0, h4 = l0, h5 = l0, h6 = l0, h7 = l0;
        std::int64_t k = 0;
        for (; k < whole; k += 64) {
            const __m512i w = _mm512_loadu_si512(w8 + k);
            TAVIK_STEPS(TAVIK_FULL)
        }
        if (tail != 0) {
            const __m512i w = _mm512_maskz_loadu_epi8(tail, w8 + k);
            TAVIK_STEPS(TAVIK_MASKED)
        }
        // Each frame's low sums plus 256 times its high sums, folded to 256 bits.
        const __m512i v0 = _mm512_add_epi32(l0, _mm512_slli_epi32(h0, 8)), v1 = _mm512_add_epi32(l1, _mm512_slli_epi32(h1, 8));
        const __m512i v2 = _mm512_add_epi32(l2, _mm512_slli_epi32(h2, 8)), v3 = _mm512_add_epi32(l3, _mm512_slli_epi32(h3, 8));
        const __m512i v4 = _mm512_add_epi32(l4, _mm512_slli_epi32(h4, 8)), v5 = _mm512_add_epi32(l5, _mm512_slli_epi32(h5, 8));
        const __m512i v6 = _mm512_add_epi32(l6, _mm512_slli_epi32(h6, 8)), v7 = _mm512_add_epi32(l7, _mm512_slli_epi32(h7, 8));
        const __m256i totals = laneTotals(TAVIK_HALVES(0), TAVIK_HALVES(1), TAVIK_HALVES(2), TAVIK_HALVES(3), TAVIK_HALVES(4),
                                          TAVIK_HALVES(5), TAVIK_HALVES(6), TAVIK_HALVES(7));
        storeSums<Frames>(totals, add, kActivationOffset * codeSums[r], r - first, last - first, sums);
    }
#undef TAVIK_HALVES
#undef TAVIK_STEPS
#undef TAVIK_STEP
#undef TAVIK_MASKED
#undef TAVIK_FULL
}

// The AVX-VNNI kernel over one block, as the AVX-512 one on 256-bit vectors: 32 inputs a step, and
// a last step of 16 in the low half.
template <int Frames>
__attribute__((target(TAVIK_AVX_VNNI))) void avxVnniRowSums(const std::int8_t* codes, std::int64_t width,
                                                            const std::uint8_t* activations, std::int64_t frameBytes,
                                                            std::int64_t high, const std::int32_t* codeSums, std::int64_t first,
                                                            std::int64_t last, bool add, std::int32_t* sums) {
    const std::int64_t whole = width - width % 32;
    const std::uint8_t* x = activations;
#define TAVIK_FULL(p) _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p))
#define TAVIK_HALF(p) _mm256_zextsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)))
#define TAVIK_STEP(f, LOAD)                                                              \
    if constexpr (Frames > f) {                                                          \
        l##f = _mm256_dpbusd_avx_epi32(l##f, LOAD(x + (f) * frameBytes + k), w);         \
        h##f = _mm256_dpbusd_avx_epi32(h##f, LOAD(x + (f) * frameBytes + high + k), w);  \
    }
#define TAVIK_STEPS(LOAD) \
    TAVIK_STEP(0, LOAD) TAVIK_STEP(1, LOAD) TAVIK_STEP(2, LOAD) TAVIK_STEP(3, LOAD) \
    TAVIK_STEP(4, LOAD) TAVIK_STEP(5, LOAD) TAVIK_STEP(6, LOAD) TAVIK_STEP(7, LOAD)
#define TAVIK_JOINED(f) _mm256_add_epi32(l##f, _mm256_slli_epi32(h##f, 8))
    for (std::int64_t r = first; r < last; ++r) {
        const std::int8_t* w8 = codes + r * width;
        __m256i l0 = _mm256_setzero_si256(), l1 = l0, l2 = l0, l3 = l0, l4 = l0, l5 = l0, l6 = l0, l7 = l0;
        __m256i h0 = l0, h1 = l0, h2 = l0, h3 = l0, h4 = l0, h5 = l0, h6 = l0, h7 = l0;
        std::int64_t k = 0;
        for (; k < whole; k += 32) {
            const __m256i w = TAVIK_FULL(w8 + k);
            TAVIK_STEPS(TAVIK_FULL)
        }
        if (k < width) {
            const __m256i w = TAVIK_HALF(w8 + k);
            TAVIK_STEPS(TAVIK_HALF)
        }
        const __m256i totals = laneTotals(TAVIK_JOINED(0), TAVIK_JOINED(1), TAVIK_JOINED(2), TAVIK_JOINED(3), TAVIK_JOINED(4),
                                          TAVIK_JOINED(5), TAVIK_JOINED(6), TAVIK_JOINED(7));
        storeSums<Frames>(totals, add, kActivationOffset * codeSums[r], r - first, last - first, sums);
    }
#undef TAVIK_JOINED
#undef TAVIK_STEPS
#undef TAVIK_STEP
#undef TAVIK_HALF
#undef TAVIK_FULL
}

using Avx2Kernel = void (*)(const std::int8_t*, std::int64_t, const std::int16_t*, std::int64_t, std::int64_t, std::int64_t, bool,
                            std::int32_t*);
using VnniKernel = void (*)(const std::int8_t*, std::int64_t, const std::uint8_t*, std::int64_t, std::int64_t,
                            const std::int32_t*, std::int64_t, std::int64_t, bool, std::int32_t*);

constexpr Avx2Kernel avx2Kernels[] = {avx2RowSums<1>, avx2RowSums<2>, avx2RowSums<3>, avx2RowSums<4>,
                                      avx2RowSums<5>, avx2RowSums<6>, avx2RowSums<7>, avx2RowSums<8>};
constexpr VnniKernel avx512VnniKernels[] = {avx512VnniRowSums<1>, avx512VnniRowSums<2>, avx512VnniRowSums<3>,
                                            avx512VnniRowSums<4>, avx512VnniRowSums<5>, avx512VnniRowSums<6>,
                                            avx512VnniRowSums<7>, avx512VnniRowSums<8>};
constexpr VnniKernel avxVnniKernels[] = {avxVnniRowSums<1>, avxVnniRowSums<2>, avxVnniRowSums<3>, avxVnniRowSums<4>,
                                         avxVnniRowSums<5>, avxVnniRowSums<6>, avxVnniRowSums<7>, avxVnniRowSums<8>};

// Quantises one frame to 16-bit codes of at most kActivationLevels in magnitude and returns its
// scale: the same float operations as round(x / (max(max|x|, 1e-30) / levels)), rounding half to
// even. `in` is a multiple of 16.
__attribute__((target(TAVIK_AVX2))) float quantizeFrame(const float* x, std::int64_t in, std::int16_t* codes) {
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
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(codes + k), _mm256_permute4x64_epi64(_mm256_packs_epi32(low, high), 0xD8));
    }
    return scale;
}

bool isVnni(Int8Instructions instructions) { return instructions != Int8Instructions::avx2; }

// The VNNI kernels' activation bytes from 16-bit codes.
void splitOffsetCodes(Int8Frames& frames) {
    const std::int64_t in = frames.in, high = vnniHigh(in);
    frames.offsets.assign(static_cast<std::size_t>(frames.count * vnniFrameBytes(in)), 0);
    for (std::int64_t f = 0; f < frames.count; ++f) {
        const std::int16_t* codes = frames.codes.data() + f * in;
        std::uint8_t* low = frames.offsets.data() + f * vnniFrameBytes(in);
        for (std::int64_t k = 0; k < in; ++k) {
            const auto shifted = static_cast<std::uint32_t>(codes[k] + kActivationOffset);
            low[k] = static_cast<std::uint8_t>(shifted & 0xFF);
            low[high + k] = static_cast<std::uint8_t>(shifted >> 8);
        }
    }
    frames.codes.clear();
}

} // namespace

bool cpuRuns(Int8Instructions instructions) {
    switch (instructions) {
    case Int8Instructions::avx2:
        return __builtin_cpu_supports("avx2");
    case Int8Instructions::avx512Vnni:
        return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw") &&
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
    return in % kInputsPerStep == 0 && in * 127 * kActivationLevels < (std::int64_t{1} << 31);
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
    if (isVnni(instructions)) weights.codeSums = codes.to(at::kInt).sum(1, false, at::kInt).contiguous();
    return weights;
}

std::uint64_t Int8Weights::bytes() const {
    return static_cast<std::uint64_t>(codes.numel() + (codeSums.defined() ? codeSums.numel() * 4 : 0));
}

Int8Frames Int8Frames::quantize(const float* x, std::int64_t count, std::int64_t in, Int8Instructions instructions) {
    Int8Frames frames;
    frames.instructions = instructions;
    frames.count = count;
    frames.in = in;
    frames.scales.resize(static_cast<std::size_t>(count));
    frames.codes.resize(static_cast<std::size_t>(count * in));
    for (std::int64_t f = 0; f < count; ++f)
        frames.scales[static_cast<std::size_t>(f)] = quantizeFrame(x + f * in, in, frames.codes.data() + f * in);
    if (isVnni(instructions)) splitOffsetCodes(frames);
    return frames;
}

Int8Frames Int8Frames::fromCodes(const std::int16_t* codes, std::int64_t count, std::int64_t in, Int8Instructions instructions) {
    Int8Frames frames;
    frames.instructions = instructions;
    frames.count = count;
    frames.in = in;
    frames.scales.assign(static_cast<std::size_t>(count), 1.0f);
    frames.codes.assign(codes, codes + count * in);
    if (isVnni(instructions)) splitOffsetCodes(frames);
    return frames;
}

void int8RowSums(const Int8Weights& weights, const Int8Frames& frames, std::int64_t firstFrame, std::int64_t frameCount,
                 std::int64_t first, std::int64_t last, std::int32_t* sums) {
    const std::int64_t rows = weights.rows, in = weights.in;
    const std::int8_t* codes = weights.codes.data_ptr<std::int8_t>();
    const std::size_t kernel = static_cast<std::size_t>(frameCount - 1);
    // One block of inputs at a time: 8 frames of 4,096 inputs would not fit the first-level cache,
    // and each multiply would wait on the second level.
    for (std::int64_t begin = 0; begin < in; begin += kInputsPerBlock) {
        const std::int64_t width = std::min(kInputsPerBlock, in - begin);
        const std::int8_t* block = codes + begin * rows;
        if (weights.instructions == Int8Instructions::avx2) {
            avx2Kernels[kernel](block, width, frames.codes.data() + firstFrame * in + begin, in, first, last, begin > 0, sums);
            continue;
        }
        const VnniKernel* kernels = weights.instructions == Int8Instructions::avx512Vnni ? avx512VnniKernels : avxVnniKernels;
        kernels[kernel](block, width, frames.offsets.data() + firstFrame * vnniFrameBytes(in) + begin, vnniFrameBytes(in), vnniHigh(in),
                        weights.codeSums.data_ptr<std::int32_t>(), first, last, begin > 0, sums);
    }
}

} // namespace TavikNemotron

#undef TAVIK_AVX_VNNI
#undef TAVIK_AVX512_VNNI
#undef TAVIK_AVX2
