/*
 * Implements construction and the consumer half of the ring; the producer half is the header's
 * template. The two counters only grow, and a cell is found by taking them modulo the capacity, so
 * full and empty stay distinct without a spare cell.
 */
#include "Audio/RealtimeFloatRing.hpp"

#include <algorithm>
#include <cstdlib>

namespace TavikServices {

RealtimeFloatRing::RealtimeFloatRing(std::ptrdiff_t capacity) : capacity_(capacity) {
    if (capacity < 1 || capacity > maxCapacity) std::abort();
    storage_ = std::make_unique<float[]>(static_cast<std::size_t>(capacity)); // zero-filled
}

std::vector<float> RealtimeFloatRing::read(std::ptrdiff_t maximum) {
    const std::uint64_t c = consumed_.load(std::memory_order_relaxed);
    const std::uint64_t w = written_.load(std::memory_order_acquire);
    if (w < c) std::abort();
    const std::uint64_t count = std::min<std::uint64_t>(w - c, static_cast<std::uint64_t>(std::max<std::ptrdiff_t>(maximum, 0)));
    std::vector<float> samples(static_cast<std::size_t>(count));
    // With capacity 8, c = 6 and w = 11, five samples wait: cells 6 and 7 are copied first (head
    // is 2), then cells 0 to 2.
    const auto first = static_cast<std::size_t>(c % static_cast<std::uint64_t>(capacity_));
    const std::size_t head = std::min(samples.size(), static_cast<std::size_t>(capacity_) - first);
    std::copy_n(storage_.get() + first, head, samples.begin());
    std::copy_n(storage_.get(), samples.size() - head, samples.begin() + static_cast<std::ptrdiff_t>(head));
    // Stored after the copies, because it lets the producer overwrite these cells.
    consumed_.store(c + count, std::memory_order_release);
    return samples;
}

} // namespace TavikServices
