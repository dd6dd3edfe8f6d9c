#pragma once

// How an observation ends: every watch, callback registration and subscription hands its caller
// one of these, and the observation lasts until it is released or destroyed.

#include <functional>
#include <utility>

namespace tavik::platform {

// Holds an observation open; releasing it (or destroying it) ends it, once. Move-only. An empty
// one (default-made, moved from, released) observes nothing. What `end` waits for, if anything, is
// the maker's to say: a settings watch waits for a call in progress.
class Observation {
public:
    Observation() = default;
    explicit Observation(std::function<void()> end) : end_(std::move(end)) {}
    Observation(Observation&& other) noexcept : end_(std::exchange(other.end_, nullptr)) {}
    Observation& operator=(Observation&& other) noexcept {
        if (this != &other) {
            release();
            end_ = std::exchange(other.end_, nullptr);
        }
        return *this;
    }
    Observation(const Observation&) = delete;
    Observation& operator=(const Observation&) = delete;
    ~Observation() { release(); }

    // Ends the observation now; nothing happens for an empty one.
    void release() {
        if (auto end = std::exchange(end_, nullptr)) end();
    }
    explicit operator bool() const noexcept { return static_cast<bool>(end_); }

private:
    std::function<void()> end_;
};

} // namespace tavik::platform
