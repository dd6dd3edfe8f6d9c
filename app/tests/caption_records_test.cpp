/*
 * Pins down which JSON forms of a caption the desktop message decoder takes, and what the decoded
 * record holds. A caption is wrapped in a minimal baseline message, decoded, and the first upsert
 * is read back, so a refused caption shows up as a refused message. The cases cover object and
 * array forms, missing members, nulls and number formats. The last test checks the ordering of
 * caption keys on its own, without any decoding.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "caption_transport/desktop_message.hpp"
#include "message_fixture.hpp"

namespace tavik_app::caption_transport {
namespace {

using testing::caption_json;
using testing::message_with;

// The message carrying one caption in a full baseline.
std::string with_caption(const std::string& caption) {
  // There is no base_version, so the delta is a baseline, and its order names the single key 0, 0,
  // 1 in array form.
  return message_with("snapshot", R"({"version":1,"order":[[0,0,1]],"upserts":[{"caption":)" + caption + "}]}");
}

// An empty result means the whole message was refused. The snapshot is dereferenced unchecked
// because with_caption puts one in the message.
std::optional<Segment> read_caption(const std::string& caption) {
  auto message = decode_desktop_message(with_caption(caption));
  if (!message) return std::nullopt;
  return message->snapshot->upserts.at(0).caption;
}

// Thirteen required members; `extra` appended.
std::string segment(const std::string& extra = "") { return caption_json(0, 1, "Hi", extra); }

// Left without braces and without `complete`, so a case can close it at once to get a refused
// translation or append the missing member and optional ones.
constexpr const char* kTranslation =
    R"("target":"de","text":"Hallo","source_revision":1,"request_id":2)";

// Absent and null are different things here: speaker_frames may be left out but not be null, while
// translation may be null. A run written as an array needs both positions, so ["x",null] passes
// and ["x"] does not.
TEST(CaptionRecords, AcceptsAndRefusesFields) {
  struct Case {
    const char* name;
    std::string caption;
    bool accepted;
  };
  const std::string without_speakers = [] {
    std::string s = segment();
    // The literal is 14 characters long, comma included, so the JSON stays well formed after the
    // cut. If the fixture stopped writing it, find would return npos and erase would throw instead
    // of testing the wrong text. The replacements in the table count the same way: 7 characters
    // for "final" with its quotes, 9 for "epoch":0.
    s.erase(s.find(",\"speakers\":[]"), 14);
    return s;
  }();
  const Case cases[] = {
      {"translation null", segment(R"("translation":null,"translation_attempt":null)"), true},
      {"speaker_disabled null", segment(R"("speaker_disabled":null)"), false},
      {"speaker_frames null", segment(R"("speaker_frames":null)"), false},
      {"without speakers", without_speakers, false},
      {"translation without complete", segment(std::string(R"("translation":{)") + kTranslation + "}"), false},
      {"phase Final", segment().replace(segment().find("\"final\""), 7, "\"Final\""), false},
      {"phase done", segment().replace(segment().find("\"final\""), 7, "\"done\""), false},
      {"phase {committed: 1}", segment().replace(segment().find("\"final\""), 7, R"({"committed":1})"), false},
      {"phase {committed: {}}", segment().replace(segment().find("\"final\""), 7, R"({"committed":{}})"), false},
      {"attempt state complete",
       segment(R"("translation_attempt":{"request_id":1,"source_revision":1,"target":"de","state":"complete","error":null})"), true},
      {"attempt state {failed: null}",
       segment(R"("translation_attempt":[1,1,"de",{"failed":null},"boom"])"), true},
      {"attempt state Pending",
       segment(R"("translation_attempt":[1,1,"de","Pending",null])"), false},
      {"probabilities of three", segment(R"("speaker_frames":[{"range":[0,1],"probabilities":[1,0,0]}])"), false},
      {"probabilities of five", segment(R"("speaker_frames":[{"range":[0,1],"probabilities":[1,0,0,0,0]}])"), false},
      {"epoch 1.0", caption_json(0, 1, "a").replace(caption_json(0, 1, "a").find("\"epoch\":0"), 9, "\"epoch\":1.0"), false},
      {"epoch 1e2", caption_json(0, 1, "a").replace(caption_json(0, 1, "a").find("\"epoch\":0"), 9, "\"epoch\":1e2"), false},
      {"epoch -1", caption_json(0, 1, "a").replace(caption_json(0, 1, "a").find("\"epoch\":0"), 9, "\"epoch\":-1"), false},
      {"run [text, null]", segment(std::string(R"("translation":{)") + kTranslation + R"(,"complete":true,"runs":[["x",null]]})"), true},
      {"run [text]", segment(std::string(R"("translation":{)") + kTranslation + R"(,"complete":true,"runs":[["x"]]})"), false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(read_caption(c.caption).has_value(), c.accepted) << c.name << ": " << c.caption;
  }
}

TEST(CaptionRecords, MissingMembersTakeTheirDefaults) {
  // Only target, text, source_revision, request_id and complete are given, so what the checks
  // below find empty or false comes from the decoder's defaults.
  const auto s = read_caption(segment(std::string(R"("translation":{)") + kTranslation + R"(,"complete":false})"));
  ASSERT_TRUE(s);
  EXPECT_FALSE(s->presentation_order);
  EXPECT_TRUE(s->speaker_frames.empty());
  EXPECT_TRUE(s->speaker_coverage.empty());
  EXPECT_FALSE(s->speaker_disabled);
  EXPECT_FALSE(s->translation_attempt);
  ASSERT_TRUE(s->translation);
  EXPECT_FALSE(s->translation->managed);
  EXPECT_FALSE(s->translation->provisional);
  EXPECT_TRUE(s->translation->coverage.empty());
  EXPECT_TRUE(s->translation->runs.empty());
  EXPECT_FALSE(s->translation->error);
  EXPECT_FALSE(s->translation->source_range);
  EXPECT_EQ(s->translation->text, "Hallo");
  EXPECT_EQ(s->phase, tavik_core::CaptionPhase::final);
}

TEST(CaptionRecords, ArrayForms) {
  // Seventeen values with the closing bracket left off, so the cases can append the translation
  // and what follows it. The range runs backwards and one probability is 1e39 on purpose.
  const std::string head = R"([[0,0,1],1,2,3,[32000,16000],"en","Hi",null,4,5,6,{"committed":null},[["Hi",[0,1]]],[["speaker_1",[0,1]]],[[[0,1],[1e39,0,0,0]]],[[0,1]],true,)";
  const std::string translation = R"([true,false,[],"de","Hallo",1,2,true,null])";  // nine values
  const auto eighteen = read_caption(head + translation + "]");
  ASSERT_TRUE(eighteen);
  EXPECT_EQ(eighteen->range.start, 32000u);  // an inverted range is held as it came
  EXPECT_EQ(eighteen->range.end, 16000u);
  // As an object, the committed phase takes null as its value; the table above refuses 1 and {} in
  // that place.
  EXPECT_EQ(eighteen->phase, tavik_core::CaptionPhase::committed);
  EXPECT_EQ(eighteen->words.at(0).text, "Hi");
  ASSERT_EQ(eighteen->speaker_frames.size(), 1u);
  // 1e39 is above the largest float, about 3.4e38, and is held as infinity rather than refused.
  EXPECT_TRUE(std::isinf(eighteen->speaker_frames[0].probabilities[0]));
  EXPECT_TRUE(eighteen->speaker_disabled);
  EXPECT_FALSE(eighteen->translation_attempt);
  ASSERT_TRUE(eighteen->translation);
  EXPECT_TRUE(eighteen->translation->managed);
  EXPECT_FALSE(eighteen->translation->source_range);

  // A nineteenth value, the translation attempt, may follow as null; a twentieth is refused.
  EXPECT_TRUE(read_caption(head + translation + ",null]"));
  EXPECT_FALSE(read_caption(head + "]"));                        // seventeen
  EXPECT_FALSE(read_caption(head + translation + ",null,1]"));   // twenty
}

TEST(CaptionKeys, OrderBySourceThenEpochThenSegment) {
  // Each pair differs first in the field that must decide. In {0, max, max} against {1, 0, 0} the
  // lower source wins although its epoch and segment are as large as they can be.
  const std::pair<Key, Key> ascending[] = {
      {{1, 5, 0}, {2, 0, 0}},
      {{1, 2, 9}, {1, 3, 0}},
      {{1, 3, 0}, {1, 3, 1}},
      {{0, UINT64_MAX, UINT64_MAX}, {1, 0, 0}},
      {{4294967294u, UINT64_MAX, UINT64_MAX}, {4294967295u, 0, 0}},
  };
  for (const auto& [a, b] : ascending) {
    EXPECT_LT(a, b);
    // The reverse is checked too, so a comparison that answers true both ways fails.
    EXPECT_FALSE(b < a);
  }
}

}  // namespace
}  // namespace tavik_app::caption_transport
