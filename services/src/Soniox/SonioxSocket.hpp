#pragma once

#include <functional>
#include <memory>
#include <stdexcept>
#include <string>

#include "Async/Task.hpp"

namespace TavikServices {

// A failure of the stream's transport (connection refused or lost, handshake or TLS failure, an
// oversized message). The run loop reconnects after it.
class SonioxTransportError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// One WebSocket connection of one stream. One sender and one receiver may use it at a time; close()
// may come from anywhere and makes a waiting send or receive fail.
class SonioxSocket {
public:
    virtual ~SonioxSocket() = default;
    // Complete when the transport has accepted the message; sends issued before the handshake
    // has completed go out after it. Throw the transport's failure.
    virtual Async<void> sendText(std::string text) = 0;
    virtual Async<void> sendBinary(std::string bytes) = 0;
    // The next message's bytes, text or binary alike. Throws the transport's failure, including a
    // message over 1 MiB.
    virtual Async<std::string> receive() = 0;
    // Ends the connection with close code 1001 (going away).
    virtual void close() = 0;
};

// Makes a new socket for a new stream; the connection is opened at once.
using SonioxConnect = std::function<std::shared_ptr<SonioxSocket>()>;

} // namespace TavikServices
