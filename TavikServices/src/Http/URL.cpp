/*
 * Splits an address into scheme, host, port and request target with libcurl's URL parser, and
 * tells whether a host is this machine. Scheme and host come out in lower case, and IPv6 brackets
 * are removed, which is the form isLoopback() compares. Input that does not fit gives nullopt, not
 * an exception.
 */
#include "Http/URL.hpp"

#include <arpa/inet.h>
#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <memory>

namespace TavikServices {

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
    // The flag lets libcurl accept schemes it cannot transfer itself; the port step below decides
    // about them.
    if (curl_url_set(url.get(), CURLUPART_URL, owned.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK)
        return std::nullopt;
    // Copies the part into a std::string, because libcurl's buffer has to be released with
    // curl_free.
    auto part = [&](CURLUPart which, unsigned flags = 0) -> std::optional<std::string> {
        char* value = nullptr;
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
    if (parsed.host.size() > 2 && parsed.host.front() == '[' && parsed.host.back() == ']')
        parsed.host = std::string(parsed.host.begin() + 1, parsed.host.end() - 1);
    std::transform(parsed.host.begin(), parsed.host.end(), parsed.host.begin(),
                   [](unsigned char c) { return std::tolower(c); });
    // Without a flag for default ports, libcurl reports only a port written in the address.
    // Otherwise the scheme supplies it, and a scheme without a known default is rejected.
    if (auto port = part(CURLUPART_PORT)) {
        int value = std::stoi(*port);
        if (value <= 0 || value > 65535) return std::nullopt;
        parsed.port = static_cast<std::uint16_t>(value);
    } else if (parsed.scheme == "https" || parsed.scheme == "wss") {
        parsed.port = 443;
    } else if (parsed.scheme == "http" || parsed.scheme == "ws") {
        parsed.port = 80;
    } else {
        return std::nullopt;
    }
    if (auto path = part(CURLUPART_PATH); path && !path->empty()) parsed.target = std::move(*path);
    else parsed.target.push_back('/');
    // The query comes without its question mark. A fragment is not read, so it never reaches the
    // target.
    if (auto query = part(CURLUPART_QUERY)) {
        parsed.target.push_back('?');
        parsed.target.append(*query);
    }
    return parsed;
}

} // namespace TavikServices
