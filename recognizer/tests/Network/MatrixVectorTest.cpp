#include <functional>
#include <string>
#include <vector>

#include <ATen/ATen.h>
#include <ATen/Parallel.h>
#include <gtest/gtest.h>

#include "Network/ComputePool.hpp"
#include "Network/MatrixVector.hpp"

namespace TavikNemotron {
namespace {

// Each case against the same sum in double precision over the weights as the product holds them
// (a bfloat16 weight is compared with its own values), on one thread and on three: rows split into
// uneven blocks must give every row, and each row's sum must depend neither on the split nor on
// the vectors beside it (a frame of a chunk sums as the same frame alone).
TEST(MatrixVector, EqualsTheProductInDoublePrecisionOnOneThreadAndOnThree) {
    struct Case {
        std::string name;
        std::vector<std::int64_t> widths; // one term each
        std::int64_t rows;
        bool bias;
        at::ScalarType type;
        std::int64_t frames = 0; // 0: one vector [in]; else [frames, in]
    };
    const std::vector<Case> cases{
        {"one row, no vector lanes", {5}, 1, false, at::kFloat},
        {"tail after the vector lanes", {45}, 7, true, at::kFloat},
        {"two terms with a bias (an LSTM step)", {40, 24}, 96, true, at::kFloat},
        {"bfloat16 weights", {45, 64}, 33, true, at::kBFloat16},
        {"rows shared unevenly over three threads", {100}, 1001, true, at::kFloat},
        {"bfloat16 rows shared over three threads", {200, 136}, 2050, false, at::kBFloat16},
        {"a chunk's frames with a bias", {96}, 1001, true, at::kFloat, 7},
        {"one frame as a matrix", {40, 24}, 33, false, at::kBFloat16, 1},
        {"the most frames", {64}, 130, true, at::kFloat, kFewRows},
    };
    auto generator = at::detail::createCPUGenerator(23);
    const int threads = computeThreads();
    for (const Case& c : cases) {
        std::vector<at::Tensor> weights, vectors;
        for (const std::int64_t width : c.widths) {
            weights.push_back(at::randn({c.rows, width}, generator).to(c.type));
            vectors.push_back(c.frames > 0 ? at::randn({c.frames, width}, generator) : at::randn({width}, generator));
        }
        const at::Tensor bias = c.bias ? at::randn({c.rows}, generator) : at::Tensor();
        const std::int64_t frames = std::max<std::int64_t>(c.frames, 1);
        at::Tensor expected = c.bias ? bias.to(at::kDouble).expand({frames, c.rows}) : at::zeros({frames, c.rows}, at::kDouble);
        for (std::size_t t = 0; t < weights.size(); ++t)
            expected = expected + at::matmul(vectors[t].reshape({frames, -1}).to(at::kDouble), weights[t].to(at::kDouble).t());
        const auto product = [&](const std::vector<at::Tensor>& x) {
            if (weights.size() == 1) return matrixVector({{weights[0], x[0]}}, bias);
            return matrixVector({{weights[0], x[0]}, {weights[1], x[1]}}, bias);
        };
        setComputeThreads(1);
        const at::Tensor serial = product(vectors);
        setComputeThreads(3);
        const at::Tensor shared = product(vectors);
        setComputeThreads(threads);
        const std::vector<std::int64_t> shape =
            c.frames > 0 ? std::vector<std::int64_t>{c.frames, c.rows} : std::vector<std::int64_t>{c.rows};
        ASSERT_EQ(serial.sizes(), shape) << c.name;
        EXPECT_LT((serial.reshape({frames, c.rows}).to(at::kDouble) - expected).abs().max().item<double>(), 1e-4) << c.name;
        EXPECT_TRUE(at::equal(serial, shared)) << c.name;
        for (std::int64_t f = 0; c.frames > 0 && f < c.frames; ++f) {
            std::vector<at::Tensor> alone;
            for (const at::Tensor& v : vectors) alone.push_back(v[f]);
            EXPECT_TRUE(at::equal(product(alone), serial[f])) << c.name << ", frame " << f;
        }
    }
}

// Attention heads: every product of the batch, broadcast like at::matmul, from strided views too.
TEST(BatchedProduct, EqualsTheMatrixProductOnThreeThreads) {
    struct Case {
        const char* name;
        std::vector<std::int64_t> a, b;
        bool transposedB; // b given as a transposed view of [.., m, k]
    };
    const std::vector<Case> cases{
        {"heads of a streaming chunk", {1, 8, 7, 16}, {1, 8, 16, 12}, false},
        {"keys as a transposed view", {1, 8, 7, 16}, {1, 8, 16, 12}, true},
        {"left broadcast over the batch", {1, 3, 4, 5}, {2, 3, 5, 6}, false},
        {"right broadcast over the heads", {2, 4, 4, 5}, {2, 1, 5, 6}, true},
        {"not four-dimensional", {8, 7, 16}, {8, 16, 12}, false},
    };
    auto generator = at::detail::createCPUGenerator(31);
    const int threads = computeThreads();
    setComputeThreads(3);
    for (const Case& c : cases) {
        const at::Tensor a = at::randn(c.a, generator);
        std::vector<std::int64_t> bShape = c.b;
        if (c.transposedB) std::swap(bShape[bShape.size() - 1], bShape[bShape.size() - 2]);
        at::Tensor b = at::randn(bShape, generator);
        if (c.transposedB) b = b.transpose(-2, -1);
        const at::Tensor expected = at::matmul(a, b);
        const at::Tensor actual = batchedProduct(a, b);
        ASSERT_EQ(actual.sizes(), expected.sizes()) << c.name;
        EXPECT_TRUE(at::allclose(actual, expected, 1e-5, 1e-5)) << c.name;
    }
    setComputeThreads(threads);
}

TEST(MatrixVector, RefusesShapesThatDoNotFit) {
    const at::Tensor w = at::zeros({4, 3});
    EXPECT_THROW(matrixVector({{w, at::zeros({4})}}, at::Tensor()), std::invalid_argument);
    EXPECT_THROW(matrixVector({{w, at::zeros({3})}, {at::zeros({5, 2}), at::zeros({2})}}, at::Tensor()), std::invalid_argument);
    EXPECT_THROW(matrixVector({{w, at::zeros({3})}}, at::zeros({3})), std::invalid_argument);
}

} // namespace
} // namespace TavikNemotron
