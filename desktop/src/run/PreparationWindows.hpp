#pragma once

// The translation-language windows of one desktop that are on screen: each presented window counts
// while it shows, and an observer is told of every change of the count until it is removed by the
// id it was given. The desktop makes one and hands it to the start-up that opens the windows and
// to what follows them. Main thread only.

#include <cstdint>
#include <functional>
#include <utility>
#include <vector>

namespace TavikDesktop {

class PreparationWindows {
public:
    int visibleCount() const noexcept { return count_; }
    std::uint64_t observe(std::function<void(int)> observer);
    void removeObserver(std::uint64_t id);
    // A window came on screen (+1) or left it (-1).
    void change(int by);

private:
    int count_ = 0;
    std::uint64_t nextId_ = 1;
    std::vector<std::pair<std::uint64_t, std::function<void(int)>>> observers_;
};

} // namespace TavikDesktop
