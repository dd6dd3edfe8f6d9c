#pragma once

namespace TavikServices {

// Marks an object busy for the life of one call, and not busy on every way out of it.
class BusyScope {
public:
    explicit BusyScope(bool& flag) : busy_(flag) { busy_ = true; }
    ~BusyScope() { busy_ = false; }
    BusyScope(const BusyScope&) = delete;
    BusyScope& operator=(const BusyScope&) = delete;

private:
    bool& busy_;
};

} // namespace TavikServices
