#pragma once

#include <cstdint>
#include <optional>

namespace tavik::platform {

// Finds audio that a sound server dropped while its client read late: the frames that arrive fall
// behind the time that passes and stay behind once the backlog has been read. The estimate leans
// slowly toward what arrives, so drift between the server's clock and ours is never taken for loss.
class LossWatch {
public:
    // Missing for longer than `slack` seconds (more than what may still be on its way), for
    // `confirm` seconds, counts as lost.
    explicit LossWatch(double slack = 0.5, double confirm = 1.0) : slack_(slack), confirm_(confirm) {}

    // After the frames up to `position` arrived, at `now` seconds: how many frames were lost (0 for
    // none). The caller moves its position on by that much.
    std::int64_t check(std::int64_t position, double rate, double now) {
        if (!started_) {
            started_ = true;
            anchorTime_ = now;
            anchorFrames_ = static_cast<double>(position);
            return 0;
        }
        const double expected = anchorFrames_ + (now - anchorTime_) * rate;
        const double behind = expected - static_cast<double>(position);
        if (behind <= slack_ * rate) {
            behindSince_.reset();
            anchorFrames_ -= behind * 0.01;
            return 0;
        }
        if (!behindSince_) behindSince_ = now;
        if (now - *behindSince_ < confirm_) return 0;
        behindSince_.reset();
        return static_cast<std::int64_t>(behind);
    }

private:
    double slack_;
    double confirm_;
    bool started_ = false;
    double anchorTime_ = 0;
    double anchorFrames_ = 0;
    std::optional<double> behindSince_;
};

} // namespace tavik::platform
