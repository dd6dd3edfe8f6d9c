#pragma once

// The system log: one identity per process, lines at a level. Linux: syslog(3) with the identity
// given to openlog. Tests: RecordingSystemLog.

#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tavik::platform {

enum class LogLevel { error, notice };

class SystemLog {
public:
    virtual ~SystemLog() = default;
    // Writes one line as given (no format expansion). Callable from any thread.
    virtual void write(LogLevel level, std::string_view line) = 0;
};

// The process's system log under `identity`. syslog keeps one identity per process: call this once.
std::shared_ptr<SystemLog> openSystemLog(std::string identity);

// Keeps every line written, in order.
class RecordingSystemLog final : public SystemLog {
public:
    void write(LogLevel level, std::string_view line) override {
        std::lock_guard lock(mutex_);
        lines_.emplace_back(level, std::string(line));
    }
    std::vector<std::pair<LogLevel, std::string>> lines() const {
        std::lock_guard lock(mutex_);
        return lines_;
    }

private:
    mutable std::mutex mutex_;
    std::vector<std::pair<LogLevel, std::string>> lines_;
};

} // namespace tavik::platform
