/*
 * Feeds JSON text to decode_desktop_message and checks which documents it accepts and what values
 * it reads from them. Most inputs start from the valid members of the message fixture with one of
 * them replaced, so that a refusal can be traced to that single change. A table covers acceptance
 * alone; the tests after it look into the decoded message, in object form, in array form and deep
 * inside a caption delta. The last test needs no JSON: it compares the decoded types with each
 * other.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "caption_transport/desktop_message.hpp"
#include "message_fixture.hpp"

namespace tavik_app::caption_transport {
namespace {

using testing::caption_json;
using testing::message_json;
using testing::message_members;
using testing::message_with;

// A depth of 2 gives "[[]]", so the innermost array is empty. The depth must not be negative, as
// it becomes an unsigned string length.
std::string nested_arrays(int depth) { return std::string(depth, '[') + std::string(depth, ']'); }

// The order list names source 0, epoch 0, segment 1, so the caption passed in should carry that
// same key.
std::string delta_with(const std::string& caption) {
  return R"({"version":1,"order":[{"source":0,"epoch":0,"segment":1}],"upserts":[{"caption":)" + caption + "}]}";
}

// The name and the JSON are both printed on a mismatch, since many cases differ by a few
// characters only.
struct Case {
  const char* name;
  std::string json;
  bool accepted;
};

// Unknown keys are skipped, but what is skipped must still be well-formed JSON: "[1,]" and "1e"
// refuse the whole message. Skipped numbers are not converted, so 1e400 passes there and fails as
// an opacity. Repeating an unknown key is harmless, while repeating a known one refuses even if
// both values are null. insert(1, ...) places the extra member straight after the opening brace,
// ahead of the regular ones.
TEST(MessageDecoding, AcceptsAndRefusesDocuments) {
  // Integers must be plain digits within the field's range: 5.0, 1e3 and even -0 are refused, and
  // the limits are 2^64-1 for a generation and 2^32-1 for a colour or a source. Records may also
  // come as arrays, but with the exact number of elements, so an optional value has to be written
  // as null: a run is ["a",null], not ["a"]. In object form the optional snapshot may be left out
  // or null, whereas quit and ui_text are required. A key in the order needs no matching upsert to
  // decode.
  const Case cases[] = {
      {"complete message", message_json(message_members()), true},
      {"without snapshot", message_with("snapshot", "<absent>"), true},
      {"snapshot null", message_with("snapshot", "null"), true},
      {"without quit", message_with("quit", "<absent>"), false},
      {"without ui_text", message_with("ui_text", "<absent>"), false},
      {"unknown key deeply nested", message_with("extra", nested_arrays(200)), true},
      {"unknown key malformed", message_with("extra", "[1,]"), false},
      {"unknown key beyond the double range", message_with("extra", "[1e400,-1e400,{\"x\":1E+999}]"), true},
      {"unknown key with a malformed number", message_with("extra", "1e"), false},
      {"unknown key repeated", message_json(message_members()).insert(1, R"("x":1,"x":[2],)"), true},
      {"visible twice", message_json(message_members()).insert(1, R"("visible":true,)"), false},
      {"notice twice, both null",
       message_with("preview", R"({"appearance":[ "x",1,1,1,1],"original":[],"translation":[],"diarization":false,"source_labels":[],"notice":null,"notice":null})"),
       false},
      {"generation 5.0", message_with("generation", "5.0"), false},
      {"generation -1", message_with("generation", "-1"), false},
      {"generation -0", message_with("generation", "-0"), false},
      {"generation 1e3", message_with("generation", "1e3"), false},
      {"generation 2^64", message_with("generation", "18446744073709551616"), false},
      {"generation 2^64-1", message_with("generation", "18446744073709551615"), true},
      {"generation string", message_with("generation", "\"1\""), false},
      {"background 2^32-1", message_with("selection_colors", R"({"background":4294967295,"foreground":0})"), true},
      {"background 2^32", message_with("selection_colors", R"({"background":4294967296,"foreground":0})"), false},
      {"selection colours [1, 2]", message_with("selection_colors", "[1, 2]"), true},
      {"selection colours [1]", message_with("selection_colors", "[1]"), false},
      {"selection colours [1, 2, 3]", message_with("selection_colors", "[1, 2, 3]"), false},
      {"opacity 1e400", message_with("appearance", R"({"mode":"x","original_font_size":1,"translation_font_size":1,"opacity":1e400,"line_height":1})"), false},
      {"visible null", message_with("visible", "null"), false},
      {"labels null", message_with("source_labels", "null"), false},
      {"label not a string", message_with("source_labels", "[1]"), false},
      {"trailing white space", message_json(message_members()) + "  \n", true},
      {"second document", message_json(message_members()) + "{}", false},
      {"empty document", "", false},
      {"white space only", " \n", false},
      {"top-level string", "\"x\"", false},
      {"trailing comma", message_json(message_members()).replace(message_json(message_members()).size() - 1, 1, ",}"), false},
      {"lone surrogate", message_with("source_labels", R"(["\ud800"])"), false},
      {"surrogate pair", message_with("source_labels", R"(["\ud83d\ude00"])"), true},
      {"raw control character", message_with("source_labels", "[\"a\x01\"]"), false},
      {"run [text, null]", message_with("snapshot", R"({"version":1,"order":[[0,0,1]],"upserts":[[)" + caption_json(0, 1, "a") + R"(,{"key":[0,0,1],"session":1,"text_revision":1,"original":[["a",null]],"translation":[]}]]})"), true},
      {"run [text]", message_with("snapshot", R"({"version":1,"order":[[0,0,1]],"upserts":[[)" + caption_json(0, 1, "a") + R"(,{"key":[0,0,1],"session":1,"text_revision":1,"original":[["a"]],"translation":[]}]]})"), false},
      {"key [3, 7, 1]", message_with("snapshot", R"({"version":1,"order":[[3,7,1]],"upserts":[]})"), true},
      {"key [3, 7]", message_with("snapshot", R"({"version":1,"order":[[3,7]],"upserts":[]})"), false},
      {"key [3, 7, 1, 0]", message_with("snapshot", R"({"version":1,"order":[[3,7,1,0]],"upserts":[]})"), false},
      {"key with an unknown member", message_with("snapshot", R"({"version":1,"order":[{"source":3,"epoch":7,"segment":1,"x":{"y":[null]}}],"upserts":[]})"), true},
      {"key with epoch twice", message_with("snapshot", R"({"version":1,"order":[{"source":3,"epoch":7,"epoch":7,"segment":1}],"upserts":[]})"), false},
      {"source 2^32-1", message_with("snapshot", R"({"version":1,"order":[[4294967295,0,0]],"upserts":[]})"), true},
      {"source 2^32", message_with("snapshot", R"({"version":1,"order":[[4294967296,0,0]],"upserts":[]})"), false},
      {"delta array form", message_with("snapshot", R"([null,1,"en",[],[]])"), true},
      {"delta array of four", message_with("snapshot", R"([null,1,"en",[]])"), false},
  };
  // EXPECT rather than ASSERT lets the remaining cases run after a mismatch.
  for (const Case& c : cases) {
    EXPECT_EQ(decode_desktop_message(c.json).has_value(), c.accepted) << c.name << ": " << c.json;
  }
}

TEST(MessageDecoding, ReadsValues) {
  auto members = message_members();
  members["generation"] = "18446744073709551615";
  // 1e39 fits a double but exceeds the largest float, about 3.4e38, so it is accepted and becomes
  // infinity; this differs from 1e400 in the table, which exceeds the double as well and is
  // refused. -1e-400 is too small even for a double and shrinks to negative zero instead of
  // failing.
  members["appearance"] =
      R"({"mode":"Bilingual","original_font_size":1,"translation_font_size":2.5,"opacity":1e39,"line_height":-1e-400})";
  members["selection_colors"] = "[1, 2]";
  const auto message = decode_desktop_message(message_json(members));
  ASSERT_TRUE(message);
  EXPECT_EQ(message->generation, 18446744073709551615ull);
  EXPECT_EQ(message->appearance.mode, "Bilingual");
  EXPECT_EQ(message->appearance.original_font_size, 1.0f);
  EXPECT_EQ(message->appearance.translation_font_size, 2.5f);
  EXPECT_TRUE(std::isinf(message->appearance.opacity) && message->appearance.opacity > 0);
  // Below the smallest float: a zero of the same sign.
  EXPECT_EQ(message->appearance.line_height, 0.0f);
  // The comparison above cannot tell -0 from 0, so the sign needs its own check.
  EXPECT_TRUE(std::signbit(message->appearance.line_height));
  EXPECT_EQ(message->selection_colors, (SelectionColors{1, 2}));
  EXPECT_EQ(message->ui_text.pause_and_close_subtitles, "Close");
  EXPECT_EQ(message->preview.original, std::vector<std::string>{"Hello"});
  // The fixture's preview has no notice and the message no snapshot; missing optional members read
  // as empty.
  EXPECT_FALSE(message->preview.notice);
  EXPECT_FALSE(message->snapshot);
  EXPECT_EQ(message->display, nullptr);
}

// Without keys, position alone assigns the fifteen values: generation is the second element, the
// visibility revision the tenth. Nested records follow the same rule, so the preview is an array
// of six whose last element is the notice.
TEST(MessageDecoding, WholeMessageInArrayForm) {
  const std::string appearance = R"(["original",20,18,0.5,1.2])";
  const std::string json = R"([["m","s","p","c"],7,null,)" + appearance +
                           R"(,true,false,false,true,[5,6],9,["mic"],[)" + appearance +
                           R"(,[],[],true,[],"note"],false,true,false])";
  const auto message = decode_desktop_message(json);
  ASSERT_TRUE(message);
  EXPECT_EQ(message->generation, 7u);
  EXPECT_EQ(message->appearance.mode, "original");
  EXPECT_TRUE(message->hovered);
  EXPECT_EQ(message->visibility_revision, 9u);
  EXPECT_EQ(message->preview.notice, "note");
  EXPECT_TRUE(message->preview_requested);
  // A sixteenth element (there is no field for `display`) refuses.
  EXPECT_FALSE(decode_desktop_message(json.substr(0, json.size() - 1) + ",null]"));
}

TEST(MessageDecoding, ReadsCaptionRecordsInsideTheDelta) {
  // A coverage key lies nine levels deep in the object form; an unknown member under it may
  // nest far beyond the limit of 127 open values, since skipped values do not count.
  const std::string caption = caption_json(
      0, 1, "a",
      R"("translation":{"target":"de","text":"b","source_revision":0,"request_id":4,"complete":true,)"
      R"("coverage":[{"key":{"source":0,"epoch":0,"segment":1,"x":)" + nested_arrays(300) +
          R"(},"start":0,"end":1,"revision":0}]})");
  // The 300 arrays sit in an unknown member of the coverage key. They must be passed over without
  // disturbing the key around them or the start, end and revision that follow it.
  const auto message = decode_desktop_message(message_with("snapshot", delta_with(caption)));
  ASSERT_TRUE(message && message->snapshot);
  ASSERT_EQ(message->snapshot->upserts.size(), 1u);
  const auto& translation = message->snapshot->upserts[0].caption.translation;
  ASSERT_TRUE(translation);
  EXPECT_EQ(translation->request_id, 4u);
  ASSERT_EQ(translation->coverage.size(), 1u);
  EXPECT_EQ(translation->coverage[0].key, (Key{0, 0, 1}));
}

TEST(AppearanceEquality, ComparesNumbersAsFloatsAndModeByBytes) {
  Appearance a;
  Appearance b;
  // Zero and negative zero differ in their bits but are equal as floats, so a bytewise comparison
  // of the struct would fail here.
  a.opacity = 0.0f;
  b.opacity = -0.0f;
  EXPECT_EQ(a, b);
  b.mode = "Bilingual";
  EXPECT_NE(a, b);
  // Copying levels the mode and opacity again, which leaves the infinite line heights as the only
  // thing under test.
  a = b;
  a.line_height = INFINITY;
  b.line_height = INFINITY;
  EXPECT_EQ(a, b);

  PreviewContent p;
  PreviewContent q;
  // A notice that is present but empty is not the same as no notice.
  q.notice = "";
  EXPECT_NE(p, q);
  EXPECT_TRUE(labels_equal({"a", "b"}, {"a", "b"}));
  EXPECT_FALSE(labels_equal({"a", "b"}, {"a", "c"}));
}

}  // namespace
}  // namespace tavik_app::caption_transport
