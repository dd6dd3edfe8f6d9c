/*
 * Decides from the build information whether updates are offered, and holds the address and base64
 * checks that the feed parser also uses. An entry that is missing or of the wrong type counts
 * against the build.
 */
#include "updates/UpdateGate.hpp"

#include <sodium.h>

#include <algorithm>
#include <vector>

#include "Http/URL.hpp"

namespace TavikDesktop {
namespace {

// A missing flag is not false: the build must state it as a boolean.
bool isFalse(const TavikServices::JSON& information, std::string_view key) {
    const auto* entry = information.find(key);
    const auto* value = entry ? entry->asBool() : nullptr;
    return value && !*value;
}

const std::string* text(const TavikServices::JSON& information, std::string_view key) {
    const auto* entry = information.find(key);
    return entry ? entry->asString() : nullptr;
}

} // namespace

bool isSecureUpdateURL(const std::string& url) {
    constexpr std::string_view prefix = "https://";
    if (url.compare(0, prefix.size(), prefix) != 0) return false;
    const auto authorityEnd = url.find_first_of("/?#", prefix.size());
    // Only the part up to the first slash, question mark or hash is searched for '@', so one later
    // in the path is allowed. With a nine-character host the slash is at 17, and 17 - 8 = 9
    // characters are taken.
    const auto authority = std::string_view(url).substr(prefix.size(), authorityEnd == std::string::npos ? std::string::npos : authorityEnd - prefix.size());
    if (authority.empty() || authority.find('@') != std::string_view::npos) return false;
    auto parsed = TavikServices::parseURL(url);
    return parsed && parsed->scheme == "https" && !parsed->host.empty();
}

std::optional<std::vector<unsigned char>> decodeExactBase64(const std::string& base64, std::size_t bytes) {
    if (sodium_init() < 0) return std::nullopt;
    std::vector<unsigned char> decoded(base64.size() + 1);
    std::size_t length = 0;
    const char* end = nullptr;
    if (sodium_base642bin(decoded.data(), decoded.size(), base64.data(), base64.size(), nullptr, &length, &end,
                          sodium_base64_VARIANT_ORIGINAL) != 0)
        return std::nullopt;
    // Given an end pointer, the decoder stops at a foreign character and still succeeds, so
    // trailing text shows only in where it stopped.
    if (end != base64.data() + base64.size() || length != bytes) return std::nullopt;
    decoded.resize(length);
    return decoded;
}

std::optional<SigningKey> decodeSigningKey(const std::string& base64) {
    auto decoded = decodeExactBase64(base64, crypto_sign_PUBLICKEYBYTES);
    if (!decoded) return std::nullopt;
    SigningKey key;
    std::copy(decoded->begin(), decoded->end(), key.begin());
    return key;
}

bool releaseGate(const TavikServices::JSON& information) {
    const auto* entries = information.asObject();
    if (!entries || entries->empty()) return false;
    const auto* configuration = text(information, "TavikBuildConfiguration");
    if (!configuration || *configuration != "release") return false;
    if (!isFalse(information, "TavikExperimentalFeatures") || !isFalse(information, "TavikBenchmarkBuild")) return false;
    const auto* feed = text(information, updateFeedKey);
    if (!feed || !isSecureUpdateURL(*feed)) return false;
    const auto* key = text(information, updatePublicKeyKey);
    // The decoded key is dropped; only whether it decodes to 32 bytes counts.
    return key && decodeSigningKey(*key);
}

} // namespace TavikDesktop
