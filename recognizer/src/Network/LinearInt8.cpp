#include "Network/Layers.hpp"

#include <algorithm>
#include <array>
#include <optional>
#include <vector>

#include <ATen/ATen.h>
#include <ATen/core/dispatch/Dispatcher.h>

#include "Network/ComputePool.hpp"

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

// QNNPACK's own pool would spin beside the compute threads, which run every other step of a block:
// the two take turns and each spins on a core while the other works, a core that a busy machine
// does not have to spare. Its products run on the calling thread.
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

// Rows of an 8-bit product's task: a tile of frames against at most this many rows.
constexpr std::int64_t kMaxRowsPerTask = 64;

// The instructions of the recogniser's own kernel for an engine, or nothing for libtorch's engines
// and on a CPU without AVX2.
std::optional<Int8Instructions> ownKernelInstructions(Int8Engine engine) {
    if (engine == Int8Engine::vnni) return fastestInt8Instructions();
    if (engine == Int8Engine::avx2 && cpuRuns(Int8Instructions::avx2)) return Int8Instructions::avx2;
    if (engine == Int8Engine::avxVnni && cpuRuns(Int8Instructions::avxVnni)) return Int8Instructions::avxVnni;
    return std::nullopt;
}

} // namespace

bool cpuHasAvx2() { return cpuRuns(Int8Instructions::avx2); }

Tensor Linear::packedProduct(const Tensor& x) const {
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
    // leave one thread 6 against 5.3 on average). A thread's consecutive tasks are the same rows
    // for the next tiles, so with many frames (a projected band of position encodings) the rows'
    // weights are still in cache. Each task writes its outputs, scaled (and biased) as they come.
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

} // namespace TavikNemotron
