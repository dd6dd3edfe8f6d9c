#include "Network/Tensor.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <new>
#include <sstream>
#include <tuple>
#include <utility>

#include <immintrin.h>

#include <ATen/ATen.h>
#include <ATen/Parallel.h>
#include <ATen/core/dispatch/Dispatcher.h>

#include "Network/ComputePool.hpp"
#include "Network/MatrixVector.hpp"
#include "SafeTensors.hpp"

namespace TavikNemotron {
namespace {

std::string shapeText(at::IntArrayRef shape) {
    std::ostringstream out;
    out << '[';
    for (std::size_t i = 0; i < shape.size(); ++i) out << (i ? ", " : "") << shape[i];
    out << ']';
    return out.str();
}

// Held tensor from its stored form.
Tensor fromStored(const Tensor& stored, StoredLayout layout) {
    switch (layout) {
    case StoredLayout::asHeld: return stored;
    case StoredLayout::pointwise: return stored.squeeze(1);
    case StoredLayout::conv1d: return stored.permute({0, 2, 1});
    case StoredLayout::conv2d: return stored.permute({0, 3, 1, 2});
    }
    return stored;
}

Tensor toStored(const Tensor& held, StoredLayout layout) {
    switch (layout) {
    case StoredLayout::asHeld: return held;
    case StoredLayout::pointwise: return held.unsqueeze(1);
    case StoredLayout::conv1d: return held.permute({0, 2, 1});
    case StoredLayout::conv2d: return held.permute({0, 2, 3, 1});
    }
    return held;
}

at::ScalarType torchType(SafeTensorsDType dtype) {
    switch (dtype) {
    case SafeTensorsDType::F32: return at::kFloat;
    case SafeTensorsDType::BF16: return at::kBFloat16;
    case SafeTensorsDType::F16: return at::kHalf;
    case SafeTensorsDType::U32: return at::kInt;
    case SafeTensorsDType::U8: return at::kByte;
    }
    return at::kFloat;
}

// Zeros whose pages stay untouched (and so not resident) until written: a network built only to
// be loaded or randomised does not hold a dense copy of itself first.
Tensor zeros(at::IntArrayRef shape) {
    std::int64_t count = 1;
    for (const std::int64_t size : shape) count *= size;
    void* data = std::calloc(static_cast<std::size_t>(std::max<std::int64_t>(count, 1)), sizeof(float));
    if (!data) throw std::bad_alloc();
    return at::from_blob(data, shape, [](void* p) { std::free(p); }, at::kFloat);
}

// A tensor that has only a shape: a broadcast scalar standing for a weight held elsewhere.
Tensor shapeOnly(at::IntArrayRef shape) { return at::zeros({1}, at::kFloat).expand(shape); }

bool isShapeOnly(const Tensor& tensor) {
    return tensor.defined() && tensor.numel() > 1 && tensor.storage().nbytes() < tensor.nbytes();
}

void settle(const ParameterTable::Slot& slot) {
    if (slot.settled) slot.settled();
}

c10::OperatorHandle quantizedOperator(const char* name) {
    return c10::Dispatcher::singleton().findSchemaOrThrow(name, "");
}

// Sets the quantised engine for the guard's life (prepacking picks its kernels from it).
class EngineGuard {
public:
    explicit EngineGuard(at::QEngine engine) : saved_(at::globalContext().qEngine()) { at::globalContext().setQEngine(engine); }
    ~EngineGuard() { at::globalContext().setQEngine(saved_); }
    EngineGuard(const EngineGuard&) = delete;
    EngineGuard& operator=(const EngineGuard&) = delete;

private:
    at::QEngine saved_;
};

at::QEngine torchEngine(Int8Engine engine) { return engine == Int8Engine::onednn ? at::kONEDNN : at::kQNNPACK; }

} // namespace

std::uint64_t residentBytes(const Tensor& tensor) {
    if (!tensor.defined()) return 0;
    if (isShapeOnly(tensor)) return tensor.storage().nbytes();
    return tensor.nbytes();
}

void ParameterTable::add(const std::string& name, Tensor& held, StoredLayout layout) {
    Slot slot;
    slot.held = &held;
    slot.layout = layout;
    slots_[name] = std::move(slot);
}

void ParameterTable::add(const std::string& name, Slot slot) { slots_[name] = std::move(slot); }

Tensor ParameterTable::stored(const std::string& name) const {
    const auto it = slots_.find(name);
    if (it == slots_.end()) throw ParameterError("The network has no parameter \"" + name + "\"");
    const Slot& slot = it->second;
    return toStored(slot.dense ? slot.dense() : *slot.held, slot.layout);
}

std::uint64_t ParameterTable::residentBytes() const {
    std::uint64_t total = 0;
    for (const auto& [name, slot] : slots_) total += slot.bytes ? slot.bytes() : TavikNemotron::residentBytes(*slot.held);
    return total;
}

std::string parameterPath(const std::string& prefix, const std::string& key) {
    return prefix.empty() ? key : prefix + "." + key;
}

void applyParameters(const ParameterTable& table, const std::map<std::string, Tensor>& weights, at::ScalarType computeType,
                     const std::set<std::string>& supplied) {
    for (const auto& [name, slot] : table.slots()) {
        if (supplied.contains(name)) continue;
        const auto it = weights.find(name);
        if (it == weights.end()) throw ParameterError("No weight for the parameter \"" + name + "\"");
        const Tensor expected = toStored(*slot.held, slot.layout);
        if (it->second.sizes() != expected.sizes())
            throw ParameterError("The weight \"" + name + "\" has shape " + shapeText(it->second.sizes()) + ", expected " +
                                 shapeText(expected.sizes()));
    }
    for (const auto& [name, weight] : weights)
        if (!table.slots().contains(name)) throw ParameterError("The network has no parameter \"" + name + "\"");

    for (const auto& [name, slot] : table.slots()) {
        if (supplied.contains(name)) continue;
        Tensor value = fromStored(weights.at(name), slot.layout);
        if (at::isFloatingType(value.scalar_type())) value = value.to(computeType);
        // A copy always: the weights may be views of a mapped file.
        *slot.held = value.contiguous().clone();
        settle(slot);
    }
}

void convertParameters(const ParameterTable& table, at::ScalarType computeType) {
    for (const auto& [name, slot] : table.slots())
        if (at::isFloatingType(slot.held->scalar_type()) && !isShapeOnly(*slot.held)) {
            *slot.held = slot.held->to(computeType);
            settle(slot);
        }
}

void randomizeParameters(const ParameterTable& table, std::uint64_t seed) {
    auto generator = at::detail::createCPUGenerator(seed);
    for (const auto& [name, slot] : table.slots()) {
        Tensor& held = *slot.held;
        if (held.dim() < 2) continue;
        const double fanIn = static_cast<double>(held.numel() / held.size(0));
        held = at::normal(0.0, 1.0 / std::sqrt(fanIn), held.sizes(), generator, held.options());
        settle(slot);
    }
}

Tensor toTensor(const SafeTensorsEntry& entry) {
    const at::ScalarType type = torchType(entry.dtype);
    Tensor out = at::empty(entry.shape, at::TensorOptions().dtype(type));
    // Weight files are little-endian, as is every machine this runs on.
    std::memcpy(out.data_ptr(), entry.bytes.data(), entry.bytes.size());
    return out;
}

Tensor viewTensor(const SafeTensorsEntry& entry) {
    if (reinterpret_cast<std::uintptr_t>(entry.bytes.data()) % elementSize(entry.dtype) != 0) return toTensor(entry);
    return at::from_blob(const_cast<std::byte*>(entry.bytes.data()), entry.shape, at::TensorOptions().dtype(torchType(entry.dtype)));
}

std::map<std::string, Tensor> loadTensors(const SafeTensorsFile& file) {
    std::map<std::string, Tensor> out;
    for (const SafeTensorsEntry& entry : file.entries()) out.emplace(entry.name, toTensor(entry));
    return out;
}

} // namespace TavikNemotron

// libtorch's per-thread switch (exported, without a public header) that has QNNPACK compute on the
// calling thread instead of its own thread pool.
namespace caffe2 {
class _NoPThreadPoolGuard {
public:
    static bool is_enabled();
    static void set_enabled(bool);
};
} // namespace caffe2

namespace TavikNemotron {
namespace {

// QNNPACK's own pool would spin beside the compute threads, which run every other step of a block: the two
// take turns and each spins while the other works (a 2-thread stream on a busy machine measured 8x
// slower). Its products run on the calling thread.
class QnnpackOnCallingThread {
public:
    QnnpackOnCallingThread() : previous_(caffe2::_NoPThreadPoolGuard::is_enabled()) {
        caffe2::_NoPThreadPoolGuard::set_enabled(true);
    }
    ~QnnpackOnCallingThread() { caffe2::_NoPThreadPoolGuard::set_enabled(previous_); }
    QnnpackOnCallingThread(const QnnpackOnCallingThread&) = delete;
    QnnpackOnCallingThread& operator=(const QnnpackOnCallingThread&) = delete;

private:
    bool previous_;
};

} // namespace

namespace {

// Rows of an 8-bit product's task: a tile of frames against at most this many rows.
constexpr std::int64_t kMaxRowsPerTask = 64;

// The instructions of the recogniser's own kernel for an engine, or nothing for libtorch's engines
// and on a CPU without AVX2.
std::optional<Int8Instructions> ownKernelInstructions(Int8Engine engine) {
    if (engine == Int8Engine::vnni) return fastestInt8Instructions();
    if (engine == Int8Engine::avx2 && cpuRuns(Int8Instructions::avx2)) return Int8Instructions::avx2;
    return std::nullopt;
}

} // namespace

bool cpuHasAvx2() { return cpuRuns(Int8Instructions::avx2); }

Linear::Linear(std::int64_t in, std::int64_t out, bool withBias) : weight(zeros({out, in})) {
    if (withBias) bias = zeros({out});
}

namespace {

// A single row (a decoding step) goes through a matrix-vector product, which reads each weight
// once; a matrix product would first copy the whole weight into its blocked layout.
bool singleRow(const Tensor& x) { return x.dim() >= 1 && x.numel() == x.size(-1); }

} // namespace

Tensor Linear::operator()(const Tensor& x) const {
    if (!packed() && singleRow(x)) {
        std::vector<std::int64_t> shape(x.sizes().begin(), x.sizes().end());
        shape.back() = weight.size(0);
        return matrixVector({{weight, x}}, bias).reshape(shape).to(x.scalar_type());
    }
    if (!packed()) return at::linear(x, weight, bias.defined() ? c10::optional<Tensor>(bias) : c10::nullopt);
    static const c10::OperatorHandle dynamic = quantizedOperator("quantized::linear_dynamic");
    const Tensor input = x.to(at::kFloat).contiguous();
    if (codes_.defined()) return int8Product(input).to(x.scalar_type()); // the kernel adds the bias itself
    const auto product = [&](std::size_t block) {
        std::vector<c10::IValue> stack{input, packed_[block], false};
        std::optional<QnnpackOnCallingThread> onCallingThread;
        if (engine != Int8Engine::onednn) onCallingThread.emplace();
        dynamic.callBoxed(&stack);
        return stack[0].toTensor();
    };
    Tensor y;
    if (packed_.size() == 1) {
        y = product(0);
    } else {
        // Row blocks share out over the compute threads; each block
        // quantises the same input, so the result equals one undivided product.
        std::vector<Tensor> parts(packed_.size());
        parallelFor(0, static_cast<std::int64_t>(parts.size()), 1, [&](std::int64_t begin, std::int64_t end) {
            for (std::int64_t block = begin; block < end; ++block)
                parts[static_cast<std::size_t>(block)] = product(static_cast<std::size_t>(block));
        });
        y = at::cat(parts, -1);
    }
    if (bias.defined()) y = y + bias.to(at::kFloat);
    return y.to(x.scalar_type());
}

Tensor Linear::int8Product(const Tensor& x) const {
    const std::int64_t in = weight.size(1), out = weight.size(0);
    const Tensor frames = x.reshape({-1, in});
    const std::int64_t count = frames.size(0);
    const std::int64_t tiles = (count + kInt8FramesPerTile - 1) / kInt8FramesPerTile;
    const Int8Frames activations = Int8Frames::quantize(frames.data_ptr<float>(), count, in, codes_.instructions);
    Tensor y = at::empty({count, out}, at::kFloat);
    const Tensor biasValues = bias.defined() ? bias.to(at::kFloat).contiguous() : Tensor();
    const float* b = biasValues.defined() ? biasValues.data_ptr<float>() : nullptr;
    const float* rowScales = rowScales_.data_ptr<float>();
    float* result = y.data_ptr<float>();
    // Rows share out over the compute threads, each task a block of at most kMaxRowsPerTask rows for
    // one tile of frames, as many blocks for every thread (16 blocks of 64 over 3 threads would
    // leave one thread 6 against 5.3 on average). A thread's
    // consecutive tasks are the same rows for the next tiles, so with many frames (a projected band
    // of position encodings) the rows' weights are still in cache. Each task writes its outputs,
    // scaled (and biased) as they come.
    const std::int64_t threads = computeThreads();
    const std::int64_t blocksPerThread = (out + threads * kMaxRowsPerTask - 1) / (threads * kMaxRowsPerTask);
    const std::int64_t rowsPerTask = (out + threads * blocksPerThread - 1) / (threads * blocksPerThread);
    const std::int64_t tasks = (out + rowsPerTask - 1) / rowsPerTask;
    parallelFor(0, tiles * tasks, 1, [&](std::int64_t begin, std::int64_t end) {
        std::array<std::int32_t, kInt8FramesPerTile * kMaxRowsPerTask> sums;
        for (std::int64_t task = begin; task < end; ++task) {
            const std::int64_t tile = task % tiles, first = (task / tiles) * rowsPerTask;
            const std::int64_t last = std::min(out, first + rowsPerTask), rows = last - first;
            const std::int64_t frame0 = tile * kInt8FramesPerTile, frameCount = std::min(kInt8FramesPerTile, count - frame0);
            int8RowSums(codes_, activations, frame0, first, last, sums.data());
            for (std::int64_t f = 0; f < frameCount; ++f) {
                // The same float operations in the same order as (sum · frame scale) · row scale + bias.
                const float frameScale = activations.scales[static_cast<std::size_t>(frame0 + f)];
                float* row = result + (frame0 + f) * out;
                for (std::int64_t r = 0; r < rows; ++r) {
                    const float v = static_cast<float>(sums[static_cast<std::size_t>(f * rows + r)]) * frameScale * rowScales[first + r];
                    row[first + r] = b != nullptr ? v + b[first + r] : v;
                }
            }
        }
    });
    std::vector<std::int64_t> shape(x.sizes().begin(), x.sizes().end());
    shape.back() = out;
    return y.reshape(shape);
}

void Linear::parameters(ParameterTable& table, const std::string& prefix, StoredLayout layout) {
    ParameterTable::Slot slot;
    slot.held = &weight;
    slot.layout = layout;
    slot.settled = [this] {
        unpack();
        pack();
    };
    slot.dense = [this] { return denseWeight(); };
    slot.bytes = [this] { return packed() ? packedBytes_ : TavikNemotron::residentBytes(weight); };
    // Checkpoint codes are requantised per row: one dense layer exists only while it is packed.
    slot.takeGroupQuantized = [this](const Tensor& codes, const Tensor& scales, const Tensor& biases, std::int64_t groupSize,
                                     QuantizationMode mode) {
        if (codes.sizes() != weight.sizes())
            throw ParameterError("The quantised weight has shape " + shapeText(codes.sizes()) + ", expected " +
                                 shapeText(weight.sizes()));
        int8 = true;
        unpack();
        weight = dequantizeGroups(codes, scales, biases, groupSize, mode);
        pack();
    };
    table.add(parameterPath(prefix, "weight"), std::move(slot));
    if (bias.defined()) table.add(parameterPath(prefix, "bias"), bias);
}

void Linear::pack() {
    if (!int8 || packed() || isShapeOnly(weight)) return;
    const Tensor w = weight.to(at::kFloat).contiguous();
    const std::int64_t rows = w.size(0);
    const Tensor scales = (w.abs().amax(1) / 127.0).clamp_min(1e-12).to(at::kDouble);
    const Tensor q = at::quantize_per_channel(w, scales, at::zeros({rows}, at::kLong), 0, at::kQInt8);
    static const c10::OperatorHandle prepack = quantizedOperator("quantized::linear_prepack");
    static const c10::OperatorHandle dynamic = quantizedOperator("quantized::linear_dynamic");
    if (const auto instructions = ownKernelInstructions(engine); instructions && int8KernelFits(w.size(1))) {
        codes_ = Int8Weights::pack(q.int_repr(), *instructions);
        rowScales_ = scales.to(at::kFloat);
        packedBytes_ = codes_.bytes() + static_cast<std::uint64_t>(w.size(0) * 4);
        weight = shapeOnly(w.sizes());
        return;
    }
    const EngineGuard guard(torchEngine(engine));
    // oneDNN divides a product over libtorch's OpenMP team itself; QNNPACK computes on the calling
    // thread, so a large layer is packed in row blocks, one per compute thread, that they share (each
    // block quantises the input again, so no more blocks than threads).
    const std::int64_t blocks =
        engine != Int8Engine::onednn ? std::clamp<std::int64_t>(rows / kMinBlockRows, 1, computeThreads()) : 1;
    const std::int64_t blockRows = (rows + blocks - 1) / blocks;
    std::vector<c10::IValue> packed;
    for (std::int64_t first = 0; first < rows; first += blockRows) {
        std::vector<c10::IValue> stack{q.narrow(0, first, std::min(blockRows, rows - first)).contiguous(), c10::IValue()};
        prepack.callBoxed(&stack);
        packed.push_back(std::move(stack[0]));
        // QNNPACK lays the codes out for its kernels on the first call and may then drop its copy
        // of the quantised weight: one call now, so only one copy is ever resident.
        if (engine == Int8Engine::onednn) continue;
        auto& context = at::globalContext();
        const bool release = context.releaseWeightsWhenPrepacking();
        context.setReleaseWeightsWhenPrepacking(true);
        std::vector<c10::IValue> warm{at::zeros({1, w.size(1)}, at::kFloat), packed.back(), false};
        const QnnpackOnCallingThread onCallingThread;
        dynamic.callBoxed(&warm);
        context.setReleaseWeightsWhenPrepacking(release);
    }
    packed_ = std::move(packed);
    finishPacking(w);
}

void Linear::unpack() {
    packed_.clear();
    codes_ = Int8Weights();
    rowScales_ = Tensor();
}

void Linear::finishPacking(const Tensor& w) {
    // Codes, one byte each, and a scale and zero point per row.
    packedBytes_ = static_cast<std::uint64_t>(w.numel() + w.size(0) * 16);
    weight = shapeOnly(w.sizes());
}

Tensor Linear::denseWeight() const {
    if (!packed()) return weight;
    // The identity's rows quantise exactly, so the layer gives back its dequantised weight.
    const std::int64_t in = weight.size(1);
    Linear unbiased = *this;
    unbiased.bias = Tensor();
    return unbiased(at::eye(in, at::kFloat)).t().contiguous();
}

std::uint64_t Linear::residentBytes() const {
    return (packed() ? packedBytes_ : TavikNemotron::residentBytes(weight)) + TavikNemotron::residentBytes(bias);
}

LayerNorm::LayerNorm(std::int64_t width, double eps) : weight(at::ones({width}, at::kFloat)), bias(zeros({width})), eps(eps) {}

Tensor LayerNorm::operator()(const Tensor& x) const { return at::layer_norm(x, {weight.size(0)}, weight, bias, eps); }

void LayerNorm::parameters(ParameterTable& table, const std::string& prefix) {
    table.add(parameterPath(prefix, "weight"), weight);
    table.add(parameterPath(prefix, "bias"), bias);
}

Embedding::Embedding(std::int64_t count, std::int64_t width) : weight(zeros({count, width})) {}

Tensor Embedding::operator()(const Tensor& ids) const {
    if (!quantized()) return at::embedding(weight, ids.to(at::kLong));
    const Tensor flat = ids.to(at::kLong).reshape({-1});
    const Tensor rows = dequantizeGroups(codes_.index_select(0, flat), scales_.index_select(0, flat),
                                         biases_.defined() ? biases_.index_select(0, flat) : Tensor(), groupSize_, mode_);
    std::vector<std::int64_t> shape(ids.sizes().begin(), ids.sizes().end());
    shape.push_back(codes_.size(1));
    return rows.reshape(shape).to(scales_.scalar_type());
}

void Embedding::parameters(ParameterTable& table, const std::string& prefix) {
    ParameterTable::Slot slot;
    slot.held = &weight;
    slot.dense = [this] {
        return quantized() ? dequantizeGroups(codes_, scales_, biases_, groupSize_, mode_) : weight;
    };
    slot.bytes = [this] { return residentBytes(); };
    slot.takeGroupQuantized = [this](const Tensor& codes, const Tensor& scales, const Tensor& biases, std::int64_t groupSize,
                                     QuantizationMode mode) { setQuantized(codes, scales, biases, groupSize, mode); };
    table.add(parameterPath(prefix, "weight"), std::move(slot));
}

void Embedding::setQuantized(Tensor codes, Tensor scales, Tensor biases, std::int64_t groupSize, QuantizationMode mode) {
    if (codes.dim() != 2 || codes.sizes() != weight.sizes() || groupSize <= 0 || codes.size(1) % groupSize != 0 ||
        scales.dim() != 2 || scales.size(0) != codes.size(0) || scales.size(1) != codes.size(1) / groupSize ||
        (biases.defined() && biases.sizes() != scales.sizes()))
        throw ParameterError("The quantised embedding has shape " + shapeText(codes.sizes()) + ", expected " +
                             shapeText(weight.sizes()));
    codes_ = codes.to(at::kByte).contiguous();
    scales_ = scales.contiguous();
    biases_ = biases.defined() ? biases.contiguous() : Tensor();
    groupSize_ = groupSize;
    mode_ = mode;
    weight = shapeOnly(codes_.sizes());
}

std::uint64_t Embedding::residentBytes() const {
    if (!quantized()) return TavikNemotron::residentBytes(weight);
    return TavikNemotron::residentBytes(codes_) + TavikNemotron::residentBytes(scales_) + TavikNemotron::residentBytes(biases_);
}

Conv1d::Conv1d(std::int64_t in, std::int64_t out, std::int64_t kernel, std::int64_t groups, bool withBias)
    : weight(zeros({out, in / groups, kernel})), groups(groups) {
    if (withBias) bias = zeros({out});
}

namespace {

// A depthwise convolution (one filter per channel) of float channels-last activations [B, T, C] by
// taps [kernel, C]: a direct loop. A streaming step convolves a few frames, where a general
// convolution call costs many times the arithmetic in setting itself up.
Tensor depthwise(const Tensor& x, const Tensor& taps, const Tensor& bias) {
    const Tensor in = x.contiguous();
    const std::int64_t batch = in.size(0), frames = in.size(1), channels = in.size(2), kernel = taps.size(0);
    const std::int64_t outFrames = frames - kernel + 1;
    Tensor y = bias.defined() ? bias.to(at::kFloat).expand({batch, outFrames, channels}).contiguous()
                              : at::zeros({batch, outFrames, channels}, at::kFloat);
    const float* source = in.data_ptr<float>();
    const float* w = taps.data_ptr<float>();
    float* out = y.data_ptr<float>();
    const std::int64_t grain = std::max<std::int64_t>(1, 32 * 1024 / (kernel * channels));
    parallelFor(0, batch * outFrames, grain, [&](std::int64_t begin, std::int64_t end) {
        for (std::int64_t row = begin; row < end; ++row) {
            const std::int64_t b = row / outFrames, t = row % outFrames;
            float* __restrict target = out + row * channels;
            for (std::int64_t k = 0; k < kernel; ++k) {
                const float* __restrict frame = source + (b * frames + t + k) * channels;
                const float* __restrict tap = w + k * channels;
                for (std::int64_t c = 0; c < channels; ++c) target[c] += tap[c] * frame[c];
            }
        }
    });
    return y;
}

} // namespace

Tensor Conv1d::operator()(const Tensor& x) const {
    const c10::optional<Tensor> b = bias.defined() ? c10::optional<Tensor>(bias) : c10::nullopt;
    if (weight.size(2) == 1 && groups == 1) // pointwise: a projection, no transposes
        return at::linear(x, weight.squeeze(2), b);
    const std::int64_t kernel = weight.size(2);
    if (groups == weight.size(0) && weight.size(1) == 1 && x.dim() == 3 && x.size(2) == groups && x.size(1) >= kernel &&
        x.scalar_type() == at::kFloat && weight.scalar_type() == at::kFloat)
        return depthwise(x, weight.reshape({groups, kernel}).t().contiguous(), bias);
    const std::int64_t one = 1, zero = 0;
    return at::conv1d(x.transpose(1, 2), weight, b, at::IntArrayRef(one), at::IntArrayRef(zero), at::IntArrayRef(one), groups)
        .transpose(1, 2);
}

void Conv1d::parameters(ParameterTable& table, const std::string& prefix) {
    table.add(parameterPath(prefix, "weight"), weight, StoredLayout::conv1d);
    if (bias.defined()) table.add(parameterPath(prefix, "bias"), bias);
}

Conv2d::Conv2d(std::int64_t in, std::int64_t out, std::int64_t kernel, std::int64_t stride, std::int64_t groups, bool withBias)
    : weight(zeros({out, in / groups, kernel, kernel})), stride(stride), groups(groups) {
    if (withBias) bias = zeros({out});
}

Tensor Conv2d::forwardChannelsFirst(const Tensor& x) const {
    const c10::optional<Tensor> b = bias.defined() ? c10::optional<Tensor>(bias) : c10::nullopt;
    const std::int64_t strides[] = {stride, stride}, padding[] = {0, 0}, dilation[] = {1, 1};
    return at::conv2d(x, weight, b, strides, padding, dilation, groups);
}

void Conv2d::parameters(ParameterTable& table, const std::string& prefix) {
    table.add(parameterPath(prefix, "weight"), weight, StoredLayout::conv2d);
    if (bias.defined()) table.add(parameterPath(prefix, "bias"), bias);
}

LSTMLayer::LSTMLayer(std::int64_t in, std::int64_t hidden)
    : Wx(zeros({4 * hidden, in})), Wh(zeros({4 * hidden, hidden})), bias(zeros({4 * hidden})) {}

namespace {

// One LSTM step from its gate pre-activations z [..., 4H] (input, forget, cell, output) and the
// previous cell state (none: zero): the new hidden and cell states.
std::pair<Tensor, Tensor> lstmCell(const Tensor& z, const std::optional<Tensor>& previous) {
    const auto gates = z.chunk(4, -1);
    const Tensor i = at::sigmoid(gates[0]);
    const Tensor f = at::sigmoid(gates[1]);
    const Tensor g = at::tanh(gates[2]);
    const Tensor o = at::sigmoid(gates[3]);
    Tensor c = previous ? f * *previous + i * g : i * g;
    Tensor h = o * at::tanh(c);
    return {std::move(h), std::move(c)};
}

} // namespace

LSTMLayer::Sequence LSTMLayer::operator()(const Tensor& x, const std::optional<Tensor>& h0, const std::optional<Tensor>& c0) const {
    // A decoding step (one row, one state) in one matrix-vector product of both weights.
    if (singleRow(x) && (!h0 || singleRow(*h0))) {
        const Tensor z = (h0 ? matrixVector({{Wx, x}, {Wh, *h0}}, bias) : matrixVector({{Wx, x}}, bias)).to(x.scalar_type());
        const auto [h, c] = lstmCell(z, c0 ? std::optional<Tensor>(c0->reshape({-1})) : std::nullopt);
        return {h.reshape({1, 1, -1}), c.reshape({1, 1, -1})};
    }
    // Every step at once: [B, U, 4H].
    const Tensor recurrent = Wh.to(x.scalar_type());
    const Tensor projected = at::linear(x, Wx.to(x.scalar_type()), bias.to(x.scalar_type()));
    std::optional<Tensor> h = h0;
    std::optional<Tensor> c = c0;
    std::vector<Tensor> hidden;
    std::vector<Tensor> cell;
    const std::int64_t steps = x.size(1);
    hidden.reserve(static_cast<std::size_t>(steps));
    cell.reserve(static_cast<std::size_t>(steps));
    for (std::int64_t t = 0; t < steps; ++t) {
        Tensor z = projected.select(1, t);
        if (h) z = z + at::matmul(*h, recurrent.t());
        std::tie(h, c) = lstmCell(z, c);
        hidden.push_back(*h);
        cell.push_back(*c);
    }
    return {at::stack(hidden, 1), at::stack(cell, 1)};
}

void LSTMLayer::parameters(ParameterTable& table, const std::string& prefix) {
    for (auto [key, held] : {std::pair{"Wx", &Wx}, std::pair{"Wh", &Wh}}) {
        ParameterTable::Slot slot;
        slot.held = held;
        slot.settled = [this, held] {
            if (compact) *held = held->to(at::kBFloat16).contiguous();
        };
        table.add(parameterPath(prefix, key), std::move(slot));
    }
    table.add(parameterPath(prefix, "bias"), bias);
}

Tensor scaledDotProductAttention(const Tensor& q, const Tensor& k, const Tensor& v, double scale, const Tensor& mask) {
    // Heads are small products: each on its own thread.
    Tensor scores = batchedProduct(q, k.transpose(-2, -1)) * scale;
    if (mask.defined()) scores = scores + mask;
    return batchedProduct(at::softmax(scores, -1), v);
}

} // namespace TavikNemotron
