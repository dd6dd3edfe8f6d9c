#include "Http/URL.hpp"

#include <arpa/inet.h>
#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <memory>

namespace TavikServices {

std::string percentEncoded(std::string_view text, bool keepSlash) {
    static constexpr char digits[] = "0123456789ABCDEF";
    std::string out;
    for (char c : text) {
        // The unsigned value keeps bytes above 0x7F from giving a negative index into `digits`;
        // UTF-8 "é" (C3 A9) becomes "%C3%A9".
        auto u = static_cast<unsigned char>(c);
        bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                     c == '.' || c == '_' || c == '~' || (keepSlash && c == '/');
        if (plain) {
            out += c;
        } else {
            out += '%';
            out += digits[u >> 4];
            out += digits[u & 0x0f];
        }
    }
    return out;
}

std::string fileURL(std::string_view absolutePath) { return "file://" + percentEncoded(absolutePath, true); }

std::string filePathOfURL(std::string_view url) {
    std::string_view rest = url;
    if (rest.starts_with("file://")) {
        rest.remove_prefix(7);
        // Drops 9 of the 10 matched characters, so the slash that starts the absolute path stays.
        if (rest.starts_with("localhost/")) rest.remove_prefix(9);
    }
    auto hex = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    };
    std::string path;
    for (std::size_t i = 0; i < rest.size(); ++i) {
        // A "%" without two hex digits after it is kept literally, so "50%" stays "50%" while
        // "%2F" becomes "/".
        if (rest[i] == '%' && i + 2 < rest.size() && hex(rest[i + 1]) >= 0 && hex(rest[i + 2]) >= 0) {
            path.push_back(static_cast<char>(hex(rest[i + 1]) * 16 + hex(rest[i + 2])));
            i += 2;
        } else {
            path.push_back(rest[i]);
        }
    }
    return path;
}

bool ParsedURL::isLoopback() const {
    // Numeric addresses only: a name such as "127.example.net" may resolve anywhere.
    if (host == "localhost") return true;
    in_addr v4{};
    if (::inet_pton(AF_INET, host.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
    in6_addr v6{};
    return ::inet_pton(AF_INET6, host.c_str(), &v6) == 1 && IN6_IS_ADDR_LOOPBACK(&v6);
}

std::optional<ParsedURL> parseURL(std::string_view text) {
    std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> url(curl_url(), curl_url_cleanup);
    if (!url) return std::nullopt;
    // libcurl reads "https:///path" as the host "path"; an address must name its host itself.
    const auto authority = text.find("://");
    if (authority == std::string_view::npos || authority + 3 >= text.size() || text[authority + 3] == '/')
        return std::nullopt;
    std::string owned(text);
    // The flag accepts schemes that this libcurl build cannot transfer itself; the port selection
    // below decides which of them pass.
    if (curl_url_set(url.get(), CURLUPART_URL, owned.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK)
        return std::nullopt;
    auto part = [&](CURLUPart which, unsigned flags = 0) -> std::optional<std::string> {
        char* value = nullptr;
        // libcurl allocates `value`, so it is copied and then released with curl_free.
        if (curl_url_get(url.get(), which, &value, flags) != CURLUE_OK || !value) return std::nullopt;
        std::string out(value);
        curl_free(value);
        return out;
    };
    ParsedURL parsed;
    auto scheme = part(CURLUPART_SCHEME);
    auto host = part(CURLUPART_HOST);
    if (!scheme || !host || host->empty()) return std::nullopt;
    parsed.scheme = *scheme;
    std::transform(parsed.scheme.begin(), parsed.scheme.end(), parsed.scheme.begin(),
                   [](unsigned char c) { return std::tolower(c); });
    parsed.host = *host;
    // IPv6 hosts arrive as "[::1]"; inet_pton in isLoopback accepts them only without brackets.
    if (parsed.host.size() > 2 && parsed.host.front() == '[' && parsed.host.back() == ']')
        parsed.host = std::string(parsed.host.begin() + 1, parsed.host.end() - 1);
    std::transform(parsed.host.begin(), parsed.host.end(), parsed.host.begin(),
                   [](unsigned char c) { return std::tolower(c); });
    // Without a default-port flag, libcurl reports a port only when the URL names one. Port 0 is
    // refused.
    if (auto port = part(CURLUPART_PORT)) {
        int value = std::stoi(*port);
        if (value <= 0 || value > 65535) return std::nullopt;
        parsed.port = static_cast<std::uint16_t>(value);
    } else if (parsed.scheme == "https" || parsed.scheme == "wss") {
        parsed.port = 443;
    } else if (parsed.scheme == "http" || parsed.scheme == "ws") {
        parsed.port = 80;
    } else {
        // An unknown scheme passes only with an explicit port, since no default is known for it.
        return std::nullopt;
    }
    if (auto path = part(CURLUPART_PATH); path && !path->empty()) parsed.target = std::move(*path);
    else parsed.target.push_back('/');
    if (auto query = part(CURLUPART_QUERY)) {
        parsed.target.push_back('?');
        parsed.target.append(*query);
    }
    return parsed;
}

} // namespace TavikServices
