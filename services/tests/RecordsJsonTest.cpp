/*
 * Checks JSON values from text to records and back: parsing into a value, comparing, dumping to
 * text, encoding records and decoding them again. The encode tests state their expected result as
 * parsed text, so they lean on the equality rules that have a test of their own. Because equality
 * tells unsigned, signed and floating numbers apart, a comparison with parsed text checks a
 * field's number kind as well as its value.
 */
#include <cmath>
#include <limits>
#include <map>
#include <string>

#include <gtest/gtest.h>

#include "Records/CaptionRecords.hpp"
#include "records/RecordTestSupport.hpp"

namespace TavikServices {
namespace {

// Unsigned is tried first, then signed, then double, and the value decides rather than the
// spelling: 1e3 is the unsigned 1000. One past either integer limit becomes a double instead of an
// error.
TEST(RecordsJson, NumbersReadIntoTheFirstFittingCase) {
    struct Case {
        const char* text;
        JSON expected;
    };
    const Case cases[] = {
        {"5", JSON::uint(5)},
        {"-5", JSON::integer(-5)},
        {"5.5", JSON::number(5.5)},
        {"0", JSON::uint(0)},
        {"18446744073709551615", JSON::uint(std::numeric_limits<std::uint64_t>::max())},
        {"-9223372036854775808", JSON::integer(std::numeric_limits<std::int64_t>::min())},
        {"18446744073709551616", JSON::number(18446744073709551616.0)},
        {"-9223372036854775809", JSON::number(-9223372036854775809.0)},
        {"1e3", JSON::uint(1000)},
        {"\"5\"", JSON::string("5")},
        {"true", JSON::boolean(true)},
        {"null", JSON::null()},
        {"[]", JSON::array()},
        {"{}", JSON::object()},
        {" \n[1,-1,1.5]\t", JSON::array({JSON::uint(1), JSON::integer(-1), JSON::number(1.5)})},
    };
    for (const auto& c : cases) EXPECT_EQ(JSON::parse(c.text), c.expected) << c.text;
    EXPECT_NE(JSON::parse("1"), JSON::boolean(true));
}

TEST(RecordsJson, UnreadableTextFails) {
    // 1e400 is beyond the range of a double, and the byte 0xFF cannot occur in UTF-8.
    for (const char* text : {"", "{", "[1,]", "{} {}", "1e400", "nul", "\"\xff\"", "{\"a\" 1}"})
        EXPECT_THROW(JSON::parse(text), JsonError) << text;
    // The brackets balance, so only a limit on nesting depth can refuse this text.
    std::string deep(600, '[');
    deep += std::string(600, ']');
    EXPECT_THROW(JSON::parse(deep), JsonError);
}

// Bytes after the document, a NUL among them, or a byte-order mark before it: not one JSON text.
TEST(RecordsJson, OnlyTheWholeTextIsADocument) {
    using namespace std::string_literals;
    // The s suffix keeps each literal's full length. As a plain C string "{}\0" would end at the
    // NUL and look like a valid "{}".
    const std::string cases[] = {
        "{\"appLanguage\":\"en\"}\0 not json {{{"s,
        "{}\0"s,
        "\0{}"s,
        "[1,\0 2]"s,
        "\"a\0b\""s,
        "\xEF\xBB\xBF{}"s,
        "{} x"s,
    };
    for (const std::string& text : cases) EXPECT_THROW(JSON::parse(text), JsonError) << ::testing::PrintToString(text);
    EXPECT_EQ(JSON::parse("{}\n\t "s), JSON::object());
}

TEST(RecordsJson, EqualityKeepsNumberCasesApartAndIgnoresMemberOrder) {
    EXPECT_NE(JSON::uint(1), JSON::integer(1));
    EXPECT_NE(JSON::uint(1), JSON::number(1));
    EXPECT_NE(JSON::integer(1), JSON::number(1));
    // NaN differs from itself, so a value holding one cannot be checked by comparing it with its
    // own copy.
    EXPECT_NE(JSON::number(NAN), JSON::number(NAN));
    EXPECT_EQ(JSON::number(0.0), JSON::number(-0.0));
    EXPECT_EQ(JSON::parse(R"({"a":1,"b":[true,null]})"), JSON::parse(R"({"b":[true,null],"a":1})"));
    EXPECT_NE(JSON::parse("[1,2]"), JSON::parse("[2,1]"));
    // Precomposed and decomposed "é".
    EXPECT_EQ(JSON::string("caf\xC3\xA9"), JSON::string("cafe\xCC\x81"));
    EXPECT_NE(JSON::string("cafe"), JSON::string("caf\xC3\xA9"));
}

TEST(RecordsJson, WritingRoundTripsAndEscapes) {
    JSON::Object object;
    object.emplace("text", JSON::string("a\"b\\c\n\x01\xE4\xB8\xAD"));
    object.emplace("n", JSON::integer(-3));
    object.emplace("d", JSON::number(0.85));
    object.emplace("list", JSON::array({JSON::null(), JSON::boolean(false), JSON::uint(7)}));
    const JSON value = JSON::object(object);
    const std::string text = value.dump();
    // Members come out sorted by key, whatever the order of insertion. The literal is split
    // because a raw string would not turn \xE4 into a byte; the character itself is written
    // unescaped.
    EXPECT_EQ(text, R"({"d":0.85,"list":[null,false,7],"n":-3,"text":"a\"b\\c\n\u0001)" "\xE4\xB8\xAD" R"("})");
    // This holds because -3 reads back as signed and 7 as unsigned. A signed 3 would come back
    // unsigned and compare unequal.
    EXPECT_EQ(JSON::parse(text), value);
    EXPECT_THROW(JSON::number(INFINITY).dump(), JsonError);
    EXPECT_THROW(JSON::number(NAN).dump(), JsonError);
}

TEST(RecordsJson, EncodeUsesSnakeCaseAndKeepsMapKeys) {
    EXPECT_EQ(JSON::encode(SampleRange{0, 1600}), JSON::parse(R"({"start":0,"end":1600})"));
    const JSON range = JSON::encode(SampleRange{0, 1600});
    EXPECT_EQ(range.find("start")->kind(), JSON::Kind::uint);

    // Map keys are data, not field names, so neither the hyphen nor the capitals are converted.
    std::map<std::string, double> probabilities{{"zh-CN", 0.75}, {"en_US", 0.25}};
    EXPECT_EQ(JSON::encode(probabilities), JSON::parse(R"({"zh-CN":0.75,"en_US":0.25})"));

    // An empty optional leaves its key out instead of writing null.
    EXPECT_EQ(JSON::encode(TranslationRun{"x", std::nullopt}), JSON::parse(R"({"text":"x"})"));
    EXPECT_EQ(JSON::encode(TranslationRun{"x", SampleRange{1, 2}}),
              JSON::parse(R"({"text":"x","source_range":{"start":1,"end":2}})"));
    EXPECT_EQ(JSON::encode(std::vector<CaptionKey>{{1, 2, 3}}),
              JSON::parse(R"([{"source":1,"epoch":2,"segment":3}])"));
    // A float is written as its exact double value.
    EXPECT_EQ(JSON::encode(SpeakerFrame{{0, 1}, {0.1f, 1.0f}}),
              JSON::parse(R"({"range":{"start":0,"end":1},"probabilities":[0.10000000149011612,1]})"));
    // NaN is refused while encoding, before any text is written.
    EXPECT_THROW(JSON::encode(SpeakerFrame{{0, 1}, {NAN}}), JsonError);
}

TEST(RecordsJson, KeysConvertBackToFieldNames) {
    // An underscore between letters goes and the next letter is capitalised; leading and trailing
    // ones stay. A name already in camel case passes through unchanged.
    const std::pair<const char*, const char*> cases[] = {
        {"source_revision", "sourceRevision"},
        {"language_detection_disabled", "languageDetectionDisabled"},
        {"sourceRevision", "sourceRevision"},
        {"text", "text"},
        {"_private_key_", "_privateKey_"},
        {"__", "__"},
    };
    for (const auto& [key, field] : cases) EXPECT_EQ(fieldNameFromKey(key), field) << key;
}

TEST(RecordsJson, IntegerFieldsCheckWidthAndSign) {
    // The largest 64-bit value must survive exactly; a detour through double would round it up to
    // 2^64.
    EXPECT_EQ(decodeJsonText<SampleRange>(R"({"start":0,"end":18446744073709551615})").end,
              std::numeric_limits<std::uint64_t>::max());
    // Nothing is coerced: true and "1" are not taken for 1, and 1e20, though whole, exceeds the
    // unsigned limit of about 1.8e19.
    for (const char* text : {R"({"start":-1,"end":2})", R"({"start":1.5,"end":2})", R"({"start":"1","end":2})",
                             R"({"start":true,"end":2})", R"({"start":1e20,"end":2})"})
        EXPECT_THROW(decodeJsonText<SampleRange>(text), JsonError) << text;
    // Accepted under the field name as well as the snake_case key.
    EXPECT_EQ(decodeJsonText<TranslationRun>(R"({"text":"x","sourceRange":{"start":1,"end":2}})").sourceRange,
              (SampleRange{1, 2}));
}

} // namespace
} // namespace TavikServices
