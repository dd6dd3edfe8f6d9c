/*
 * Runs parseURL() over a table of accepted and rejected addresses and compares host, port and
 * target of the accepted ones.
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
    // Covers a written port, default ports, bracket removal, lower-casing and the "/" given to an
    // empty path.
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
        // A mismatch here ends the test, so later rows are not run.
        ASSERT_EQ(url.has_value(), c.parsed);
        // The remaining columns of rejected rows are only fillers.
        if (!url) continue;
        EXPECT_EQ(url->host, c.host);
        EXPECT_EQ(url->port, c.port);
        EXPECT_EQ(url->target, c.target);
    }
}

} // namespace
} // namespace TavikServices
