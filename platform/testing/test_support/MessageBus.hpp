#pragma once

// A D-Bus message bus of the test's own (dbus-daemon), standing in for the system or session bus.

#include <cstdlib>
#include <string>
#include <vector>

#include "test_support/ServerProcess.hpp"

namespace tavik::test_support {

class MessageBus {
public:
    MessageBus()
        : server_([](int fd) {
              return std::vector<std::string>{"dbus-daemon", "--session", "--nofork", "--nopidfile",
                                               "--print-address=" + std::to_string(fd)};
          }),
          address(server_.line) {}

    static bool available() { return std::system("command -v dbus-daemon >/dev/null") == 0; }
    // Why the bus did not start.
    const std::string& failure() const { return server_.failure; }

private:
    ServerProcess server_;

public:
    std::string address; // empty when the bus did not start
};

} // namespace tavik::test_support
