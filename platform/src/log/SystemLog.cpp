#include "log/SystemLog.h"

#include <syslog.h>

namespace tavik::platform {

namespace {

class Syslog final : public SystemLog {
public:
    // openlog keeps the pointer, so the identity lives as long as this object.
    explicit Syslog(std::string identity) : identity_(std::move(identity)) {
        ::openlog(identity_.c_str(), LOG_PID, LOG_USER);
    }
    ~Syslog() override { ::closelog(); }

    void write(LogLevel level, std::string_view line) override {
        int priority = level == LogLevel::error ? LOG_ERR : LOG_NOTICE;
        ::syslog(priority, "%.*s", static_cast<int>(line.size()), line.data());
    }

private:
    std::string identity_;
};

} // namespace

std::shared_ptr<SystemLog> openSystemLog(std::string identity) { return std::make_shared<Syslog>(std::move(identity)); }

} // namespace tavik::platform
