#pragma once

// The scripted package service (platform/testing/package_service) on a bus, for one test: its
// program is TAVIK_TEST_PACKAGE_SERVICE, which the test program's build defines.

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "test_support/ServerProcess.hpp"
#include "test_support/TemporaryFolder.hpp"

namespace tavik::test_support {

class TestPackageService {
public:
    // `options` as the program takes them ("--package", "apertium-eng-cat", "--install", "hold"...).
    TestPackageService(const std::string& busAddress, std::vector<std::string> options)
        : server_([&](int fd) {
              std::vector<std::string> command{TAVIK_TEST_PACKAGE_SERVICE, "--bus", busAddress, "--log",
                                               (folder_ / "calls").string(), "--ready-fd", std::to_string(fd)};
              command.insert(command.end(), options.begin(), options.end());
              return command;
          }) {}

    bool started() const { return server_.line == "ready"; }
    // Why it did not start.
    const std::string& failure() const { return server_.failure; }

    // The calls the service received, one line each ("Resolve /1 16392 apertium-eng-cat").
    std::vector<std::string> calls() const {
        std::vector<std::string> lines;
        std::string text = readFile(folder_ / "calls"), line;
        for (char c : text) {
            if (c != '\n') line += c;
            else lines.push_back(std::move(line)), line.clear();
        }
        return lines;
    }
    bool received(const std::string& prefix) const {
        for (const auto& call : calls())
            if (call.starts_with(prefix)) return true;
        return false;
    }
    // Waits until a call starting with `prefix` arrived; true when it did.
    bool waitForCall(const std::string& prefix, std::chrono::milliseconds limit = std::chrono::seconds(10)) const {
        const auto end = std::chrono::steady_clock::now() + limit;
        while (!received(prefix)) {
            if (std::chrono::steady_clock::now() > end) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return true;
    }

    // SIGUSR1 refuses the held installs, SIGUSR2 approves them.
    void signal(int number) const { server_.signal(number); }
    // Leaves the bus, as a stopped or crashed service does.
    void stop() { server_.stop(); }

private:
    TemporaryFolder folder_{"tavik-package-service"};
    ServerProcess server_;
};

} // namespace tavik::test_support
