#pragma once

// A D-Bus message bus of the test's own, standing in for the system or session bus, and a wait that
// keeps the Qt event loop turning.

#include <QCoreApplication>
#include <QDBusConnection>
#include <QElapsedTimer>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "ServerProcess.hpp"

namespace TavikDesktop::testing {

class PrivateBus {
public:
    PrivateBus()
        : server_([](int fd) {
              return std::vector<std::string>{"dbus-daemon", "--session", "--nofork", "--print-address=" + std::to_string(fd)};
          }),
          address(server_.line) {}

    static bool available() { return std::system("command -v dbus-daemon >/dev/null") == 0; }

    QDBusConnection connect(const char* name) const {
        return QDBusConnection::connectToBus(QString::fromStdString(address), QString::fromLatin1(name));
    }

private:
    ServerProcess server_;

public:
    std::string address;
};

inline bool waitFor(const std::function<bool()>& done, int milliseconds = 10000) {
    QElapsedTimer timer;
    timer.start();
    while (!done() && timer.elapsed() < milliseconds) QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    return done();
}

} // namespace TavikDesktop::testing
