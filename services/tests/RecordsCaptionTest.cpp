/*
 * Checks that captions written by the engine decode into Caption and go back to JSON without loss,
 * and which input is refused. Two fixed texts, a full committed caption and a bare partial one,
 * serve as the base; withMember() and withoutMember() change a single top-level member of one
 * before it is decoded. The remaining tests cover number widths, the rules of equality, and small
 * helpers such as the key's hash.
 */
#include <gtest/gtest.h>

#include "Records/CaptionRecords.hpp"
#include "records/RecordTestSupport.hpp"

namespace TavikServices {
namespace {

// A committed caption as the engine writes it: compact, keys in ascending order, nulls for an
// absent translation error and run range.
constexpr const char* engineCaption =
    R"({"alignment_revision":3,"asr_sequence":3,"key":{"epoch":1,"segment":2,"source":0},"locale":"en-US",)"
    R"("ordinal":5,"phase":"committed","presentation_order":7,"range":{"end":32000,"start":16000},"session":1,)"
    R"("speaker_coverage":[{"end":32000,"start":16000}],"speaker_disabled":false,)"
    R"("speaker_frames":[{"probabilities":[0.5,0.25,0.125,0.10000000149011612],"range":{"end":24000,"start":16000}}],)"
    R"("speaker_revision":2,"speakers":[{"range":{"end":32000,"start":16000},"speaker":"1"}],"text":"Hello world",)"
    R"("text_revision":2,"translation":{"complete":true,"coverage":[{"end":11,"key":{"epoch":1,"segment":2,"source":0},)"
    R"("revision":2,"start":0}],"error":null,"managed":true,"provisional":false,"request_id":9,)"
    R"("runs":[{"source_range":null,"text":"你好"},{"source_range":{"end":32000,"start":24000},"text":"世界"}],)"
    R"("source_range":{"end":32000,"start":16000},"source_revision":2,"target":"zh-CN","text":"你好世界"},)"
    R"("translation_attempt":{"error":null,"request_id":9,"source_revision":2,"state":"complete","target":"zh-CN"},)"
    R"("words":[{"range":{"end":24000,"start":16000},"text":"Hello"},{"range":{"end":32000,"start":24000},"text":"world"}]})";

// A new partial caption: no words, speakers, frames, coverage or attempt.
constexpr const char* enginePartial =
    R"({"alignment_revision":0,"asr_sequence":1,"key":{"epoch":1,"segment":1,"source":0},"locale":"en-US",)"
    R"("ordinal":3,"phase":"partial","presentation_order":3,"range":{"end":1600,"start":0},"session":1,)"
    R"("speaker_disabled":false,"speaker_revision":0,"speakers":[],"text":"Hel","text_revision":1,)"
    R"("translation":null,"words":[]})";

TEST(RecordsCaption, EngineCaptionsRoundTrip) {
    const Caption full = testing::expectRoundTrip<Caption>(engineCaption);
    // The fields are in the order source, epoch, segment, while the JSON lists them
    // alphabetically, so the same key reads 1, 2, 0 there.
    EXPECT_EQ(full.key, (CaptionKey{0, 1, 2}));
    // The caption has ordinal 5 and presentation_order 7; the presentation order wins when it is
    // present.
    EXPECT_EQ(full.displayOrder(), 7u);
    ASSERT_TRUE(full.translation);
    // A JSON null decodes to an absent value, here and for the first run's source range below.
    EXPECT_FALSE(full.translation->error);
    ASSERT_TRUE(full.translation->runs);
    EXPECT_FALSE((*full.translation->runs)[0].sourceRange);
    EXPECT_EQ(full.translation->text, "你好世界");
    ASSERT_TRUE(full.speakerFrames);
    // 0.10000000149011612 is the float nearest to 0.1 written out as a double, so reading it back
    // into a float gives exactly 0.1f and a plain comparison holds.
    EXPECT_EQ((*full.speakerFrames)[0].probabilities[3], 0.1f);
    ASSERT_TRUE(full.translationAttempt);
    EXPECT_EQ(full.translationAttempt->state, "complete");

    const Caption partial = testing::expectRoundTrip<Caption>(enginePartial);
    EXPECT_FALSE(partial.translation);
    EXPECT_FALSE(partial.speakerFrames);
    EXPECT_FALSE(partial.speakerCoverage);
    EXPECT_FALSE(partial.translationAttempt);
    // The input had "translation":null; absent values are left out on writing instead. The search
    // would also find "translation_attempt", so it covers both members.
    EXPECT_EQ(toJsonText(partial).find("translation"), std::string::npos);
}

// Adds the member or replaces its value, working on a copy, so the shared text stays as it is for
// the next check. The text must hold a JSON object, as the result of asObject() is used unchecked.
JSON withMember(const char* text, const char* name, JSON value) {
    JSON::Object object = *JSON::parse(text).asObject();
    object.insert_or_assign(name, std::move(value));
    return JSON::object(std::move(object));
}

JSON withoutMember(const char* text, const char* name) {
    JSON::Object object = *JSON::parse(text).asObject();
    object.erase(name);
    return JSON::object(std::move(object));
}

TEST(RecordsCaption, PresenceRules) {
    // Without a presentation order, whether missing or null, the ordinal decides: 3 in this
    // caption.
    EXPECT_EQ(decodeJson<Caption>(withoutMember(enginePartial, "presentation_order")).displayOrder(), 3u);
    EXPECT_EQ(decodeJson<Caption>(withMember(enginePartial, "presentation_order", JSON::null())).displayOrder(), 3u);
    // Members the decoder does not know are ignored, so an engine that sends more than is read
    // here does not break decoding.
    EXPECT_EQ(decodeJson<Caption>(withMember(enginePartial, "unknown_member", JSON::array())),
              decodeJsonText<Caption>(enginePartial));

    // These may be neither missing nor null. That includes the lists: "words" and "speakers" are
    // empty in the base text, which is accepted, but leaving them out is not.
    for (const char* required : {"speakers", "words", "key", "text", "phase", "range", "session"}) {
        EXPECT_THROW(decodeJson<Caption>(withoutMember(enginePartial, required)), JsonError) << required;
        EXPECT_THROW(decodeJson<Caption>(withMember(enginePartial, required, JSON::null())), JsonError) << required;
    }
    // This flag may be missing, but if it is there it must be a real boolean: the number 0 below
    // does not pass for false.
    EXPECT_NO_THROW(decodeJson<Caption>(withoutMember(enginePartial, "speaker_disabled")));
    // A mistyped or unfitting value anywhere fails the whole caption.
    EXPECT_THROW(decodeJson<Caption>(withMember(enginePartial, "speaker_disabled", JSON::uint(0))), JsonError);
    // The word has no range, and that one gap inside a nested list refuses the entire caption.
    EXPECT_THROW(decodeJson<Caption>(withMember(enginePartial, "words", JSON::parse(R"([{"text":"a"}])"))), JsonError);
}

TEST(RecordsCaption, KeyAndRangeWidths) {
    // 4294967295 is the largest 32-bit value. One more must be refused; silently wrapping to 0
    // would turn it into the key of a different source.
    EXPECT_EQ(decodeJsonText<CaptionKey>(R"({"source":4294967295,"epoch":0,"segment":0})").source, 4294967295u);
    EXPECT_THROW(decodeJsonText<CaptionKey>(R"({"source":4294967296,"epoch":0,"segment":0})"), JsonError);
    // Translation positions are signed, so -4 is kept, whereas a sample range refuses the same
    // number.
    EXPECT_EQ(decodeJsonText<TranslationSource>(R"({"key":{"source":0,"epoch":0,"segment":0},"start":-4,"end":2,"revision":1})")
                  .start,
              -4);
    EXPECT_THROW(decodeJsonText<SampleRange>(R"({"start":-4,"end":2})"), JsonError);
    try {
        decodeJson<Caption>(withMember(enginePartial, "key", JSON::parse(R"({"source":-1,"epoch":0,"segment":0})")));
        FAIL();
    } catch (const JsonError& error) {
        // The error names the path to the bad value, key.source, not just the outer member, so a
        // fault deep in a caption can be located.
        EXPECT_NE(std::string(error.what()).find("key.source"), std::string::npos) << error.what();
    }
}

TEST(RecordsCaption, EqualityIsFieldByField) {
    const Caption base = decodeJsonText<Caption>(engineCaption);
    Caption other = base;
    EXPECT_EQ(other, base);
    (*other.speakerFrames)[0].probabilities[1] = 0.3f;
    EXPECT_NE(other, base);
    // Each change starts again from the base, so it alone must account for the difference.
    other = base;
    // The same two words in another order make a different caption.
    std::swap(other.words[0], other.words[1]);
    EXPECT_NE(other, base);
    other = base;
    // The base has a translation without an error; merely setting one makes the two unequal.
    other.translation->error = "";
    EXPECT_NE(other, base);
    other = base;
    // The same accented letter in two spellings: one code point, U+00E9, and a plain e followed by
    // the combining accent U+0301. The bytes differ, yet the captions are equal, so text is
    // compared by Unicode equivalence. Code that compares the raw bytes can disagree with this.
    other.text = "Hello worl\xC3\xA9";
    Caption decomposed = base;
    decomposed.text = "Hello worle\xCC\x81";
    EXPECT_EQ(other, decomposed);
}

TEST(RecordsCaption, KeysHashAndBlocksEnd) {
    std::hash<CaptionKey> hash;
    // Equal keys must hash alike, or lookups in hashed containers would miss them.
    EXPECT_EQ(hash(CaptionKey{1, 2, 3}), hash(CaptionKey{1, 2, 3}));
    // The same numbers in reverse order: a hash that merely added or XORed the fields would give
    // both the same value.
    EXPECT_NE(hash(CaptionKey{1, 2, 3}), hash(CaptionKey{3, 2, 1}));
    // The end is the start plus the number of samples, 16000 + 1600, so it is the first position
    // after the block.
    EXPECT_EQ((PCMBlock{16000, std::vector<float>(1600)}).end(), 17600u);
    EXPECT_EQ(toJsonText(TranslationRun{"x", std::nullopt}), R"({"text":"x"})");
}

} // namespace
} // namespace TavikServices
