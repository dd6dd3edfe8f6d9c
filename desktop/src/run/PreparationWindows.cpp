#include "run/PreparationWindows.hpp"

namespace TavikDesktop {

std::uint64_t PreparationWindows::observe(std::function<void(int)> observer) {
    observers_.emplace_back(nextId_, std::move(observer));
    return nextId_++;
}

void PreparationWindows::removeObserver(std::uint64_t id) {
    std::erase_if(observers_, [id](const auto& entry) { return entry.first == id; });
}

void PreparationWindows::change(int by) {
    count_ += by;
    auto observers = observers_; // an observer may remove itself
    for (const auto& [id, observer] : observers) observer(count_);
}

} // namespace TavikDesktop
