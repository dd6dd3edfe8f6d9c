#pragma once

#include <memory>

#include "LocalServer.hpp"
#include "SonioxFakeCloud.hpp"

namespace TavikServices::testing {

// The fake service on 127.0.0.1: "/api/speech-to-text" hands out keys valid for an hour, and
// "/transcribe-websocket" speaks the stream protocol through a FakeCloud.
class FakeCloudServer {
public:
    explicit FakeCloudServer(std::shared_ptr<FakeCloud> cloud);
    SonioxEndpoints endpoints() const;
    tavik::testing::LocalServer& server() { return server_; }

private:
    void serve(tavik::testing::Exchange& exchange);
    std::shared_ptr<FakeCloud> cloud_;
    tavik::testing::LocalServer server_;
};

} // namespace TavikServices::testing
