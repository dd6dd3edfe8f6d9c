/*
 * Checks where a diagnostic line ends up: lines that start with a recognised prefix go to the
 * system log unchanged, the others to the console with "Tavik: " in front. Both outputs are
 * recorded in memory, along with how often the log was opened, so a test can also see that opening
 * is put off until a line needs it.
 */
#include <gtest/gtest.h>

#include "model/DiagnosticSink.hpp"

using namespace TavikDesktop;
using tavik::platform::LogLevel;
using tavik::platform::RecordingSystemLog;

namespace {

// The sink's callbacks hold this object's address, so a Captured must stay where it was built. The
// sink comes last because members are built in declaration order and it writes to the ones above.
struct Captured {
    std::shared_ptr<RecordingSystemLog> log = std::make_shared<RecordingSystemLog>();
    std::vector<std::string> console;
    int opened = 0;
    DiagnosticSink sink{DiagnosticSink::Outputs{[this] {
                                                    ++opened;
                                                    return log;
                                                },
                                                [this](const std::string& line) { console.push_back(line); }}};
};

TEST(DiagnosticSink, RoutesByPrefix) {
    struct Case {
        std::string line;
        std::optional<std::string> systemLog;
        std::optional<std::string> console;
    };
    // Matching is case-sensitive and needs more than the bare word: "Soniox:" and "runtime
    // failures" both fall through to the console.
    const std::vector<Case> cases = {
        {"Soniox stream opened", "Soniox stream opened", std::nullopt},
        {"soniox stream opened", std::nullopt, "Tavik: soniox stream opened"},
        {"Soniox: stream opened", std::nullopt, "Tavik: Soniox: stream opened"},
        {"translation event=done id=3", "translation event=done id=3", std::nullopt},
        {"runtime failure stage=pump", "runtime failure stage=pump", std::nullopt},
        {"runtime failures", std::nullopt, "Tavik: runtime failures"},
        {"", std::nullopt, "Tavik: "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        Captured captured;
        captured.sink(c.line);
        auto logged = captured.log->lines();
        EXPECT_EQ(logged.empty() ? std::nullopt : std::optional(logged.front().second), c.systemLog);
        EXPECT_EQ(captured.console.empty() ? std::nullopt : std::optional(captured.console.front()), c.console);
        EXPECT_EQ(captured.opened, c.systemLog ? 1 : 0); // the log opens only when needed
    }
}

TEST(DiagnosticSink, OpensTheLogOnceAndWritesStopsAtErrorLevel) {
    Captured captured;
    captured.sink("Soniox one");
    captured.sink.sessionStopped("speech_assets_missing");
    captured.sink("Soniox two");
    // One open serves all three writes, and the stop stays in its place between the notices.
    EXPECT_EQ(captured.opened, 1);
    auto logged = captured.log->lines();
    ASSERT_EQ(logged.size(), 3u);
    EXPECT_EQ(logged[1], std::make_pair(LogLevel::error, std::string("session event=stopped code=speech_assets_missing")));
    EXPECT_EQ(logged[2].first, LogLevel::notice);
}

} // namespace
