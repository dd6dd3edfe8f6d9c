// Model folders whose configuration names sizes the weight files cannot hold, or sizes a stream
// would allocate without a bound, and quantised weights whose scales do not fit them. Each loads
// in a child process with bounded memory and time: a loader that trusted the size would run out
// of either there, and the test fails instead of the machine.

#include <ATen/ATen.h>
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "BoundedChild.hpp"
#include "NemotronASRModel.hpp"
#include "NemotronASRStreamSession.hpp"
#include "Network/TinyModel.hpp"
#include "Records/Json.hpp"

namespace TavikNemotron {
namespace {

using namespace testing;

// How a load (and, when it loads, one second of a stream) ends.
std::string outcomeOfLoading(const std::filesystem::path& folder) {
    try {
        const auto model = NemotronASRModel::fromDirectory(folder, NemotronASRPrecision::shipped());
        auto session = model->makeStreamSession("en-US", 560);
        session->step(std::vector<float>(16000, 0.01f));
        session->finish();
        return "streamed";
    } catch (const ParameterError& error) {
        return std::string("ParameterError: ") + error.what();
    } catch (const NemotronASRModelError& error) {
        return std::string("NemotronASRModelError: ") + error.what();
    } catch (const TavikServices::JsonError& error) {
        return std::string("JsonError: ") + error.what();
    }
}

// The tiny configuration with each `from` replaced by its `to`.
std::string editedConfig(const std::vector<std::pair<std::string, std::string>>& edits, const std::string& quantization) {
    std::string text = tinyConfigText(quantization, true, quantization.empty());
    for (const auto& [from, to] : edits) {
        const auto at = text.find(from);
        if (at == std::string::npos) ADD_FAILURE() << "no " << from << " in the configuration";
        else text.replace(at, from.size(), to);
    }
    return text;
}

struct FolderCase {
    const char* what;
    std::vector<std::pair<std::string, std::string>> edits;
    std::function<void(std::map<std::string, Tensor>&)> changeWeights;
    std::string expected; // the outcome's beginning
    std::string quantization = "";
};

const std::string scales = "encoder.layers.0.conv.pointwise_conv1.scales";
const std::string biases = "encoder.layers.0.conv.pointwise_conv1.biases";

TEST(ModelFolderSizes, SizesTheWeightsCannotHoldAreRefusedBeforeTheyAreAllocated) {
    const std::vector<FolderCase> cases = {
        {"a model width of 400,000 beside tiny weights", {{"\"d_model\": 16", "\"d_model\": 400000"}}, {},
         "ParameterError: The quantised weight \"encoder.layers.0.conv.pointwise_conv1.weight\" has shape [32, 4]"},
        {"2,000 blocks of width 512", {{"\"n_layers\": 1", "\"n_layers\": 2000"}, {"\"d_model\": 16", "\"d_model\": 512"}}, {},
         "ParameterError: The configuration's encoder.n_layers is 2000, more blocks than the weight files hold weights"},
        {"a billion LSTM layers", {{"\"pred_rnn_layers\": 1", "\"pred_rnn_layers\": 1000000000"}}, {},
         "ParameterError: The configuration's decoder.pred_rnn_layers is 1000000000"},
        {"a block the weights lack", {{"\"n_layers\": 1", "\"n_layers\": 2"}}, {},
         "ParameterError: No weight for the parameter \"encoder.layers.1."},
        {"a width past any layer's", {{"\"d_model\": 16", "\"d_model\": 1099511627776"}}, {},
         "ParameterError: The configuration's encoder.d_model is 1099511627776"},
        {"a negative width", {{"\"ff_expansion_factor\": 2", "\"ff_expansion_factor\": -2"}}, {},
         "ParameterError: The configuration's encoder.ff_expansion_factor is -2"},
        {"one row of scales for a projection of 32 rows", {}, [](auto& w) { w[scales] = w[scales].narrow(0, 0, 1).clone(); },
         "ParameterError: The quantised weight \"encoder.layers.0.conv.pointwise_conv1.weight\" does not fit its scales [1, 2] for "
         "groups [32, 2]"},
        {"one row of biases", {}, [](auto& w) { w[biases] = w[biases].narrow(0, 0, 1).clone(); },
         "ParameterError: The quantised weight \"encoder.layers.0.conv.pointwise_conv1.weight\" does not fit its biases [1, 2]"},
        {"a quantisation mode that is not a text", {}, {}, "JsonError: at quantization.mode: Expected a string",
         R"(, "quantization": {"group_size": 8, "bits": 8, "mode": 5})"},
        {"a window of a billion seconds", {{"\"dither\": NaN", "\"dither\": NaN, \"window_size\": 1000000000"}}, {},
         "NemotronASRModelError: The configuration's preprocessor window (window_size × sample_rate) is 15999999934464"},
        {"an FFT of 2^40 points", {{"\"dither\": NaN", "\"dither\": NaN, \"n_fft\": 1099511627776"}}, {},
         "NemotronASRModelError: The configuration's preprocessor.n_fft is 1099511627776"},
        {"2^40 mel bands", {{"\"dither\": NaN", "\"dither\": NaN, \"features\": 1099511627776"}}, {},
         "NemotronASRModelError: The configuration's preprocessor.features is 1099511627776"},
        {"a convolution context past its kernel", {{"\"conv_kernel_size\": 9", "\"conv_kernel_size\": 9, \"conv_context_size\": [1000000000, 0]"}},
         {}, "NemotronASRModelError: The configuration's encoder.conv_context_size left is 1000000000, outside 0 to 8"},
        {"a look-ahead of 10^15 frames", {{"\"default_language\"", "\"default_att_context_size\": [56, 1000000000000000], \"default_language\""}},
         {}, "NemotronASRModelError: The configuration's default_att_context_size is 1000000000000000"},
        // Sizes that only set how much is made ahead of need: the model loads and streams.
        {"a position table of 10^12 distances", {{"\"conv_kernel_size\": 9", "\"conv_kernel_size\": 9, \"pos_emb_max_len\": 1000000000000"}},
         {}, "streamed"},
    };
    for (const FolderCase& c : cases) {
        TinyCheckpoint checkpoint = tinyCheckpoint();
        if (c.changeWeights) c.changeWeights(checkpoint.stored);
        TemporaryFolder folder("model-sizes");
        writeModelFolder(folder.path(), checkpoint.stored, editedConfig(c.edits, c.quantization));
        const std::string outcome = inBoundedChild([&] { return outcomeOfLoading(folder.path()); });
        EXPECT_EQ(outcome.substr(0, c.expected.size()), c.expected) << c.what << ": " << outcome;
    }
}

} // namespace
} // namespace TavikNemotron
