#include "Network/Int8Kernel.hpp"

#include <random>
#include <string>
#include <vector>

#include <ATen/ATen.h>
#include <gtest/gtest.h>

#include "Network/Tensor.hpp"

namespace TavikNemotron {
namespace {

std::vector<Int8Instructions> kernelsOnThisCpu() {
    std::vector<Int8Instructions> found;
    for (const Int8Instructions instructions : {Int8Instructions::avx2, Int8Instructions::avx512Vnni, Int8Instructions::avxVnni})
        if (cpuRuns(instructions)) found.push_back(instructions);
    return found;
}

bool vnniOnThisCpu() { return cpuRuns(Int8Instructions::avx512Vnni) || cpuRuns(Int8Instructions::avxVnni); }

std::string nameOf(Int8Instructions instructions) {
    return instructions == Int8Instructions::avx512Vnni ? "AVX-512 VNNI" : instructions == Int8Instructions::avxVnni ? "AVX-VNNI" : "AVX2";
}

// Every tile of frames and a run of rows that starts past the first, as int8Product asks for them.
std::vector<std::int32_t> allSums(const Int8Weights& weights, const Int8Frames& frames, std::int64_t first) {
    std::vector<std::int32_t> all;
    for (std::int64_t frame0 = 0; frame0 < frames.count; frame0 += kInt8FramesPerTile) {
        const std::int64_t count = std::min(kInt8FramesPerTile, frames.count - frame0);
        std::vector<std::int32_t> sums(static_cast<std::size_t>(count * (weights.rows - first)));
        int8RowSums(weights, frames, frame0, first, weights.rows, sums.data());
        all.insert(all.end(), sums.begin(), sums.end());
    }
    return all;
}

// The same sums one product at a time, in the order allSums gives them.
std::vector<std::int32_t> plainSums(const at::Tensor& codes, const std::vector<std::int16_t>& frames, std::int64_t count,
                                    std::int64_t first) {
    const std::int64_t rows = codes.size(0), in = codes.size(1);
    const std::int8_t* w = codes.data_ptr<std::int8_t>();
    std::vector<std::int32_t> all;
    for (std::int64_t frame0 = 0; frame0 < count; frame0 += kInt8FramesPerTile)
        for (std::int64_t f = frame0; f < std::min(count, frame0 + kInt8FramesPerTile); ++f)
            for (std::int64_t r = first; r < rows; ++r) {
                std::int64_t sum = 0;
                for (std::int64_t k = 0; k < in; ++k) sum += w[r * in + k] * frames[static_cast<std::size_t>(f * in + k)];
                all.push_back(static_cast<std::int32_t>(sum));
            }
    return all;
}

// Every kernel this CPU runs gives the exact sums: one and several blocks of 1,024 inputs, last
// steps of 16 and 32 inputs, 1 to 8 frames a tile and tiles after the first, and the extreme codes.
TEST(Int8Kernel, EveryKernelGivesTheExactSums) {
    const auto kernels = kernelsOnThisCpu();
    if (kernels.empty()) GTEST_SKIP() << "This CPU has no AVX2";
    struct Case {
        std::int64_t in, rows, frames;
    };
    const Case cases[] = {{16, 3, 1}, {48, 5, 3}, {64, 1, 8}, {80, 9, 11}, {112, 4, 7}, {1040, 7, 9}, {2064, 3, 16}, {4096, 2, 5}};
    std::mt19937 random(7);
    for (const Case& c : cases) {
        std::uniform_int_distribution<int> weight(-127, 127), activation(-1023, 1023);
        at::Tensor codes = at::empty({c.rows, c.in}, at::kChar);
        for (std::int64_t i = 0; i < codes.numel(); ++i) codes.data_ptr<std::int8_t>()[i] = static_cast<std::int8_t>(weight(random));
        std::vector<std::int16_t> frames(static_cast<std::size_t>(c.frames * c.in));
        for (auto& code : frames) code = static_cast<std::int16_t>(activation(random));
        // A row of the largest weights against frames of the largest codes of either sign.
        codes[0].fill_(127);
        std::fill(frames.begin(), frames.begin() + c.in, 1023);
        if (c.frames > 1) std::fill(frames.begin() + c.in, frames.begin() + 2 * c.in, -1023);
        for (const std::int64_t first : {std::int64_t{0}, c.rows - 1}) {
            const auto expected = plainSums(codes, frames, c.frames, first);
            for (const Int8Instructions instructions : kernels)
                EXPECT_EQ(allSums(Int8Weights::pack(codes, instructions), Int8Frames::fromCodes(frames.data(), c.frames, c.in, instructions),
                                  first),
                          expected)
                    << nameOf(instructions) << ", " << c.in << " inputs, " << c.rows << " rows from " << first << ", " << c.frames << " frames";
        }
    }
}

// So a layer packed for VNNI gives the AVX2 layer's output bit for bit.
TEST(Int8Kernel, VnniLayersGiveTheAvx2LayersOutput) {
    if (!vnniOnThisCpu()) GTEST_SKIP() << "This CPU has no VNNI dot products";
    Linear dense(1040, 70, true);
    ParameterTable table;
    dense.parameters(table, "p");
    randomizeParameters(table, 4);
    const at::Tensor x = at::randn({1, 13, 1040});
    const auto packedWith = [&](Int8Engine engine) {
        Linear layer = dense;
        layer.int8 = true;
        layer.engine = engine;
        layer.pack();
        return layer(x);
    };
    const at::Tensor avx2 = packedWith(Int8Engine::avx2);
    EXPECT_TRUE(at::equal(packedWith(Int8Engine::vnni), avx2));
    if (cpuRuns(Int8Instructions::avxVnni)) {
        EXPECT_TRUE(at::equal(packedWith(Int8Engine::avxVnni), avx2));
    }
}

} // namespace
} // namespace TavikNemotron
