/*
 * Pins the JSON form in which a SessionConfiguration is stored, then the values derived from one.
 * encode() and decode() go through text, so the tests compare what would really be written and
 * read. defaultsWith() changes a single member of the defaults' document, so a refusal or a kept
 * default can be put down to that member. The last two tests set fields directly and use no JSON.
 */
#include "SessionConfiguration.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "Foundation/ServiceError.hpp"
#include "Records/RecordCoding.hpp"

using TavikServices::JSON;
using TavikServices::JsonError;
using TavikServices::ServiceError;
using TavikSession::readSessionConfiguration;
using TavikSession::SessionConfiguration;

namespace {

std::string encode(const SessionConfiguration& c) { return TavikServices::toJsonText(c); }

SessionConfiguration decode(std::string_view text) { return readSessionConfiguration(JSON::parse(text)); }

// The defaults' document with one member replaced ("" as value removes it).
std::string defaultsWith(std::string_view key, std::string_view value) {
    // asObject() points into the parsed temporary, so the object is copied within this statement,
    // before the temporary is gone.
    JSON::Object object = *JSON::parse(encode(SessionConfiguration{})).asObject();
    // The value is JSON text: a string brings its own quotes, as in "\"mic\"", and "null" leaves
    // the member in place holding null, which is not the same as removing it.
    if (value.empty())
        object.erase(std::string(key));
    else
        object.insert_or_assign(std::string(key), JSON::parse(value));
    return JSON(object).dump();
}

} // namespace

TEST(SessionConfigurationTest, DefaultsEncodeAsNineteenKeysInTheirOrderAndDecodeBack) {
    const std::string text = encode(SessionConfiguration{});
    // Compared as text, so renaming or moving a key fails here. The file URL, application and
    // microphone are unset in the defaults and are not written, which leaves nineteen.
    EXPECT_EQ(text,
              "{\"source\":\"system\",\"backend\":\"apple-speech\",\"locale\":\"en-US\",\"candidates\":[\"en-US\",\"zh-CN\"],"
              "\"allLanguages\":false,\"translation\":\"apple\",\"target\":\"zh-CN\",\"diarization\":false,\"lidDebug\":false,"
              "\"lidAssistance\":false,\"chunkMilliseconds\":560,\"twoPass\":true,\"appleSpeechFastResults\":true,"
              "\"contextSentences\":3,\"historySeconds\":30,\"commitDelaySeconds\":6,\"lidProbability\":0.85,"
              "\"lidConfirmations\":2,\"allowAppleAssetDownload\":false}");
    EXPECT_EQ(JSON::parse(text).asObject()->size(), 19u);
    EXPECT_EQ(decode(text), SessionConfiguration{});

    SessionConfiguration full;
    full.source = TavikServices::CaptureSourceKind::both;
    full.fileURL = "file:///tmp/a%20b.wav";
    full.applicationExecutable = "org.example.player";
    // The largest value that a 32-bit unsigned field holds; it must survive the round trip.
    full.microphoneDeviceID = 4294967295u;
    EXPECT_EQ(decode(encode(full)), full);
}

// Engine and source names are read into kinds; a name outside the table is kept as written, for the
// check to refuse.
TEST(SessionConfigurationTest, EngineAndSourceNamesReadIntoKindsAndWriteBackAsStored) {
    const SessionConfiguration read = decode(defaultsWith("backend", "\"soniox\""));
    EXPECT_EQ(read.backend, TavikServices::RecognitionBackend::cloud);
    EXPECT_EQ(decode(defaultsWith("translation", "\"google\"")).translation, TavikServices::TranslationService::web);
    EXPECT_FALSE(decode(defaultsWith("appleSpeechFastResults", "false")).fastResults);
    // "Soniox" differs from a known name only in its capital, which shows that names are matched
    // exactly.
    for (const char* name : {"qwen3-0.6b", "Soniox"}) {
        const SessionConfiguration unknown = decode(defaultsWith("backend", "\"" + std::string(name) + "\""));
        EXPECT_FALSE(unknown.backend.kind()) << name;
        EXPECT_EQ(*JSON::parse(encode(unknown)).asObject()->at("backend").asString(), name);
    }
    for (const char* name : {"system", "mic", "both", "file", "line-in", "Mic"}) {
        const SessionConfiguration read = decode(defaultsWith("source", "\"" + std::string(name) + "\""));
        // Compared with the parser's own answer, so a name that it does not know is checked in the
        // same way as one that it does.
        EXPECT_EQ(read.source.kind(), TavikServices::parseCaptureSource(name)) << name;
        EXPECT_EQ(*JSON::parse(encode(read)).asObject()->at("source").asString(), name);
    }
    EXPECT_EQ(decode(defaultsWith("source", "\"mic\"")).source, TavikServices::CaptureSourceKind::microphone);
}

TEST(SessionConfigurationTest, DecodingAppliesOptionalDefaultsAndRejectsBadMembers) {
    // A member that may be missing takes its default whether it is absent or null, and that
    // default can be true, as for the fast results. An unknown member is ignored.
    EXPECT_FALSE(decode(defaultsWith("allLanguages", "")).allLanguages);
    EXPECT_FALSE(decode(defaultsWith("lidAssistance", "null")).lidAssistance);
    EXPECT_TRUE(decode(defaultsWith("appleSpeechFastResults", "")).fastResults);
    EXPECT_EQ(decode(defaultsWith("extra", "{\"x\":1}")), SessionConfiguration{});

    // An empty value removes the member, so the first two rows are required members gone missing.
    // A number of the wrong shape fails the document: 30.5 is neither rounded nor replaced by the
    // default, unlike an integer that is too large.
    struct Case {
        const char* key;
        const char* value;
    } rejected[] = {
        {"allowAppleAssetDownload", ""}, {"source", ""},           {"source", "null"},      {"candidates", "[\"en-US\",1]"},
        {"twoPass", "1"},                {"chunkMilliseconds", "\"560\""}, {"historySeconds", "30.5"}, {"fileURL", "7"},
        {"lidProbability", "\"0.85\""},
    };
    for (const auto& c : rejected) EXPECT_THROW(decode(defaultsWith(c.key, c.value)), JsonError) << c.key << "=" << c.value;
    EXPECT_THROW(decode("[]"), JsonError);
}

TEST(SessionConfigurationTest, StoredIntegersThatDoNotFitTheirFieldKeepTheDefault) {
    EXPECT_EQ(decode(defaultsWith("chunkMilliseconds", "1e300")).chunkMilliseconds, 560);
    // 9223372036854775808 is one more than the largest signed 64-bit integer, so the field keeps
    // its 30.
    EXPECT_EQ(decode(defaultsWith("historySeconds", "9223372036854775808")).historySeconds, 30);
    EXPECT_EQ(decode(defaultsWith("lidConfirmations", "-1e19")).lidConfirmations, 2);
    // The same digits with a minus sign are exactly the smallest signed 64-bit integer. They fit,
    // so the stored value is taken and not the default.
    EXPECT_EQ(decode(defaultsWith("contextSentences", "-9223372036854775808")).contextSentences, std::numeric_limits<std::int64_t>::min());
    // 4294967296 is one more than the field can hold. The default here is no device, so a value
    // that does not fit reads as none.
    EXPECT_EQ(decode(defaultsWith("microphoneDeviceID", "4294967296")).microphoneDeviceID, std::nullopt);
    EXPECT_EQ(decode(defaultsWith("microphoneDeviceID", "-1")).microphoneDeviceID, std::nullopt);
    EXPECT_EQ(decode(defaultsWith("microphoneDeviceID", "73")).microphoneDeviceID, 73u);
}

TEST(SessionConfigurationTest, DiarizationDecodesOnlyForTheCloudService) {
    // The defaults name a recogniser other than the cloud one, so a stored true reads as false.
    // The same document with only the backend changed keeps it, below.
    EXPECT_FALSE(decode(defaultsWith("diarization", "true")).diarization);
    JSON::Object object = *JSON::parse(defaultsWith("diarization", "true")).asObject();
    object.insert_or_assign("backend", JSON::string("soniox"));
    EXPECT_TRUE(readSessionConfiguration(JSON(object)).diarization);
}

TEST(SessionConfigurationTest, DerivedValues) {
    SessionConfiguration c;
    c.allLanguages = true;
    // With all languages allowed the list is empty, meaning no restriction, even though the
    // default candidates are still set. Without candidates it falls back to the locale alone.
    EXPECT_TRUE(c.recognitionLocales().empty());
    c.allLanguages = false;
    c.candidates = {};
    EXPECT_EQ(c.recognitionLocales(), std::vector<std::string>{"en-US"});
    EXPECT_FALSE(c.automaticRecognition());

    c.source = TavikServices::CaptureSourceKind::microphone;
    EXPECT_EQ(c.sourceLabels(), std::vector<std::string>{"mic"});
    c.source = TavikServices::CaptureSourceKind::both;
    EXPECT_EQ(c.sourceLabels(), (std::vector<std::string>{"mic", "system"}));

    SessionConfiguration soniox;
    soniox.backend = TavikServices::RecognitionBackend::cloud;
    soniox.translation = TavikServices::TranslationService::onDevice;
    soniox.candidates = {"en-US", "fr-FR", "de-DE"};
    // Recognition in the cloud needs no local model, so only the on-device translator's remains.
    EXPECT_EQ(soniox.requiredLocalModelNames(), std::set<std::string>{"hy-mt2-1.8b-8bit"});
    EXPECT_EQ(soniox.candidateLimit(), 60u);

    SessionConfiguration systemRecogniser;
    EXPECT_EQ(systemRecogniser.candidateLimit(), 8u);
    EXPECT_TRUE(systemRecogniser.requiredLocalModelNames().empty());
    // Assistance adds its own model even for the system recogniser, which needs none itself.
    // Moving to the on-device recogniser then adds that one's model to the set.
    systemRecogniser.lidAssistance = true;
    EXPECT_EQ(systemRecogniser.requiredLocalModelNames(), std::set<std::string>{"ecapa"});
    systemRecogniser.backend = TavikServices::RecognitionBackend::onDevice;
    EXPECT_EQ(systemRecogniser.candidateLimit(), 8u);
    EXPECT_EQ(systemRecogniser.requiredLocalModelNames(), (std::set<std::string>{"ecapa", "nemotron-3.5"}));

    SessionConfiguration cantonese;
    cantonese.candidates = {"en-US", "yue-HK", "zh-HK", "fr-FR"};
    // The two Hong Kong locales are reported in the order of the candidates; the other two are
    // left out.
    EXPECT_EQ(cantonese.unsupportedLIDLanguages(), (std::vector<std::string>{"yue-HK", "zh-HK"}));
}

TEST(SessionConfigurationTest, NormalizedForSession) {
    // One candidate replaces the locale and empties the list. With several, a locale that is not
    // among them gives way to the first: "en-US" with "zh-CN" and "fr-FR" becomes "zh-CN". A
    // locale that is among them stays, even if it is not first, and without candidates nothing
    // changes.
    struct Case {
        std::string locale;
        std::vector<std::string> candidates;
        std::string expectedLocale;
        std::vector<std::string> expectedCandidates;
    } cases[] = {
        {"en-US", {"zh-CN"}, "zh-CN", {}},
        {"en-US", {"zh-CN", "fr-FR"}, "zh-CN", {"zh-CN", "fr-FR"}},
        {"zh-CN", {"en-US", "zh-CN"}, "zh-CN", {"en-US", "zh-CN"}},
        {"ja-JP", {}, "ja-JP", {}},
    };
    for (const auto& c : cases) {
        SessionConfiguration configuration;
        configuration.locale = c.locale;
        configuration.candidates = c.candidates;
        SessionConfiguration normalized = configuration.normalizedForSession();
        EXPECT_EQ(normalized.locale, c.expectedLocale);
        EXPECT_EQ(normalized.candidates, c.expectedCandidates);
    }
    // With all languages allowed nothing is changed, not even for a single candidate, which would
    // otherwise become the locale.
    SessionConfiguration all;
    all.allLanguages = true;
    all.candidates = {"fr-FR"};
    EXPECT_EQ(all.normalizedForSession(), all);
}
