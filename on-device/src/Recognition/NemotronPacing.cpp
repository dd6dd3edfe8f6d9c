/*
 * Grants the second pass a step once 6,720 samples have gone by live; with pushes of 1,600 that is
 * the fifth at the earliest.
 */
#include "Recognition/NemotronPacing.hpp"

namespace TavikOnDevice {

bool SecondPassPacing::live(std::uint64_t samples, LiveStep step) noexcept {
    sinceGrant_ += samples;
    if (step == LiveStep::closedAnUtterance) {
        skipped();
        return false;
    }
    if (sinceGrant_ < liveAudioPerStep || step == LiveStep::withinAChunk) return false;
    sinceGrant_ = 0;
    granted_ = true;
    return true;
}

void SecondPassPacing::skipped() noexcept {
    sinceGrant_ = 0;
    granted_ = false;
}

} // namespace TavikOnDevice
