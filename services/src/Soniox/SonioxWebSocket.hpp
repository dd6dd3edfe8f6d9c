#pragma once

#include <string>

#include "Soniox/SonioxSocket.hpp"

namespace TavikServices {

// Sockets to the streaming endpoint: Beast WebSockets over Asio, with TLS for wss:// (peer
// verified against the system's CA store, host name checked, SNI sent). Each socket runs on a
// strand of its own over the shared pool, opens its connection at once, and delivers messages
// sent before the handshake completed after it. Received messages over 1 MiB fail the receive.
// Transport failures are thrown as SonioxTransportError. `streamURL` is a validated ws(s) URL.
SonioxConnect webSocketConnect(std::string streamURL);

} // namespace TavikServices
