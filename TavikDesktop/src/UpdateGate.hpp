#pragma once

// Whether this build may update itself at all: only a release build, without experimental features
// or benchmarks, whose build information names an https feed and a 32-byte Ed25519 public key.
// Development builds fail the gate and offer no updates anywhere.

#include <string_view>

#include "Records/Json.hpp"

namespace TavikDesktop {

// The build-information keys of the feed's address and of the key its archives are signed with.
inline constexpr std::string_view updateFeedKey = "TavikUpdateFeedURL";
inline constexpr std::string_view updatePublicKeyKey = "TavikUpdatePublicEDKey";

bool releaseGate(const TavikServices::JSON& information);

} // namespace TavikDesktop
