// Model folders whose configuration names sizes the weight files cannot hold, or sizes a stream
// would allocate without a bound, and quantised weights whose scales do not fit them. Each loads
// in a child process with bounded memory and time: a loader that trusted the size would run out
// of either there, and the test fails instead of the machine.

#include <ATen/ATen.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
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
#include "wire/utf8.hpp"

namespace TavikNemotron {
namespace {

using namespace testing;

// " [in <file>]" for a failure the loader says lies in a file of the folder; " [in <file>, which
// cannot be read]" when that file could not be read at all.
std::string inFile(const std::exception& error) {
    // The note goes at the very end of the outcome, so a test can check it with ends_with. With no
    // file recorded for the error the note is empty and the outcome is the message alone.
    const auto file = failedModelFile(error);
    return file ? " [in " + *file + (whyModelFileUnreadable(error) ? ", which cannot be read" : "") + "]" : "";
}

// How a load (and, when it loads, one second of a stream) ends.
std::string outcomeOfLoading(const std::filesystem::path& folder) {
    // The stream runs inside the try as well, so an error from making the session, stepping or
    // finishing is turned to text just like one from loading. An exception of a type not caught
    // below leaves this function.
    try {
        const auto model = NemotronASRModel::fromDirectory(folder, NemotronASRPrecision::shipped());
        auto session = model->makeStreamSession("en-US", 560);
        // 16000 samples are one second at the recogniser's 16000 samples a second, and their
        // constant small value makes the run the same each time.
        session->step(std::vector<float>(16000, 0.01f));
        session->finish();
        return "streamed";
    } catch (const ParameterError& error) {
        // The type's name opens the text, so a case's expected beginning fixes which kind of error
        // was thrown as well as what it says.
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
    // Edits apply in order, each to the text the earlier ones left, and each changes only the
    // first match. The match is literal, spacing included: "d_model": 16 would also match the
    // start of "d_model": 160, so a pattern has to be long enough to single out its place.
    for (const auto& [from, to] : edits) {
        const auto at = text.find(from);
        // ADD_FAILURE marks the test as failed without leaving the function. The other edits are
        // still made, and a misspelt pattern shows as such instead of passing for a configuration
        // the loader accepted.
        if (at == std::string::npos) ADD_FAILURE() << "no " << from << " in the configuration";
        else text.replace(at, from.size(), to);
    }
    return text;
}

// Filled as an aggregate, so the order of the members is the order of the values in the list of
// cases. The last member has a default and most cases leave it out.
struct FolderCase {
    const char* what;
    std::vector<std::pair<std::string, std::string>> edits;
    // An empty function leaves the tiny weights as they were made; the loop tests for that before
    // calling, since calling an empty std::function throws.
    std::function<void(std::map<std::string, Tensor>&)> changeWeights;
    std::string expected; // the outcome's beginning
    std::string quantization = "";
};

// These names serve as keys into the stored arrays and have to be those tinyCheckpoint uses:
// operator[] on a name the map lacks would add an empty tensor. Being at namespace scope, they can
// be used in the cases' lambdas without a capture.
const std::string scales = "encoder.layers.0.conv.pointwise_conv1.scales";
const std::string biases = "encoder.layers.0.conv.pointwise_conv1.biases";

// Each case differs from a folder that loads by its edits, its changed weights or its quantisation
// text. The expected beginning names the setting or array at fault, so a refusal for another
// reason does not pass.
TEST(ModelFolderSizes, SizesTheWeightsCannotHoldAreRefusedBeforeTheyAreAllocated) {
    // Some expected numbers are derived. The window is 1000000000 × 16000 = 16000000000000
    // samples, but floats of that size lie 2^20 apart, and the nearest is 15258789 × 1048576 =
    // 15999999934464. The convolution's context may reach 8 because the kernel is 9 wide, one
    // frame being the current one. 1099511627776 is 2^40, past 32 bits, so a size narrowed to 32
    // bits would become 0 and the message would not show it.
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
        // Made anew for each case because changeWeights edits the stored arrays in place; a shared
        // checkpoint would carry one case's damage into the next.
        TinyCheckpoint checkpoint = tinyCheckpoint();
        if (c.changeWeights) c.changeWeights(checkpoint.stored);
        TemporaryFolder folder("model-sizes");
        writeModelFolder(folder.path(), checkpoint.stored, editedConfig(c.edits, c.quantization));
        // The lambda takes the folder by reference, which holds because the call gives back the
        // outcome before the folder object goes out of scope at the end of the iteration. No
        // limits are passed, so inBoundedChild's defaults apply here.
        const std::string outcome = inBoundedChild([&] { return outcomeOfLoading(folder.path()); });
        // Only the beginning is compared, so an expectation may stop before details that do not
        // matter. An outcome shorter than the expectation is compared whole and fails, as substr
        // cuts at the end of the text without throwing. The full outcome goes into the failure
        // message.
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
    // Applied by editedConfig before the folder is written, so they change config.json only as
    // text; a case that needs a damaged or oversized file uses breakFolder.
    std::vector<std::pair<std::string, std::string>> edits;
    // Runs after the whole folder is written, so it can overwrite, shorten or lock a file that is
    // already there, or put another beside it.
    std::function<void(const std::filesystem::path&)> breakFolder;
    // Runs before the folder is written, on the arrays in memory, so the weight files themselves
    // stay well formed and only their contents are wrong.
    std::function<void(std::map<std::string, Tensor>&)> changeWeights;
    std::string expected; // the outcome's beginning
    // Compared with the text between "[in " and the closing bracket, so it may be a list of two
    // files or carry ", which cannot be read". It is empty for the case that streams, which names
    // no file.
    std::string file;     // the file it names
    std::string quantization = "";
};

void writeBytes(const std::filesystem::path& path, const std::string& bytes) {
    // Streaming a std::string writes its full size, NUL bytes included, and binary mode keeps line
    // ends as given. The unnamed stream closes at the end of the statement, so the file is
    // complete when the function returns.
    std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

// A file of `bytes` bytes repeating `unit`.
void writeRepeated(const std::filesystem::path& path, const std::string& head, const std::string& unit, std::size_t bytes,
                   const std::string& tail) {
    // Writes `head`, then whole blocks until at least `bytes` bytes are out, then `tail`; neither
    // end counts towards `bytes`. Only about a mebibyte is held in memory. `unit` must not be
    // empty, or the block below would never grow and the loop would not end.
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << head;
    // Holds whole units, at least 1 MiB of them, so no unit is split where two blocks meet. A unit
    // of 3 bytes gives a block of 1048578 bytes, as 1048576 is no multiple of 3.
    std::string block;
    while (block.size() < (1u << 20)) block += unit;
    // The size is rounded up to whole blocks. For 64 MiB of a 2-byte unit that is exactly 64
    // blocks, or 33554432 units; for a 3-byte unit it is 64 blocks of 1048578 bytes, 128 bytes
    // more than asked.
    for (std::size_t written = 0; written < bytes; written += block.size()) out << block;
    out << tail;
}

// A weight file whose header is `header`, followed by no data.
void writeWeightHeader(const std::filesystem::path& path, const std::string& header, std::uint64_t statedLength) {
    // A safetensors file starts with the header's length in 8 bytes, then the JSON header, then
    // the data. The length is a parameter of its own so that a case can state one the file does
    // not have, such as 200000000 over a header of 4096 spaces.
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    // The bytes go out in the machine's own order, which is the little-endian order the format
    // asks for on a little-endian machine.
    out.write(reinterpret_cast<const char*>(&statedLength), 8);
    out << header;
}

// Empties the list in config.json so that the pieces come from vocab.txt: the cases using this
// edit expect refusals naming vocab.txt, while those that keep the list are told of config.json.
// The first text has to match the tiny configuration to the letter.
const std::pair<std::string, std::string> noVocabularyInConfig{
    R"("vocabulary": ["<unk>", "▁la", "▁NaN", "<en-US>", ".", "▁di"])", R"("vocabulary": [])"};
// The file itself would fit in the child's 256 MiB, but its parsed form may not: 33554432 lines
// kept as std::string objects of 32 bytes each would take 1 GiB.
constexpr std::size_t kHuge = std::size_t{64} << 20; // sixteen times the bound of a configuration or vocabulary

// The stored array `name` with its bytes taken as 32-bit integers, as a header naming U32 for it
// gives; or its values as bytes.
std::function<void(std::map<std::string, Tensor>&)> storedAs(const std::string& name, at::ScalarType type) {
    // For kInt, view(dtype) keeps the bits, so the float 1.0 becomes 1065353216, and the shape
    // stays because both types take 4 bytes; contiguous() lays the elements out in order first.
    // For another type, to() converts the values, so 1.0 becomes 1. Name and type are captured by
    // value as the returned function outlives the call. The right side of an assignment is
    // evaluated first, so at() throws on an unknown name before operator[] could add it.
    return [name, type](auto& w) { w[name] = type == at::kInt ? w.at(name).contiguous().view(at::kInt) : w.at(name).to(type); };
}

// A weight file of two arrays whose byte ranges overlap.
void writeOverlappingArrays(const std::filesystem::path& folder) {
    // Each array is sound by itself: two F32 values take 8 bytes, and each range is 8 long.
    // Together they claim bytes 0 to 8 and 4 to 12, so bytes 4 to 8 belong to both, which is the
    // only fault.
    const std::string header = R"({"a":{"dtype":"F32","shape":[2],"data_offsets":[0,8]},)"
                               R"("b":{"dtype":"F32","shape":[2],"data_offsets":[4,12]}})";
    writeWeightHeader(folder / "model-00003.safetensors", header, header.size());
    // The 12 bytes of data reach the end of the later range; without them the file would be
    // refused as too short instead. Appending works because writeWeightHeader has closed the file
    // by the time it returns.
    std::ofstream(folder / "model-00003.safetensors", std::ios::binary | std::ios::app) << std::string(12, '\0');
}

// A third weight file holding again an array of the second.
void writeSecondBias(const std::filesystem::path& folder) {
    // A well-formed file: 8 F32 values take the 32 bytes the offsets name and the data below
    // supplies. The fault lies only in the name, which model-00002.safetensors holds as well.
    const std::string header = R"({"joint.enc.bias":{"dtype":"F32","shape":[8],"data_offsets":[0,32]}})";
    writeWeightHeader(folder / "model-00003.safetensors", header, header.size());
    std::ofstream(folder / "model-00003.safetensors", std::ios::binary | std::ios::app) << std::string(32, '\0');
}

// Loads as a user who is not root, so that a file's permissions hold (root reads every file).
std::string outcomeOfLoadingUnprivileged(const std::filesystem::path& folder) {
    // The group has to change first: once setuid has given up root, setgid would be refused, and
    // || keeps that order. For root, setuid cannot be undone, so this may run only in the child,
    // never in the test process itself. The text returned on failure matches no case's
    // expectation, so a case cannot pass with root's rights by mistake.
    if (::geteuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0)) return "could not leave root";
    return outcomeOfLoading(folder);
}

// A case is built in a fixed order: change the arrays, write the folder, damage its files, open
// the folder to other users, then load it in the child. What comes back is checked for its
// beginning, for the file it names, for being UTF-8 and for its length.
TEST(ModelFolderSizes, BrokenFoldersAreRefusedNamingTheFaultAndTheFileInBoundedMemoryAndTime) {
    // Makes a breakFolder that replaces vocab.txt with the given text, copied into the function
    // since the case outlives this call. A text holding a NUL has to be built as a std::string,
    // because a literal converted to one ends at its first NUL. The bytes e2 96 81 in these texts
    // are the UTF-8 form of ▁.
    const auto vocabulary = [](std::string text) { return [text](const auto& folder) { writeBytes(folder / "vocab.txt", text); }; };
    // One line here and 999 from the loop make 1000 pieces, a vocabulary sound in form but too
    // long for 6 classes.
    std::string thousandLines = "<unk>\n";
    for (int i = 1; i < 1000; ++i) thousandLines += "p" + std::to_string(i) + "\n";
    // Where two bounds could refuse a file, the input is sized to meet just one. The empty lines
    // fill 4 MiB less 1 MiB, which is 3145728 lines: under the 4 MiB a vocabulary may take, but
    // over the 1048576 lines allowed. The hop of 0.0001 seconds is 1.6 samples, which the message
    // gives as 1. The last case changes nothing and has to stream, which shows that the refusals
    // come from the damage and not from the folder or the child's bounds.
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
             // The 15 added to the position is the length of "vocabulary": [ with its quotes, so
             // the head ends just inside the bracket. Each repeated unit ends in a comma, so the
             // tail adds one last empty text before closing the array and the object.
             const std::string config = tinyConfigText();
             writeRepeated(folder / "config.json", config.substr(0, config.find("\"vocabulary\": [") + 15), "\"\",", kHuge, "\"\"]}");
         },
         {}, "NemotronASRModelError: config.json: the file is larger than 4 MiB, more than a model's configuration can be",
         "config.json"},
        {"a 64 MiB text in config.json", {},
         [](const auto& folder) {
             // Leaves out the text's last character, the closing brace, so that another member can
             // be added; the tail closes the long text and puts the brace back.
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
             // An entry takes 10 bytes, two quotes, four digits, a colon, two braces and a comma,
             // so the header is 15000001 bytes long, under the 16 MiB a header may be. Only the
             // count of its entries can be refused.
             std::string header = "{";
             // 64 characters, none of which needs escaping in JSON. Four of them give 16777216
             // different names, so the 1500000 entries never repeat one.
             const std::string digits = "0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ_-";
             for (std::size_t i = 0; i < 1500000; ++i) {
                 header += '"';
                 // Writes i in base 64, lowest digit first: 65 leaves 1, then 1, then 0 and 0,
                 // giving the name 1100.
                 for (std::size_t n = i, k = 0; k < 4; ++k, n /= 64) header += digits[n % 64];
                 header += "\":{},";
             }
             // Turns the comma after the last entry into the closing brace, as JSON allows no
             // trailing comma.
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
             // The end of the file is data, so the header stays whole and readable while its
             // offsets now reach past the file's end. The refusal therefore speaks of an array and
             // not of the header.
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
        // Arrays of a kind their layer does not take: integers read as floats' bit patterns.
        {"a projection's bias stored as U32", {}, {}, storedAs("joint.enc.bias", at::kInt),
         "ParameterError: The weight \"joint.enc.bias\" is stored as U32: its layer takes F32, BF16 or F16",
         "model-00002.safetensors"},
        {"the output projection's bias stored as U32", {}, {}, storedAs("joint.joint_net.2.bias", at::kInt),
         "ParameterError: The weight \"joint.joint_net.bias\" is stored as U32", "model-00002.safetensors"},
        {"an embedding stored as U32", {}, {}, storedAs("decoder.prediction.embed.weight", at::kInt),
         "ParameterError: The weight \"decoder.prediction.embed.weight\" is stored as U32", "model-00002.safetensors"},
        {"an LSTM's recurrent weight stored as U32", {}, {}, storedAs("decoder.prediction.dec_rnn.lstm.0.Wh", at::kInt),
         "ParameterError: The weight \"decoder.prediction.dec_rnn.lstm.0.Wh\" is stored as U32", "model-00002.safetensors"},
        {"a projection's weight stored as U32", {}, {}, storedAs("joint.enc.weight", at::kInt),
         "ParameterError: The weight \"joint.enc.weight\" is stored as U32", "model-00002.safetensors"},
        {"a convolution stored as U32", {}, {}, storedAs("encoder.pre_encode.conv.0.weight", at::kInt),
         "ParameterError: The weight \"encoder.pre_encode.conv0.weight\" is stored as U32", "model-00001.safetensors"},
        {"a norm stored as U8", {}, {}, storedAs("encoder.layers.0.norm_out.weight", at::kByte),
         "ParameterError: The weight \"encoder.layers.0.norm_out.weight\" is stored as U8", "model-00001.safetensors"},
        {"two arrays sharing bytes", {}, writeOverlappingArrays, {},
         "SafeTensorsError: Weight file: arrays \"a\" and \"b\" share the bytes 4 to 8 of the data", "model-00003.safetensors"},
        {"a header of 15,055 entries nested 500 deep", {},
         [](const auto& folder) {
             // With its 1000 brackets an entry takes about 1010 bytes, and 15055 of them make
             // 15194441 bytes, again under the 16 MiB bound. The outer object adds one level to
             // the 500, hence the 501 in the message.
             std::string header = "{";
             for (std::size_t i = 0; i < 15055; ++i) header += "\"a" + std::to_string(i) + "\":" + std::string(500, '[') + std::string(500, ']') + ",";
             header.back() = '}';
             writeWeightHeader(folder / "model-00003.safetensors", header, header.size());
         },
         {}, "SafeTensorsError: Weight file: the header nests its values 501 deep, deeper than the 8 levels", "model-00003.safetensors"},
        {"a named pipe beside the weight files", {},
         [](const auto& folder) { ::mkfifo((folder / "model-00003.safetensors").c_str(), 0644); }, {},
         "SafeTensorsError: Weight file: the file is a named pipe, not a regular file", "model-00003.safetensors"},
        // Vocabularies that are not the network's.
        {"vocab.txt of 1,000 lines for 6 classes", {noVocabularyInConfig}, vocabulary(thousandLines), {},
         "NemotronASRModelError: The vocabulary (vocab.txt) has 1000 pieces for the 6 classes of joint.num_classes", "vocab.txt"},
        {"seven pieces in config.json for 6 classes", {{"\"▁di\"]", "\"▁di\", \"x\"]"}}, {}, {},
         "NemotronASRModelError: The vocabulary (config.json) has 7 pieces for the 6 classes of joint.num_classes", "config.json"},
        // Settings no network takes, which would run as something else.
        {"an activation no joint network has", {{"\"relu\"", "\"swish-ish\""}}, {}, {},
         "NemotronASRModelError: The configuration's joint.activation is \"swish-ish\", none of relu, sigmoid and tanh", "config.json"},
        {"a prompt past the prompts", {{"\"en-US\": 1", "\"en-US\": 100"}}, {}, {},
         "NemotronASRModelError: The configuration's prompt.prompt_dictionary gives \"en-US\" the prompt 100, outside 0 to 3",
         "config.json"},
        {"a negative prompt", {{"\"en-US\": 1", "\"en-US\": -5"}}, {}, {},
         "NemotronASRModelError: The configuration's prompt.prompt_dictionary gives \"en-US\" the prompt -5", "config.json"},
        {"a prompt past any integer's range", {{"\"en-US\": 1", "\"en-US\": 1099511627776"}}, {}, {},
         "NemotronASRModelError: The configuration's prompt.prompt_dictionary gives \"en-US\" the prompt 1099511627776",
         "config.json"},
        {"a front end that normalises whole utterances", {{"\"dither\": NaN", "\"dither\": NaN, \"normalize\": \"sideways\""}}, {}, {},
         "NemotronASRModelError: The configuration's preprocessor.normalize is \"sideways\": a stream takes only \"NA\" or \"none\"",
         "config.json"},
        {"padding to a minute of audio", {{"\"dither\": NaN", "\"dither\": NaN, \"pad_to\": 1048576"}}, {}, {},
         "NemotronASRModelError: The configuration's preprocessor.pad_to is 1048576, outside 0 to 16000", "config.json"},
        // Numbers past a 32-bit float, and infinities where a setting is read.
        {"pre-emphasis past a float", {{"\"dither\": NaN", "\"dither\": NaN, \"preemph\": 1e39"}}, {}, {},
         "JsonError: at preprocessor.preemph: 1e+39 is outside the range of a 32-bit float", "config.json"},
        {"dither past a float", {{"\"dither\": NaN", "\"dither\": -1e39"}}, {}, {},
         "JsonError: at preprocessor.dither: -1e+39 is outside the range of a 32-bit float", "config.json"},
        {"a log guard past a float", {{"\"dither\": NaN", "\"dither\": NaN, \"log_zero_guard_value\": 3.5e38"}}, {}, {},
         "JsonError: at preprocessor.log_zero_guard_value: 3.5e+38 is outside the range of a 32-bit float", "config.json"},
        {"a pad value past a float", {{"\"pad_value\": 0", "\"pad_value\": 1e39"}}, {}, {},
         "JsonError: at preprocessor.pad_value: 1e+39 is outside the range of a 32-bit float", "config.json"},
        {"bands of -Infinity", {{"\"feat_in\": 128", "\"feat_in\": -Infinity"}}, {}, {},
         "JsonError: at encoder.feat_in: -Infinity is no number a setting can take", "config.json"},
        {"a guard of Infinity", {{"\"dither\": NaN", "\"dither\": NaN, \"log_zero_guard_value\": Infinity"}}, {}, {},
         "JsonError: at preprocessor.log_zero_guard_value: Infinity is no number a setting can take", "config.json"},
        {"codes of Infinity bits", {}, {}, {}, "JsonError: at quantization.bits: Infinity is no number a setting can take", "config.json",
         R"(, "quantization": {"group_size": 8, "bits": Infinity})"},
        {"a context of Infinity", {{"\"default_language\"", "\"default_att_context_size\": [56, Infinity], \"default_language\""}},
         {}, {}, "JsonError: at default_att_context_size[1]: Infinity is no number a setting can take", "config.json"},
        // Files that cannot be read say why, and are not told as damaged.
        {"config.json that cannot be read", {}, [](const auto& folder) { std::filesystem::permissions(folder / "config.json", std::filesystem::perms::none); },
         {}, "NemotronASRModelError: config.json: the file cannot be read (Permission denied)", "config.json, which cannot be read"},
        {"vocab.txt that cannot be read", {noVocabularyInConfig},
         [](const auto& folder) {
             // Written before its permissions are taken away, since afterwards a user who is not
             // root could not open it for writing.
             writeBytes(folder / "vocab.txt", "<unk>\n");
             std::filesystem::permissions(folder / "vocab.txt", std::filesystem::perms::none);
         },
         {}, "NemotronASRModelError: vocab.txt: the file cannot be read (Permission denied)", "vocab.txt, which cannot be read"},
        {"a weight file that cannot be read", {},
         [](const auto& folder) { std::filesystem::permissions(folder / "model-00002.safetensors", std::filesystem::perms::none); }, {},
         "SafeTensorsError: Weight file: the file cannot be read (Permission denied)", "model-00002.safetensors, which cannot be read"},
        // Text that is not UTF-8 is shown escaped.
        {"config.json that is not UTF-8", {}, [](const auto& folder) { writeBytes(folder / "config.json", "{\"a\": \"re\xff\"}"); }, {},
         "JsonError: Malformed JSON: [json.exception.parse_error.101] parse error at line 1, column 10: syntax error while parsing "
         "value - invalid string: ill-formed UTF-8 byte; last read: '\"re\\xFF'",
         "config.json"},
        // A link that leads nowhere a file could be, and weights stored twice, which one would win by
        // the order the folder lists its files in.
        {"vocab.txt that is a link to itself", {noVocabularyInConfig},
         [](const auto& folder) { std::filesystem::create_symlink("vocab.txt", folder / "vocab.txt"); }, {},
         "NemotronASRModelError: vocab.txt: the file cannot be read (Too many levels of symbolic links)",
         "vocab.txt, which cannot be read"},
        {"an array in two weight files", {}, writeSecondBias, {},
         "SafeTensorsError: Weight files: the array \"joint.enc.bias\" is stored in model-00002.safetensors and again in "
         "model-00003.safetensors",
         "model-00003.safetensors"},
        {"one parameter under two names", {}, {},
         [](auto& w) { w["joint.joint_net.bias"] = w.at("joint.joint_net.2.bias").clone(); },
         "ParameterError: The weight files store the parameter \"joint.joint_net.bias\" twice, as \"joint.joint_net.2.bias\" and "
         "as \"joint.joint_net.bias\"",
         "model-00002.safetensors"},
        // Sizes that are the configuration's fault, named as such.
        {"a negative count of classes", {noVocabularyInConfig, {"\"num_classes\": 6", "\"num_classes\": -1"}},
         vocabulary("<unk>\n\xe2\x96\x81la\n\xe2\x96\x81NaN\n<en-US>\n.\ndi\n"), {},
         "ParameterError: The configuration's joint.num_classes is -1: no weight fits a layer outside 1 to 1048576 wide",
         "config.json"},
        {"a negative count of blocks", {{"\"n_layers\": 1", "\"n_layers\": -1"}}, {}, {},
         "ParameterError: The configuration's encoder.n_layers is -1: a count of blocks is never negative", "config.json"},
        // A front end that would hear the audio as something else.
        {"a front end for 8 kHz audio", {{"\"dither\": NaN", "\"dither\": NaN, \"sample_rate\": 8000"}}, {}, {},
         "NemotronASRModelError: The configuration's preprocessor.sample_rate is 8000: the recogniser hears 16000 samples a second",
         "config.json"},
        {"a window no front end has", {{"\"dither\": NaN", "\"dither\": NaN, \"window\": \"none\""}}, {}, {},
         "NemotronASRModelError: The configuration's preprocessor.window is \"none\", none of hann, hamming, blackman and bartlett",
         "config.json"},
        // A refusal quotes what it read, not all of it.
        {"a number of 100,000 digits", {{"\"feat_in\": 128", "\"feat_in\": 1" + std::string(100000, '0')}}, {}, {},
         "JsonError: Malformed JSON: [json.exception.out_of_range.406] number overflow parsing '1000", "config.json"},
        {"the folder as written", {}, {}, {}, "streamed", ""},
    };
    // The cases are independent of one another: the expectations below do not stop the loop, so
    // one run reports each case that fails.
    for (const BrokenFolder& c : cases) {
        TinyCheckpoint checkpoint = tinyCheckpoint();
        if (c.changeWeights) c.changeWeights(checkpoint.stored);
        TemporaryFolder folder("model-broken");
        writeModelFolder(folder.path(), checkpoint.stored, editedConfig(c.edits, c.quantization));
        // Has to follow writeModelFolder, which would otherwise write over the damage or find the
        // file to be shortened missing.
        if (c.breakFolder) c.breakFolder(folder.path());
        // Gives the folder mode 0755. When the tests run as root the child loads as another user,
        // who could not enter a folder open to its owner alone, and cases would then fail for that
        // reason instead of their own. Only the folder changes, so files a case has locked stay
        // locked.
        std::filesystem::permissions(folder.path(), std::filesystem::perms::owner_all | std::filesystem::perms::group_read |
                                                        std::filesystem::perms::group_exec | std::filesystem::perms::others_read |
                                                        std::filesystem::perms::others_exec);
        // The limits are 268435456 bytes and 30 seconds. The time limit matters for the named pipe
        // too: a plain open for reading waits until a writer comes, and here none does.
        const std::string outcome =
            inBoundedChild([&] { return outcomeOfLoadingUnprivileged(folder.path()); }, std::uint64_t{256} << 20, 30);
        EXPECT_EQ(outcome.substr(0, c.expected.size()), c.expected) << c.what << ": " << outcome;
        // Has to match what inFile writes, brackets and leading space included. For an empty name
        // the ending is empty too, which every text ends with, so the beginning alone decides that
        // case.
        const std::string file = c.file.empty() ? "" : " [in " + c.file + "]";
        EXPECT_TRUE(outcome.ends_with(file)) << c.what << ": " << outcome;
        // Messages quote what was read, and some cases put bytes such as ff into the files; these
        // have to arrive escaped, as \xFF, and not as they are.
        EXPECT_TRUE(tavik_core::is_valid_utf8(outcome)) << c.what << ": the refusal is not UTF-8 text";
        // Bounds the whole outcome, type name and file note included, to 1023 bytes, so the number
        // of 100,000 digits cannot be quoted in full. The failure message shows only the first 300
        // bytes for the same reason.
        EXPECT_LT(outcome.size(), 1024u) << c.what << ": the refusal is no sentence: " << outcome.substr(0, 300);
    }
}

// The tiny configuration with `key` of the object `section` ("" for the top level) set to the
// JSON text `value`.
std::string withSetting(const std::string& section, const std::string& key, const std::string& value) {
    // Works on the text and not on parsed JSON, so it can write values such as 1e39 or Infinity
    // exactly as given, whether or not a JSON library would write them.
    std::string text = tinyConfigText();
    // For the top level this is position 0, so the text has to begin with its brace. A named
    // section has to be present and written with one space after the colon, as the search is
    // literal.
    const std::size_t open = section.empty() ? 0 : text.find('{', text.find("\"" + section + "\": {"));
    // The first closing brace after the opening one, so a key counts as present only if it stands
    // before the end of the first object nested in the section; otherwise the setting is inserted
    // at the front.
    const std::size_t close = text.find('}', open);
    // The quotes are part of the search, so a key is not found inside a longer one that merely
    // ends or begins with it.
    const std::size_t at = text.find("\"" + key + "\": ", open);
    if (at != std::string::npos && at < close) {
        // The 4 stands for two quotes, a colon and a space: for dither the value starts 6 + 4 = 10
        // characters after the opening quote.
        const std::size_t begin = at + key.size() + 4;
        // The old value runs to the next comma or closing brace, which fits numbers and words such
        // as NaN; a list or a text with a comma in it would be cut in the middle.
        text.replace(begin, text.find_first_of(",}", begin) - begin, value);
    } else {
        // Goes in directly after the opening brace with a comma behind it, so the object must
        // already hold a member for the result to stay valid JSON. For max_symbols at the top
        // level the text then begins {"max_symbols": 0, and goes on as before.
        text.insert(open + 1, "\"" + key + "\": " + value + ", ");
    }
    return text;
}

// Every number the configuration reads, set in turn to values at and past the bounds numbers have:
// a configuration that loads holds only finite values and streams (in bounded memory and time);
// one that does not is refused naming the file that holds the fault.
TEST(ModelFolderSizes, AConfigurationThatLoadsHoldsOnlyFiniteValuesAndStreams) {
    // 19 settings with 11 values each make 209 folders, each loaded in a child of its own. A
    // setting the tiny configuration does not name is inserted, so it can be listed here without
    // changing that text.
    const std::vector<std::pair<std::string, std::string>> keys = {
        {"preprocessor", "sample_rate"}, {"preprocessor", "features"},      {"preprocessor", "n_fft"},
        {"preprocessor", "window_size"}, {"preprocessor", "window_stride"}, {"preprocessor", "preemph"},
        {"preprocessor", "dither"},      {"preprocessor", "log_zero_guard_value"}, {"preprocessor", "pad_to"},
        {"preprocessor", "pad_value"},   {"encoder", "feat_in"},            {"encoder", "n_heads"},
        {"encoder", "subsampling_factor"}, {"encoder", "conv_kernel_size"}, {"encoder", "pos_emb_max_len"},
        {"prompt", "num_prompts"},       {"decoder", "vocab_size"},         {"joint", "num_classes"},
        {"", "max_symbols"}};
    // Chosen around the edges of the number types: 1e-45 rounds to the smallest float above zero,
    // 3.5e38 lies just past the largest, about 3.4028e38, 2147483648 is one more than a signed
    // 32-bit integer holds, and 1099511627776 is 2^40. Infinity is not standard JSON and is
    // written bare, like the NaN the tiny configuration already holds.
    const std::vector<std::string> values = {"-1", "0", "1e-45", "0.5", "3.5e38", "1e39", "-1e39", "2147483648",
                                             "1099511627776", "Infinity", "-Infinity"};
    // One checkpoint serves all the folders, as only the configuration changes here and const
    // keeps the arrays as they are.
    const TinyCheckpoint checkpoint = tinyCheckpoint();
    for (const auto& [section, key] : keys) {
        for (const std::string& value : values) {
            TemporaryFolder folder("model-setting");
            writeModelFolder(folder.path(), checkpoint.stored, withSetting(section, key, value));
            const std::string outcome = inBoundedChild(
                [&] {
                    // The returns below all spell out std::string because a lambda without a
                    // stated return type needs the same type from each of them; a bare literal
                    // would not compile beside the others.
                    try {
                        const auto model = NemotronASRModel::fromDirectory(folder.path(), NemotronASRPrecision::shipped());
                        const auto& p = model->config().preprocessor;
                        // Checked before the stream starts, so a value that slipped through is
                        // reported by its number and not by whatever it does to the audio. The
                        // braces need one common type, so only the float settings can stand here,
                        // and a new one has to be added by hand.
                        for (const float number : {p.windowSize, p.windowStride, p.preemph, p.dither, p.logZeroGuardValue, p.padValue})
                            if (!std::isfinite(number)) return std::string("loaded holding ") + std::to_string(number);
                        // Loading is not enough: a size or count the loader accepted also has to
                        // survive a second of audio within the child's memory and time.
                        auto session = model->makeStreamSession("en-US", 560);
                        session->step(std::vector<float>(16000, 0.01f));
                        session->finish();
                        return std::string("loaded");
                    } catch (const std::exception& error) {
                        // Catches any standard exception, so the type does not matter here, only
                        // whether a file is named. An error while streaming normally comes from no
                        // file, and its "refused in no file" does not fit the check below.
                        const auto file = failedModelFile(error);
                        return file ? "refused [in " + *file + "]" : std::string("refused in no file: ") + error.what();
                    }
                },
                std::uint64_t{256} << 20, 30);
            // Either ending is right, since the same value suits one setting and not another: 0 is
            // allowed for pad_to, whose range is 0 to 16000, but refused for max_symbols, which
            // has to be at least one. Anything else fails, including a non-finite value that
            // loaded and a refusal that names no file.
            EXPECT_TRUE(outcome == "loaded" || outcome.starts_with("refused [in ")) << section << "." << key << " = " << value << ": " << outcome;
        }
    }
}

} // namespace
} // namespace TavikNemotron
