/*
 * Checks how a failed model download is described, classified and timed for a retry. A reply and a
 * fixed clock go into checkResponse, which either returns the status or throws a
 * ModelTransferError, and the tests read the kind, status and delay of that error. The delay it
 * carries is the raw hint from the headers; retryDelay then decides whether that hint, a default
 * of two seconds or no retry applies. The tables therefore test the parsing and the decision apart
 * from each other.
 */
#include "Download/ModelTransfer.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

using namespace TavikOnDevice;
using TavikServices::HTTPReply;

namespace {

// Every checkResponse call here gets this time, so a Retry-After date gives the same number of
// seconds on each run.
const auto kNow = std::chrono::system_clock::from_time_t(1700000000); // Tue, 14 Nov 2023 22:13:20 GMT

// The error checkResponse throws for a reply; fails the test when it returns instead.
ModelTransferError failureOf(const HTTPReply& reply) {
    try {
        checkResponse(reply, kNow);
    } catch (const ModelTransferError& error) {
        return error;
    }
    ADD_FAILURE() << "status " << reply.status << " was accepted";
    // ADD_FAILURE records the failure but does not leave the function, so some error must still be
    // returned for the caller to inspect.
    return ModelTransferError::storage();
}

} // namespace

TEST(ModelTransferError, TextFormNamesTheCaseAndItsPayload) {
    struct Case {
        ModelTransferError error;
        const char* text;
    };
    // A whole number of seconds keeps its ".0", a missing delay prints as nil, and quotes,
    // backslashes and line breaks in a path come out escaped, so the text stays on one line.
    const Case cases[] = {
        {ModelTransferError::http(404, std::nullopt), "http(404, nil)"},
        {ModelTransferError::http(503, 120.0), "http(503, Optional(120.0))"},
        {ModelTransferError::http(429, 2.5), "http(429, Optional(2.5))"},
        {ModelTransferError::http(503, -5.0), "http(503, Optional(-5.0))"},
        {ModelTransferError::http(503, 0.1), "http(503, Optional(0.1))"},
        {ModelTransferError::integrity("sub/config.json"), R"(integrity("sub/config.json"))"},
        {ModelTransferError::integrity("a\"b\\c\nd"), R"(integrity("a\"b\\c\nd"))"},
        {ModelTransferError::metadata(), "metadata"},
        {ModelTransferError::storage(), "storage"},
        {ModelTransferError::ownership(), "ownership"},
    };
    for (const Case& c : cases) EXPECT_STREQ(c.error.what(), c.text);
}

TEST(ModelTransferError, OnlyTheSixTemporaryStatusesHaveARetryDelayWithinAWeek) {
    const double inf = std::numeric_limits<double>::infinity();
    struct Case {
        std::int64_t status;
        std::optional<double> delay;
        std::optional<double> retry;
    };
    // The upper limit is inclusive: 604800 is 7 * 24 * 3600 seconds and is kept, while 700000
    // gives no retry at all instead of being cut to a week. Zero is a real hint and is not
    // replaced by the default.
    const Case cases[] = {
        {408, std::nullopt, 2.0}, {429, std::nullopt, 2.0}, {500, std::nullopt, 2.0},
        {502, std::nullopt, 2.0}, {503, std::nullopt, 2.0}, {504, std::nullopt, 2.0},
        {501, std::nullopt, std::nullopt}, {501, 30.0, std::nullopt}, {404, 30.0, std::nullopt},
        {503, 120.0, 120.0}, {503, 0.0, 0.0}, {503, 604800.0, 604800.0},
        {503, 700000.0, std::nullopt}, {503, inf, std::nullopt},
        // A negative or unreadable hint is no hint: the default applies.
        {503, -5.0, 2.0}, {429, std::nan(""), 2.0}, {429, -inf, 2.0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(ModelTransferError::http(c.status, c.delay).what());
        EXPECT_EQ(ModelTransferError::http(c.status, c.delay).retryDelay(), c.retry);
    }
    EXPECT_EQ(ModelTransferError::metadata().retryDelay(), std::nullopt);
    EXPECT_EQ(ModelTransferError::integrity("x").retryDelay(), std::nullopt);
}

TEST(CheckResponse, StatusesInThe200sAreReturnedAndOthersThrowHttp) {
    for (std::int64_t status : {200, 204, 206, 299}) EXPECT_EQ(checkResponse(HTTPReply{status, "", {}}, kNow), status);
    // 199 and 300 lie just outside the accepted range. With no headers the error must carry no
    // delay, as the two-second default belongs to retryDelay.
    for (std::int64_t status : {199, 300, 302, 404, 416, 503}) {
        ModelTransferError error = failureOf(HTTPReply{status, "", {}});
        EXPECT_EQ(error.kind(), ModelTransferError::Kind::http);
        EXPECT_EQ(error.status(), status);
        EXPECT_EQ(error.delay(), std::nullopt);
    }
    // No status at all: not an HTTP response.
    EXPECT_EQ(failureOf(HTTPReply{0, "", {}}), ModelTransferError::metadata());
}

TEST(CheckResponse, TheDelayComesFromRetryAfterThenRateLimit) {
    struct Case {
        const char* name;
        std::vector<std::pair<std::string, std::string>> headers;
        std::optional<double> delay;
    };
    // The date cases count from kNow: 22:13:30 less 22:13:20 is 10. A past date becomes 0, but a
    // negative number is passed on as it stands. A Retry-After value must be readable as a whole,
    // so "5 seconds" is not taken as 5 and RateLimit decides.
    const Case cases[] = {
        {"seconds", {{"Retry-After", "120"}}, 120.0},
        {"any case of the name", {{"retry-after", "7"}}, 7.0},
        {"C number syntax", {{"Retry-After", "0x10"}}, 16.0},
        {"exponent", {{"Retry-After", "1.5e1"}}, 15.0},
        {"negative", {{"Retry-After", "-5"}}, -5.0},
        {"date ten seconds ahead", {{"Retry-After", "Tue, 14 Nov 2023 22:13:30 GMT"}}, 10.0},
        {"date in the past", {{"Retry-After", "Tue, 14 Nov 2023 22:00:00 GMT"}}, 0.0},
        {"word falls through to RateLimit", {{"Retry-After", "soon"}, {"RateLimit", "default;r=0;t=42"}}, 42.0},
        {"number and text falls through", {{"Retry-After", "5 seconds"}, {"RateLimit", "t=9"}}, 9.0},
        {"unreadable and no RateLimit", {{"Retry-After", "later"}}, std::nullopt},
        {"RateLimit list form", {{"ratelimit", "limit=100, remaining=0, t=30"}}, 30.0},
        {"t= inside another parameter is not read", {{"RateLimit", "at=5"}}, std::nullopt},
        {"the whole t parameter after one that ends in t", {{"RateLimit", "limit=5;at=3;t=8"}}, 8.0},
        {"RateLimit without t", {{"RateLimit", "limit=5, remaining=0"}}, std::nullopt},
        {"no hint", {}, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ModelTransferError error = failureOf(HTTPReply{503, "", c.headers});
        ASSERT_EQ(error.kind(), ModelTransferError::Kind::http);
        // This must stop the test on a mismatch, because the next step dereferences error.delay()
        // whenever a delay is expected.
        ASSERT_EQ(error.delay().has_value(), c.delay.has_value());
        if (c.delay) {
            EXPECT_DOUBLE_EQ(*error.delay(), *c.delay);
        }
    }
    // The words for infinity and not-a-number parse, then give no retry delay of their own.
    EXPECT_TRUE(std::isinf(*failureOf(HTTPReply{503, "", {{"Retry-After", "inf"}}}).delay()));
    EXPECT_EQ(failureOf(HTTPReply{503, "", {{"Retry-After", "inf"}}}).retryDelay(), std::nullopt);
    // NaN never equals itself, so the test compares the default delay it leads to and not the
    // parsed value.
    EXPECT_EQ(failureOf(HTTPReply{503, "", {{"Retry-After", "nan"}}}).retryDelay(), 2.0);
}
