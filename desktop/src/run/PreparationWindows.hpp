#pragma once

// The translation-language windows of one desktop that are on screen: each presented window counts
// while it shows, and an observer is told of every change of the count until its observation ends
// (which must come before this goes). The desktop makes one and hands it to the start-up that opens the windows and
// to what follows them. Main thread only.

#include <cstdint>
#include <functional>
#include <utility>
#include <vector>

#include "observation/Observation.h"

namespace TavikDesktop {

class PreparationWindows {
public:
    int visibleCount() const noexcept { return count_; }
    [[nodiscard]] tavik::platform::Observation observe(std::function<void(int)> observer);
    // A window came on screen (+1) or left it (-1).
    void change(int by);

private:
    int count_ = 0;
    std::uint64_t nextId_ = 1;
    std::vector<std::pair<std::uint64_t, std::function<void(int)>>> observers_;
};

} // namespace TavikDesktop
