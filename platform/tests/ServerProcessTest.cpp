/*
 * Starts real child processes through ServerProcess and checks how the wait for readiness ends. A
 * server is ready either when it writes a line to a pipe, whose descriptor number is handed to the
 * function that builds its command, or when a condition given by the caller holds. The constructor
 * does the waiting, so the tests read failure, line and started() straight after it. The scripts
 * use exec so that the long sleep takes over bash's process and is itself the server.
 */
#include <gtest/gtest.h>

#include <csignal>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "test_support/ServerProcess.hpp"

namespace {

using tavik::test_support::ServerProcess;
using namespace std::chrono_literals;

// A bash script as the server; it finds the ready pipe's descriptor in $0.
std::function<std::vector<std::string>(int)> script(const std::string& body) {
    // The first argument after the body of bash -c becomes $0, hence the descriptor there. The
    // body is captured by value because the returned function outlives the parameter.
    return [body](int fd) { return std::vector<std::string>{"bash", "-c", body, std::to_string(fd)}; };
}

struct Start {
    const char* what;
    // A factory and not a server, so that each one starts only when the loop reaches it.
    std::function<std::unique_ptr<ServerProcess>()> start;
    std::string failure; // empty: started
};

TEST(ServerProcessTest, StartsOnlyAServerThatIsReadyInTime) {
    // The eval lets $0 expand before bash parses the descriptor to close. In the case with a
    // child, sleep keeps the pipe open for 3 s, past the 1000 ms limit, so the exit has to be
    // noticed from the process and not from the pipe's end.
    const std::vector<Start> cases{
        {"writes its line", [] { return std::make_unique<ServerProcess>(script("echo ready >&$0; exec sleep 1000")); }, ""},
        {"never writes its line", [] { return std::make_unique<ServerProcess>(script("exec sleep 1000"), 200ms); },
         "bash was not ready within 200 ms"},
        {"closes its pipe and stays", [] { return std::make_unique<ServerProcess>(script("eval \"exec $0>&-\"; exec sleep 1000"), 200ms); },
         "bash was not ready within 200 ms"},
        {"exits first", [] { return std::make_unique<ServerProcess>(script("exit 3")); },
         "bash exited with status 3 before it was ready"},
        {"exits while its own child holds the pipe",
         [] { return std::make_unique<ServerProcess>(script("sleep 3 >/dev/null 2>&1 & exit 3"), 1000ms); },
         "bash exited with status 3 before it was ready"},
        {"is killed first", [] { return std::make_unique<ServerProcess>(script("kill -KILL $$")); },
         "bash was ended by SIGKILL before it was ready"},
        {"is not there", [] { return std::make_unique<ServerProcess>([](int) { return std::vector<std::string>{"tavik-no-such-server"}; }); },
         "cannot start tavik-no-such-server: No such file or directory"},
        {"its condition holds", [] { return std::make_unique<ServerProcess>(std::vector<std::string>{"sleep", "1000"}, [] { return true; }); },
         ""},
        {"its condition never holds",
         [] { return std::make_unique<ServerProcess>(std::vector<std::string>{"sleep", "1000"}, [] { return false; }, 200ms); },
         "sleep was not ready within 200 ms"},
        {"exits before its condition holds",
         [] { return std::make_unique<ServerProcess>(std::vector<std::string>{"false"}, [] { return false; }); },
         "false exited with status 1 before it was ready"},
    };
    for (const auto& test : cases) {
        const auto server = test.start();
        EXPECT_EQ(server->failure, test.failure) << test.what;
        EXPECT_EQ(server->started(), test.failure.empty()) << test.what;
    }
    EXPECT_EQ(ServerProcess(script("echo 7 >&$0; exec sleep 1000")).line, "7");
}

// Another server starts while this one's pipe is open, as one that another thread starts would: it
// holds no end of the pipe, so it can neither keep the wait open nor write the line.
TEST(ServerProcessTest, AServerStartedMeanwhileHoldsNoneOfThePipe) {
    for (const std::string other : {"exec sleep 1000", "echo intruder 2>/dev/null >&$0; exec sleep 1000"}) {
        std::unique_ptr<ServerProcess> meanwhile;
        // This function runs when the pipe already exists but its own server does not, which is
        // the moment the other start has to hit.
        ServerProcess server([&](int fd) {
            // The condition holds at once, so this start does not depend on the pipe.
            meanwhile = std::make_unique<ServerProcess>(std::vector<std::string>{"bash", "-c", other, std::to_string(fd)},
                                                        [] { return true; });
            return std::vector<std::string>{"bash", "-c", "exit 3"};
        });
        EXPECT_EQ(server.failure, "bash exited with status 3 before it was ready") << other;
        EXPECT_EQ(server.line, "") << other;
        EXPECT_TRUE(meanwhile->started()) << meanwhile->failure;
    }
}

TEST(ServerProcessTest, StopKillsAServerThatIgnoresSigtermAfterItsGrace) {
    // An ignored signal stays ignored across exec, so sleep ignores SIGTERM too. The trap is set
    // before the line is written, so a ready server is already ignoring it, and $$ remains the
    // process id after exec.
    ServerProcess server(script("trap '' TERM; echo $$ >&$0; exec sleep 1000"));
    ASSERT_TRUE(server.started()) << server.failure;
    server.stop();
    // Signal 0 only asks whether the process exists. A killed but unreaped child still counts, so
    // stop() must also have waited for it.
    EXPECT_NE(::kill(std::stoi(server.line), 0), 0) << "the server is still there";
}

} // namespace
