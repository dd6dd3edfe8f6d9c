#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace TavikServices {

// The parts of an absolute URL that a client connects with.
struct ParsedURL {
    std::string scheme; // lower case
    std::string host;   // without brackets for IPv6
    std::uint16_t port = 0; // explicit, or the scheme's default
    std::string target; // path and query, at least "/"

    // A numeric address of 127.0.0.0/8, the IPv6 address ::1, or "localhost"; never another name.
    bool isLoopback() const;
};

// Percent-encodes everything but unreserved characters and, when `keepSlash`, "/".
std::string percentEncoded(std::string_view text, bool keepSlash);

// The "file://" URL of an absolute path, every byte outside the unreserved set escaped, so that a
// path holding "%", "#" or "?" comes back unchanged from filePathOfURL.
std::string fileURL(std::string_view absolutePath);
// The path of a "file://" URL (also "file://localhost/"), percent escapes decoded; other text is
// taken as a path as it is.
std::string filePathOfURL(std::string_view url);

// Parses with libcurl's URL parser; nullopt for text that is not an absolute URL with a host.
std::optional<ParsedURL> parseURL(std::string_view text);

} // namespace TavikServices
