#pragma once

// Whether this build may update itself at all: only a release build, without experimental features
// or benchmarks, whose build information names an https feed and a 32-byte Ed25519 public key.
// Development builds fail the gate and offer no updates anywhere.

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Records/Json.hpp"

namespace TavikDesktop {

// The build-information keys of the feed's address and of the key its archives are signed with.
inline constexpr std::string_view updateFeedKey = "TavikUpdateFeedURL";
inline constexpr std::string_view updatePublicKeyKey = "TavikUpdatePublicEDKey";

using SigningKey = std::array<unsigned char, 32>;

bool releaseGate(const TavikServices::JSON& information);

// https as written, a host, and no user or password before it: the feed's address and every archive's.
bool isSecureUpdateURL(const std::string& url);
// Standard base64 of exactly `bytes` bytes, nothing around it.
std::optional<std::vector<unsigned char>> decodeExactBase64(const std::string& base64, std::size_t bytes);
std::optional<SigningKey> decodeSigningKey(const std::string& base64);

} // namespace TavikDesktop
