/*
 * Sorts diagnostic lines by prefix between two replaceable output functions. The system log is
 * opened on first need and then shared, so a process that sends nothing there does not open it.
 */
#include "model/DiagnosticSink.hpp"

#include <cstdio>

namespace TavikDesktop {

DiagnosticSink::Outputs DiagnosticSink::systemOutputs() {
    return Outputs{[] { return tavik::platform::openSystemLog(identity); },
                   [](const std::string& line) {
                       // The newline is joined on first so that the whole line goes out in one
                       // write.
                       std::string whole = line + "\n";
                       std::fwrite(whole.data(), 1, whole.size(), stderr);
                   }};
}

DiagnosticSink::DiagnosticSink(Outputs outputs) : outputs_(std::move(outputs)) {}

DiagnosticRoute DiagnosticSink::route(std::string_view line) noexcept {
    for (std::string_view prefix : {"Soniox ", "translation event=", "runtime failure "})
        if (line.starts_with(prefix)) return DiagnosticRoute::systemLog;
    return DiagnosticRoute::console;
}

tavik::platform::SystemLog& DiagnosticSink::log() const {
    // Threads arriving together wait until the log is set. If opening throws, the next call tries
    // again.
    std::call_once(logOnce_, [this] { log_ = outputs_.openLog(); });
    return *log_;
}

void DiagnosticSink::operator()(const std::string& line) const {
    if (route(line) == DiagnosticRoute::systemLog)
        log().write(tavik::platform::LogLevel::notice, line);
    else
        console(line);
}

void DiagnosticSink::console(const std::string& text) const { outputs_.console("Tavik: " + text); }

// Writes to the log directly, because route() would send this prefix to the console.
void DiagnosticSink::sessionStopped(const std::string& code) const {
    log().write(tavik::platform::LogLevel::error, "session event=stopped code=" + code);
}

// The callback shares ownership, so the sink lives as long as any copy of it.
std::function<void(const std::string&)> DiagnosticSink::callback(std::shared_ptr<const DiagnosticSink> sink) {
    return [sink = std::move(sink)](const std::string& line) { (*sink)(line); };
}

} // namespace TavikDesktop
