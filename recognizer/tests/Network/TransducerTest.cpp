/*
 * Checks the transducer's prediction and joint networks, and the layers under them, on networks
 * small enough to work out by hand. Two helpers build a network, let it list its tensors in a
 * ParameterTable and load the golden weights through that table, so the tests that compare with
 * stored reference outputs also pass through the loading code. Other tests use no reference: they
 * set weights directly or compare two ways of computing the same thing. The last group covers the
 * table itself, namely what loading refuses, how kernels are laid out and how random filling is
 * seeded.
 */
#include <functional>

#include <ATen/ATen.h>
#include <gtest/gtest.h>

#include "Network/Golden.hpp"
#include "Network/MatrixVector.hpp"
#include "Network/Transducer.hpp"

namespace TavikNemotron {
namespace {

using testing::closeTo;
using testing::Golden;

constexpr double tolerance = 1e-5;

// Six tokens and a width of 8. With blankAsPad the embedding table gets a seventh row, otherwise
// it keeps six.
NemoPredictConfig predictConfig(std::int64_t layers = 2, bool blankAsPad = true) {
    return NemoPredictConfig{blankAsPad, 6, NemoPredictNetworkConfig{8, layers, std::nullopt}};
}

// The joint scores seven classes, the six tokens and the blank, and extra outputs widen that
// further.
NemoJointConfig jointConfig(std::string activation = "ReLU") {
    return NemoJointConfig{6, {}, NemoJointNetworkConfig{10, std::move(activation), 16, 8}, 0};
}

// The table refers to the network's own tensors, so applying weights to it changes the network. It
// must be filled and applied while the network is still in place, before the return.
NemoPredictNetwork goldenPrediction() {
    NemoPredictNetwork network(8, NemoRNNTPrediction(predictConfig()));
    ParameterTable table;
    network.parameters(table, "decoder");
    applyParameters(table, Golden::instance().weights("decoder."));
    return network;
}

NemoJointNetwork goldenJoint(std::string activation = "ReLU") {
    NemoJointNetwork network(jointConfig(std::move(activation)));
    ParameterTable table;
    network.parameters(table, "joint");
    applyParameters(table, Golden::instance().weights("joint."));
    return network;
}

TEST(PredictNetwork, MatchesTheReferenceFromAStateAndFromBlank) {
    const Golden& golden = Golden::instance();
    const NemoPredictNetwork network = goldenPrediction();
    // Tokens must be integers to index the embedding, hence the cast from the golden file's
    // element type.
    const auto out = network.forward(golden["prediction.tokens"].to(at::kLong), {golden["prediction.h0"], golden["prediction.c0"]});
    EXPECT_TRUE(closeTo(out.output, golden["prediction.output"], tolerance));
    EXPECT_TRUE(closeTo(*out.hidden, golden["prediction.hidden"], tolerance));
    EXPECT_TRUE(closeTo(*out.cell, golden["prediction.cell"], tolerance));

    // No token stands for the blank step, and with no state given either, the network starts from
    // its own default state.
    const auto blank = network.forward(std::nullopt);
    EXPECT_TRUE(closeTo(blank.output, golden["prediction.blank_output"], tolerance));
    EXPECT_TRUE(closeTo(*blank.hidden, golden["prediction.blank_hidden"], tolerance));
    EXPECT_TRUE(closeTo(*blank.cell, golden["prediction.blank_cell"], tolerance));
}

TEST(PredictNetwork, IgnoresAStateOfTheWrongDepth) {
    const Golden& golden = Golden::instance();
    const NemoPredictNetwork network = goldenPrediction();
    const Tensor tokens = golden["prediction.tokens"].to(at::kLong);
    const auto fresh = network.forward(tokens);
    // Both tensors have the wrong depth for two layers, 3 and 1. They are filled with ones, so
    // using them would shift the output, and the exact comparison with the stateless run would
    // show it.
    const auto wrong = network.forward(tokens, {at::ones({3, 1, 8}), at::ones({1, 1, 8})});
    EXPECT_TRUE(closeTo(wrong.output, fresh.output, 0));
    EXPECT_EQ(wrong.hidden->sizes().vec(), (std::vector<std::int64_t>{2, 1, 8}));
    // The blank step takes its batch from the state.
    EXPECT_EQ(network.forward(std::nullopt, {at::zeros({2, 3, 8}), std::nullopt}).output.sizes().vec(),
              (std::vector<std::int64_t>{3, 1, 8}));
}

// With no LSTM layers the embeddings pass straight through, which exposes the lookup itself, and
// there is no hidden or cell state to return.
TEST(PredictNetwork, WithoutLayersReturnsTheEmbeddings) {
    NemoPredictNetwork network(8, NemoRNNTPrediction(predictConfig(0)));
    network.prediction.embed.weight = at::randn({7, 8});
    const auto out = network.forward(at::tensor({2, 5}, at::kLong).unsqueeze(0));
    EXPECT_TRUE(closeTo(out.output[0], network.prediction.embed.weight.index_select(0, at::tensor({2, 5}, at::kLong)), 0));
    EXPECT_FALSE(out.hidden);
    EXPECT_FALSE(out.cell);
    // The table has random values in all seven rows, so a zero output shows that the blank step
    // feeds zeros and does not look up a row.
    EXPECT_TRUE(closeTo(network.forward(std::nullopt).output, at::zeros({1, 1, 8}), 0));
}

TEST(PredictNetwork, EmbeddingRowsAndParameterNames) {
    EXPECT_EQ(NemoRNNTPrediction(predictConfig(2, true)).embed.weight.size(0), 7);
    EXPECT_EQ(NemoRNNTPrediction(predictConfig(2, false)).embed.weight.size(0), 6);
    NemoPredictNetwork network(8, NemoRNNTPrediction(predictConfig(1)));
    ParameterTable table;
    network.parameters(table, "decoder");
    std::vector<std::string> names;
    for (const auto& [name, slot] : table.slots()) names.push_back(name);
    // The order counts as well as the names: the list is compared as a whole, in byte order, where
    // capitals come before lower-case letters.
    EXPECT_EQ(names, (std::vector<std::string>{"decoder.prediction.dec_rnn.lstm.0.Wh", "decoder.prediction.dec_rnn.lstm.0.Wx",
                                               "decoder.prediction.dec_rnn.lstm.0.bias", "decoder.prediction.embed.weight"}));
}

TEST(LSTMLayer, GateBlocksAreInputForgetCellOutput) {
    // One unit; only the gate block under test is driven, the others held at known values.
    LSTMLayer layer(1, 1);
    layer.Wx = at::zeros({4, 1});
    // Through the sigmoid, a bias of 100 gives a gate of about 1 and -100 a gate of about 0. With
    // x = 0.5 and an old cell of 3, the new cell is 0·3 + 1·tanh(0.5) = 0.462 and the hidden value
    // tanh(0.462) = 0.432. With the first two blocks swapped the cell would come out as 3. The
    // previous hidden value is zero, so the recurrent weights add nothing.
    layer.bias = at::tensor({100.0f, -100.0f, 0.0f, 100.0f}); // i open, f closed, o open
    layer.Wx[2][0] = 1.0f;                                     // g = tanh(x)
    const auto run = layer(at::full({1, 1, 1}, 0.5), at::zeros({1, 1}), at::full({1, 1}, 3.0));
    EXPECT_NEAR(run.cell.item<float>(), std::tanh(0.5f), 1e-6);                      // f·c dropped, i·g kept
    EXPECT_NEAR(run.hidden.item<float>(), std::tanh(std::tanh(0.5f)), 1e-6);
    layer.bias = at::tensor({-100.0f, 100.0f, 0.0f, 100.0f}); // forget gate open keeps the cell
    EXPECT_NEAR(layer(at::full({1, 1, 1}, 0.5), at::zeros({1, 1}), at::full({1, 1}, 3.0)).cell.item<float>(), 3.0f, 1e-5);
}

// A decoding step is one row, a streaming chunk a few; the layers compute them by matrix-vector
// products. They must give what the same rows give inside a batch of rows too many for those (the
// matrix-product form).
TEST(FewRows, EqualTheSameRowsInALargeBatch) {
    auto generator = at::detail::createCPUGenerator(17);
    Linear withBias(48, 40, true), withoutBias(48, 40, false);
    LSTMLayer lstm(48, 24);
    ParameterTable table;
    withBias.parameters(table, "a");
    withoutBias.parameters(table, "b");
    lstm.parameters(table, "c");
    randomizeParameters(table, 5);
    // Random filling leaves one-dimensional parameters as built, so the biases are drawn here;
    // otherwise the cases with a bias would not exercise it. The LSTM has 96 of them, four gates
    // of 24 units.
    withBias.bias = at::randn({40}, generator);
    lstm.bias = at::randn({96}, generator);
    // Three rows above the limit, so the full batch takes the matrix-product form.
    const std::int64_t count = kFewRows + 3;
    const Tensor rows = at::randn({count, 1, 48}, generator);
    const Tensor hidden = at::randn({count, 24}, generator), cell = at::randn({count, 24}, generator);

    struct Case {
        const char* name;
        std::function<Tensor(std::int64_t first, std::int64_t count)> run; // rows [first, first + count)
    };
    const std::vector<Case> cases{
        {"projection with bias", [&](std::int64_t first, std::int64_t count) { return withBias(rows.narrow(0, first, count)); }},
        {"projection without bias", [&](std::int64_t first, std::int64_t count) { return withoutBias(rows.narrow(0, first, count)); }},
        {"LSTM step from zero",
         [&](std::int64_t first, std::int64_t count) { return lstm(rows.narrow(0, first, count), std::nullopt, std::nullopt).hidden; }},
        {"LSTM step from a state", [&](std::int64_t first, std::int64_t count) {
             const auto run = lstm(rows.narrow(0, first, count), hidden.narrow(0, first, count), cell.narrow(0, first, count));
             // Joined along the last dimension, so one comparison covers both halves of the state.
             return at::cat({run.hidden, run.cell}, -1);
         }}};
    for (const Case& c : cases) {
        const Tensor batch = c.run(0, count);
        // Seven rows reach the matrix-vector form only while kFewRows is not below 7; lowering it
        // would leave this case comparing one form with itself.
        for (const std::int64_t few : {std::int64_t{1}, std::int64_t{7}}) {
            // Starting at row 1 instead of 0 also catches code that ignores the offset of a
            // narrowed view.
            const Tensor part = c.run(1, few);
            // Fatal on purpose: allclose broadcasts, so tensors of different shapes could
            // otherwise pass as equal.
            ASSERT_EQ(part.sizes(), batch.narrow(0, 1, few).sizes()) << c.name << ", " << few << " rows";
            EXPECT_TRUE(at::allclose(part, batch.narrow(0, 1, few), 1e-5, 1e-6)) << c.name << ", " << few << " rows";
        }
    }
}

TEST(JointNetwork, MatchesTheReference) {
    const Golden& golden = Golden::instance();
    const NemoJointNetwork joint = goldenJoint();
    // The configuration says "ReLU"; the network keeps the name in lower case.
    EXPECT_EQ(joint.activationName, "relu");
    EXPECT_EQ(joint.numClasses, 7);
    const Tensor out = joint.forward(golden["joint.encoder"], golden["joint.predictor"]);
    // One batch, 4 encoder frames by 3 predictor steps, 7 classes: each frame is paired with each
    // step.
    EXPECT_EQ(out.sizes().vec(), (std::vector<std::int64_t>{1, 4, 3, 7}));
    EXPECT_TRUE(closeTo(out, golden["joint.output"], tolerance));
}

TEST(JointNetwork, ActivationsByName) {
    const Golden& golden = Golden::instance();
    const NemoJointNetwork joint = goldenJoint();
    // The sum before the activation, rebuilt by hand: the encoder side becomes [1, 4, 1, n] and
    // the predictor side [1, 1, 3, n], and broadcasting pairs them. It does not depend on the
    // activation, so one sum serves all the cases.
    const Tensor s = joint.enc(golden["joint.encoder"]).unsqueeze(2) + joint.pred(golden["joint.predictor"]).unsqueeze(1);
    struct Case {
        const char* name;
        Tensor (*activation)(const Tensor&);
    };
    // Case does not matter in a name, and a name that is not known, or none at all, falls back to
    // tanh.
    const Case cases[] = {{"Sigmoid", at::sigmoid}, {"tanh", at::tanh}, {"gelu", at::tanh}, {"", at::tanh}, {"RELU", at::relu}};
    for (const Case& c : cases)
        EXPECT_TRUE(closeTo(goldenJoint(c.name).forward(golden["joint.encoder"], golden["joint.predictor"]),
                            joint.outputProj(c.activation(s)), 1e-6))
            << c.name;
    NemoJointConfig extra = jointConfig();
    extra.numExtraOutputs = 2;
    // Six tokens, the blank and two extra outputs.
    EXPECT_EQ(NemoJointNetwork(extra).outputProj.weight.size(0), 9);
}

TEST(Parameters, LoadingVerifiesNamesAndShapes) {
    NemoJointNetwork joint(jointConfig());
    ParameterTable table;
    joint.parameters(table, "joint");
    const auto weights = Golden::instance().weights("joint.");

    auto missing = weights;
    missing.erase("joint.enc.bias");
    auto extra = weights;
    extra.emplace("joint.unknown", at::zeros({1}));
    auto wrongShape = weights;
    // The name is known here and only the shape is off, so this one gets past a check of names
    // alone.
    wrongShape["joint.pred.weight"] = at::zeros({8, 10});
    for (const auto* bad : {&missing, &extra, &wrongShape}) {
        EXPECT_THROW(applyParameters(table, *bad), ParameterError);
        // The layers are built with zero weights, so a sum of zero after each failure shows that
        // the whole set is checked before the first tensor is assigned.
        EXPECT_EQ(joint.enc.weight.abs().sum().item<float>(), 0.0f); // nothing applied
    }
    applyParameters(table, weights, at::kBFloat16);
    EXPECT_EQ(joint.enc.weight.scalar_type(), at::kBFloat16);
    // bfloat16 keeps only 8 significant bits, hence the wide tolerance. The inputs are converted
    // too, to match the element type of the weights.
    EXPECT_TRUE(closeTo(joint.forward(Golden::instance()["joint.encoder"].to(at::kBFloat16),
                                      Golden::instance()["joint.predictor"].to(at::kBFloat16)),
                        Golden::instance()["joint.output"], 0.1));
}

TEST(Parameters, ConvolutionsArePermutedFromChannelsLast) {
    Conv2d conv(2, 3, 3, 2, 1, true);
    Conv1d depthwise(4, 4, 5, 4, false);
    ParameterTable table;
    conv.parameters(table, "c2");
    depthwise.parameters(table, "c1");
    const Tensor stored2d = at::randn({3, 3, 3, 2});
    const Tensor stored1d = at::randn({4, 5, 1});
    applyParameters(table, {{"c2.weight", stored2d}, {"c2.bias", at::zeros({3})}, {"c1.weight", stored1d}});
    // Reading back through the table undoes the permutation, so the caller sees the layout of the
    // file again.
    EXPECT_TRUE(closeTo(table.stored("c2.weight"), stored2d, 0));
    EXPECT_TRUE(closeTo(table.stored("c1.weight"), stored1d, 0));
    // Stored [out, kh, kw, in]: out channel 1, kernel row 2, column 0, input channel 1.
    EXPECT_EQ(conv.weight[1][1][2][0].item<float>(), stored2d[1][2][0][1].item<float>());
    // A depthwise kernel applied to an impulse at time 4 of channel 2 reads the kernel backwards.
    Tensor x = at::zeros({1, 9, 4});
    x[0][4][2] = 1.0f;
    // Without padding, 9 steps and a kernel of 5 leave 5 outputs. Output 0 covers times 0 to 4 and
    // meets the impulse with kernel element 4; output 4 covers times 4 to 8 and meets it with
    // element 0.
    const Tensor y = depthwise(x); // [1, 5, 4]
    EXPECT_NEAR(y[0][0][2].item<float>(), stored1d[2][4][0].item<float>(), 1e-6);
    EXPECT_NEAR(y[0][4][2].item<float>(), stored1d[2][0][0].item<float>(), 1e-6);
}

TEST(Parameters, RandomizationIsSeeded) {
    Linear a(4, 3, true), b(4, 3, true);
    ParameterTable ta, tb;
    a.parameters(ta, "");
    b.parameters(tb, "");
    randomizeParameters(ta, 7);
    randomizeParameters(tb, 7);
    EXPECT_TRUE(closeTo(a.weight, b.weight, 0));
    // Guards the comparison above, which two untouched zero weights would also satisfy.
    EXPECT_GT(a.weight.abs().sum().item<float>(), 0.0f);
    EXPECT_EQ(a.bias.abs().sum().item<float>(), 0.0f); // one-dimensional parameters stay as built
}

} // namespace
} // namespace TavikNemotron
