#pragma once

// The recogniser's own 8-bit products: weights as 8-bit codes (one scale per row, kept by the
// caller), activations quantised per frame to 11-bit codes, summed exactly in 32 bits. One kernel
// on AVX2 (16-bit multiply-adds) and two on VNNI 16-bit dot products (AVX-512 VNNI on 512-bit
// vectors, AVX-VNNI on 256-bit ones), chosen at run time by what the CPU has; every one gives the
// same sums for the same codes. Only x86-64 builds have the kernels (VectorKernels.hpp); elsewhere
// cpuRuns() is false and 8-bit projections use libtorch's portable engine.

#include <cstddef>
#include <cstdint>
#include <new>
#include <optional>
#include <vector>

#include <ATen/core/Tensor.h>

namespace TavikNemotron {

enum class Int8Instructions { avx2, avx512Vnni, avxVnni };

bool cpuRuns(Int8Instructions instructions);
// VNNI where the CPU has it (AVX-512 first), else AVX2; nothing without AVX2. With
// TAVIK_INT8_KERNEL=avx2 in the environment, AVX2 wherever the CPU has it, so that the kernel of
// processors without VNNI can be measured and profiled on one with it.
std::optional<Int8Instructions> fastestInt8Instructions();
// TAVIK_INT8_KERNEL=avx2 holds back VNNI dot products this CPU has.
bool int8KernelHeldToAvx2();

// A layer of `in` inputs fits the kernels: a multiple of 16, and sums that stay inside 32 bits.
bool int8KernelFits(std::int64_t in);

// The largest magnitude of an activation's code (11 bits).
inline constexpr std::int32_t kInt8ActivationLevels = 1023;

// Frames a kernel call sums at once.
inline constexpr std::int64_t kInt8FramesPerTile = 8;

// Weight codes laid out for the kernels.
struct Int8Weights {
    Int8Instructions instructions = Int8Instructions::avx2;
    std::int64_t rows = 0;
    std::int64_t in = 0;
    at::Tensor codes; // int8 [rows, in] as input blocks, one after another

    // codes: int8 [rows, in], `in` fitting the kernels.
    static Int8Weights pack(const at::Tensor& codes, Int8Instructions instructions);
    bool defined() const { return codes.defined(); }
    std::uint64_t bytes() const;
};

// Memory on 64-byte boundaries, so a vector load of activations never straddles two cache lines.
template <class T>
struct CacheLineAllocator {
    using value_type = T;
    CacheLineAllocator() = default;
    template <class U>
    CacheLineAllocator(const CacheLineAllocator<U>&) {}
    T* allocate(std::size_t n) { return static_cast<T*>(::operator new(n * sizeof(T), std::align_val_t{64})); }
    void deallocate(T* p, std::size_t) { ::operator delete(p, std::align_val_t{64}); }
    bool operator==(const CacheLineAllocator&) const { return true; }
};

// Frames of activations as codes of at most 1,023 in magnitude, laid out for one kernel: tiles of
// kInt8FramesPerTile frames, and within a tile, for each step of the kernel's inputs, every frame's
// codes for that step one after another, so a kernel reads one tile as a single stream.
struct Int8Frames {
    Int8Instructions instructions = Int8Instructions::avx2;
    std::int64_t count = 0;
    std::int64_t in = 0;
    std::vector<float> scales;                                     // a frame's values ≈ its codes · its scale
    std::vector<std::int16_t, CacheLineAllocator<std::int16_t>> codes; // tiles of [steps, frames, step], zero past `in`

    // x: [count, in] floats, each frame quantised with scale max|x| / 1,023 (round half to even).
    static Int8Frames quantize(const float* x, std::int64_t count, std::int64_t in, Int8Instructions instructions);
    // Codes given as they are, with scales of one.
    static Int8Frames fromCodes(const std::int16_t* codes, std::int64_t count, std::int64_t in, Int8Instructions instructions);
};

// sums[f·(last − first) + (r − first)] = Σ_k codes[r][k] · frame (first frame + f)[k] for rows
// [first, last) and every frame of the tile that starts at `firstFrame` (a multiple of 8; the tile
// holds up to 8 frames). Weights and frames are laid out for the same instructions.
void int8RowSums(const Int8Weights& weights, const Int8Frames& frames, std::int64_t firstFrame, std::int64_t first,
                 std::int64_t last, std::int32_t* sums);

} // namespace TavikNemotron
