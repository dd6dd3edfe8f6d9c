/*
 * Turns the text of an update feed into checked items, picks the newest one above the running
 * version and checks a downloaded archive against it. Parsing comes first and throws at the first
 * broken rule, so the later steps get items whose address, length and signature size have already
 * been checked. The last two functions go the other way: they sign an archive and write its item
 * with the four members the parser expects.
 */
#include "updates/UpdateFeed.hpp"

#include <sodium.h>

#include <algorithm>
#include <charconv>

#include "Records/Json.hpp"

namespace TavikDesktop {

using TavikServices::JSON;

namespace {

// The kind is checked before the value is returned, so readItem can dereference asString() or
// asUint() without a null test.
const JSON& member(const JSON::Object& object, std::string_view name, JSON::Kind kind, const char* what) {
    auto found = object.find(name);
    if (found == object.end() || found->second.kind() != kind)
        throw UpdateFeedError(std::string("update item without a valid ") + what);
    return found->second;
}

UpdateItem readItem(const JSON& json) {
    const auto* object = json.asObject();
    if (!object) throw UpdateFeedError("update item is not an object");
    // Together with the four lookups below, this count refuses unknown members: an extra one makes
    // five, and one in place of a required member makes a lookup fail.
    if (object->size() != 4) throw UpdateFeedError("update item with other members than version, url, length and edSignature");
    UpdateItem item;
    auto version = UpdateVersion::parse(*member(*object, "version", JSON::Kind::string, "version").asString());
    if (!version) throw UpdateFeedError("update item without a valid version");
    item.version = *version;
    item.url = *member(*object, "url", JSON::Kind::string, "url").asString();
    if (!isSecureUpdateURL(item.url)) throw UpdateFeedError("update item without a valid url");
    const auto length = *member(*object, "length", JSON::Kind::uint, "length").asUint();
    // Compared while still unsigned, so a huge number cannot turn negative in the cast below. The
    // largest length let through is 1073741824.
    if (length == 0 || length > static_cast<std::uint64_t>(maximumArchiveBytes))
        throw UpdateFeedError("update item without a valid length");
    item.length = static_cast<std::int64_t>(length);
    auto signature =
        decodeExactBase64(*member(*object, "edSignature", JSON::Kind::string, "edSignature").asString(), item.signature.size());
    if (!signature) throw UpdateFeedError("update item without a valid edSignature");
    std::copy(signature->begin(), signature->end(), item.signature.begin());
    return item;
}

} // namespace

// Reads a number, then a dot, until the text ends right after a number. "1.4" fills 1 and 4 and
// leaves two zeros; "1." fails because nothing follows the dot.
std::optional<UpdateVersion> UpdateVersion::parse(std::string_view text) {
    UpdateVersion version;
    version.text_ = std::string(text);
    std::size_t count = 0;
    const char* position = text.data();
    const char* end = text.data() + text.size();
    while (true) {
        // The order matters: the count guards the array against a fifth number, and the end test
        // guards the read of *position.
        if (count == version.numbers_.size() || position == end || *position < '0' || *position > '9') return std::nullopt;
        auto [next, error] = std::from_chars(position, end, version.numbers_[count++]);
        // A number above 4294967295 does not fit and refuses the whole version.
        if (error != std::errc()) return std::nullopt;
        position = next;
        if (position == end) return version;
        if (*position++ != '.') return std::nullopt;
    }
}

// The text takes no part, so "1.4" and "1.4.0" are equal although they are written differently.
std::strong_ordering operator<=>(const UpdateVersion& a, const UpdateVersion& b) {
    return a.numbers_ <=> b.numbers_;
}

std::vector<UpdateItem> parseUpdateFeed(std::string_view text) {
    JSON feed;
    try {
        feed = JSON::parse(text);
    } catch (const TavikServices::JsonError&) {
        throw UpdateFeedError("update feed is not JSON");
    }
    const auto* object = feed.asObject();
    const auto* items = feed.find("items");
    if (!object || object->size() != 1 || !items || !items->asArray())
        throw UpdateFeedError("update feed is not an object with one member, items");
    std::vector<UpdateItem> read;
    // One bad item throws away those already read, even when it is older than the running version.
    for (const auto& item : *items->asArray()) read.push_back(readItem(item));
    return read;
}

// Both comparisons are strict: the running version is not offered again, and of two items with
// equal versions the first in the feed stays.
std::optional<UpdateItem> newestUpdate(const std::vector<UpdateItem>& items, const UpdateVersion& current) {
    std::optional<UpdateItem> newest;
    for (const auto& item : items)
        if (item.version > current && (!newest || item.version > newest->version)) newest = item;
    return newest;
}

bool verifyArchive(std::string_view archive, const UpdateItem& item, const SigningKey& key) {
    // sodium_init() returns 1 when the library is already started, so only a negative result is a
    // failure.
    if (sodium_init() < 0 || archive.size() != static_cast<std::size_t>(item.length)) return false;
    return crypto_sign_verify_detached(item.signature.data(), reinterpret_cast<const unsigned char*>(archive.data()),
                                       archive.size(), key.data()) == 0;
}

} // namespace TavikDesktop

namespace TavikDesktop {

UpdateItem signedUpdateItem(const UpdateVersion& version, std::string url, std::string_view archive,
                            const std::array<unsigned char, 64>& secretKey) {
    if (sodium_init() < 0) throw std::runtime_error("libsodium cannot start");
    UpdateItem item;
    item.version = version;
    item.url = std::move(url);
    item.length = static_cast<std::int64_t>(archive.size());
    crypto_sign_detached(item.signature.data(), nullptr, reinterpret_cast<const unsigned char*>(archive.data()),
                         archive.size(), secretKey.data());
    return item;
}

std::string encodeUpdateItem(const UpdateItem& item) {
    // The macro counts the terminating NUL: 64 signature bytes give 88 characters and a buffer of
    // 89.
    std::string signature(sodium_base64_ENCODED_LEN(item.signature.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
    sodium_bin2base64(signature.data(), signature.size(), item.signature.data(), item.signature.size(),
                      sodium_base64_VARIANT_ORIGINAL);
    signature.resize(signature.size() - 1); // the terminating NUL
    return JSON::object({{"version", JSON::string(item.version.text())},
                         {"url", JSON::string(item.url)},
                         {"length", JSON::uint(static_cast<std::uint64_t>(item.length))},
                         {"edSignature", JSON::string(signature)}})
        .dump();
}

} // namespace TavikDesktop
