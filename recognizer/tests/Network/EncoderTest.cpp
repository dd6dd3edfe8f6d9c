/*
 * Checks the speech encoder from its single convolutions up to whole layers run in streaming
 * steps. Hand-written loops are compared with the matching libtorch operations on random input,
 * and the assembled network with stored reference tensors, using weights loaded from the same
 * fixture. Shape, mask and position tests pin down the arithmetic that streaming depends on. The
 * closing tests feed chunks through the layers, handing each step's caches to the next, and expect
 * the result of one pass over the whole sequence. Tests that change the compute thread count put
 * it back before they assert.
 */
#include <ATen/ATen.h>
#include <ATen/Parallel.h>
#include <gtest/gtest.h>

#include "Network/ComputePool.hpp"
#include "Network/Conformer.hpp"
#include "Network/Golden.hpp"

namespace TavikNemotron {
namespace {

using testing::closeTo;
using testing::Golden;

// Used against the reference tensors and for chunked against whole runs, where sums are formed
// differently. Comparisons that should agree more closely state their own smaller bound, down to
// 0.
constexpr double tolerance = 1e-4;

// The tiny network's encoder with the fixture's weights.
NemotronASRConformer goldenEncoder(NemotronASRConformerConfig config = Golden::instance().config("network").encoder) {
    // The table must be filled by parameters() before the weights are applied through it, and the
    // prefix "encoder" has to fit the names selected by "encoder.". A changed config works as long
    // as the weight shapes stay the same, as with another attention style or convolution context.
    NemotronASRConformer encoder(config);
    ParameterTable table;
    encoder.parameters(table, "encoder");
    applyParameters(table, Golden::instance().weights("encoder."));
    return encoder;
}

// Copies the sizes into a vector, which can be compared with a literal list and is printed when an
// expectation fails.
std::vector<std::int64_t> sizes(const Tensor& t) { return t.sizes().vec(); }

// The conformer's depthwise convolution runs as a direct loop over channels-last frames; it must
// equal libtorch's grouped convolution, also with its frames shared over three threads.
TEST(DepthwiseConvolution, EqualsTheGroupedConvolution) {
    struct Case {
        const char* name;
        std::int64_t batch, frames, channels, kernel;
        bool bias;
        int threads;
    };
    // No padding is added, so the output has frames − kernel + 1 frames: 15 − 9 + 1 = 7 for the
    // streaming step, and a single one when there are as many frames as taps. The odd 37 channels
    // leave a remainder after any vector width.
    const std::vector<Case> cases{
        {"a streaming step", 1, 15, 37, 9, true, 1},
        {"as many frames as taps", 1, 5, 8, 5, false, 1},
        {"one tap", 2, 4, 6, 1, true, 1},
        {"two utterances over three threads", 2, 300, 64, 3, true, 3},
    };
    // A fixed seed makes a failure repeatable. The cases draw from one sequence, so inserting a
    // case changes the numbers of those after it.
    auto generator = at::detail::createCPUGenerator(29);
    const int threads = computeThreads();
    for (const Case& c : cases) {
        Conv1d conv(c.channels, c.channels, c.kernel, c.channels, c.bias);
        // One filter per channel: with as many groups as channels, the middle dimension, input
        // channels per group, is 1.
        conv.weight = at::randn({c.channels, 1, c.kernel}, generator);
        if (c.bias) conv.bias = at::randn({c.channels}, generator);
        const Tensor x = at::randn({c.batch, c.frames, c.channels}, generator);
        const std::int64_t one = 1, zero = 0;
        // libtorch wants channels before frames, so the input is transposed on the way in and the
        // result on the way out. The IntArrayRef arguments just point at `one` and `zero`, which
        // must stay alive during the call.
        const Tensor expected = at::conv1d(x.transpose(1, 2), conv.weight, c.bias ? c10::optional<Tensor>(conv.bias) : c10::nullopt,
                                           at::IntArrayRef(one), at::IntArrayRef(zero), at::IntArrayRef(one), c.channels)
                                    .transpose(1, 2);
        setComputeThreads(c.threads);
        const Tensor actual = conv(x);
        // Restored before the assertions, because a failing ASSERT leaves the test at once and
        // would hand the changed width to the tests that follow.
        setComputeThreads(threads);
        ASSERT_EQ(sizes(actual), sizes(expected)) << c.name;
        EXPECT_TRUE(at::allclose(actual, expected, 1e-5, 1e-5)) << c.name;
    }
}

// The subsampling's convolutions compute their output channels in blocks on the compute threads;
// they must equal libtorch's convolution of the padded input, the same on one thread as on three.
TEST(ChannelBlockConvolution, EqualsTheWholeConvolutionOnAnyThreadCount) {
    struct Case {
        const char* name;
        std::int64_t in, out, kernel, stride, groups;
        bool bias, relu;
        std::vector<std::int64_t> padding;
    };
    // Padding is listed from the last dimension backwards, before and after: {2, 1, 2, 1} turns
    // the 21 × 17 input into 24 × 20. With kernel 3 and stride 2 that gives 11 × 9.
    const std::vector<Case> cases{
        {"first stage: one input channel, padded, rectified", 1, 40, 3, 2, 1, true, true, {2, 1, 2, 1}},
        {"depthwise, padded, channels not a whole number of blocks", 40, 40, 3, 2, 40, true, false, {2, 1, 2, 1}},
        {"pointwise, rectified", 40, 40, 1, 1, 1, true, true, {}},
        {"without bias", 24, 33, 1, 1, 1, false, false, {}},
        {"one block", 8, 8, 3, 2, 8, true, true, {2, 1, 2, 1}},
    };
    auto generator = at::detail::createCPUGenerator(37);
    const int threads = computeThreads();
    for (const Case& c : cases) {
        Conv2d conv(c.in, c.out, c.kernel, c.stride, c.groups, c.bias);
        // The second dimension is input channels per group: 40 / 40 = 1 for the depthwise case,
        // the full 40 for the pointwise one.
        conv.weight = at::randn({c.out, c.in / c.groups, c.kernel, c.kernel}, generator);
        if (c.bias) conv.bias = at::randn({c.out}, generator);
        const Tensor x = at::randn({1, c.in, 21, 17}, generator);
        const std::int64_t strides[] = {c.stride, c.stride}, noPadding[] = {0, 0}, dilation[] = {1, 1};
        Tensor expected = at::conv2d(c.padding.empty() ? x : at::constant_pad_nd(x, c.padding, 0), conv.weight,
                                     c.bias ? c10::optional<Tensor>(conv.bias) : c10::nullopt, strides, noPadding, dilation, c.groups);
        // The tested form applies the rectifier itself when asked, so the expected value needs it
        // as a separate step.
        if (c.relu) expected = at::relu(expected);
        setComputeThreads(1);
        const Tensor serial = conv.forwardChannelsFirst(x, c.padding, c.relu);
        setComputeThreads(3);
        const Tensor shared = conv.forwardChannelsFirst(x, c.padding, c.relu);
        setComputeThreads(threads);
        ASSERT_EQ(sizes(serial), sizes(expected)) << c.name;
        EXPECT_TRUE(at::allclose(serial, expected, 1e-5, 1e-5)) << c.name;
        // Exact equality, unlike the comparison with libtorch: sharing the channels over threads
        // may change who computes a value but not how it is computed.
        EXPECT_TRUE(at::equal(serial, shared)) << c.name;
    }
}

// A stage pads by 2 + 1, then applies kernel 3 with stride 2, so n becomes n / 2 + 1 rounded down.
// The default factor of 8 needs three stages: 128 bins go 65, 33, 17 and 80 go 41, 21, 11.
TEST(Subsampling, SizesFollowTheStages) {
    struct Case {
        std::int64_t featIn;
        std::int64_t frequencyOut;
    };
    for (const Case& c : {Case{128, 17}, Case{80, 11}}) {
        NemotronASRConformerConfig config;
        config.featIn = c.featIn;
        config.dModel = 8;
        const NemotronASRCausalDwStridingSubsampling sub(config);
        EXPECT_EQ(sub.samplingNum, 3);
        EXPECT_EQ(sub.frequencyOut(), c.frequencyOut);
        // The projection sees channels and remaining bins flattened together, so for 128 bins it
        // takes 256 × 17 = 4352 inputs.
        EXPECT_EQ(sizes(sub.out.weight), (std::vector<std::int64_t>{8, 256 * c.frequencyOut})) << c.featIn;
    }
    const NemotronASRCausalDwStridingSubsampling sub{NemotronASRConformerConfig{}};
    // Frames follow the same rule as bins: 101 goes 51, 26, 14, and 41 goes 21, 11, 6. 16 and 17
    // both end at 3, and a single frame stays one.
    for (auto [in, out] : {std::pair{101, 14}, {16, 3}, {17, 3}, {1, 1}, {8 * 5 + 1, 6}}) EXPECT_EQ(sub.outputFrames(in), out) << in;
}

TEST(Subsampling, ForwardShapesAndLengths) {
    NemotronASRConformerConfig config;
    config.featIn = 20;
    config.dModel = 8;
    config.subsamplingConvChannels = 4;
    const NemotronASRCausalDwStridingSubsampling sub(config);
    // The reported length must agree with the frames really produced, from a single frame up, and
    // keep the integer type it came in with.
    for (std::int64_t frames : {1, 16, 17, 101}) {
        const auto out = sub.forward(at::randn({1, frames, 20}), at::full({1}, frames, at::kInt));
        EXPECT_EQ(sizes(out.y), (std::vector<std::int64_t>{1, sub.outputFrames(frames), 8})) << frames;
        EXPECT_EQ(out.outLengths.scalar_type(), at::kInt);
        EXPECT_EQ(out.outLengths[0].item<int>(), sub.outputFrames(frames));
    }
    // Lengths are computed from the lengths passed in, not from the size of the tensor: 60 goes
    // 31, 16, 9 although the input holds 101 frames.
    EXPECT_EQ(sub.forward(at::randn({1, 101, 20}), at::tensor({101, 60}, at::kInt)).outLengths[1].item<int>(), 9);
}

TEST(Subsampling, RefusesFactorsThatAreNotPowersOfTwo) {
    // 1 is refused along with the others, since the encoder needs at least one halving stage. 0
    // has to be caught before any logarithm or division.
    for (std::int64_t factor : {0, 1, 6, 12}) {
        NemotronASRConformerConfig config;
        config.subsamplingFactor = factor;
        EXPECT_THROW(NemotronASRCausalDwStridingSubsampling{config}, std::invalid_argument) << factor;
    }
    NemotronASRConformerConfig two;
    two.subsamplingFactor = 2;
    two.dModel = 8;
    // A factor of 2 is met by the first convolution alone, leaving no depthwise stages. This is
    // the smallest factor accepted.
    EXPECT_TRUE(NemotronASRCausalDwStridingSubsampling(two).depthwiseLayers.empty());
}

TEST(Subsampling, MatchesTheReference) {
    const Golden& golden = Golden::instance();
    const NemotronASRConformer encoder = goldenEncoder();
    // The length describes the 100 frames of the fixture's input, which subsample to 51, 26 and
    // then 14.
    const auto out = encoder.preEncode.forward(golden["encoder.input"], at::full({1}, 100, at::kInt));
    EXPECT_TRUE(closeTo(out.y, golden["subsampling.output"], tolerance));
}

// A chunk holds right + 1 frames, and a frame sees its whole chunk plus left / chunk earlier
// chunks. With (56, 13) that is chunks of 14 and 56 / 14 = 4 chunks back. Allowed places hold 0
// and blocked ones −1e9.
TEST(ChunkedLimitedMask, ChunksAndLeftContext) {
    const auto allowed = [](const Tensor& mask, std::int64_t i, std::int64_t j) { return mask[0][0][i][j].item<float>() == 0.0f; };
    EXPECT_EQ(chunkedLimitedMask(14, 56, 13).abs().max().item<float>(), 0.0f);

    // One frame more than a chunk. Frame 14 opens the second chunk and sees all before it, while
    // frames 0 to 13 must not see it; letting them would use audio that has not arrived yet in
    // streaming.
    const Tensor fifteen = chunkedLimitedMask(15, 56, 13);
    EXPECT_EQ(sizes(fifteen), (std::vector<std::int64_t>{1, 1, 15, 15}));
    for (std::int64_t j = 0; j < 15; ++j) EXPECT_TRUE(allowed(fifteen, 14, j));
    for (std::int64_t i = 0; i < 14; ++i) EXPECT_FALSE(allowed(fifteen, i, 14));
    EXPECT_EQ(fifteen[0][0][0][14].item<float>(), -1e9f);

    // With −1 on both sides the past is unlimited and there is no look-ahead, which gives the
    // plain lower triangle.
    const Tensor causal = chunkedLimitedMask(20, -1, -1);
    for (std::int64_t i = 0; i < 20; ++i)
        for (std::int64_t j = 0; j < 20; ++j) EXPECT_EQ(allowed(causal, i, j), j <= i) << i << "," << j;

    // A missing right value falls back to 13, so chunks stay at 14 frames and 70 / 14 = 5 of them
    // are visible to the left. Frame 84 is the first of chunk 6.
    const auto [left, right] = attentionContext({70});
    EXPECT_EQ(right, 13);
    const Tensor seventy = chunkedLimitedMask(100, left, right);
    EXPECT_TRUE(allowed(seventy, 84, 14));  // chunk 6 sees chunk 1: five chunks back
    EXPECT_FALSE(allowed(seventy, 84, 13)); // but not chunk 0
    EXPECT_EQ(attentionContext({}), (std::pair<std::int64_t, std::int64_t>{56, 13}));
}

// For L frames, cache included, the encodings cover the distances L − 1 down to −(L − 1), which is
// 2L − 1 rows. Sines and cosines alternate along a row, so distance 0 reads 0, 1, 0, 1.
TEST(RelPositionalEncoding, SlicesDistancesAndGrowsOnDemand) {
    NemoRelPositionalEncoding small(6, 4, false);
    const auto [same, one] = small.forward(at::ones({1, 1, 6}), 0);
    EXPECT_TRUE(closeTo(one, at::tensor({0.0f, 1.0f, 0.0f, 1.0f, 0.0f, 1.0f}).reshape({1, 1, 6}), 0)); // distance 0
    EXPECT_TRUE(closeTo(same, at::ones({1, 1, 6}), 0));

    // 7 frames and 3 cached ones make L = 10 and 2 × 10 − 1 = 19 rows. That exceeds the table's
    // length of 4, so it is rebuilt with a length of 11.
    const auto grown = small.forward(at::zeros({1, 7, 6}), 3).second;
    EXPECT_EQ(small.maxLen, 11);
    EXPECT_EQ(sizes(grown), (std::vector<std::int64_t>{1, 19, 6}));
    NemoRelPositionalEncoding large(6, 50, false);
    // A table that grew must hold exactly what one built long enough holds; otherwise results
    // would depend on the lengths seen earlier.
    EXPECT_TRUE(closeTo(grown, large.forward(at::zeros({1, 7, 6}), 3).second, 0));
    // First row: distance L − 1 = 9.
    EXPECT_NEAR(grown[0][0][0].item<float>(), std::sin(9.0f), 1e-6);
    // Column 3 is the cosine of the second pair, whose frequency is exp(−2 · ln 10000 / 6);
    // 9.2103405 is ln 10000.
    EXPECT_NEAR(grown[0][0][3].item<float>(), std::cos(9.0f * std::exp(-2.0f * 9.2103405f / 6.0f)), 1e-6);

    NemoRelPositionalEncoding scaled(16, 8, true);
    // With scaling on, the input is multiplied by the square root of the width, here √16 = 4. The
    // encodings are not what is checked here.
    EXPECT_TRUE(closeTo(scaled.forward(at::ones({1, 2, 16}), 0).first, at::full({1, 2, 16}, 4.0), 0));
}

TEST(RelPositionAttention, MatchesTheReferenceWithCachedKeys) {
    const Golden& golden = Golden::instance();
    NemotronASRConformer encoder = goldenEncoder();
    const auto& attention = encoder.layers[0].selfAttn;
    const Tensor query = golden["attention.query"];
    const Tensor keys = golden["attention.keys"];
    // The second argument is the number of cached frames, those the keys have beyond the query. It
    // makes the encodings reach back to the oldest key.
    const Tensor posEmb = encoder.posEnc.forward(query, keys.size(1) - query.size(1)).second;
    const Tensor out = attention.forward(query, keys, keys, posEmb, Tensor());
    EXPECT_TRUE(closeTo(out, golden["attention.output"], tolerance));

    // One set of encodings serves a batch.
    const Tensor batched = attention.forward(query.repeat({2, 1, 1}), keys.repeat({2, 1, 1}), keys.repeat({2, 1, 1}), posEmb, Tensor());
    // Both halves of the batch are the same input, so the second must repeat the single result; an
    // error in stepping from one batch entry to the next would show here.
    EXPECT_TRUE(closeTo(batched[1], out[0], 1e-6));
}

// Without a mask, a step's few queries attend to their cache in one loop of the recogniser's own;
// it gives what libtorch's steps give (the masked form, here with a mask of zeros): over a cache
// and without, for one query and a chunk, a batch of two against one set of encodings, and
// encodings projected by an 8-bit layer or, for as many queries as keys, a float one.
TEST(RelPositionAttention, AStepsLoopEqualsTheMaskedForm) {
    struct Case {
        const char* name;
        std::int64_t frames, cached, batch;
        bool int8Positions;
    };
    const Case cases[] = {{"first chunk", 3, 0, 1, true},     {"one query over a cache", 1, 6, 1, true},
                          {"a chunk over a cache", 3, 6, 1, true}, {"a batch of two", 3, 6, 2, true},
                          {"float encodings, as many queries as keys", 9, 0, 1, false}};
    NemotronASRConformer encoder = goldenEncoder();
    for (const Case& c : cases) {
        // A copy, so that the encoder keeps its float projection for the later cases. Copied
        // tensors share their storage, which is why the biases below are replaced by new tensors
        // and not written in place.
        NemoRelPositionMultiHeadAttention attention = encoder.layers[0].selfAttn;
        attention.posBiasU = at::randn_like(attention.posBiasU);
        attention.posBiasV = at::randn_like(attention.posBiasV);
        if (c.int8Positions) {
            // Without AVX2 the 8-bit cases are passed over silently, and just the case with float
            // encodings is compared.
            if (!cpuHasAvx2()) continue;
            attention.linearPos.int8 = true;
            attention.linearPos.engine = Int8Engine::avx2;
            // Packing comes last, after the 8-bit form and its engine have been chosen.
            attention.linearPos.pack();
        }
        const std::int64_t width = attention.nFeat, keys = c.cached + c.frames;
        const Tensor kv = at::randn({c.batch, keys, width});
        // The queries are the newest frames of the keys, as in streaming: with 6 cached and 3 new
        // frames, positions 6 to 8 of 9.
        const Tensor query = kv.slice(1, c.cached);
        const Tensor posEmb = encoder.posEnc.forward(query, c.cached).second;
        // Adds nothing to the scores; passing it is what selects the masked form. Its first two
        // dimensions of 1 spread over batch and heads.
        const Tensor zeros = at::zeros({1, 1, c.frames, keys});
        EXPECT_TRUE(closeTo(attention.forward(query, kv, kv, posEmb, Tensor()), attention.forward(query, kv, kv, posEmb, zeros), 1e-5))
            << c.name;
    }
}

TEST(RelPositionAttention, RefusesAWidthTheHeadsDoNotDivide) {
    // 16 / 3 leaves a remainder, so the heads could not share the width evenly. Zero heads must be
    // refused before that division is tried.
    EXPECT_THROW(NemoRelPositionMultiHeadAttention(3, 16, false), std::invalid_argument);
    EXPECT_THROW(NemoRelPositionMultiHeadAttention(0, 16, false), std::invalid_argument);
}

TEST(Conformer, FullSequenceMatchesTheReference) {
    const Golden& golden = Golden::instance();
    NemotronASRConformer encoder = goldenEncoder();
    const auto out = encoder.forward(golden["encoder.input"]);
    EXPECT_TRUE(closeTo(out.y, golden["encoder.output"], tolerance));
    EXPECT_EQ(out.outLengths[0].item<int>(), 14);
    EXPECT_GT(encoder.posEnc.maxLen, 8); // the table grew past its configured length
    // The third argument overrides the configured context for this call; −1 on both sides selects
    // the causal mask.
    EXPECT_TRUE(closeTo(encoder.forward(golden["encoder.input"], std::nullopt, std::vector<std::int64_t>{-1, -1}).y,
                        golden["encoder.output_causal"], tolerance));
}

TEST(Conformer, OtherContextStylesAttendToEveryFrame) {
    const Tensor input = Golden::instance()["encoder.input"];
    NemotronASRConformer chunked = goldenEncoder();
    NemotronASRConformerConfig config = chunked.args;
    config.attContextStyle = "Chunked_Limited"; // compared exactly: not the chunked style
    NemotronASRConformer unmasked = goldenEncoder(config);
    // A chunk of 1001 frames holds the whole input, so the chunked mask blocks nothing and serves
    // as the measure for attending to everything.
    const Tensor everything = chunked.forward(input, std::nullopt, std::vector<std::int64_t>{1000, 1000}).y;
    EXPECT_TRUE(closeTo(unmasked.forward(input).y, everything, 1e-6));
    // Shows that the configured context does restrict attention on this input. Without it, the
    // equality above would hold even if the style were ignored.
    EXPECT_FALSE(closeTo(chunked.forward(input).y, everything, 1e-3));
}

TEST(Conformer, CachedStepMatchesTheReferenceStreamingForm) {
    const Golden& golden = Golden::instance();
    NemotronASRConformer encoder = goldenEncoder();
    const Tensor input = golden["step.input"];
    // No caches on the first step; 6 is how many past frames attention keeps and 4 how many the
    // convolution keeps. The second step must get both caches from the first, or it would treat
    // its frames as the start of the audio.
    const auto first = encoder.cachedBlockStep(0, input.slice(1, 0, 3), std::nullopt, std::nullopt, 6, 4);
    const auto second = encoder.cachedBlockStep(0, input.slice(1, 3), first.newAttnCache, first.newConvCache, 6, 4);
    EXPECT_TRUE(closeTo(at::cat({first.y, second.y}, 1), golden["step.output"], tolerance));
}

TEST(Conformer, CachedBlockStepsEqualTheFullSequenceForward) {
    // Context [6, 2]: chunks of 3 frames, two chunks of left context. 14 subsampled frames arrive
    // as four whole chunks and a last one of 2 frames.
    const Golden& golden = Golden::instance();
    NemotronASRConformer encoder = goldenEncoder();
    const Tensor full = encoder.forward(golden["encoder.input"]).y;
    // Subsampling runs once over the whole input, so the loop below tests the layers' caches
    // alone.
    const Tensor frames = encoder.preEncode.forward(golden["encoder.input"], at::full({1}, 100, at::kInt)).y;

    // The cache lengths have to fit the full form: chunks of 2 + 1 = 3 frames with 6 / 3 = 2
    // chunks to the left mean 6 cached frames, and a causal convolution looks back kernel − 1
    // frames.
    const std::int64_t left = 6, convCacheLen = encoder.args.convKernelSize - 1;
    std::vector<std::optional<Tensor>> attn(encoder.layers.size()), conv(encoder.layers.size());
    std::vector<Tensor> outputs;
    std::vector<std::int64_t> cacheFrames;
    // slice() clamps its end, so the step starting at 12 takes the last two of the 14 frames.
    for (std::int64_t start = 0; start < frames.size(1); start += 3) {
        Tensor x = frames.slice(1, start, start + 3);
        // A layer's output is the next layer's input, and each layer keeps caches of its own.
        // Sharing them between layers would mix features of different depths.
        for (std::size_t i = 0; i < encoder.layers.size(); ++i) {
            auto step = encoder.cachedBlockStep(i, x, attn[i], conv[i], left, convCacheLen);
            x = step.y;
            attn[i] = step.newAttnCache;
            conv[i] = step.newConvCache;
        }
        cacheFrames.push_back(attn[0]->size(1));
        // The convolution cache has its full length from the first step on, when 3 frames have
        // arrived and 4 are kept; the attention cache instead grows up to its limit.
        EXPECT_EQ(conv[0]->size(1), convCacheLen);
        outputs.push_back(x);
    }
    EXPECT_TRUE(closeTo(at::cat(outputs, 1), full, tolerance));
    // 3 frames after the first step, then 6; later steps drop the oldest. The final chunk of 2
    // makes 6 + 2 = 8, trimmed to 6.
    EXPECT_EQ(cacheFrames, (std::vector<std::int64_t>{3, 6, 6, 6, 6}));
}

// In the full form (2, 2) pads both sides and sees two future frames. A cached step has no future
// frames to offer and uses 4 past ones in either setting, so the two encoders, with equal weights,
// must agree exactly.
TEST(Conformer, ExplicitConvolutionContextLooksAheadOnlyInTheFullForm) {
    NemotronASRConformerConfig config = Golden::instance().config("network").encoder;
    config.convContextSize = NemotronASRConvContextSize::explicitContext(2, 2);
    NemotronASRConformer lookahead = goldenEncoder(config);
    NemotronASRConformer causal = goldenEncoder();
    EXPECT_EQ(lookahead.layers[0].conv.padLeft, 2);
    EXPECT_EQ(lookahead.layers[0].conv.padRight, 2);
    const Tensor x = at::randn({1, 5, config.dModel});
    EXPECT_FALSE(closeTo(lookahead.layers[0].conv.forward(x), causal.layers[0].conv.forward(x), 1e-4));
    const auto a = lookahead.cachedBlockStep(0, x, std::nullopt, std::nullopt, 6, 4);
    const auto b = causal.cachedBlockStep(0, x, std::nullopt, std::nullopt, 6, 4);
    EXPECT_TRUE(closeTo(a.y, b.y, 0));
}

} // namespace
} // namespace TavikNemotron
