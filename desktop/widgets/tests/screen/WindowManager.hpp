#pragma once

// A window manager on the test's own X server (openbox, when it is installed): windows then get
// title bars and borders, and the manager places and stacks them as a person's desktop does.

#include <gtest/gtest.h>

#include <memory>
#include <sys/types.h>

namespace TavikDesktop::testing {

class WindowManager {
public:
    static bool available();

    // Starts on $DISPLAY; `running()` tells whether it took over the screen within ten seconds.
    WindowManager();
    ~WindowManager();
    WindowManager(const WindowManager&) = delete;
    WindowManager& operator=(const WindowManager&) = delete;

    bool running() const { return running_; }

private:
    pid_t pid_ = -1;
    bool running_ = false;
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
        ASSERT_TRUE(manager_->running()) << "openbox did not take over the screen";
    }

private:
    static inline std::unique_ptr<WindowManager> manager_;
};

} // namespace TavikDesktop::testing
