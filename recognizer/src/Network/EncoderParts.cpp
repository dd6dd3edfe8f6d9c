/*
 * Keeps a per-thread stopwatch with one running part, where entering or leaving a nested scope
 * first bills the elapsed time to the part being left, so inner time is never counted twice.
 */
#include "Network/EncoderParts.hpp"

#include <chrono>

namespace TavikNemotron {
namespace {

struct PartClock {
    EncoderPart current = EncoderPart::none;
    std::chrono::steady_clock::time_point since;
    EncoderPartSeconds seconds;

    // Charges the time since the last change to the current part.
    void charge() {
        // On a thread's first charge `since` is still the clock's epoch, but `current` is none, so
        // that meaningless span is dropped.
        const auto now = std::chrono::steady_clock::now();
        const double elapsed = std::chrono::duration<double>(now - since).count();
        switch (current) {
        case EncoderPart::none:
            break;
        case EncoderPart::products:
            seconds.products += elapsed;
            break;
        case EncoderPart::attention:
            seconds.attention += elapsed;
            break;
        case EncoderPart::convolution:
            seconds.convolution += elapsed;
            break;
        }
        since = now;
    }
};

thread_local PartClock partClock;

} // namespace

EncoderPartSeconds encoderPartSeconds() {
    partClock.charge();
    return partClock.seconds;
}

InEncoderPart::InEncoderPart(EncoderPart part) : outer_(partClock.current) {
    partClock.charge();
    partClock.current = part;
}

InEncoderPart::~InEncoderPart() {
    // Charging must come before the restore, or the inner part's time would go to the outer one.
    partClock.charge();
    partClock.current = outer_;
}

} // namespace TavikNemotron
