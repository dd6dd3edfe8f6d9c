/*
 * Checks how parseURL splits an address into host, port and target, and which parsed hosts
 * isLoopback accepts, using one table of addresses per test.
 */
#include <gtest/gtest.h>

#include "Http/URL.hpp"

namespace TavikServices {
namespace {

TEST(ParseURL, AddressesMustNameTheirHost) {
    struct Case {
        const char* text;
        bool parsed;
        const char* host;
        int port;
        const char* target;
    };
    // A missing port comes from the scheme (443 for https, 80 for http) and a missing path becomes
    // "/". The host is lowercased and loses its IPv6 brackets, so "[::1]" is stored as "::1".
    const Case cases[] = {
        {"https://example.org/feed.xml", true, "example.org", 443, "/feed.xml"},
        {"wss://[::1]:8443/stream?x=1", true, "::1", 8443, "/stream?x=1"},
        {"http://LOCALHOST", true, "localhost", 80, "/"},
        {"https:///feed.xml", false, "", 0, ""},
        {"https://", false, "", 0, ""},
        {"example.org/feed.xml", false, "", 0, ""},
        {"ftp://example.org/", false, "", 0, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        const auto url = parseURL(c.text);
        ASSERT_EQ(url.has_value(), c.parsed);
        // A refused address has no fields to compare.
        if (!url) continue;
        EXPECT_EQ(url->host, c.host);
        EXPECT_EQ(url->port, c.port);
        EXPECT_EQ(url->target, c.target);
    }
}

TEST(ParseURL, LoopbackIsOnlyTheNumericRangeTheIPv6AddressAndLocalhost) {
    struct Case {
        const char* text;
        bool loopback;
    };
    const Case cases[] = {
        {"ws://127.0.0.1:9/s", true},
        {"ws://127.255.3.4/s", true},
        {"ws://[::1]:9/s", true},
        {"ws://localhost/s", true},
        {"ws://LocalHost:80/s", true},
        {"ws://127.example.net/s", false},
        {"ws://127.0.0.1.example.net/s", false},
        {"ws://127.0.0.1.nip.io/s", false},
        {"ws://localhost.example.net/s", false},
        {"ws://128.0.0.1/s", false},
        {"ws://[::2]/s", false},
        {"ws://[::ffff:8.8.8.8]/s", false},
        {"ws://example.org/s", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        const auto url = parseURL(c.text);
        ASSERT_TRUE(url.has_value());
        EXPECT_EQ(url->isLoopback(), c.loopback);
    }
}

} // namespace
} // namespace TavikServices
