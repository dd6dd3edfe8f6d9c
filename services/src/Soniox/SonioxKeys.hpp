#pragma once

#include <functional>
#include <memory>
#include <string>

#include "Async/Task.hpp"
#include "Soniox/SonioxRecords.hpp"
#include "clock/Clock.h"

namespace TavikServices {

// Where the cloud service is reached. These are settings with no built-in values.
struct SonioxEndpoints {
    std::string keyURL;    // the web API that hands out temporary keys
    std::string origin;    // sent as the "origin" header of key requests
    std::string streamURL; // the streaming WebSocket endpoint

    // TAVIK_SONIOX_KEY_URL, TAVIK_SONIOX_ORIGIN and TAVIK_SONIOX_STREAM_URL. Throws like validate().
    static SonioxEndpoints fromEnvironment();
    // Throws ServiceError "soniox_unavailable" when a value is missing, "soniox_endpoint" when a URL
    // is malformed or not https:// / wss:// (plain http:// and ws:// only for this computer).
    void validate() const;
};

// A source of temporary keys: the session asks it for a fresh key for every stream it opens.
using SonioxKeyProvider = std::function<Async<SonioxCredential>()>;

// One POST to the key endpoint. Throws TaskCancelled, or ServiceError "soniox_key" for any failure:
// a status other than 200, a reply body of 16,384 bytes or more (refused while it arrives), a body
// that does not decode, an empty, unreadable or nearly expired key, and transport failures.
Async<SonioxCredential> requestTemporaryKey(std::string keyURL, std::string origin, tavik::platform::ClockRef wall);

// A provider over requestTemporaryKey.
SonioxKeyProvider temporaryKeyProvider(const SonioxEndpoints& endpoints, tavik::platform::ClockRef wall);

} // namespace TavikServices
