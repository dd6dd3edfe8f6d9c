#pragma once

// The element types the recogniser holds and computes its weights in. Torch-free.

namespace TavikNemotron {

// The type activations and floating-point weights are computed in.
enum class ComputeType { float32, bfloat16, float16 };

// The kernels of 8-bit projections: libtorch's two (QNNPACK, oneDNN; 8-bit activations), or the
// recogniser's own (11-bit activations per frame, exact 32-bit sums; QNNPACK where the CPU lacks
// AVX2 or a layer's width does not fit it): on AVX2, or on VNNI dot products where the CPU has them
// (AVX-512 VNNI or AVX-VNNI; AVX2 elsewhere), which give the same sums. avxVnni asks for the 256-bit
// VNNI kernel even where AVX-512 VNNI is present (QNNPACK without AVX-VNNI), so that benchmarks can
// compare the kernels on one machine.
enum class Int8Engine { qnnpack, onednn, avx2, vnni, avxVnni };

// How the encoder's projections hold their weights: like every other weight, in the compute type,
// or as 8-bit integers with a float scale per output row (activations stay float).
enum class EncoderWeights { computeType, int8 };

// How the prediction network's LSTM holds its weights: in the compute type, or as bfloat16 summed
// in float (a decoding step reads every LSTM weight once per token: half the bytes).
enum class PredictorWeights { computeType, bfloat16 };

struct NemotronASRPrecision {
    ComputeType compute = ComputeType::float32;
    EncoderWeights encoder = EncoderWeights::computeType;
    Int8Engine engine = Int8Engine::qnnpack;
    PredictorWeights predictor = PredictorWeights::computeType;

    // What the registry loads: 8-bit encoder projections on the own kernel with VNNI where the CPU
    // has it (AVX2 elsewhere), a bfloat16 prediction network, and float32 arithmetic on every CPU:
    // beside the 8-bit kernels, float32 decodes a stream faster than bfloat16 arithmetic does even
    // where the CPU has it, and emulated bfloat16 is far slower (TavikNemotron_bench
    // StreamPrecision compares them).
    static NemotronASRPrecision shipped();
};

// AVX-512 BF16 or AMX-BF16 present and enabled by the operating system.
bool cpuHasNativeBFloat16();

} // namespace TavikNemotron
