/*
 * Pins down the text and bytes exchanged with the speech service and the rules applied to decoded
 * records. Outgoing messages are compared as parsed JSON or exact bytes; incoming ones are decoded
 * from literals, with malformed input expected to throw JsonError. Decoding checks structure,
 * while a credential's key and date are judged later by expiration(), which throws a ServiceError
 * instead. The remaining tests cover which remote errors count as recoverable and how locale names
 * map to the service's language codes.
 */
#include "Soniox/SonioxRecords.hpp"

#include <gtest/gtest.h>

#include <algorithm>

#include "Foundation/ServiceError.hpp"
#include "Records/Json.hpp"
#include "ServiceTestSupport.hpp"

using namespace TavikServices;
using namespace std::chrono_literals;
using tavik::platform::Instant;

TEST(SonioxRecords, ConfigurationMessageHoldsExactlyTheTenMembers) {
    // Comparing parsed values keeps whitespace out of the test, while an extra or missing member
    // still fails it. The two flags differ so that swapping them would show: the first sets
    // language_hints_strict, the second enable_speaker_diarization.
    JSON message = JSON::parse(configurationMessage("k-123", {"en", "de"}, true, false));
    JSON expected = JSON::parse(R"({"api_key":"k-123","model":"stt-rt-v5","audio_format":"pcm_f32le",
        "sample_rate":16000,"num_channels":1,"language_hints":["en","de"],"language_hints_strict":true,
        "enable_language_identification":true,"enable_endpoint_detection":true,"enable_speaker_diarization":false})");
    EXPECT_EQ(message, expected);

    // An empty language list must still be sent as an empty array, not left out. Both flags are
    // inverted from the call above.
    JSON empty = JSON::parse(configurationMessage("k", {}, false, true));
    EXPECT_EQ(*empty.find("language_hints"), JSON::array());
    EXPECT_EQ(*empty.find("language_hints_strict"), JSON::boolean(false));
    EXPECT_EQ(*empty.find("enable_speaker_diarization"), JSON::boolean(true));
}

TEST(SonioxRecords, ControlFramesAndAudioEncoding) {
    EXPECT_EQ(keepAliveMessage(), R"({"type":"keepalive"})");
    EXPECT_EQ(keepAliveMessage().size(), 20u);
    const float samples[] = {1.0f, -0.5f};
    // Samples are raw little-endian 32-bit floats: 1.0f is 0x3F800000, sent as 00 00 80 3f, and
    // -0.5f is 0xBF000000. The explicit length 8 is needed because the literal contains zero
    // bytes, at which a plain C string would end.
    EXPECT_EQ(audioFrame(samples, 2), std::string("\x00\x00\x80\x3f\x00\x00\x00\xbf", 8));
}

TEST(SonioxRecords, ResponsesDecodeWithOptionalMembersAbsent) {
    SonioxResponse onlyTokens = SonioxResponse::decode(R"({"tokens":[]})");
    EXPECT_EQ(onlyTokens.tokens, std::vector<SonioxResponse::Token>{});
    // These are optionals, so the test is for presence: an absent `finished` differs from one that
    // is false. Likewise `tokens` above is present but empty, whereas in the next reply it is
    // absent.
    EXPECT_FALSE(onlyTokens.finished || onlyTokens.error_code || onlyTokens.error_type ||
                 onlyTokens.final_audio_proc_ms || onlyTokens.total_audio_proc_ms);

    SonioxResponse finished = SonioxResponse::decode(R"({"finished":true,"extra":{"a":1}})");
    EXPECT_EQ(finished.finished, true);
    EXPECT_FALSE(finished.tokens);

    // Times may be whole or fractional numbers, and a null start_ms decodes like a missing one.
    SonioxResponse full = SonioxResponse::decode(
        R"({"tokens":[{"text":"Hi","is_final":true,"start_ms":10,"end_ms":20.5,"language":"en","speaker":"1"},
                      {"text":" there","is_final":false,"start_ms":null}],
            "error_code":503,"error_type":"busy","final_audio_proc_ms":20,"total_audio_proc_ms":40.5})");
    ASSERT_EQ(full.tokens->size(), 2u);
    EXPECT_EQ((*full.tokens)[0], (SonioxResponse::Token{"Hi", true, 10.0, 20.5, "en", "1"}));
    EXPECT_EQ((*full.tokens)[1], (SonioxResponse::Token{" there", false, {}, {}, {}, {}}));
    EXPECT_EQ(full.error_code, 503);
    EXPECT_EQ(full.total_audio_proc_ms, 40.5);

    // Inside a token, text and is_final are both required. A member of the wrong type, a root that
    // is not an object and text that is not JSON are refused as well.
    for (const char* bad : {R"({"tokens":[{"text":"a"}]})", R"({"tokens":[{"is_final":true}]})",
                            R"({"finished":"yes"})", R"([1])", "not json", R"({"tokens":{}})"}) {
        SCOPED_TRACE(bad);
        EXPECT_THROW(SonioxResponse::decode(bad), JsonError);
    }
}

TEST(SonioxRecords, CredentialExpiryNeedsMoreThanThirtySecondsAndAKey) {
    Instant now = *parseInternetDateTime("2030-01-01T00:00:00Z");
    struct Case {
        const char* apiKey;
        const char* expiresAt;
        bool valid;
    };
    // The limit is strict: at 00:00:00Z an expiry of 00:00:30Z fails and one millisecond more
    // passes. 01:00:30+01:00 is the same instant as 00:00:30Z, so the offset must be applied
    // before comparing. February 30 is refused, not rolled over into March.
    const Case cases[] = {
        {"key", "2030-01-01T00:00:30Z", false},          // exactly 30 s left
        {"key", "2030-01-01T00:00:30.001Z", true},       // 30.001 s
        {"key", "2030-01-01T01:00:30+01:00", false},     // 30 s, written with an offset
        {"key", "2030-01-01T00:05:00Z", true},           // whole seconds
        {"", "2030-01-01T00:05:00Z", false},             // empty key
        {"key", "2030-01-01 00:05:00", false},           // not an internet date-time
        {"key", "2030-02-30T00:05:00Z", false},          // no such day
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.expiresAt);
        SonioxCredential credential{c.apiKey, c.expiresAt};
        if (c.valid) {
            // On success expiration() returns the parsed instant itself, without taking off the 30
            // s margin.
            EXPECT_EQ(credential.expiration(now), *parseInternetDateTime(c.expiresAt));
        } else {
            EXPECT_EQ(TavikServices::testing::serviceErrorOf([&] { credential.expiration(now); }),
                      ServiceError("soniox_key", "Soniox returned an expired or invalid temporary key"));
        }
    }
    // Fractions of a second survive parsing, and the origin is the Unix epoch: 1.5 s after it
    // gives 1500 ms.
    EXPECT_EQ(parseInternetDateTime("1970-01-01T00:00:01.5Z")->sinceOrigin, 1500ms);
}

TEST(SonioxRecords, CredentialDecodingNeedsBothStringMembers) {
    // "b" is no date, yet decoding accepts it: the member need only be a string. Unknown members
    // are ignored.
    EXPECT_EQ(SonioxCredential::decode(R"({"apiKey":"a","expiresAt":"b","other":1})").apiKey, "a");
    for (const char* bad : {R"({"apiKey":"a"})", R"({"apiKey":1,"expiresAt":"b"})", R"(["a"])"})
        EXPECT_THROW(SonioxCredential::decode(bad), JsonError) << bad;
}

TEST(SonioxRecords, RecoverableRemoteErrors) {
    for (int status : {401, 408, 413, 429, 500, 503}) EXPECT_TRUE(SonioxRemoteError(status, "x").isRecoverable()) << status;
    // Recoverability goes by individual codes, not by class: 502 is refused although 500 and 503
    // are accepted.
    for (int status : {400, 402, 404, 502}) EXPECT_FALSE(SonioxRemoteError(status, "x").isRecoverable()) << status;
    // This error type makes an otherwise unrecoverable 400 recoverable. The match is
    // case-sensitive, as the next line shows.
    EXPECT_TRUE(SonioxRemoteError(400, "temp_api_key_session_expired").isRecoverable());
    EXPECT_FALSE(SonioxRemoteError(400, "Temp_api_key_session_expired").isRecoverable());
}

TEST(SonioxRecords, LanguageCodes) {
    const auto& all = SonioxLanguages::all();
    // The list is not in code order, since "cy" comes last, so the lookups below search it
    // linearly.
    EXPECT_EQ(all.size(), 60u);
    EXPECT_EQ(all.front(), "af");
    EXPECT_EQ(all.back(), "cy");
    for (const char* listed : {"no", "tl"}) EXPECT_NE(std::find(all.begin(), all.end(), listed), all.end());
    for (const char* absent : {"nb", "nn", "fil"}) EXPECT_EQ(std::find(all.begin(), all.end(), absent), all.end());
    struct Case {
        const char* locale;
        const char* code;
    };
    // Region and script are cut off at either '-' or '_'. Both written forms of Norwegian map to
    // "no" and "fil" to "tl", because the list lacks the original codes; "yue" keeps its three
    // letters.
    for (const Case& c : {Case{"nb-NO", "no"}, Case{"nn", "no"}, Case{"fil-PH", "tl"}, Case{"pt-BR", "pt"},
                          Case{"yue-HK", "yue"}, Case{"en-US", "en"}, Case{"zh_Hant_TW", "zh"}})
        EXPECT_EQ(SonioxLanguages::code(c.locale), c.code) << c.locale;
}
