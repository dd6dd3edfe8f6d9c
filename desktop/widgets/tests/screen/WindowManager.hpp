#pragma once

// A window manager on the test's own X server (openbox, when it is installed): windows then get
// title bars and borders, and the manager places and stacks them as a person's desktop does.

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "test_support/ServerProcess.hpp"

namespace TavikDesktop::testing {

class WindowManager {
public:
    static bool available();

    // Starts on $DISPLAY; `running()` tells whether it took over the screen by the launcher's
    // deadline, `failure()` why not.
    WindowManager();

    bool running() const { return server_.started(); }
    const std::string& failure() const { return server_.failure; }

private:
    tavik::test_support::ServerProcess server_;
};

// A parameterised suite whose tests run under one window manager, started for the suite.
template <class Parameter>
class UnderAWindowManager : public ::testing::TestWithParam<Parameter> {
protected:
    static void SetUpTestSuite() {
        if (WindowManager::available()) manager_ = std::make_unique<WindowManager>();
    }
    static void TearDownTestSuite() { manager_.reset(); }
    void SetUp() override {
        ASSERT_TRUE(manager_) << "openbox is needed (scripts/setup installs it)";
        ASSERT_TRUE(manager_->running()) << "openbox did not take over the screen: " << manager_->failure();
    }

private:
    static inline std::unique_ptr<WindowManager> manager_;
};

} // namespace TavikDesktop::testing
