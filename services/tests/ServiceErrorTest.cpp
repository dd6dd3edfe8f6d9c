/*
 * Checks the error value used by the services: its text, its diagnostic code, nesting, equality
 * and JSON form. Code and message make up the description, while the diagnostic code comes from
 * the reason if there is one and otherwise from the code. Wrapping turns the inner description
 * into the new message but keeps the innermost reason, so the original cause stays visible through
 * several layers.
 */
#include "Foundation/ServiceError.hpp"
#include "Records/Json.hpp"

#include <gtest/gtest.h>

#include <stdexcept>

using TavikServices::ServiceError;

// A code passes unchanged if it has 1 to 64 characters, all of them lower-case ASCII letters or
// underscores; anything else becomes "unknown".
TEST(ServiceErrorTest, SafeDiagnosticCode) {
    struct Case {
        std::string input;
        std::string expected;
    };
    // The longest code that passes; one more letter makes it "unknown".
    const std::string a64(64, 'a');
    const std::vector<Case> cases = {
        {"", "unknown"},
        {a64, a64},
        {a64 + "a", "unknown"},
        {"http_size", "http_size"},
        {"source_failed", "source_failed"},
        {"_", "_"},
        {"code1", "unknown"},
        {"Closed", "unknown"},
        {"a-b", "unknown"},
        {"error.generic", "unknown"},
        {"a b", "unknown"},
        {"caf\xC3\xA9", "unknown"},      // precomposed lower-case é
        {"cafe\xCC\x81", "unknown"},     // e + combining acute
        {"a\r\n", "unknown"},
    };
    for (const auto& c : cases) EXPECT_EQ(ServiceError::safeDiagnosticCode(c.input), c.expected) << c.input;
}

TEST(ServiceErrorTest, DescriptionAndDiagnosticCode) {
    ServiceError plain("closed", "Mailbox is closed");
    EXPECT_EQ(plain.description(), "closed: Mailbox is closed");
    EXPECT_STREQ(plain.what(), "closed: Mailbox is closed");
    EXPECT_EQ(plain.diagnosticCode(), "closed");
    // The reason wins even when it is unusable: "Upper" gives "unknown" and does not fall back to
    // the valid code "closed".
    ServiceError badReason("closed", "Mailbox is closed", std::string("Upper"));
    EXPECT_EQ(badReason.diagnosticCode(), "unknown");
    EXPECT_EQ(ServiceError("x", "y", std::string("inner")).diagnosticCode(), "inner");
}

TEST(ServiceErrorTest, WrappingKeepsInnermostReasonAndArguments) {
    ServiceError::Arguments args{{"queued", "1"}, {"capacity", "1"}};
    ServiceError full("backpressure", "Bounded mailbox is full", std::nullopt, args);
    // The inner error has no reason, so its code becomes the reason.
    ServiceError once = ServiceError::wrapping("translation_result", full);
    EXPECT_EQ(once.code(), "translation_result");
    EXPECT_EQ(once.message(), "backpressure: Bounded mailbox is full");
    EXPECT_EQ(once.reason(), "backpressure");
    EXPECT_EQ(once.arguments(), args);

    // Now a reason exists and is kept; just the message grows by another prefix.
    ServiceError twice = ServiceError::wrapping("source_failed", once);
    EXPECT_EQ(twice.message(), "translation_result: backpressure: Bounded mailbox is full");
    EXPECT_EQ(twice.reason(), "backpressure");

    // An ordinary exception has no code to pass on, so its reason is "generic" and its what() text
    // is the message.
    ServiceError other = ServiceError::wrapping("translation_result", std::runtime_error("disk on fire"));
    EXPECT_EQ(other.message(), "disk on fire");
    EXPECT_EQ(other.reason(), "generic");
    EXPECT_FALSE(other.arguments());

    // The ServiceError inside the pointer must be recognised, or its reason would be lost.
    ServiceError viaPtr =
        ServiceError::wrapping("retirement_failed", std::make_exception_ptr(ServiceError("closed", "Mailbox is closed")));
    EXPECT_EQ(viaPtr.message(), "closed: Mailbox is closed");
    EXPECT_EQ(viaPtr.reason(), "closed");
}

TEST(ServiceErrorTest, EqualityUsesCanonicalEquivalence) {
    // The accented letter is one code point here and a letter plus combining accent below. The
    // bytes differ, but both the message and the argument key must compare as equal.
    ServiceError precomposed("c", "caf\xC3\xA9", std::nullopt, ServiceError::Arguments{{"k\xC3\xA9", "v"}});
    ServiceError decomposed("c", "cafe\xCC\x81", std::nullopt, ServiceError::Arguments{{"ke\xCC\x81", "v"}});
    EXPECT_EQ(precomposed, decomposed);
    // A reason equal to the code is still different from no reason, although both give the same
    // diagnostic code; likewise empty arguments differ from absent ones.
    EXPECT_NE(ServiceError("c", "m"), ServiceError("c", "m", std::string("c")));
    EXPECT_NE(ServiceError("c", "m"), ServiceError("c", "m", std::nullopt, ServiceError::Arguments{}));
    ServiceError::Arguments first;
    first["a"] = "1";
    first["b"] = "2";
    ServiceError::Arguments second;
    second["b"] = "2";
    second["a"] = "1";
    EXPECT_EQ(ServiceError("c", "m", std::nullopt, first), ServiceError("c", "m", std::nullopt, second));
}

TEST(ServiceErrorTest, JsonRoundTrip) {
    // Unknown members are ignored when reading, and absent optional fields are left out when
    // writing.
    ServiceError minimal = ServiceError::fromJson(R"({"code":"closed","message":"Mailbox is closed","extra":1})");
    EXPECT_FALSE(minimal.reason());
    EXPECT_FALSE(minimal.arguments());
    EXPECT_EQ(minimal.toJson(), R"({"code":"closed","message":"Mailbox is closed"})");

    // For the optional fields null means absent; for the code it is an error, as the list below
    // shows.
    ServiceError nulls = ServiceError::fromJson(R"({"code":"c","message":"m","reason":null,"arguments":null})");
    EXPECT_EQ(nulls, ServiceError("c", "m"));

    ServiceError full("c", "m", std::string("r"), ServiceError::Arguments{{"Key_X", "v"}});
    EXPECT_EQ(ServiceError::fromJson(full.toJson()), full);
    // Argument keys are data and must keep their spelling, capitals and underscores included.
    EXPECT_NE(full.toJson().find("\"Key_X\""), std::string::npos);

    // Missing or mistyped fields, a value that is not an object and broken JSON all raise the same
    // error type.
    for (const char* bad : {R"({"message":"m"})", R"({"code":null,"message":"m"})", R"({"code":1,"message":"m"})",
                            R"({"code":"c","message":"m","reason":2})", R"({"code":"c","message":"m","arguments":[]})",
                            R"({"code":"c","message":"m","arguments":{"a":1}})", "[]", "{"}) {
        EXPECT_THROW(ServiceError::fromJson(bad), TavikServices::JsonError) << bad;
    }
}
