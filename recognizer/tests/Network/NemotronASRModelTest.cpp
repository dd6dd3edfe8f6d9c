/*
 * Checks the tiny speech model from weight files to text. The loading tests write a model folder,
 * load it and compare the network's parameter table with the tensors that went into the files, or
 * expect the error type that belongs to the broken part. The decoding tests skip the encoder: they
 * force the joint to one token, or load reference weights, then run decodeGreedy on given frames
 * and read what it leaves in the stream state. That state carries the last token, the frame clock
 * and the results, so a test sets the token and clock it relies on before decoding. Whole-buffer
 * transcription is covered last from raw samples, with and without windows.
 */
#include "NemotronASRModel.hpp"

#include <ATen/Parallel.h>
#include <gtest/gtest.h>

#include "BoundedChild.hpp"
#include "Network/Golden.hpp"
#include "Network/NemotronASRNetwork.hpp"
#include "Network/TinyModel.hpp"
#include "NemotronASRStreamSession.hpp"
#include "Records/Json.hpp"
#include "SafeTensors.hpp"

namespace TavikNemotron {
namespace {

using namespace testing;

// Tiny networks: thread hand-offs cost more than the arithmetic.
const bool singleThreaded = (at::set_num_threads(1), true);

TEST(NemotronASRModelLoading, ConfigCleanUpReplacesOnlyBareNonFiniteTokens) {
    // The string under "c" holds escaped quotes, so a scan that took each quote mark for the end
    // of a string would see its Infinity as a bare token and rewrite it.
    const auto json = TavikServices::JSON::parse(cleanConfigText(R"({"a": NaN, "b": [-Infinity, Infinity], "c": "NaN \"Infinity\" -Infinity"})"));
    EXPECT_TRUE(json.at("a").isNull());
    // Two elements remain, so "-Infinity" is replaced together with its sign as one value and the
    // array keeps its positions.
    EXPECT_EQ(json.at("b").asArray()->size(), 2u);
    EXPECT_EQ(*json.at("c").asString(), "NaN \"Infinity\" -Infinity");
}

TEST(NemotronASRModelLoading, CheckpointFolderLoadsWithRenamedWeightsAndQuantisedOnesStayPacked) {
    const TinyCheckpoint checkpoint = tinyCheckpoint();
    TemporaryFolder folder("model-load");
    writeModelFolder(folder.path(), checkpoint.stored);
    const auto model = NemotronASRModel::fromDirectory(folder.path(), ComputeType::float32);

    EXPECT_EQ(model->config().preprocessor.dither, NemotronASRPreprocessConfig{}.dither); // NaN read as absent
    EXPECT_EQ(model->vocabulary().at(2), "▁NaN");                                        // strings untouched
    EXPECT_EQ(model->blankTokenID(), 6);
    const ParameterTable table = model->network().parameters();
    // The table is keyed by the network's names and the checkpoint by its own, so checkpointName
    // maps each slot back to its stored key. The comparison is exact because float32 weights
    // loaded for float32 compute need no conversion. The packed convolution is left out here since
    // its 8-bit rows are only close to the source; it gets its own tolerance below.
    for (const auto& [name, slot] : table.slots()) {
        if (name == quantizedWeight) continue;
        EXPECT_TRUE(at::equal(table.stored(name), checkpoint.stored.at(checkpointName(name)))) << name;
    }
    // The packed convolution is held as 8-bit rows: within half a step of its row's scale.
    const Linear& packed = model->network().encoder.layers[0].conv.pointwiseConv1;
    EXPECT_TRUE(packed.packed());
    // As float32 the 32 by 16 weight would take 2048 bytes, so staying below that shows no full
    // float copy is counted beside the packed rows.
    EXPECT_LT(packed.residentBytes(), 32u * 16u * 4u);
    const Tensor conv = table.stored(quantizedWeight);
    ASSERT_EQ(conv.sizes(), (std::vector<std::int64_t>{32, 1, 16}));
    // With the row's largest magnitude mapped to 127, one step is max / 127 and rounding is off by
    // at most half of it, max / 254. A row whose largest value is 1.27 has a step of 0.01 and may
    // be off by 0.005. The kept dimension gives one bound per row that broadcasts over its
    // columns, and 1e-6 allows for float rounding.
    const Tensor halfStep = checkpoint.dense.abs().amax(1, true) / 254.0 + 1e-6;
    EXPECT_TRUE(((conv.squeeze(1) - checkpoint.dense).abs() <= halfStep).all().item<bool>());

    // bfloat16 compute: floating parameters convert, fewer bytes stay resident.
    const auto half = NemotronASRModel::fromDirectory(folder.path(), ComputeType::bfloat16);
    EXPECT_EQ(half->network().encoder.layers[0].normOut.weight.scalar_type(), at::kBFloat16);
    EXPECT_LT(half->parameterBytes(), model->parameterBytes());
}

// A checkpoint of the tiny model (a wider prediction network, so that its embedding rows hold a
// group of 32) whose feed-forward projection and embedding are stored quantised in one mode. Codes
// and scales repeat small patterns whose values are written out, so the float weights they stand
// for are known exactly.
struct ModeCase {
    const char* mode;
    // One scale covers groupSize neighbouring columns of a row, and bits is the width of one code.
    // A row's columns times bits must fill whole 32-bit words, or packWords cannot reshape it.
    std::int64_t groupSize, bits;
    std::vector<std::pair<std::int64_t, float>> codes;   // code -> its value
    std::vector<std::pair<std::int64_t, float>> scales;  // stored scale -> its value (affine: the value)
    float bias = 0;                                      // affine only
};

// Each row one bit stream from the lowest bit of its first word: a 3-bit code may span two words.
Tensor packWords(const Tensor& codes, std::int64_t bits) {
    // Splits each code into its bits, lowest first, giving [rows, cols, bits]. Flattening the last
    // two axes turns a row into one run of bits, which is then cut into words of 32. With 3-bit
    // codes, 32 columns make 96 bits, or three words; column 10 takes bits 30 to 32, so its low
    // two bits end word 0 and its high bit starts word 1.
    const Tensor codeBits = at::bitwise_right_shift(codes.to(at::kLong).unsqueeze(-1), at::arange(bits, at::kLong)).bitwise_and(1);
    const Tensor wordBits = codeBits.reshape({codes.size(0), -1, 32});
    // Each bit is shifted to a place of its own, so the sum acts as a bitwise or. The sum is taken
    // in 64 bits because bit 31 alone is 2147483648, which does not fit a signed 32-bit integer;
    // the narrowing then keeps the bit pattern.
    return at::bitwise_left_shift(wordBits, at::arange(32, at::kLong)).sum(-1).to(at::kInt); // the low 32 bits, as U32
}

// Stores `name` [rows, cols] quantised in the case's mode; returns the float weight it stands for.
Tensor storeQuantized(std::map<std::string, Tensor>& stored, const std::string& base, std::int64_t rows, std::int64_t cols,
                      const ModeCase& c) {
    const std::int64_t groups = cols / c.groupSize;
    const bool affine = std::string(c.mode) == "affine";
    Tensor codes = at::zeros({rows, cols}, at::kLong), values = at::zeros({rows, cols});
    // Affine scales are stored as plain floats. The other modes store an 8-bit code for the scale,
    // so the byte goes to the file while scaleValues keeps the number it stands for.
    Tensor scales = at::zeros({rows, groups}, affine ? at::kFloat : at::kByte), scaleValues = at::zeros({rows, groups});
    for (std::int64_t r = 0; r < rows; ++r) {
        for (std::int64_t g = 0; g < groups; ++g) {
            // Indexing by row plus group gives neighbours different scales, so a loader that mixed
            // up rows or groups would produce wrong values. In the nvfp4 case row 0 uses 0.5 then
            // 6 for its two groups, and row 1 uses 6 then 1.
            const auto& [scale, scaleValue] = c.scales[static_cast<std::size_t>(r + g) % c.scales.size()];
            scales[r][g] = affine ? static_cast<double>(scaleValue) : static_cast<double>(scale);
            scaleValues[r][g] = scaleValue;
        }
        for (std::int64_t k = 0; k < cols; ++k) {
            // The pattern starts three codes further on in each row, so rows differ in their codes
            // as well as in their scales.
            const auto& [code, value] = c.codes[static_cast<std::size_t>(3 * r + k) % c.codes.size()];
            codes[r][k] = code;
            // The expected weight is code value times group scale plus bias. In the 4-bit affine
            // case, row 1 column 0 takes the fourth code, 15, with scale 0.125 and bias -1, which
            // gives 0.875.
            values[r][k] = value * scaleValues[r][k / c.groupSize].item<float>() + c.bias;
        }
    }
    // Takes the place of a float weight already stored under this key, so call this after the
    // float weights have been copied into the map.
    stored[base + ".weight"] = packWords(codes, c.bits);
    stored[base + ".scales"] = scales;
    if (affine) stored[base + ".biases"] = at::full({rows, groups}, c.bias);
    return values;
}

TEST(NemotronASRModelLoading, QuantisedWeightsLoadInEveryMode) {
    // The code values, scales and biases are small binary fractions whose products and sums a
    // float holds exactly. That is what lets the embedding be compared with equality below; a
    // scale such as 0.1 would bring in rounding.
    const std::vector<ModeCase> cases = {
        {"affine", 32, 4, {{0, 0.0f}, {1, 1.0f}, {7, 7.0f}, {15, 15.0f}, {9, 9.0f}}, {{0, 0.25f}, {0, 0.125f}}, -1.0f},
        // Widths that do not divide a word: codes run across word boundaries.
        {"affine", 32, 3, {{0, 0.0f}, {5, 5.0f}, {7, 7.0f}, {2, 2.0f}, {6, 6.0f}}, {{0, 0.5f}, {0, 0.25f}}, 0.5f},
        {"affine", 32, 6, {{63, 63.0f}, {1, 1.0f}, {42, 42.0f}, {17, 17.0f}}, {{0, 0.0625f}, {0, 0.125f}}, -2.0f},
        // E2M1 codes with E8M0 scales (127 is 1, 126 is 0.5, 130 is 8).
        {"mxfp4", 32, 4, {{0x0, 0.0f}, {0x1, 0.5f}, {0x3, 1.5f}, {0x7, 6.0f}, {0x9, -0.5f}, {0xF, -6.0f}, {0xC, -2.0f}},
         {{127, 1.0f}, {126, 0.5f}, {130, 8.0f}}},
        // E4M3 codes: 0x38 is 1, 0x3C 1.5, 0xB8 -1, 0x01 the smallest subnormal 2^-9, 0x7E the largest 448.
        {"mxfp8", 32, 8, {{0x38, 1.0f}, {0x3C, 1.5f}, {0xB8, -1.0f}, {0x01, 0.001953125f}, {0x7E, 448.0f}, {0x00, 0.0f}},
         {{127, 1.0f}, {123, 0.0625f}}},
        // E2M1 codes with E4M3 scales (0x30 is 0.5, 0x4C is 6) in groups of 16.
        {"nvfp4", 16, 4, {{0x2, 1.0f}, {0x5, 3.0f}, {0x6, 4.0f}, {0xA, -1.0f}, {0xD, -3.0f}}, {{0x30, 0.5f}, {0x4C, 6.0f}, {0x38, 1.0f}}},
    };
    const std::string linear = "encoder.layers.0.feed_forward1.linear2", embedding = "decoder.prediction.embed";
    for (const ModeCase& c : cases) {
        // The last argument leaves out the helper's own quantisation settings, so the block built
        // here is the only one in the configuration.
        std::string config = tinyConfigText(R"(, "quantization": {"group_size": )" + std::to_string(c.groupSize) +
                                                R"(, "bits": )" + std::to_string(c.bits) + R"(, "mode": ")" + c.mode + "\"}",
                                            true, false);
        // The replaced text is exactly 16 characters long. The loop ends because the new text no
        // longer matches the search. Without the wider size an embedding row would have 8 columns,
        // and 8 / 32 gives no group at all.
        for (std::size_t at = config.find("\"pred_hidden\": 8"); at != std::string::npos; at = config.find("\"pred_hidden\": 8"))
            config.replace(at, 16, "\"pred_hidden\": 32");
        const auto reference = NemotronASRModel::make(NemotronASRConfig::decode(cleanConfigText(config)));
        const ParameterTable referenceTable = reference->network().parameters();
        randomizeParameters(referenceTable, 5);
        std::map<std::string, Tensor> stored;
        // The float weights of a model with the same configuration fill the checkpoint first. The
        // clones keep the map independent of the reference network, and the two calls below then
        // overwrite one projection and the embedding with their quantised forms.
        for (const auto& [name, slot] : referenceTable.slots()) stored[checkpointName(name)] = referenceTable.stored(name).clone();
        const Tensor linearWeight = storeQuantized(stored, linear, 16, 32, c);
        const Tensor embeddingWeight = storeQuantized(stored, embedding, 7, 32, c);
        TemporaryFolder folder("model-mode");
        writeModelFolder(folder.path(), stored, config);

        const auto model = NemotronASRModel::fromDirectory(folder.path(), ComputeType::float32);
        const ParameterTable table = model->network().parameters();
        // The embedding keeps its codes: its rows are the float weights exactly.
        const std::string name = std::string(c.mode) + " " + std::to_string(c.bits) + "-bit";
        EXPECT_TRUE(model->network().decoder.prediction.embed.quantized()) << name;
        EXPECT_TRUE(at::equal(table.stored(embedding + ".weight"), embeddingWeight)) << name;
        // The projection is held as 8-bit rows: within half a step of its row's scale.
        const Tensor loaded = table.stored(linear + ".weight");
        // The bound follows the row's largest value, so small values in a wide-ranging row are
        // only loosely checked. In the mxfp8 case a row with scale 1 reaches 448, which allows an
        // error of about 1.76, enough for a 1.0 to be held as 0. The exact check on codes and
        // scales is therefore the embedding's.
        const Tensor halfStep = linearWeight.abs().amax(1, true) / 254.0 + 1e-6;
        EXPECT_TRUE(((loaded - linearWeight).abs() <= halfStep).all().item<bool>())
            << name << ": largest difference " << (loaded - linearWeight).abs().max().item<float>();
    }
}

TEST(NemotronASRModelLoading, QuantisedWeightsInAModeThisBuildCannotReadAreRefused) {
    struct Case {
        const char* settings;
        const char* message;
    };
    // The three cases are a mode that is unknown, a known mode with the wrong code width and group
    // size, and an unknown mode given only in one layer's settings while the outer block names
    // none.
    for (const Case& c : std::vector<Case>{
             {R"({"group_size": 8, "bits": 8, "mode": "nf4"})", "is stored in mode \"nf4\", which this build cannot read"},
             {R"({"group_size": 8, "bits": 8, "mode": "mxfp4"})", "mode mxfp4 stores 4-bit codes in groups of 32, not 8-bit codes in groups of 8"},
             // A layer's own settings name the mode.
             {R"({"group_size": 8, "bits": 8, "encoder.layers.0.conv.pointwise_conv1": {"group_size": 8, "bits": 8, "mode": "q8_k"}})",
              "is stored in mode \"q8_k\""}}) {
        TemporaryFolder folder("model-refused");
        writeModelFolder(folder.path(), tinyCheckpoint().stored, tinyConfigText(std::string(R"(, "quantization": )") + c.settings, true, false));
        try {
            NemotronASRModel::fromDirectory(folder.path());
            // A load that succeeds throws nothing and would skip the checks in the handler, so it
            // has to be reported here. An exception of another type is not caught and fails the
            // test through the framework.
            ADD_FAILURE() << c.settings << " loaded";
        } catch (const NemotronASRModelError& error) {
            EXPECT_NE(std::string(error.what()).find(c.message), std::string::npos) << error.what();
            EXPECT_NE(std::string(error.what()).find("encoder.layers.0.conv.pointwise_conv1.weight"), std::string::npos) << error.what();
        }
    }
}

TEST(NemotronASRModelLoading, WeightsThatDoNotFitFailNamingTheWeight) {
    struct Case {
        const char* what;
        std::function<void(std::map<std::string, Tensor>&)> change;
        std::string named;
    };
    // The missing weight is removed under its checkpoint key but reported under the network's
    // name, without the ".2". The extra and misplaced weights are reported under the key they have
    // in the file. The last case changes no tensor: its fault lies in the configuration, which is
    // written without quantisation settings.
    const std::vector<Case> cases = {
        {"missing", [](auto& w) { w.erase("joint.joint_net.2.bias"); }, "joint.joint_net.bias"},
        {"extra", [](auto& w) { w["decoder.extra.weight"] = at::zeros({2}); }, "decoder.extra.weight"},
        {"wrong shape", [](auto& w) { w["encoder.layers.0.norm_out.weight"] = at::zeros({15}); }, "encoder.layers.0.norm_out.weight"},
        {"stride convolution index 1", [](auto& w) { w["encoder.pre_encode.conv.1.weight"] = at::zeros({1}); },
         "encoder.pre_encode.conv.1.weight"},
        {"quantised convolution without settings", [](auto&) {}, "encoder.layers.0.conv.pointwise_conv1"},
    };
    for (const Case& c : cases) {
        // Built anew for each case because the change edits the map in place, and one case's
        // damage must not reach the next.
        TinyCheckpoint checkpoint = tinyCheckpoint();
        c.change(checkpoint.stored);
        TemporaryFolder folder("model-bad");
        const bool quantized = std::string(c.what) != "quantised convolution without settings";
        writeModelFolder(folder.path(), checkpoint.stored, tinyConfigText("", true, quantized));
        try {
            NemotronASRModel::fromDirectory(folder.path());
            ADD_FAILURE() << c.what << " loaded";
        } catch (const ParameterError& error) {
            EXPECT_NE(std::string(error.what()).find(c.named), std::string::npos) << c.what << ": " << error.what();
        }
    }
}

TEST(NemotronASRModelLoading, VocabularyComesFromVocabFileWhenTheConfigurationHasNone) {
    const TinyCheckpoint checkpoint = tinyCheckpoint();
    TemporaryFolder folder("model-vocab");
    writeModelFolder(folder.path(), checkpoint.stored, tinyConfigText("", false));
    EXPECT_THROW(NemotronASRModel::fromDirectory(folder.path()), NemotronASRModelError);
    // The stream is a temporary, so it is closed and its text written out by the end of this
    // statement, before the folder is read again. The first line has a tab and a number after its
    // piece; only the part before the tab is expected in the vocabulary. The final newline adds no
    // seventh entry.
    std::ofstream(folder.path() / "vocab.txt") << "<unk>\t0\n▁la\n▁NaN\n<en-US>\n.\n▁di\n";
    const auto model = NemotronASRModel::fromDirectory(folder.path());
    EXPECT_EQ(model->vocabulary(), (std::vector<std::string>{"<unk>", "▁la", "▁NaN", "<en-US>", ".", "▁di"}));
}

TEST(NemotronASRModelLoading, MissingOrBrokenFilesFail) {
    TemporaryFolder folder("model-missing");
    // Each step supplies just enough for loading to get further and meet the next kind of failure:
    // no configuration, one lacking required fields, no weights, then an unreadable weight file.
    // The order matters, since the folder keeps what earlier steps wrote; opening config.json
    // again truncates the old text.
    EXPECT_THROW(NemotronASRModel::fromDirectory(folder.path()), NemotronASRModelError);
    std::ofstream(folder.path() / "config.json") << "{\"decoder\": {}}";
    EXPECT_THROW(NemotronASRModel::fromDirectory(folder.path()), TavikServices::JsonError);
    std::ofstream(folder.path() / "config.json") << tinyConfigText();
    EXPECT_THROW(NemotronASRModel::fromDirectory(folder.path()), ParameterError); // no weight files
    // Five bytes cannot even hold the 8-byte header length that starts a safetensors file.
    std::ofstream(folder.path() / "bad.safetensors") << "short";
    EXPECT_THROW(NemotronASRModel::fromDirectory(folder.path()), SafeTensorsError);
}

// A hub client that takes ids with one "/" and serves every repository from one folder.
class FolderHub : public ModelHubClient {
public:
    explicit FolderHub(std::filesystem::path folder) : folder_(std::move(folder)) {}
    bool acceptsRepositoryId(std::string_view text) const override {
        const auto slash = text.find('/');
        // The slash must exist, have text on both sides and be the only one. For "owner/" the
        // slash is at 5 and the size is 6, so 5 + 1 < 6 fails.
        return slash != std::string_view::npos && slash > 0 && slash + 1 < text.size() && text.find('/', slash + 1) == std::string_view::npos;
    }
    std::filesystem::path resolve(const std::string& repository, const std::string& requiredExtension,
                                  const std::optional<std::string>& token) override {
        // Recorded in call order, so the test can check both what was asked for and how often. A
        // request without a token is written as "none".
        asked.push_back(repository + " *." + requiredExtension + " token " + token.value_or("none"));
        return folder_;
    }
    std::vector<std::string> asked;

private:
    std::filesystem::path folder_;
};

TEST(NemotronASRModelLoading, RepositoryLoadsFromTheFolderItsHubClientResolvesWithTheAccessToken) {
    TemporaryFolder folder("model-hub");
    writeModelFolder(folder.path(), tinyCheckpoint().stored);
    FolderHub hub(folder.path());
    const auto model = NemotronASRModel::fromPretrained("owner/tiny", hub, NemotronASRPrecision{}, {{"HF_TOKEN", "hf_secret"}});
    const auto direct = NemotronASRModel::fromDirectory(folder.path());
    // Comparing with a direct load of the same folder shows that going through the hub changes
    // only where the files are found, not the weights.
    const ParameterTable table = model->network().parameters(), directTable = direct->network().parameters();
    for (const auto& [name, slot] : table.slots()) EXPECT_TRUE(at::equal(table.stored(name), directTable.stored(name))) << name;

    NemotronASRModel::fromPretrained("owner/tiny", hub, NemotronASRPrecision{}, {{"HF_TOKEN", ""}, {"HOME", "/home/x"}});
    NemotronASRModel::fromPretrained("owner/tiny", hub, NemotronASRPrecision{}, {});
    EXPECT_EQ(hub.asked, (std::vector<std::string>{"owner/tiny *.safetensors token hf_secret", "owner/tiny *.safetensors token none",
                                                   "owner/tiny *.safetensors token none"}));

    // Refused before the client is asked for anything.
    for (const std::string text : {"", "tiny", "owner/", "/tiny", "owner/tiny/extra"}) {
        try {
            NemotronASRModel::fromPretrained(text, hub, NemotronASRPrecision{}, {});
            ADD_FAILURE() << "\"" << text << "\" loaded";
        } catch (const NemotronASRModelError& error) {
            EXPECT_EQ(std::string(error.what()), "Invalid repository ID: " + text);
        }
    }
    // The count is still that of the three accepted loads above, so none of the refused ids
    // reached resolve.
    EXPECT_EQ(hub.asked.size(), 3u);
}

TEST(NemotronASRModelTokens, TextsPromptsAndSpecialPieces) {
    const auto model = tinyModel();
    struct Case {
        std::int64_t id;
        std::string text;
        bool special;
    };
    // Ids 0 and 3 are the pieces in angle brackets. The blank, 6, and the out-of-range -1 are not
    // special, and asking about them must not fail. The word-start mark in "▁la" comes out as a
    // leading space.
    for (const Case& c : std::vector<Case>{{0, "", true}, {1, " la", false}, {3, "", true}, {4, ".", false}, {6, "", false}, {-1, "", false}}) {
        EXPECT_EQ(model->tokenText(c.id), c.text) << c.id;
        EXPECT_EQ(model->isSpecialToken(c.id), c.special) << c.id;
    }
    EXPECT_EQ(model->promptIndex("de-DE"), 2);
    EXPECT_EQ(model->promptIndex(std::nullopt), 1);
    EXPECT_EQ(model->promptIndex("de-de"), 1); // exact keys only: the default language's prompt
    const auto noDefault = tinyModel(R"(, "default_language": "fr")");
    // With "fr" as the default language, a request for "it-IT" gives index 0, not the 1 the first
    // model falls back to.
    EXPECT_EQ(noDefault->promptIndex("it-IT"), 0);

    // The prompt replaces the frames: different prompts give different frames of the same shape.
    const Tensor x = at::randn({1, 3, 16});
    const auto& network = model->network();
    EXPECT_EQ(network.applyPrompt(x, 1, 4).sizes(), x.sizes());
    EXPECT_FALSE(at::allclose(network.applyPrompt(x, 1, 4), network.applyPrompt(x, 2, 4)));
}

// A joint that never predicts blank: each frame emits what the bound lets it. Decoded in a child
// with bounded memory and time, since a bound that does not hold never ends.
TEST(NemotronASRModelDecoding, SymbolsPerFrameAreBounded) {
    struct Case {
        std::string maxSymbols;
        std::size_t perFrame;
    };
    // A setting of 0 still lets one symbol out per frame, and a huge one is cut to
    // mostSymbolsPerFrame. The huge value is 2 to the power 62, so without that cap the loop over
    // a frame would not end in practice.
    for (const Case& c : std::vector<Case>{{"", 10},
                                           {R"(, "max_symbols": 3)", 3},
                                           {R"(, "max_symbols": 1)", 1},
                                           {R"(, "max_symbols": 0)", 1},
                                           {R"(, "max_symbols": 4611686018427387904)", mostSymbolsPerFrame}}) {
        const auto model = tinyModel(c.maxSymbols);
        rigJoint(*model, 1);
        const std::string outcome = inBoundedChild([&] {
            NemotronASRStreamRNNTState state;
            state.lastToken = model->blankTokenID();
            // Starting the clock at 5 shows that times count from the state and not from the
            // buffer: the two frames start at 5 × 0.08 = 0.4 s and 6 × 0.08 = 0.48 s, and the
            // clock ends at 7.
            state.globalTime = 5;
            decodeGreedy(*model, at::randn({1, 2, 16}), state, 0.08);
            // The child's findings come back as one string, so count, times and clock are checked
            // in a single comparison. Reading front and back needs at least one result, which the
            // rigged joint provides.
            return std::to_string(state.results.size()) + " tokens from " + std::to_string(state.results.front().start) + " s to " +
                   std::to_string(state.results.back().start) + " s, then frame " + std::to_string(state.globalTime);
        });
        EXPECT_EQ(outcome, std::to_string(2 * c.perFrame) + " tokens from 0.400000 s to 0.480000 s, then frame 7") << c.maxSymbols;
    }
}

TEST(NemotronASRModelDecoding, BlankAndSpecialTokensEmitNothing) {
    const auto model = tinyModel(R"(, "max_symbols": 1)");
    for (const std::int64_t token : {std::int64_t{6}, std::int64_t{3}, std::int64_t{0}}) {
        rigJoint(*model, token);
        NemotronASRStreamRNNTState state;
        state.lastToken = model->blankTokenID();
        decodeGreedy(*model, at::randn({1, 3, 16}), state, 0.08);
        EXPECT_TRUE(state.results.empty()) << token;
        // A special token still becomes the prediction network's input.
        EXPECT_EQ(state.lastToken, token) << token;
        // The prediction network's state is stored only when a non-blank token is taken. After
        // blanks alone it stays unset and lastToken is still the starting blank.
        EXPECT_EQ(state.decoderState.has_value(), token != 6) << token;
    }
}

TEST(NemotronASRModelDecoding, WholeBufferTranscriptionReadsTheRiggedToken) {
    const auto model = tinyModel(R"(, "max_symbols": 1)");
    rigJoint(*model, 5);
    STTGenerateParameters parameters = model->defaultGenerationParameters();
    EXPECT_EQ(parameters.language, "en-US");
    const std::vector<float> audio(16000, 0.01f);
    const STTOutput output = model->generate(audio, parameters);
    // 101 feature frames → 14 encoder frames, one " di" each.
    std::string expected;
    for (int i = 0; i < 14; ++i) expected += i ? " di" : "di";
    EXPECT_EQ(output.text, expected);
    ASSERT_TRUE(output.segments);
    EXPECT_EQ(output.segments->size(), 1u);
    // Windowed: 3 s windows 1 s apart over 4 s; the merged tokens cover the whole audio once.
    parameters.chunkDuration = 3.0f;
    // The windows start at 0 s and 1 s and share two seconds of audio, so the merge has to drop
    // the tokens that both of them found.
    const STTOutput windowed = model->generate(std::vector<float>(64000, 0.01f), parameters);
    ASSERT_TRUE(windowed.segments);
    EXPECT_NEAR(windowed.segments->back().end, 4.0, 0.25);
    // At 0.08 s a frame, 4 s give about 50 tokens of three characters, some 150 in all. Two
    // unmerged windows would give about 75 tokens and 225 characters, so the limit of 180 tells
    // the two apart.
    EXPECT_LT(windowed.text.size(), 3u * 60);
}

// The tiny reference network with a vocabulary of plain pieces (no special tokens).
std::shared_ptr<NemotronASRModel> goldenModel(std::optional<std::int64_t> maxSymbols, bool withPrompt,
                                              const NemotronASRPrecision& precision = {}) {
    // A local copy, so the edits below do not reach the shared reference data. The prompt fields
    // are set only on request, and a test that uses promptKernel has to ask for them.
    NemotronASRConfig config = Golden::instance().config("network");
    config.vocabulary = {"▁a", "▁b", "▁c", "▁d", "▁e", "▁f"};
    config.maxSymbols = maxSymbols;
    if (withPrompt) {
        config.hasPromptConditioning = true;
        config.prompt.numPrompts = 4;
        config.prompt.promptHidden = 8;
    }
    return NemotronASRModel::make(config, precision);
}

// In float32 and with the prediction network's LSTM held as bfloat16 (as shipped): the same tokens.
TEST(NemotronASRModelDecoding, GreedyDecodingWithTheRealJointAndLSTMStateMatchesTheReference) {
    NemotronASRPrecision compactPredictor;
    compactPredictor.predictor = PredictorWeights::bfloat16;
    for (const auto& [name, precision] : {std::pair{"float32", NemotronASRPrecision{}}, std::pair{"bfloat16 LSTM", compactPredictor}}) {
        const Golden& golden = Golden::instance();
        const auto model = goldenModel(3, false, precision);
        auto& network = model->network();
        // Only the decoder and joint are put in the table. Decoding starts from stored encoder
        // frames, so the encoder's weights play no part and need no reference values.
        ParameterTable table;
        network.decoder.parameters(table, "decoder");
        network.joint.parameters(table, "joint");
        std::map<std::string, Tensor> weights = golden.weights("decoder.");
        // merge keeps the existing entry when a key occurs twice; the two prefixes differ, so
        // nothing is dropped here.
        weights.merge(golden.weights("joint."));
        applyParameters(table, weights);
        const bool compact = precision.predictor == PredictorWeights::bfloat16;
        // Checked after the float reference weights have been applied, so it shows that loading
        // leaves the LSTM in the type the precision asks for.
        for (const LSTMLayer& layer : network.decoder.prediction.decRnn.layers) {
            EXPECT_EQ(layer.Wx.scalar_type(), compact ? at::kBFloat16 : at::kFloat) << name;
            EXPECT_EQ(layer.Wh.scalar_type(), compact ? at::kBFloat16 : at::kFloat) << name;
        }

        NemotronASRStreamRNNTState state;
        state.lastToken = model->blankTokenID();
        state.globalTime = 2;
        decodeGreedy(*model, golden["greedy.frames"], state, 0.08);
        const Tensor tokens = golden["greedy.tokens"];
        const Tensor frames = golden["greedy.token_frames"];
        // Stops the test on a wrong count, since the loop below indexes the reference tensors by
        // result position.
        ASSERT_EQ(static_cast<std::int64_t>(state.results.size()), tokens.size(0)) << name;
        for (std::size_t i = 0; i < state.results.size(); ++i) {
            const auto index = static_cast<std::int64_t>(i);
            EXPECT_EQ(state.results[i].id, static_cast<std::int64_t>(tokens[index].item<float>())) << name << ' ' << i;
            // Reference frames count from the start of the buffer while the state's clock began at
            // 2, so a token on frame 3 starts at 0.08 × 5 = 0.4 s.
            EXPECT_DOUBLE_EQ(state.results[i].start, 0.08 * (2 + frames[index].item<float>())) << name << ' ' << i;
        }
        EXPECT_EQ(state.globalTime, 2 + golden["greedy.frames"].size(1)) << name;
    }
}

TEST(NemotronASRModelTokens, LanguagePromptProjectionMatchesTheReference) {
    const Golden& golden = Golden::instance();
    const auto model = goldenModel(std::nullopt, true);
    auto& network = model->network();
    ParameterTable table;
    network.promptKernel->parameters(table, "prompt_kernel");
    std::map<std::string, Tensor> weights;
    // The reference file keeps these tensors under an extra "prompt." prefix, which is left off in
    // the map so that the keys match the table's names.
    for (const char* name : {"prompt_kernel.linear0.weight", "prompt_kernel.linear0.bias", "prompt_kernel.linear2.weight",
                             "prompt_kernel.linear2.bias"})
        weights[name] = golden[std::string("prompt.") + name];
    applyParameters(table, weights);
    EXPECT_TRUE(closeTo(network.applyPrompt(golden["prompt.input"], 2, 4), golden["prompt.output"], 1e-5));
}

} // namespace
} // namespace TavikNemotron
