#pragma once

// Where a thread's encoder blocks spend their time, by part, for the stream session's stage figures
// (NemotronASRStreamSession::StageSeconds) and the benchmarks that print them. Torch-free.

namespace TavikNemotron {

enum class EncoderPart { none, products, attention, convolution };

struct EncoderPartSeconds {
    double products = 0;    // the projections (feed-forward, attention, pointwise convolutions)
    double attention = 0;   // attention without its projections: caches, scores, shift, softmax, values
    double convolution = 0; // the convolution module without its projections: gating, history, depthwise, norm, SiLU
};

// What this thread has spent in each part so far.
EncoderPartSeconds encoderPartSeconds();

// Charges the time while it lives to `part` on this thread, and not to the part around it: a
// projection inside the attention counts as a product.
class InEncoderPart {
public:
    explicit InEncoderPart(EncoderPart part);
    ~InEncoderPart();
    InEncoderPart(const InEncoderPart&) = delete;
    InEncoderPart& operator=(const InEncoderPart&) = delete;

private:
    EncoderPart outer_;
};

} // namespace TavikNemotron
