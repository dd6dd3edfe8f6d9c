#pragma once

// The desktop's one-line diagnostics. Lines of the cloud recogniser ("Soniox "), of translation
// ("translation event=") and of runtime failures ("runtime failure ") go to the system log under
// the identity "com.tavik.app"; every other line goes to standard error as "Tavik: <line>".
// Lines are neither filtered, shortened nor rate-limited. Every member is callable from any thread.

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "log/SystemLog.h"

namespace TavikDesktop {

enum class DiagnosticRoute { systemLog, console };

class DiagnosticSink {
public:
    static constexpr const char* identity = "com.tavik.app";

    struct Outputs {
        // Called once, at the first line that needs the system log.
        std::function<std::shared_ptr<tavik::platform::SystemLog>()> openLog;
        // Writes one whole console line (the prefix already added).
        std::function<void(const std::string&)> console;
    };

    // The system log and standard error.
    static Outputs systemOutputs();

    explicit DiagnosticSink(Outputs outputs = systemOutputs());

    static DiagnosticRoute route(std::string_view line) noexcept;

    // Routes one diagnostic line.
    void operator()(const std::string& line) const;
    // A console line of the desktop's own: "Tavik: <text>".
    void console(const std::string& text) const;
    // The failure line of a run, at error level: "session event=stopped code=<code>".
    void sessionStopped(const std::string& code) const;

    // A callback for the services, sharing this sink.
    static std::function<void(const std::string&)> callback(std::shared_ptr<const DiagnosticSink> sink);

private:
    tavik::platform::SystemLog& log() const;

    Outputs outputs_;
    mutable std::once_flag logOnce_;
    mutable std::shared_ptr<tavik::platform::SystemLog> log_;
};

} // namespace TavikDesktop
