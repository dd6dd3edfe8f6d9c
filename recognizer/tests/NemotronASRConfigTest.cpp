/*
 * Checks how the recogniser's JSON configuration is read, completed with defaults, refused and
 * written back. Most tests add members to a minimal file made of the required decoder and joint
 * records, then look at the decoded fields. Tests that need another decoder or joint layout spell
 * out a whole file instead. The last test covers the stricter nested records, which go through the
 * general JSON helpers rather than the configuration's own decode.
 */
#include "NemotronASRConfig.hpp"

#include <gtest/gtest.h>

#include "NemoTransducerConfig.hpp"
#include "Records/Json.hpp"
#include "Records/RecordCoding.hpp"

namespace TavikNemotron {
namespace {

using TavikServices::JsonError;

// Both records use the flat layout, with the sizes directly inside. They hold what has no default,
// so the minimal file fails to decode if either is left out.
const std::string decoder = R"("decoder": {"vocab_size": 6, "pred_hidden": 8, "pred_rnn_layers": 2})";
const std::string joint =
    R"("joint": {"num_classes": 6, "joint_hidden": 10, "activation": "relu", "encoder_hidden": 16, "pred_hidden": 8})";

// A minimal file with `extra` members added at the top level.
NemotronASRConfig decodeWith(const std::string& extra) {
    // The comma is added just when there is something to follow it, since a trailing comma is not
    // valid JSON. `extra` is one or more complete members without outer braces.
    return NemotronASRConfig::decode("{" + decoder + ", " + joint + (extra.empty() ? "" : ", " + extra) + "}");
}

// Compares whole records with default-constructed ones, so a default that differs between the
// decoder and the struct shows up here.
TEST(NemotronASRConfig, MinimalFileTakesEveryDefault) {
    const NemotronASRConfig c = decodeWith("");
    EXPECT_EQ(c.preprocessor, NemotronASRPreprocessConfig{});
    EXPECT_EQ(c.encoder, NemotronASRConformerConfig{});
    EXPECT_FALSE(c.hasPromptConditioning);
    EXPECT_EQ(c.defaultLanguage, "en");
    EXPECT_EQ(c.defaultAttContextSize, (std::vector<std::int64_t>{56, 13}));
    EXPECT_TRUE(c.vocabulary.empty());
    EXPECT_FALSE(c.maxSymbols);
    // The last value is a default as well: the minimal decoder record does not mention it, and it
    // comes out true.
    EXPECT_EQ(c.decoder, (NemotronASRPredictConfig{8, 2, 6, true}));
    EXPECT_EQ(c.joint.jointHidden, 10);
    // Counts are window times sample rate. At the default rate of 16000, 400 and 160 samples
    // correspond to 25 ms and 10 ms.
    EXPECT_EQ(c.preprocessor.winLength(), 400);
    EXPECT_EQ(c.preprocessor.hopLength(), 160);
    EXPECT_EQ(c.encoder.convContextSize, NemotronASRConvContextSize::causal());
}

// The presence of the object is the switch, even when it is empty; null counts as absent. The
// switch also moves the default language from "en" to "auto", unless the file names one.
TEST(NemotronASRConfig, PromptObjectSwitchesPromptConditioningOn) {
    const NemotronASRConfig c = decodeWith(R"("prompt": {})");
    EXPECT_TRUE(c.hasPromptConditioning);
    EXPECT_EQ(c.defaultLanguage, "auto");
    EXPECT_EQ(c.prompt, NemotronASRPromptConfig{});
    EXPECT_FALSE(decodeWith(R"("prompt": null)").hasPromptConditioning);
    EXPECT_EQ(decodeWith(R"("prompt": {"prompt_dictionary": {"en-US": 3}}, "default_language": "de")").defaultLanguage, "de");
    EXPECT_EQ(decodeWith(R"("prompt": {"prompt_dictionary": {"en-US": 3}})").prompt.promptDictionary.at("en-US"), 3);
}

// The sizes may sit one level deeper, in prednet and jointnet, and must decode to the same record
// as the flat form. Without a top-level vocabulary, the joint record's list is used.
TEST(NemotronASRConfig, NestedPredictionAndJointFields) {
    const auto nested = NemotronASRConfig::decode(
        R"({"decoder": {"vocab_size": 6, "prednet": {"pred_hidden": 640, "pred_rnn_layers": 2}},
            "joint": {"num_classes": 6, "vocabulary": ["a", "b"],
                      "jointnet": {"joint_hidden": 10, "activation": "tanh", "encoder_hidden": 16, "pred_hidden": 640}}})");
    EXPECT_EQ(nested.decoder, (NemotronASRPredictConfig{640, 2, 6, true}));
    EXPECT_EQ(nested.joint.activation, "tanh");
    EXPECT_EQ(nested.vocabulary, (std::vector<std::string>{"a", "b"})); // from the joint record

    const auto flatWins = NemotronASRConfig::decode(
        "{" + joint + R"(, "decoder": {"vocab_size": 6, "pred_hidden": 320, "prednet": {"pred_hidden": 640, "pred_rnn_layers": 2}}})");
    // The choice is made field by field: the flat 320 beats the nested 640, while the layer count,
    // missing from the flat form, still comes from prednet.
    EXPECT_EQ(flatWins.decoder.predHidden, 320);
    EXPECT_EQ(flatWins.decoder.predRnnLayers, 2);
}

// The word for the causal form is matched without regard to case. A list is read as left then
// right: a missing entry counts as 0 and further ones are ignored, so [8] gives (8, 0) and [4, 0,
// 7] gives (4, 0).
TEST(NemotronASRConfig, ConvolutionContextForms) {
    struct Case {
        const char* json;
        NemotronASRConvContextSize expected;
    };
    const Case cases[] = {
        {R"("Causal")", NemotronASRConvContextSize::causal()},
        {"[8]", NemotronASRConvContextSize::explicitContext(8, 0)},
        {"[4, 0, 7]", NemotronASRConvContextSize::explicitContext(4, 0)},
        {"[]", NemotronASRConvContextSize::explicitContext(0, 0)},
        {"[4, 4]", NemotronASRConvContextSize::explicitContext(4, 4)},
    };
    for (const Case& c : cases)
        EXPECT_EQ(decodeWith(std::string(R"("encoder": {"conv_context_size": )") + c.json + "}").encoder.convContextSize,
                  c.expected)
            << c.json;
    // Another word, a bare number, a list of strings and an object are refused rather than
    // replaced by the causal default.
    for (const char* bad : {R"("none")", "3", R"(["a"])", "{}"})
        EXPECT_THROW(decodeWith(std::string(R"("encoder": {"conv_context_size": )") + bad + "}"), JsonError) << bad;
}

// The file's own key comes first, then the first pair of the encoder's list, then {56, 13}. An
// empty list has no first pair and must reach the last step instead of being indexed.
TEST(NemotronASRConfig, DefaultAttentionContextFallsBackToTheEncoderList) {
    struct Case {
        const char* extra;
        std::vector<std::int64_t> expected;
    };
    const Case cases[] = {
        {R"("encoder": {"att_context_size": [[70, 6], [70, 0]]})", {70, 6}},
        {R"("encoder": {"att_context_size": []})", {56, 13}},
        {R"("encoder": {"att_context_size": [[70, 6]]}, "default_att_context_size": [70, 0])", {70, 0}},
    };
    for (const Case& c : cases) EXPECT_EQ(decodeWith(c.extra).defaultAttContextSize, c.expected) << c.extra;
}

TEST(NemotronASRConfig, NullCountsAsAbsent) {
    // Fields with a default take it, n_fft becoming 512, and an optional field stays unset. A null
    // must not be reported as a wrong type.
    const NemotronASRConfig c = decodeWith(R"("max_symbols": null, "preprocessor": {"n_fft": null, "window": null})");
    EXPECT_FALSE(c.maxSymbols);
    EXPECT_EQ(c.preprocessor.nFft, 512);
    EXPECT_EQ(decodeWith(R"("max_symbols": 10)").maxSymbols, 10);
}

TEST(NemotronASRConfig, DerivedSampleCounts) {
    const NemotronASRConfig c = decodeWith(R"("preprocessor": {"window_size": 0.04, "window_stride": 0.02, "sample_rate": 8000})");
    // 0.04 × 8000 = 320 and 0.02 × 8000 = 160, so the counts follow the file's sample rate and not
    // the default one.
    EXPECT_EQ(c.preprocessor.winLength(), 320);
    EXPECT_EQ(c.preprocessor.hopLength(), 160);
    // 0.04 is just below 0.04 as a 32-bit float; the float product still rounds to 640.
    EXPECT_EQ(decodeWith(R"("preprocessor": {"window_size": 0.04})").preprocessor.winLength(), 640);
}

TEST(NemotronASRConfig, RejectsMissingKeysWrongTypesAndUnusableWindows) {
    // Each text is a whole file, since these cases break what decodeWith supplies: a missing
    // record, a missing size in the flat or nested layout, a top level that is no object, and text
    // that is no JSON.
    const char* bad[] = {
        "{}",
        R"({"decoder": {"vocab_size": 6, "pred_hidden": 8, "pred_rnn_layers": 2}})",
        R"({"joint": {"num_classes": 6, "joint_hidden": 10, "activation": "relu", "encoder_hidden": 16, "pred_hidden": 8}})",
        R"({"decoder": {"pred_hidden": 8, "pred_rnn_layers": 2}, "joint": {}})",
        R"({"decoder": {"vocab_size": 6, "prednet": {"pred_hidden": 8}}, "joint": {"num_classes": 6, "joint_hidden": 10, "activation": "relu", "encoder_hidden": 16, "pred_hidden": 8}})",
        R"({"decoder": {"vocab_size": 6, "pred_hidden": 8, "pred_rnn_layers": 2}, "joint": {"num_classes": 6, "jointnet": {"joint_hidden": 10}}})",
        "[]",
        "not json",
    };
    for (const char* text : bad) EXPECT_THROW(NemotronASRConfig::decode(text), JsonError) << text;
    // The window cases have the right type but give useless counts: 0.00001 × 16000 = 0.16 rounds
    // to a hop of 0, and 1e300 s is far beyond a 64-bit count. A max_symbols of 1.5 is refused,
    // not truncated.
    const char* badExtras[] = {
        R"("encoder": {"d_model": "wide"})",
        R"("encoder": 5)",
        R"("preprocessor": {"window_stride": 0.00001})",
        R"("preprocessor": {"window_size": 1e300})",
        R"("vocabulary": [1, 2])",
        R"("max_symbols": 1.5)",
    };
    for (const char* extra : badExtras) EXPECT_THROW(decodeWith(extra), JsonError) << extra;
}

// Writing uses one layout whatever was read: sizes flat without prednet, the causal form as a
// lower-case word, and an unset max_symbols left out instead of written as null. The prompt object
// is written even when conditioning is off.
TEST(NemotronASRConfig, WrittenFormDecodesToTheSameRecord) {
    NemotronASRConfig c = decodeWith(
        R"("prompt": {"prompt_dictionary": {"en-US": 3}}, "vocabulary": ["x"], "max_symbols": 5,
           "encoder": {"conv_context_size": [4, 4], "att_context_size": [[70, 6], [70, 0]]})");
    EXPECT_EQ(NemotronASRConfig::decode(c.toJson()), c);
    const std::string written = decodeWith("").toJson();
    EXPECT_NE(written.find(R"("conv_context_size":"causal")"), std::string::npos);
    EXPECT_EQ(written.find("prednet"), std::string::npos);
    EXPECT_EQ(written.find("max_symbols"), std::string::npos);
    EXPECT_NE(written.find(R"("prompt":{)"), std::string::npos);
}

TEST(NemoTransducerConfig, ReadsDefaultsAndWritesEveryKey) {
    using TavikServices::decodeJsonText;
    // These records accept just the nested layout. The written text is compared exactly, so the
    // order of its keys matters too, and the defaulted num_extra_outputs is written out as 0.
    const auto joint = decodeJsonText<NemoJointConfig>(
        R"({"num_classes": 6, "vocabulary": [], "jointnet": {"joint_hidden": 10, "activation": "relu", "encoder_hidden": 16, "pred_hidden": 8}})");
    EXPECT_EQ(joint.numExtraOutputs, 0);
    EXPECT_EQ(TavikServices::toJsonText(joint),
              R"({"num_classes":6,"vocabulary":[],"jointnet":{"joint_hidden":10,"activation":"relu","encoder_hidden":16,"pred_hidden":8},"num_extra_outputs":0})");
    const auto predict =
        decodeJsonText<NemoPredictConfig>(R"({"blank_as_pad": false, "vocab_size": 6, "prednet": {"pred_hidden": 8, "pred_rnn_layers": 1}})");
    // The third nested value is optional: it reads as unset when absent and is left out again on
    // writing.
    EXPECT_EQ(predict, (NemoPredictConfig{false, 6, {8, 1, std::nullopt}}));
    EXPECT_EQ(TavikServices::toJsonText(predict), R"({"blank_as_pad":false,"vocab_size":6,"prednet":{"pred_hidden":8,"pred_rnn_layers":1}})");
    // blank_as_pad has no default here, unlike in the flat decoder record above, where leaving it
    // out gives true.
    EXPECT_THROW(decodeJsonText<NemoPredictConfig>(R"({"vocab_size": 6, "prednet": {"pred_hidden": 8, "pred_rnn_layers": 1}})"), JsonError);
    EXPECT_THROW(decodeJsonText<NemoJointConfig>(R"({"num_classes": 6, "vocabulary": [], "jointnet": {}})"), JsonError);
}

} // namespace
} // namespace TavikNemotron
