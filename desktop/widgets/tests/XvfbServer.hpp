#pragma once

// An X server of the test's own on a display number the server picks itself, and xdotool run
// against it.

#include <QCoreApplication>

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "test_support/QtApplication.hpp"
#include "test_support/ServerProcess.hpp"

namespace TavikDesktop::testing {

class XvfbServer {
public:
    explicit XvfbServer(const std::string& screen = "640x480x24")
        : server_([&screen](int fd) {
              // -noreset: the server stays up between clients, so a test may connect, leave and connect again.
              return std::vector<std::string>{"Xvfb", "-displayfd", std::to_string(fd), "-screen", "0", screen, "-nolisten", "tcp", "-noreset"};
          }) {
        if (server_.started()) display = ":" + server_.line;
    }

    static bool available() {
        return std::system("command -v Xvfb >/dev/null && command -v xdotool >/dev/null") == 0;
    }

    // Runs xdotool with `arguments` on this display; true when it succeeded.
    bool xdotool(const std::string& arguments) const {
        return std::system(("DISPLAY=" + display + " xdotool " + arguments + " >/dev/null 2>&1").c_str()) == 0;
    }

    // Why the server did not start.
    const std::string& failure() const { return server_.failure; }

    std::string display; // empty when the server did not start

private:
    tavik::test_support::ServerProcess server_;
};

// The X server of a test suite whose windows must be X windows: started, and made the display of the
// Qt application, only in a process that has no Qt application yet (CTest runs one per suite); null
// otherwise, and the suite's tests skip.
inline std::unique_ptr<XvfbServer> qtOnOwnXServer() {
    if (qApp || !XvfbServer::available()) return nullptr;
    auto x = std::make_unique<XvfbServer>();
    if (x->display.empty()) return nullptr;
    ::setenv("DISPLAY", x->display.c_str(), 1);
    ::setenv("QT_QPA_PLATFORM", "xcb", 1);
    tavik::test_support::ensureQtApplication();
    return x;
}

} // namespace TavikDesktop::testing
