#pragma once

#include <atomic>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <vector>

namespace TavikServices {

// A fixed-size single-producer, single-consumer ring of floats. The producer side never locks,
// allocates or blocks, so it may run inside a real-time audio callback.
class RealtimeFloatRing {
public:
    static constexpr std::ptrdiff_t maxCapacity = 4'000'000;

    // Capacity must be 1 to 4,000,000 cells; anything else stops the process.
    explicit RealtimeFloatRing(std::ptrdiff_t capacity);
    RealtimeFloatRing(const RealtimeFloatRing&) = delete;
    RealtimeFloatRing& operator=(const RealtimeFloatRing&) = delete;

    std::ptrdiff_t capacity() const noexcept { return capacity_; }

    // Producer: publishes `count` samples (sample(i) for i in [0, count)) or nothing when there is no
    // room or a sample is not finite. Returns whether it published.
    template <class F>
    bool write(std::ptrdiff_t count, F&& sample) noexcept {
        if (count < 0 || count > capacity_) return false;
        const std::uint64_t w = written_.load(std::memory_order_relaxed);
        const std::uint64_t c = consumed_.load(std::memory_order_acquire);
        const auto n = static_cast<std::uint64_t>(count);
        if (w > std::numeric_limits<std::uint64_t>::max() - n || w < c) return false;
        if (static_cast<std::uint64_t>(capacity_) - (w - c) < n) return false;
        auto cell = static_cast<std::ptrdiff_t>(w % static_cast<std::uint64_t>(capacity_));
        for (std::ptrdiff_t i = 0; i < count; ++i) {
            const float value = sample(i);
            if (!std::isfinite(value)) return false;
            storage_[cell] = value;
            if (++cell == capacity_) cell = 0;
        }
        written_.store(w + n, std::memory_order_release);
        return true;
    }

    // Consumer: takes up to `maximum` samples (a negative maximum counts as 0).
    std::vector<float> read(std::ptrdiff_t maximum);

private:
    std::unique_ptr<float[]> storage_;
    std::ptrdiff_t capacity_;
    std::atomic<std::uint64_t> written_{0};
    std::atomic<std::uint64_t> consumed_{0};
};

} // namespace TavikServices
