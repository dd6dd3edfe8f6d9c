#pragma once

// A capture source that delivers a fixed number of blocks of 1,600 samples at one level (silence
// unless told), then ends (or stays open until stopped when `live`).

#include <atomic>
#include <optional>
#include <vector>

#include "Contracts/SessionContracts.hpp"
#include "Foundation/ServiceError.hpp"

namespace TavikSession::testing {

class FakeCapture final : public TavikServices::CaptureSource {
public:
    FakeCapture(std::size_t blocks, bool live, float level = 0.0f) : count_(blocks), live_(live), level_(level) {}
    const TavikServices::Mailbox<TavikServices::PCMBlock>& blocks() const noexcept override { return blocks_; }
    TavikServices::Async<void> start() override {
        ++starts;
        if (startError) throw *startError;
        for (std::size_t i = 0; i < count_; ++i) {
            TavikServices::PCMBlock block{i * 1600, std::vector<float>(1600, level_)};
            blocks_.offer(std::move(block));
        }
        if (!live_) blocks_.finish();
        co_return;
    }
    TavikServices::Async<void> stop() override {
        ++stops;
        blocks_.finish();
        co_return;
    }
    std::atomic<int> starts{0};
    std::atomic<int> stops{0};
    std::optional<TavikServices::ServiceError> startError;

private:
    TavikServices::Mailbox<TavikServices::PCMBlock> blocks_{64};
    std::size_t count_;
    bool live_;
    float level_;
};

} // namespace TavikSession::testing
