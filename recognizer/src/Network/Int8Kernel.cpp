#include "Network/Int8Kernel.hpp"

#include <algorithm>
#include <cstdlib>
#include <stdexcept>
#include <string_view>

#include <ATen/ATen.h>

#include "Network/VectorKernels.hpp"

namespace TavikNemotron {
namespace {

// Activations of at most kInt8ActivationLevels (11 bits) times 8-bit weights summed over `in`
// inputs stay inside 32 bits for in <= 16,000. A pair of products then never reaches the one sum a
// 16-bit multiply-add cannot hold, so every kernel's sums are exact.
constexpr std::int64_t kInputsPerBlock = 1024; // a tile's activations: 16 KB

// Inputs a kernel takes a step: one vector of 16-bit activations.
std::int64_t stepInputs(Int8Instructions instructions) { return instructions == Int8Instructions::avx512Vnni ? 32 : 16; }

// Inputs a frame holds in the layout: `in` rounded up to whole steps.
std::int64_t paddedInputs(std::int64_t in, Int8Instructions instructions) {
    const std::int64_t step = stepInputs(instructions);
    return (in + step - 1) / step * step;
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

std::optional<Int8Instructions> fastestOnThisCpu() {
    for (const Int8Instructions instructions : {Int8Instructions::avx512Vnni, Int8Instructions::avxVnni, Int8Instructions::avx2})
        if (cpuRuns(instructions)) return instructions;
    return std::nullopt;
}

// Read once: every layer of a process packs for the same kernel.
bool heldToAvx2() {
    static const bool held = [] {
        const char* kernel = std::getenv("TAVIK_INT8_KERNEL");
        return kernel != nullptr && std::string_view(kernel) == "avx2" && cpuRuns(Int8Instructions::avx2);
    }();
    return held;
}

} // namespace

bool cpuRuns(Int8Instructions instructions) { return vectorKernels::runs(instructions); }

std::optional<Int8Instructions> fastestInt8Instructions() {
    if (heldToAvx2()) return Int8Instructions::avx2;
    return fastestOnThisCpu();
}

bool int8KernelHeldToAvx2() { return heldToAvx2() && fastestOnThisCpu() != Int8Instructions::avx2; }

bool int8KernelFits(std::int64_t in) {
    return in % 16 == 0 && in * 127 * kInt8ActivationLevels < (std::int64_t{1} << 31);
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
        return vectorKernels::quantizeFrame(x + f * in, in, codes, step, stride);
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
    const vectorKernels::RowSumsKernel kernel = vectorKernels::rowSums(weights.instructions, frameCount);
    const std::int16_t* tile = frames.codes.data() + firstFrame * paddedInputs(in, frames.instructions);
    // One block of inputs at a time: 8 frames of 4,096 inputs would not fit the first-level cache,
    // and each multiply would wait on the second level. A block's activations start `begin` inputs
    // into every frame of the tile, which the layout keeps together.
    for (std::int64_t begin = 0; begin < in; begin += kInputsPerBlock)
        kernel(codes + begin * rows, std::min(kInputsPerBlock, in - begin), tile + begin * frameCount, first, last, begin > 0, sums);
}

} // namespace TavikNemotron
