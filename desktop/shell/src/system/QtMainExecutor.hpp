#pragma once

// The main executor on the Qt event loop that the application runs on the main thread.

#include "clock/MainThread.h"

namespace TavikDesktop {

class QtMainExecutor final : public tavik::platform::MainExecutor {
public:
    // Posts to the application object's thread; work posted before the loop runs waits for it.
    void post(tavik::platform::Work work) override;
    bool runningInThisThread() const override;
};

} // namespace TavikDesktop
