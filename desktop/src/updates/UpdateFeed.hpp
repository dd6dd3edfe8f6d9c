#pragma once

// The update feed and its archives. The feed is JSON:
//   {"items":[{"version":"1.5.0","url":"https://…/Tavik-1.5.0.tar.gz","length":1234,
//              "edSignature":"<standard base64 of the 64-byte Ed25519 signature of the archive>"}]}
// read strictly: exactly these members, each of its type, an https address with a host, a length
// above zero, a signature of 64 bytes. Anything else makes the whole feed invalid.

#include <array>
#include <compare>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "updates/UpdateGate.hpp"

namespace TavikDesktop {

// A version of one to four dot-separated numbers ("1.4", "1.4.0.12"), compared number by number
// (missing numbers count as 0).
class UpdateVersion {
public:
    static std::optional<UpdateVersion> parse(std::string_view text);
    const std::string& text() const noexcept { return text_; }
    friend std::strong_ordering operator<=>(const UpdateVersion& a, const UpdateVersion& b);
    friend bool operator==(const UpdateVersion& a, const UpdateVersion& b) { return (a <=> b) == 0; }

private:
    std::string text_;
    std::array<std::uint32_t, 4> numbers_{};
};

struct UpdateItem {
    UpdateVersion version;
    std::string url;
    std::int64_t length = 0;
    std::array<unsigned char, 64> signature{};
};

// A feed that breaks the rules above; what() says which rule.
class UpdateFeedError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

inline constexpr std::int64_t maximumArchiveBytes = std::int64_t{1} << 30;

// Throws UpdateFeedError.
std::vector<UpdateItem> parseUpdateFeed(std::string_view text);

// The newest item above `current`; none when every item is the running version or older.
std::optional<UpdateItem> newestUpdate(const std::vector<UpdateItem>& items, const UpdateVersion& current);

// The archive is exactly the announced length and carries the item's signature under `key`.
bool verifyArchive(std::string_view archive, const UpdateItem& item, const SigningKey& key);

// For publishing a release: the feed item of `archive`, signed with the 64-byte Ed25519 secret key.
UpdateItem signedUpdateItem(const UpdateVersion& version, std::string url, std::string_view archive,
                            const std::array<unsigned char, 64>& secretKey);
// The item as the feed holds it.
std::string encodeUpdateItem(const UpdateItem& item);

} // namespace TavikDesktop
