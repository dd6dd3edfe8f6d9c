#pragma once

// How long a recogniser may take to get ready, wherever it is made ready: the runtime's preparation
// of each recognition session, and a session's loading and warming of its on-device models. Long
// enough for a model to load on a small machine whose cores other programs share.

#include <chrono>
#include <string>

#include "Contracts/BackendNames.hpp"
#include "Foundation/ServiceError.hpp"

namespace TavikServices {

inline constexpr std::chrono::seconds recogniserPreparationDeadline{120};

// "asr_prepare_timeout" of the recogniser of `backend` for `locale`, naming both; argument "language".
ServiceError recogniserNotReady(const RecognitionBackendName& backend, const std::string& locale);

} // namespace TavikServices
