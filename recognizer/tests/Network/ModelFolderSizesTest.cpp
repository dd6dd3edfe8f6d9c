// Model folders whose configuration names sizes the weight files cannot hold, or sizes a stream
// would allocate without a bound, and quantised weights whose scales do not fit them. Each loads
// in a child process with bounded memory and time: a loader that trusted the size would run out
// of either there, and the test fails instead of the machine.

#include <ATen/ATen.h>
#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "BoundedChild.hpp"
#include "NemotronASRModel.hpp"
#include "NemotronASRStreamSession.hpp"
#include "Network/TinyModel.hpp"
#include "Records/Json.hpp"
#include "SafeTensors.hpp"

namespace TavikNemotron {
namespace {

using namespace testing;

// " [in <file>]" for a failure the loader says lies in a file of the folder.
std::string inFile(const std::exception& error) {
    const auto file = failedModelFile(error);
    return file ? " [in " + *file + "]" : "";
}

// How a load (and, when it loads, one second of a stream) ends.
std::string outcomeOfLoading(const std::filesystem::path& folder) {
    try {
        const auto model = NemotronASRModel::fromDirectory(folder, NemotronASRPrecision::shipped());
        auto session = model->makeStreamSession("en-US", 560);
        session->step(std::vector<float>(16000, 0.01f));
        session->finish();
        return "streamed";
    } catch (const ParameterError& error) {
        return std::string("ParameterError: ") + error.what() + inFile(error);
    } catch (const NemotronASRModelError& error) {
        return std::string("NemotronASRModelError: ") + error.what() + inFile(error);
    } catch (const TavikServices::JsonError& error) {
        return std::string("JsonError: ") + error.what() + inFile(error);
    } catch (const SafeTensorsError& error) {
        return std::string("SafeTensorsError: ") + error.what() + inFile(error);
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

// Broken folders of every kind a loader meets: files far larger than any model's, front ends no
// encoder takes, vocabularies that are not text or do not cover the classes, quantisation settings
// and scales that cannot be, weight files cut short or whose header names more than a network can.
// Each is refused naming what is wrong and the file it lies in, within a quarter of a gigabyte and
// half a minute though its input is larger: a refusal costs what its bound allows, not the input.
struct BrokenFolder {
    const char* what;
    std::vector<std::pair<std::string, std::string>> edits;
    std::function<void(const std::filesystem::path&)> breakFolder;
    std::function<void(std::map<std::string, Tensor>&)> changeWeights;
    std::string expected; // the outcome's beginning
    std::string file;     // the file it names
    std::string quantization = "";
};

void writeBytes(const std::filesystem::path& path, const std::string& bytes) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

// A file of `bytes` bytes repeating `unit`.
void writeRepeated(const std::filesystem::path& path, const std::string& head, const std::string& unit, std::size_t bytes,
                   const std::string& tail) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << head;
    std::string block;
    while (block.size() < (1u << 20)) block += unit;
    for (std::size_t written = 0; written < bytes; written += block.size()) out << block;
    out << tail;
}

// A weight file whose header is `header`, followed by no data.
void writeWeightHeader(const std::filesystem::path& path, const std::string& header, std::uint64_t statedLength) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(&statedLength), 8);
    out << header;
}

const std::pair<std::string, std::string> noVocabularyInConfig{
    R"("vocabulary": ["<unk>", "▁la", "▁NaN", "<en-US>", ".", "▁di"])", R"("vocabulary": [])"};
constexpr std::size_t kHuge = std::size_t{64} << 20; // sixteen times the bound of a configuration or vocabulary

TEST(ModelFolderSizes, BrokenFoldersAreRefusedNamingTheFaultAndTheFileInBoundedMemoryAndTime) {
    const auto vocabulary = [](std::string text) { return [text](const auto& folder) { writeBytes(folder / "vocab.txt", text); }; };
    const std::vector<BrokenFolder> cases = {
        {"vocab.txt of 32 M lines", {noVocabularyInConfig},
         [](const auto& folder) { writeRepeated(folder / "vocab.txt", "", "a\n", kHuge, ""); }, {},
         "NemotronASRModelError: vocab.txt: the file is larger than 4 MiB, more than a vocabulary can be", "vocab.txt"},
        {"vocab.txt of one 64 MiB line", {noVocabularyInConfig},
         [](const auto& folder) { writeRepeated(folder / "vocab.txt", "", "a", kHuge, "\n"); }, {},
         "NemotronASRModelError: vocab.txt: the file is larger than 4 MiB", "vocab.txt"},
        {"vocab.txt of 4 M empty lines, under its byte bound", {noVocabularyInConfig},
         [](const auto& folder) { writeRepeated(folder / "vocab.txt", "", "\n", (std::size_t{4} << 20) - (1u << 20), ""); }, {},
         "NemotronASRModelError: vocab.txt: more than 1048576 lines, more pieces than a network has classes", "vocab.txt"},
        {"a vocabulary of 20 M pieces in config.json", {},
         [](const auto& folder) {
             const std::string config = tinyConfigText();
             writeRepeated(folder / "config.json", config.substr(0, config.find("\"vocabulary\": [") + 15), "\"\",", kHuge, "\"\"]}");
         },
         {}, "NemotronASRModelError: config.json: the file is larger than 4 MiB, more than a model's configuration can be",
         "config.json"},
        {"a 64 MiB text in config.json", {},
         [](const auto& folder) {
             const std::string config = tinyConfigText();
             writeRepeated(folder / "config.json", config.substr(0, config.size() - 1) + ", \"note\": \"", "x", kHuge, "\"}");
         },
         {}, "NemotronASRModelError: config.json: the file is larger than 4 MiB", "config.json"},
        {"an FFT of 2^20 points", {{"\"dither\": NaN", "\"dither\": NaN, \"n_fft\": 1048576"}}, {}, {},
         "NemotronASRModelError: The configuration's preprocessor.n_fft is 1048576, outside 1 to 4096", "config.json"},
        {"2^20 mel bands", {{"\"dither\": NaN", "\"dither\": NaN, \"features\": 1048576"}}, {}, {},
         "NemotronASRModelError: The configuration's preprocessor.features is 1048576, outside 1 to 257", "config.json"},
        {"fewer bands than the encoder takes", {{"\"dither\": NaN", "\"dither\": NaN, \"features\": 64"}}, {}, {},
         "NemotronASRModelError: The configuration's preprocessor.features is 64, but encoder.feat_in is 128", "config.json"},
        {"a hop of a sample", {{"\"dither\": NaN", "\"dither\": NaN, \"window_stride\": 0.0001"}}, {}, {},
         "NemotronASRModelError: The configuration's preprocessor hop (window_stride × sample_rate) is 1, outside 16 to", "config.json"},
        {"a header of 1.5 M empty entries under its byte bound", {},
         [](const auto& folder) {
             std::string header = "{";
             const std::string digits = "0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ_-";
             for (std::size_t i = 0; i < 1500000; ++i) {
                 header += '"';
                 for (std::size_t n = i, k = 0; k < 4; ++k, n /= 64) header += digits[n % 64];
                 header += "\":{},";
             }
             header.back() = '}';
             writeWeightHeader(folder / "model-00003.safetensors", header, header.size());
         },
         {}, "SafeTensorsError: Weight file: the header names more than the 65536 arrays a recogniser's network can name",
         "model-00003.safetensors"},
        {"a header of 200 MB", {},
         [](const auto& folder) { writeWeightHeader(folder / "model-00003.safetensors", std::string(4096, ' '), 200000000); }, {},
         "SafeTensorsError: Weight file: the header is 200000000 bytes long, more than the 16 MiB a weight file's header may be",
         "model-00003.safetensors"},
        {"a weight file cut short", {},
         [](const auto& folder) {
             const auto path = folder / "model-00002.safetensors";
             std::filesystem::resize_file(path, std::filesystem::file_size(path) - 100);
         },
         {}, "SafeTensorsError: Weight file: array", "model-00002.safetensors"},
        {"config.json cut short", {},
         [](const auto& folder) { writeBytes(folder / "config.json", tinyConfigText().substr(0, 200)); }, {}, "JsonError: ",
         "config.json"},
        {"a vocabulary line that is not UTF-8", {noVocabularyInConfig}, vocabulary("<unk>\n\xe2\x96\x81la\n\xff\xfe\n<en-US>\n.\ndi\n"), {},
         "NemotronASRModelError: vocab.txt: line 3 is not UTF-8 text", "vocab.txt"},
        {"a vocabulary line holding a NUL byte", {noVocabularyInConfig},
         vocabulary(std::string("<unk>\n\xe2\x96\x81l") + '\0' + "a\n<en-US>\n.\ndi\nx\n"), {},
         "NemotronASRModelError: vocab.txt: line 2 holds a NUL byte", "vocab.txt"},
        {"a piece of 20,000 characters", {noVocabularyInConfig}, vocabulary("<unk>\n\xe2\x96\x81la\n" + std::string(20000, 'a') + "\n.\ndi\nx\n"),
         {}, "NemotronASRModelError: vocab.txt: line 3 is 20000 bytes long, more than the 1024 bytes a piece may be", "vocab.txt"},
        {"a piece of 70,000 characters", {noVocabularyInConfig}, vocabulary("<unk>\n" + std::string(70000, 'a') + "\n<en-US>\n.\ndi\nx\n"),
         {}, "NemotronASRModelError: vocab.txt: line 2 is 70000 bytes long", "vocab.txt"},
        {"a piece of 2,000 characters in config.json", {{"\"▁NaN\"", "\"" + std::string(2000, 'n') + "\""}}, {}, {},
         "NemotronASRModelError: The vocabulary (config.json) has piece 2, which is 2000 bytes long", "config.json"},
        {"no vocabulary anywhere", {noVocabularyInConfig}, {}, {}, "NemotronASRModelError: The model in ", "vocab.txt"},
        {"a head count that does not divide the width", {{"\"n_heads\": 2", "\"n_heads\": 3"}}, {}, {},
         "NemotronASRModelError: The configuration builds no network: attention needs a head count that divides the width 16, not 3",
         "config.json"},
        {"one piece for six classes", {noVocabularyInConfig}, vocabulary("<unk>\n"), {},
         "NemotronASRModelError: The vocabulary (vocab.txt) has 1 piece for the 6 classes of joint.num_classes", "vocab.txt"},
        {"scales stored as U32", {}, {}, [](auto& w) { w[scales] = (w[scales] * 1000).to(at::kInt); },
         "ParameterError: The quantised weight \"encoder.layers.0.conv.pointwise_conv1.weight\" has scales stored as U32: mode "
         "\"affine\" stores them as F32, BF16 or F16",
         "model-00001.safetensors, model-00002.safetensors"},
        {"99-bit codes", {}, {}, {}, "JsonError: at quantization.bits: 99 is outside 1 to 8, the bits a code holds", "config.json",
         R"(, "quantization": {"group_size": 8, "bits": 99})"},
        {"16-bit codes", {}, {}, {}, "JsonError: at quantization.bits: 16 is outside 1 to 8, the bits a code holds", "config.json",
         R"(, "quantization": {"group_size": 8, "bits": 16})"},
        {"groups of no column", {}, {}, {}, "JsonError: at quantization.group_size: 0 is no group size", "config.json",
         R"(, "quantization": {"group_size": 0, "bits": 8})"},
        {"no symbol a frame", {{"\"default_language\"", "\"max_symbols\": 0, \"default_language\""}}, {}, {},
         "NemotronASRModelError: The configuration's max_symbols is 0: a frame takes at least one symbol", "config.json"},
        {"a negative count of symbols", {{"\"default_language\"", "\"max_symbols\": -3, \"default_language\""}}, {}, {},
         "NemotronASRModelError: The configuration's max_symbols is -3", "config.json"},
        {"the folder as written", {}, {}, {}, "streamed", ""},
    };
    for (const BrokenFolder& c : cases) {
        TinyCheckpoint checkpoint = tinyCheckpoint();
        if (c.changeWeights) c.changeWeights(checkpoint.stored);
        TemporaryFolder folder("model-broken");
        writeModelFolder(folder.path(), checkpoint.stored, editedConfig(c.edits, c.quantization));
        if (c.breakFolder) c.breakFolder(folder.path());
        const std::string outcome = inBoundedChild([&] { return outcomeOfLoading(folder.path()); }, std::uint64_t{256} << 20, 30);
        EXPECT_EQ(outcome.substr(0, c.expected.size()), c.expected) << c.what << ": " << outcome;
        const std::string file = c.file.empty() ? "" : " [in " + c.file + "]";
        EXPECT_TRUE(outcome.ends_with(file)) << c.what << ": " << outcome;
    }
}

} // namespace
} // namespace TavikNemotron
