// The voice-activity network on libtorch, with its weights read from the ONNX file the set-up fetches.
// Only its 16 kHz branch is used: a learned short-time spectrum (a strided convolution with a fixed
// basis), four convolutions, an LSTM cell and a one-channel decoder.

#include <ATen/ATen.h>
#include <omp.h>
#include <onnx/onnx_pb.h>

#include <fstream>
#include <map>
#include <stdexcept>
#include <string>

#include "Network/OneOpenMPThread.hpp"
#include "Vad/SpeechDetector.hpp"

namespace TavikOnDevice {
namespace {

using tavik::platform::VoiceActivityModel;
using tavik::platform::VoiceActivityState;

// The fifteen tensors `evaluate` looks up by name. `readWeights` accepts a branch only when it has
// them all, so a name added here becomes a requirement on the model file.
const char* const weightNames[] = {
    "stft.forward_basis_buffer",
    "encoder.0.reparam_conv.weight", "encoder.0.reparam_conv.bias",
    "encoder.1.reparam_conv.weight", "encoder.1.reparam_conv.bias",
    "encoder.2.reparam_conv.weight", "encoder.2.reparam_conv.bias",
    "encoder.3.reparam_conv.weight", "encoder.3.reparam_conv.bias",
    "decoder.rnn.weight_ih", "decoder.rnn.weight_hh", "decoder.rnn.bias_ih", "decoder.rnn.bias_hh",
    "decoder.decoder.2.weight", "decoder.decoder.2.bias",
};

// Copies one ONNX constant into a tensor that owns its memory, so the parsed model can be dropped
// afterwards. The element count is the product of the dimensions: {128, 129, 3} must come with
// 49,536 floats, and any other amount throws before a copy is made.
at::Tensor toTensor(const onnx::TensorProto& proto, const std::string& name) {
    if (proto.data_type() != onnx::TensorProto::FLOAT) throw std::runtime_error("VAD weight " + name + " is not float");
    std::vector<int64_t> shape(proto.dims().begin(), proto.dims().end());
    std::int64_t count = 1;
    for (auto d : shape) count *= d;
    at::Tensor tensor = at::empty(shape, at::kFloat);
    // ONNX stores floats either as raw little-endian bytes or as a repeated field. The raw form is
    // measured in bytes, the other in elements, hence the two different size checks.
    if (!proto.raw_data().empty()) {
        if (proto.raw_data().size() != static_cast<std::size_t>(count) * sizeof(float))
            throw std::runtime_error("VAD weight " + name + " has the wrong size");
        std::memcpy(tensor.data_ptr<float>(), proto.raw_data().data(), proto.raw_data().size());
    } else {
        if (proto.float_data_size() != count) throw std::runtime_error("VAD weight " + name + " has the wrong size");
        std::copy(proto.float_data().begin(), proto.float_data().end(), tensor.data_ptr<float>());
    }
    return tensor;
}

// The constants of the branch that holds the 16 kHz network (the one whose basis spans 256 samples).
std::map<std::string, at::Tensor> readWeights(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    onnx::ModelProto model;
    if (!in || !model.ParseFromIstream(&in)) throw std::runtime_error("Cannot read the VAD model " + path.string());
    for (const auto& node : model.graph().node()) {
        // The networks sit inside the branches of `If` nodes as subgraphs, so the constants are
        // looked for there and not at the top level of the graph.
        if (node.op_type() != "If") continue;
        for (const auto& attribute : node.attribute()) {
            if (!attribute.has_g()) continue;
            std::map<std::string, at::Tensor> weights;
            for (const auto& constant : attribute.g().node()) {
                if (constant.op_type() != "Constant" || constant.attribute_size() == 0 || !constant.attribute(0).has_t()) continue;
                const std::string& output = constant.output(0);
                for (const char* name : weightNames) {
                    // A constant's output name carries a prefix that ends in two underscores
                    // before the weight's own name. Matching the suffix with them keeps a longer
                    // weight name that merely ends the same way from being taken.
                    const std::string suffix = std::string("__") + name;
                    if (output.size() > suffix.size() && output.compare(output.size() - suffix.size(), suffix.size(), suffix) == 0)
                        weights[name] = toTensor(constant.attribute(0).t(), name);
                }
            }
            const auto basis = weights.find("stft.forward_basis_buffer");
            // The count is compared first: with all fifteen names present the basis is among them,
            // so `basis` is not the end iterator when it is dereferenced. The width of 256 then
            // tells this branch from one made for another rate.
            if (weights.size() == std::size(weightNames) && basis->second.sizes() == at::IntArrayRef({258, 1, 256}))
                return weights;
        }
    }
    throw std::runtime_error("The VAD model " + path.string() + " holds no 16 kHz network");
}

class VoiceActivityNetwork final : public VoiceActivityModel {
public:
    explicit VoiceActivityNetwork(std::map<std::string, at::Tensor> weights) : w_(std::move(weights)) {
        // Shapes that `evaluate` depends on: 129 spectrum magnitudes go in, 128 features come out,
        // and the 512 rows of the cell's weights are four gates of 128. A different model fails
        // here at load and not in the middle of a stream.
        check("encoder.0.reparam_conv.weight", {128, 129, 3});
        check("encoder.3.reparam_conv.weight", {128, 64, 3});
        check("decoder.rnn.weight_ih", {512, 128});
        check("decoder.rnn.weight_hh", {512, 128});
        check("decoder.decoder.2.weight", {1, 128, 1});
    }

    // Rates one chunk of audio for speech. The caller's state carries the last samples and the
    // cell's two vectors from chunk to chunk, so chunks must come in order and each stream needs a
    // state of its own.
    float evaluate(std::span<const float, chunk> samples, VoiceActivityState& state) override {
        at::InferenceMode guard;
        // The network's tensors are tiny: spread over worker threads they cost far more than they gain.
        const TavikNemotron::OneOpenMPThread oneThread;
        // 64 samples kept from the previous chunk, then the 512 new ones, make up the 576.
        at::Tensor x = at::empty({1, 1, 576}, at::kFloat);
        float* data = x.data_ptr<float>();
        std::copy(state.context.begin(), state.context.end(), data);
        std::copy(samples.begin(), samples.end(), data + 64);
        const at::Tensor padded = at::reflection_pad1d(x, {0, 64});
        // Reflection lengthens the 576 samples to 640, so a 256-sample basis moved by 128 gives
        // (640 - 256) / 128 + 1 = 4 time steps.
        const at::Tensor spectrum = at::conv1d(padded, w_.at("stft.forward_basis_buffer"), {}, 128);
        // The first 129 of the 258 channels are the real parts, the rest the imaginary ones.
        const at::Tensor real = spectrum.slice(1, 0, 129);
        const at::Tensor imaginary = spectrum.slice(1, 129, 258);
        at::Tensor h = at::sqrt(real * real + imaginary * imaginary);
        // With a kernel of 3 and padding of 1 these strides take the 4 time steps to 4, 2, 1 and
        // 1. The squeeze below relies on that last 1.
        const int strides[] = {1, 2, 2, 1};
        for (int layer = 0; layer < 4; ++layer) {
            const std::string prefix = "encoder." + std::to_string(layer) + ".reparam_conv.";
            h = at::relu(at::conv1d(h, w_.at(prefix + "weight"), w_.at(prefix + "bias"), strides[layer], 1));
        }
        const at::Tensor features = h.squeeze(-1); // [1, 128]
        const at::Tensor hPrevious = at::from_blob(state.h.data(), {1, 128}, at::kFloat).clone();
        const at::Tensor cPrevious = at::from_blob(state.c.data(), {1, 128}, at::kFloat).clone();
        const at::Tensor gates = at::addmm(w_.at("decoder.rnn.bias_ih"), features, w_.at("decoder.rnn.weight_ih").t()) +
                                 at::addmm(w_.at("decoder.rnn.bias_hh"), hPrevious, w_.at("decoder.rnn.weight_hh").t());
        const auto parts = gates.chunk(4, 1); // input, forget, cell, output
        // The forget gate scales the old cell value and the input gate the new candidate: 0.9 ×
        // 2.0 + 0.5 × 0.4 = 2.0.
        const at::Tensor c = at::sigmoid(parts[1]) * cPrevious + at::sigmoid(parts[0]) * at::tanh(parts[2]);
        const at::Tensor hNext = at::sigmoid(parts[3]) * at::tanh(c);
        const at::Tensor decoded = at::sigmoid(
            at::conv1d(at::relu(hNext.unsqueeze(-1)), w_.at("decoder.decoder.2.weight"), w_.at("decoder.decoder.2.bias")));
        const float probability = decoded.mean().item<float>();

        // The new state is built apart and assigned last, so an exception in the computation
        // leaves the caller's state as it was.
        VoiceActivityState next;
        std::copy(data + 576 - 64, data + 576, next.context.begin());
        const at::Tensor hOut = hNext.contiguous(), cOut = c.contiguous();
        std::copy(hOut.data_ptr<float>(), hOut.data_ptr<float>() + 128, next.h.begin());
        std::copy(cOut.data_ptr<float>(), cOut.data_ptr<float>() + 128, next.c.begin());
        state = next;
        return probability;
    }

private:
    void check(const char* name, at::IntArrayRef shape) const {
        if (w_.at(name).sizes() != shape) throw std::runtime_error(std::string("VAD weight ") + name + " has an unexpected shape");
    }
    std::map<std::string, at::Tensor> w_;
};

} // namespace

tavik::platform::VoiceActivityLoader torchVoiceActivityLoader() {
    return [](const std::filesystem::path& path) -> std::unique_ptr<VoiceActivityModel> {
        return std::make_unique<VoiceActivityNetwork>(readWeights(path));
    };
}

} // namespace TavikOnDevice
