/*
 * Keeps a running count and passes each new value to callbacks stored under ids, which their
 * observations use to erase them.
 */
#include "run/PreparationWindows.hpp"

namespace TavikDesktop {

tavik::platform::Observation PreparationWindows::observe(std::function<void(int)> observer) {
    const std::uint64_t id = nextId_++;
    observers_.emplace_back(id, std::move(observer));
    return tavik::platform::Observation([this, id] { std::erase_if(observers_, [id](const auto& entry) { return entry.first == id; }); });
}

void PreparationWindows::change(int by) {
    count_ += by;
    // An observer added during this round first hears of the next change.
    auto observers = observers_; // an observer may remove itself
    for (const auto& [id, observer] : observers) observer(count_);
}

} // namespace TavikDesktop
