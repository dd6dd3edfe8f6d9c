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

#include "test_support/MessageBus.hpp"

namespace TavikDesktop::testing {

class PrivateBus : public tavik::test_support::MessageBus {
public:
    QDBusConnection connect(const char* name) const {
        return QDBusConnection::connectToBus(QString::fromStdString(address), QString::fromLatin1(name));
    }
};

inline bool waitFor(const std::function<bool()>& done, int milliseconds = 10000) {
    QElapsedTimer timer;
    timer.start();
    while (!done() && timer.elapsed() < milliseconds) QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    return done();
}

} // namespace TavikDesktop::testing
