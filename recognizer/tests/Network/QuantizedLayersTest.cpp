#include <ATen/ATen.h>
#include <ATen/Parallel.h>
#include <c10/core/InferenceMode.h>
#include <gtest/gtest.h>
#include <dlfcn.h>

#include "ComputeThreads.hpp"
#include "Network/ComputePool.hpp"
#include "Network/FrontEnd.hpp"
#include "Network/NemotronASRNetwork.hpp"
#include "Network/Tensor.hpp"
#include "Network/TinyModel.hpp"
#include "NemotronASRStreamSession.hpp"

namespace TavikNemotron {
namespace {

const bool singleThreaded = (at::set_num_threads(1), true);

double relativeError(const Tensor& actual, const Tensor& expected) {
    return ((actual - expected).norm() / expected.norm()).item<double>();
}

TEST(Int8Linear, KeepsTheFloatLayersOutputOnBothEngines) {
    struct Case {
        std::int64_t in, out, rows;
        bool bias;
        Int8Engine engine;
        double tolerance; // relative: activations are quantised per call, coarser over few inputs
    };
    // oneDNN's activation quantisation is the coarser of the two on the small layer, hence its
    // wider tolerance there.
    for (const Case& c : std::vector<Case>{{16, 32, 3, true, Int8Engine::qnnpack, 0.05},
                                           {16, 32, 3, true, Int8Engine::onednn, 0.15},
                                           {512, 1024, 7, false, Int8Engine::qnnpack, 0.03},
                                           {512, 1024, 7, false, Int8Engine::onednn, 0.03},
                                           {16, 32, 3, true, Int8Engine::avx2, 0.01},
                                           {512, 1024, 7, false, Int8Engine::avx2, 0.01},
                                           {512, 1000, 11, true, Int8Engine::avx2, 0.01},
                                           // The kernel reads 1,024 inputs a block: one full block
                                           // and a 16-input tail; four full blocks over two tiles of
                                           // frames (8 and 1) and a last task of 2 rows.
                                           {1040, 96, 7, true, Int8Engine::avx2, 0.01},
                                           {4096, 130, 9, true, Int8Engine::avx2, 0.01},
                                           {16, 32, 3, true, Int8Engine::vnni, 0.01},
                                           {1040, 96, 7, true, Int8Engine::vnni, 0.01},
                                           {4096, 130, 9, true, Int8Engine::vnni, 0.01}}) {
        const bool ownKernel = c.engine == Int8Engine::avx2 || c.engine == Int8Engine::vnni;
        if (ownKernel && !cpuHasAvx2()) continue; // libtorch's engine stands in: its own cases cover it
        const std::string name = std::to_string(c.in) + "x" + std::to_string(c.out) + " engine " +
                                 std::to_string(static_cast<int>(c.engine));
        Linear dense(c.in, c.out, c.bias);
        ParameterTable table;
        dense.parameters(table, "p");
        randomizeParameters(table, 5);
        if (c.bias) dense.bias = at::randn({c.out}) * 0.1;
        auto generator = at::detail::createCPUGenerator(9);
        const Tensor x = at::randn({1, c.rows, c.in}, generator);
        const Tensor expected = dense(x);

        Linear packed = dense;
        packed.int8 = true;
        packed.engine = c.engine;
        packed.pack();
        ASSERT_TRUE(packed.packed()) << name;
        // One byte a weight plus a scale (and for libtorch's engines a zero point) a row; the float
        // weight is gone.
        const std::int64_t rowBytes = ownKernel ? 4 : 16;
        EXPECT_EQ(packed.residentBytes(), static_cast<std::uint64_t>(c.in * c.out + rowBytes * c.out + (c.bias ? 4 * c.out : 0))) << name;
        const Tensor y = packed(x);
        ASSERT_EQ(y.sizes(), expected.sizes()) << name;
        EXPECT_LT(relativeError(y, expected), c.tolerance) << name;
        const Tensor halfStep = dense.weight.abs().amax(1, true) / 254.0 + 1e-7;
        EXPECT_TRUE(((packed.denseWeight() - dense.weight).abs() <= halfStep).all().item<bool>()) << name;
    }
}

TEST(Int8Linear, SharedOverSeveralThreadsGivesTheSameProduct) {
    // 1,000 rows over three threads: QNNPACK blocks of 334, 334 and 332 rows; the AVX2 kernel's
    // 18 tasks of 56 rows (63 on one thread), the last one short.
    Linear dense(64, 1000, true);
    ParameterTable table;
    dense.parameters(table, "p");
    randomizeParameters(table, 3);
    dense.bias = at::randn({1000}) * 0.1;
    const Tensor x = at::randn({2, 5, 64});
    for (const Int8Engine engine : {Int8Engine::qnnpack, Int8Engine::avx2}) {
    const auto packedWith = [&](int threads) {
        Linear layer = dense;
        layer.int8 = true;
        layer.engine = engine;
        setComputeThreads(threads);
        layer.pack();
        Tensor y = layer(x);
        setComputeThreads(1);
        return std::pair{y, layer.residentBytes()};
    };
    const auto [whole, wholeBytes] = packedWith(1);
    const auto [blocked, blockedBytes] = packedWith(3);
    ASSERT_EQ(blocked.sizes(), whole.sizes());
    EXPECT_TRUE(at::equal(blocked, whole)) << static_cast<int>(engine);
    EXPECT_EQ(blockedBytes, wholeBytes);
    }
}

TEST(Int8Linear, PacksEveryWeightItIsGivenAndOnlyWhenAsked) {
    Linear layer(8, 4, true);
    ParameterTable table;
    layer.parameters(table, "p");
    layer.int8 = true;
    EXPECT_FALSE(layer.packed()); // construction zeros are not packed
    randomizeParameters(table, 1);
    EXPECT_TRUE(layer.packed());
    applyParameters(table, {{"p.weight", at::ones({4, 8})}, {"p.bias", at::zeros({4})}});
    EXPECT_TRUE(layer.packed());
    EXPECT_TRUE(at::allclose(layer.denseWeight(), at::ones({4, 8})));
    EXPECT_TRUE(at::allclose(table.stored("p.weight"), at::ones({4, 8})));

    Linear plain(8, 4, true);
    ParameterTable plainTable;
    plain.parameters(plainTable, "p");
    randomizeParameters(plainTable, 1);
    EXPECT_FALSE(plain.packed());
    EXPECT_EQ(plain.residentBytes(), (8u * 4u + 4u) * 4u);
}

// An 8-bit position projection keeps the attention's output, whether a call projects the queries
// (a streaming step: few queries, many encodings) or the encodings (a whole sequence), on the
// first call, when the projected encodings are reused or grown by the rows they lack, and after
// new weights are loaded. Every call equals a fresh layer's bit for bit: the own kernel quantises
// each encoding on its own, so grown rows are a fresh projection's; libtorch's engines quantise a
// call's encodings together, so nothing projected earlier is reused.
void checkPositionProjection(Int8Engine engine, double tolerance) {
    constexpr std::int64_t heads = 4, width = 256;
    NemoRelPositionMultiHeadAttention dense(heads, width, true);
    ParameterTable table;
    dense.parameters(table, "a");
    randomizeParameters(table, 21);
    dense.posBiasU = at::randn({heads, width / heads}) * 0.5;
    dense.posBiasV = at::randn({heads, width / heads}) * 0.5;
    NemoRelPositionMultiHeadAttention int8 = dense;
    int8.linearPos.int8 = true;
    int8.linearPos.engine = engine;
    int8.linearPos.pack();
    ASSERT_TRUE(int8.linearPos.packed());
    // The same layer without what int8 has projected (copies share it).
    const auto fresh = [&int8] {
        NemoRelPositionMultiHeadAttention layer(heads, width, true);
        layer.linearQ = int8.linearQ;
        layer.linearK = int8.linearK;
        layer.linearV = int8.linearV;
        layer.linearOut = int8.linearOut;
        layer.linearPos = int8.linearPos;
        layer.posBiasU = int8.posBiasU;
        layer.posBiasV = int8.posBiasV;
        return layer;
    };

    NemoRelPositionalEncoding encoding(width, 100, true);
    struct Case {
        const char* name;
        std::int64_t frames, cached;
        std::int64_t shift = 0; // table rows the encodings lie past the centred ones a stream reads
    };
    // A step reads the encodings of distances from its context back to minus its frames; with no
    // cached frames it reads every row it is given, so the rows a band grows by count.
    const std::vector<Case> cases{{"first chunk of a stream", 3, 0},
                                  {"same length again", 3, 0},
                                  {"grows on both sides", 5, 0},
                                  {"grows on the left", 3, 40, -5},
                                  {"grows on the right", 3, 0, 6},
                                  {"longer context", 3, 52},
                                  {"jumps past the band", 3, 0, 80},
                                  {"back to a longer context", 3, 40},
                                  {"whole sequence (a rebuilt table)", 128, 0},
                                  {"first length once more", 3, 40}};
    c10::InferenceMode inference;
    auto generator = at::detail::createCPUGenerator(4);
    const auto check = [&](const NemoRelPositionMultiHeadAttention& reference, const std::string& when) {
        for (const Case& c : cases) {
            const Tensor keys = at::randn({1, c.cached + c.frames, width}, generator);
            const Tensor query = keys.slice(1, c.cached);
            const std::int64_t length = c.cached + c.frames;
            encoding.forward(query, c.cached); // grows the table to the length
            const std::int64_t centre = encoding.pe.size(1) / 2;
            const Tensor posEmb = encoding.pe.slice(1, centre - (length - 1) + c.shift, centre + length + c.shift);
            const Tensor expected = reference.forward(query, keys, keys, posEmb, Tensor());
            const Tensor actual = int8.forward(query, keys, keys, posEmb, Tensor());
            EXPECT_LT(relativeError(actual, expected), tolerance) << when << ": " << c.name;
            EXPECT_TRUE(at::equal(actual, fresh().forward(query, keys, keys, posEmb, Tensor()))) << when << ": " << c.name;
        }
    };
    check(dense, "first weights");

    // New weights replace whatever the layer projected with the old ones.
    NemoRelPositionMultiHeadAttention reloaded = dense;
    ParameterTable reloadedTable;
    reloaded.parameters(reloadedTable, "a");
    randomizeParameters(reloadedTable, 22);
    ParameterTable int8Table;
    int8.parameters(int8Table, "a");
    applyParameters(int8Table, {{"a.linear_q.weight", reloaded.linearQ.weight}, {"a.linear_q.bias", reloaded.linearQ.bias},
                                {"a.linear_k.weight", reloaded.linearK.weight}, {"a.linear_k.bias", reloaded.linearK.bias},
                                {"a.linear_v.weight", reloaded.linearV.weight}, {"a.linear_v.bias", reloaded.linearV.bias},
                                {"a.linear_out.weight", reloaded.linearOut.weight}, {"a.linear_out.bias", reloaded.linearOut.bias},
                                {"a.linear_pos.weight", reloaded.linearPos.weight}, {"a.posBiasU", reloaded.posBiasU},
                                {"a.posBiasV", reloaded.posBiasV}});
    ASSERT_TRUE(int8.linearPos.packed());
    check(reloaded, "reloaded weights");
}

TEST(Int8PositionProjection, KeepsTheAttentionOutput) {
    if (cpuHasAvx2()) {
        SCOPED_TRACE("own kernel");
        checkPositionProjection(Int8Engine::avx2, 0.01);
    }
    SCOPED_TRACE("QNNPACK");
    checkPositionProjection(Int8Engine::qnnpack, 0.03);
}

TEST(QuantizedEmbedding, LooksUpDequantisedRowsAndStaysPacked) {
    Embedding embedding(6, 16);
    const Tensor codes = at::randint(0, 256, {6, 16}, at::kLong).to(at::kByte);
    const Tensor scales = at::rand({6, 2}) * 0.01;
    const Tensor biases = at::rand({6, 2}) - 0.5;
    embedding.setQuantized(codes, scales, biases, 8);
    const Tensor dense = dequantizeGroups(codes, scales, biases, 8);
    const Tensor ids = at::tensor(std::vector<std::int64_t>{4, 0, 4}).reshape({1, 3});
    const Tensor rows = embedding(ids);
    ASSERT_EQ(rows.sizes(), (std::vector<std::int64_t>{1, 3, 16}));
    EXPECT_TRUE(at::allclose(rows[0], dense.index_select(0, ids[0])));
    EXPECT_EQ(embedding.residentBytes(), 6u * 16u + 2u * 6u * 2u * 4u);

    struct Bad {
        const char* what;
        Tensor codes, scales;
        std::int64_t group;
    };
    for (const Bad& bad : std::vector<Bad>{{"rows", at::zeros({5, 16}, at::kByte), at::zeros({5, 2}), 8},
                                          {"group", codes, scales, 5},
                                          {"scales", codes, at::zeros({6, 4}), 8}}) {
        Embedding other(6, 16);
        EXPECT_THROW(other.setQuantized(bad.codes, bad.scales, Tensor(), bad.group), ParameterError) << bad.what;
    }
}

TEST(QuantizedCheckpoint, CodesUnpackLowBitsFirst) {
    struct Case {
        std::int64_t bits;
        std::uint32_t word;
        std::vector<std::uint8_t> codes;
    };
    for (const Case& c : std::vector<Case>{{8, 0x04030201u, {1, 2, 3, 4}},
                                           {4, 0x87654321u, {1, 2, 3, 4, 5, 6, 7, 8}},
                                           {2, 0x0000001Bu, {3, 2, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}}}) {
        const Tensor word = at::tensor(std::vector<std::int64_t>{static_cast<std::int64_t>(c.word)}).to(at::kInt).reshape({1, 1});
        const Tensor codes = unpackCodes(word, c.bits);
        ASSERT_EQ(codes.size(1), static_cast<std::int64_t>(c.codes.size())) << c.bits;
        for (std::size_t i = 0; i < c.codes.size(); ++i)
            EXPECT_EQ(codes[0][static_cast<std::int64_t>(i)].item<std::uint8_t>(), c.codes[i]) << c.bits << " bits, code " << i;
    }
}

// A network wide enough for 8-bit projections to be used as shipped: on a reference utterance the
// encoder output stays within 5% (relative) of float32's and the greedy tokens are the same.
TEST(Int8Encoder, KeepsTheEncoderOutputAndTheTokens) {
    const std::string config = R"({"encoder": {"feat_in": 128, "n_layers": 4, "d_model": 256, "n_heads": 4,
        "ff_expansion_factor": 4, "subsampling_conv_channels": 32, "conv_kernel_size": 9},
        "decoder": {"vocab_size": 6, "pred_hidden": 32, "pred_rnn_layers": 1},
        "joint": {"num_classes": 6, "joint_hidden": 32, "activation": "relu", "encoder_hidden": 256, "pred_hidden": 32},
        "vocabulary": ["<unk>", "▁la", "▁NaN", "<en-US>", ".", "▁di"], "max_symbols": 1})";
    const NemotronASRConfig decoded = NemotronASRConfig::decode(config);
    auto reference = NemotronASRModel::make(decoded);
    auto int8 = NemotronASRModel::make(decoded, NemotronASRPrecision::shipped());
    randomizeParameters(reference->network().parameters(), 11);
    randomizeParameters(int8->network().parameters(), 11);
    // The joint reads the first 32 encoder channels directly, so each token follows its frame.
    for (auto* model : {&reference, &int8}) {
        auto& joint = (*model)->network().joint;
        joint.enc.weight.zero_();
        joint.enc.weight.slice(1, 0, 32).copy_(at::eye(32) * 4.0);
        joint.enc.bias.zero_();
        joint.pred.weight.zero_();
        joint.pred.bias.zero_();
        joint.outputProj.bias[6] = -2.0; // blank on quiet frames only
    }
    EXPECT_TRUE(int8->network().encoder.layers[0].feedForward1.linear1.packed());
    EXPECT_LT(int8->parameterBytes() * 2, reference->parameterBytes());

    std::vector<float> audio(16000 * 3);
    for (std::size_t i = 0; i < audio.size(); ++i) {
        const double t = static_cast<double>(i) / 16000.0;
        audio[i] = static_cast<float>(0.2 * std::sin(2 * M_PI * (200 + 300 * t) * t) * (0.6 + 0.4 * std::sin(2 * M_PI * 2 * t)));
    }
    c10::InferenceMode inference;
    const Tensor features = logMelFeatures(at::from_blob(audio.data(), {static_cast<std::int64_t>(audio.size())}, at::kFloat),
                                           decoded.preprocessor);
    const Tensor expected = reference->network().encoder.forward(features).y;
    const Tensor actual = int8->network().encoder.forward(features).y;
    EXPECT_LT(relativeError(actual, expected), 0.05);

    auto tokens = [&](NemotronASRModel& model) {
        auto session = model.makeStreamSession(std::nullopt, 560);
        session->step(audio);
        session->finish();
        return session->tokens();
    };
    const auto expectedTokens = tokens(*reference);
    EXPECT_GT(expectedTokens.size(), 10u);
    EXPECT_EQ(tokens(*int8), expectedTokens);

}

// A stream's steps project only their new frames' keys and values where the own 8-bit kernel
// quantises every frame on its own, and attend, bit for bit, to what projecting every cached frame
// again gives; libtorch's engines quantise a call's frames together, and their steps keep none.
TEST(Int8Encoder, StepsProjectOnlyTheirNewFramesKeysAndValues) {
    struct Case {
        const char* name;
        Int8Engine engine;
        bool keeps;
    };
    std::vector<Case> cases{{"QNNPACK", Int8Engine::qnnpack, false}};
    if (cpuHasAvx2()) {
        cases.push_back({"own kernel on AVX2", Int8Engine::avx2, true});
        cases.push_back({"own kernel, fastest here", Int8Engine::vnni, true});
    }
    NemotronASRConformerConfig config;
    config.nLayers = 2;
    config.dModel = 256;
    config.nHeads = 4;
    config.convKernelSize = 9;
    c10::InferenceMode inference;
    const Tensor frames = at::randn({1, 15, config.dModel}, at::detail::createCPUGenerator(5));
    const std::int64_t left = 6, convCacheLen = config.convKernelSize - 1;
    for (const Case& c : cases) {
        NemotronASRConformer encoder(config);
        ParameterTable table;
        encoder.parameters(table, "encoder");
        randomizeParameters(table, 12);
        encoder.useInt8Projections(c.engine, true);
        // Chunks of 3 frames until the attention cache is full, with the projections kept or not.
        const auto stream = [&](bool keep) {
            std::vector<std::optional<Tensor>> attn(encoder.layers.size()), conv(encoder.layers.size());
            std::vector<std::optional<ProjectedKeys>> projected(encoder.layers.size());
            std::vector<Tensor> outputs;
            for (std::int64_t start = 0; start < frames.size(1); start += 3) {
                Tensor x = frames.slice(1, start, start + 3);
                for (std::size_t i = 0; i < encoder.layers.size(); ++i) {
                    auto step = encoder.cachedBlockStep(i, x, attn[i], conv[i], left, convCacheLen, keep ? projected[i] : std::nullopt);
                    x = step.y;
                    attn[i] = step.newAttnCache;
                    conv[i] = step.newConvCache;
                    EXPECT_EQ(step.newProjected.has_value(), c.keeps) << c.name;
                    if (step.newProjected) {
                        const auto& attention = encoder.layers[i].selfAttn;
                        EXPECT_TRUE(at::equal(step.newProjected->keys, attention.linearK(*attn[i]))) << c.name;
                        EXPECT_TRUE(at::equal(step.newProjected->values, attention.linearV(*attn[i]))) << c.name;
                    }
                    projected[i] = std::move(step.newProjected);
                }
                outputs.push_back(x);
            }
            return at::cat(outputs, 1);
        };
        EXPECT_TRUE(at::equal(stream(true), stream(false))) << c.name;
    }
}

TEST(ComputeThreads, AreSettledOnceForTheProcess) {
    EXPECT_EQ(settleComputeThreads(1), 1);
    EXPECT_EQ(settleComputeThreads(4), 1); // the first count stays
    EXPECT_EQ(settleComputeThreads(), 1);
    EXPECT_EQ(computeThreads(), 1);
    EXPECT_EQ(at::get_num_threads(), 1);
    EXPECT_EQ(at::get_num_interop_threads(), 1);
    if (void* getter = ::dlsym(RTLD_DEFAULT, "openblas_get_num_threads")) {
        EXPECT_EQ(reinterpret_cast<int (*)()>(getter)(), 1);
    }
}

} // namespace
} // namespace TavikNemotron
