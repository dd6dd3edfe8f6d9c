/*
 * Compares the JSON written for captions, updates, source statuses and snapshots with the expected
 * text byte by byte, so key order, number format and the choice between null and a missing key are
 * all fixed. Keys are written in ascending byte order whatever the order of the struct members.
 * Most tests start from partial_caption or running_source, change a few fields and pass the result
 * through a small helper that also checks for success. Others drive JsonWriter directly for
 * numbers and string escapes, or check that a failed write leaves the caller's buffer as it was.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "caption/segment.hpp"
#include "engine/snapshot_records.hpp"
#include "engine/update.hpp"
#include "wire/json_writer.hpp"
#include "wire_test_support.hpp"

namespace tavik_core {
namespace {

std::string caption_json(const Segment& s) {
  std::string out;
  // EXPECT and not ASSERT, because GoogleTest's fatal assertions return without a value and so do
  // not compile in a function that returns a string.
  EXPECT_TRUE(append_caption_json(out, s));
  return out;
}

std::string update_json(const EngineUpdate& u) {
  auto json = update_to_json(u);
  EXPECT_TRUE(json.ok());
  // A failed write gives an empty string, so the caller's comparison fails in the normal way and
  // the error result is never dereferenced.
  return json.ok() ? *json : std::string();
}

Segment partial_caption() {
  // Sets only the basic fields and leaves phase, lists, translation and revisions at their
  // defaults. Several tests embed this caption's JSON, so a change here shows up in all of them.
  Segment s;
  s.key = {1, 2, 3};
  s.session = 4;
  s.ordinal = 5;
  s.asr_sequence = 6;
  s.range = {0, 48000};
  s.locale = "en-US";
  s.text = "hello";
  s.presentation_order = 5;
  s.text_revision = 1;
  return s;
}

TEST(WireWriter, NewPartialCaption) {
  // Shows how unset fields appear: translation is written as null and speakers and words as empty
  // lists, whereas speaker_coverage, speaker_frames and translation_attempt do not appear at all.
  EXPECT_EQ(caption_json(partial_caption()),
            R"({"alignment_revision":0,"asr_sequence":6,"key":{"epoch":2,"segment":3,"source":1},)"
            R"("locale":"en-US","ordinal":5,"phase":"partial","presentation_order":5,)"
            R"("range":{"end":48000,"start":0},"session":4,"speaker_disabled":false,"speaker_revision":0,)"
            R"("speakers":[],"text":"hello","text_revision":1,"translation":null,"words":[]})");
}

TEST(WireWriter, FullCaption) {
  Segment s = partial_caption();
  // With no value the key is left out, not written as null; the expected text goes from phase
  // straight to range.
  s.presentation_order.reset();
  s.phase = CaptionPhase::committed;
  s.alignment_revision = 7;
  s.speaker_revision = 8;
  s.words = {{"hel", {0, 100}}, {"lo", {100, 200}}};
  s.speakers = {{"A", {0, 200}}};
  // These fractions are sums of powers of two, so they are exact as floats and print in a few
  // digits.
  s.speaker_frames = {{{0, 160}, {0.5f, 0.25f, 0.125f, 0.125f}}};
  s.speaker_coverage = {{0, 160}, {320, 480}};
  s.speaker_disabled = true;
  s.lineage = 99;  // never written
  Translation t;
  t.managed = true;
  t.provisional = true;
  // The members are key, start, end and revision, and they come out sorted as end, key, revision,
  // start.
  t.coverage = {{{1, 2, 3}, 0, 5, 1}};
  t.target = "zh-CN";
  t.text = "你好";
  t.source_revision = 1;
  t.request_id = 11;
  t.complete = true;
  t.source_range = AudioRange{0, 200};
  // The second run has no range. Inside a run that is written as "source_range":null, unlike the
  // translation's own source_range, which is left out when unset.
  t.runs = {{"你", AudioRange{0, 100}}, {"好", std::nullopt}};
  s.translation = t;
  s.translation_attempt = TranslationAttempt{11, 1, "zh-CN", TranslationAttemptState::failed, "boom"};
  EXPECT_EQ(caption_json(s),
            R"({"alignment_revision":7,"asr_sequence":6,"key":{"epoch":2,"segment":3,"source":1},)"
            R"("locale":"en-US","ordinal":5,"phase":"committed","range":{"end":48000,"start":0},"session":4,)"
            R"("speaker_coverage":[{"end":160,"start":0},{"end":480,"start":320}],"speaker_disabled":true,)"
            R"("speaker_frames":[{"probabilities":[0.5,0.25,0.125,0.125],"range":{"end":160,"start":0}}],)"
            R"("speaker_revision":8,"speakers":[{"range":{"end":200,"start":0},"speaker":"A"}],)"
            R"("text":"hello","text_revision":1,)"
            R"("translation":{"complete":true,"coverage":[{"end":5,"key":{"epoch":2,"segment":3,"source":1},)"
            R"("revision":1,"start":0}],"error":null,"managed":true,"provisional":true,"request_id":11,)"
            R"("runs":[{"source_range":{"end":100,"start":0},"text":"你"},{"source_range":null,"text":"好"}],)"
            R"("source_range":{"end":200,"start":0},"source_revision":1,"target":"zh-CN","text":"你好"},)"
            R"("translation_attempt":{"error":"boom","request_id":11,"source_revision":1,"state":"failed",)"
            R"("target":"zh-CN"},)"
            R"("words":[{"range":{"end":100,"start":0},"text":"hel"},{"range":{"end":200,"start":100},"text":"lo"}]})");
  // The comparison above covers the exact text; this parses it with a separate JSON library and
  // confirms the key order at every depth.
  EXPECT_TRUE(testing::keys_ascend(caption_json(s)));
}

TEST(WireWriter, SingleCaptionTranslationAndPendingAttempt) {
  // Leaves coverage, runs and source_range of the translation unset, and their keys vanish. error
  // is different: it is written as null both here and in the attempt.
  Segment s = partial_caption();
  Translation t;
  t.target = "ja-JP";
  t.text = "x";
  s.translation = t;
  s.translation_attempt = TranslationAttempt{3, 1, "ja-JP", TranslationAttemptState::pending, std::nullopt};
  const std::string json = caption_json(s);
  // The searched text runs through the closing brace, so an extra key inside the translation would
  // make the search fail.
  EXPECT_NE(json.find(R"("translation":{"complete":false,"error":null,"managed":false,"provisional":false,)"
                      R"("request_id":0,"source_revision":0,"target":"ja-JP","text":"x"})"),
            std::string::npos)
      << json;
  EXPECT_NE(json.find(R"("translation_attempt":{"error":null,"request_id":3,"source_revision":1,)"
                      R"("state":"pending","target":"ja-JP"})"),
            std::string::npos)
      << json;
}

TEST(WireWriter, Numbers) {
  struct Case {
    float value;
    const char* text;
  };
  // Speaker probabilities are floats but are written as doubles, so 0.1f shows the digits of its
  // true value. Whole numbers keep a ".0", and infinity and NaN, which JSON cannot express, become
  // null.
  const Case cases[] = {
      {0.25f, "0.25"},
      {0.1f, "0.10000000149011612"},  // the exact double of the nearest float
      {1.0f, "1.0"},
      {0.0f, "0.0"},
      {std::numeric_limits<float>::infinity(), "null"},
      {std::numeric_limits<float>::quiet_NaN(), "null"},
  };
  for (const auto& c : cases) {
    Segment s = partial_caption();
    s.speaker_frames = {{{0, 1}, {c.value, 0, 0, 0}}};
    const std::string json = caption_json(s);
    EXPECT_NE(json.find(std::string(R"("probabilities":[)") + c.text + ",0.0,0.0,0.0]"), std::string::npos)
        << c.text << " in " << json;
  }

  std::string out;
  JsonWriter w(out);
  w.begin_array();
  // Given a float directly, the writer prints the shortest digits that identify that float, hence
  // 0.85. The same float widened to a double would need 0.8500000238418579, which is the style the
  // captions above use.
  w.number(0.85f);
  w.number(0.85);
  w.number(2.0);
  w.number(-3.0);
  w.number(1e300);
  w.number(std::nan(""));
  // The largest 64-bit value must come out with every digit; a detour through a double would round
  // it.
  w.unsigned_integer(18446744073709551615ull);
  w.signed_integer(-5);
  w.end_array();
  EXPECT_EQ(out, "[0.85,0.85,2.0,-3.0,1e+300,null,18446744073709551615,-5]");
}

TEST(WireWriter, StringEscapes) {
  std::string out;
  JsonWriter w(out);
  std::string input = "q\" b\\ / \b\f\n\r\t \x01\x1f\x7f é 字 🙂 ";
  // Added separately because a NUL inside the literal would end the string there.
  input.push_back('\0');
  w.string(input);
  EXPECT_TRUE(w.ok());
  EXPECT_EQ(out, "\"q\\\" b\\\\ / \\b\\f\\n\\r\\t \\u0001\\u001f\\u007f é 字 🙂 \\u0000\"");

  // In order: a byte that never occurs in UTF-8, an overlong NUL, an encoded surrogate, a
  // three-byte sequence cut after two bytes, and a code point past U+10FFFF.
  for (const char* bad : {"\xff", "\xc0\x80", "\xed\xa0\x80", "\xe4\xbd", "\xf4\x90\x80\x80"}) {
    std::string text;
    JsonWriter bad_writer(text);
    bad_writer.string(bad);
    EXPECT_FALSE(bad_writer.ok()) << bad;
  }
}

TEST(WireWriter, EscapesAnywhereInALongString) {
  struct Case {
    std::string raw;
    std::string escaped;
  };
  const Case cases[] = {{"\"", "\\\""}, {"\\", "\\\\"}, {"\x01", "\\u0001"}, {"\x1f", "\\u001f"},
                        {"\x7f", "\\u007f"}, {"\n", "\\n"},    {"é", "é"},              {"🙂", "🙂"}};
  const std::string plain = "abcdefghijklmnopqrstuvwx";
  for (const Case& c : cases) {
    // Lengths around the eight bytes read at once.
    for (const std::size_t length : {6, 7, 8, 9, 15, 24}) {
      const std::string text = plain.substr(0, length);
      // Inserts the special character at every position, including before the first and after the
      // last letter, so it meets every offset within a block of eight and in the shorter tail.
      // With length 9 and position 8 the first eight letters are plain and the escape opens the
      // next block.
      for (std::size_t at = 0; at <= text.size(); ++at) {
        std::string out;
        JsonWriter w(out);
        w.string(text.substr(0, at) + c.raw + text.substr(at));
        EXPECT_TRUE(w.ok());
        EXPECT_EQ(out, "\"" + text.substr(0, at) + c.escaped + text.substr(at) + "\"") << c.escaped << " at " << at;
      }
    }
    std::string text;
    JsonWriter bad(text);
    // The bad byte comes after nine plain letters and before 24 more, so it is neither in the
    // first eight bytes nor near the end.
    bad.string(plain.substr(0, 9) + "\xff" + plain);
    EXPECT_FALSE(bad.ok());
  }
}

TEST(WireWriter, InvalidUtf8FailsTheWholeRecordAndLeavesTheBufferAlone) {
  // One bad string anywhere in the record is enough to fail it. Whatever had been added by then is
  // taken back, so the caller still holds exactly the text it passed in.
  Segment s = partial_caption();
  s.text = "\xff";
  std::string out = "prefix";
  EXPECT_FALSE(append_caption_json(out, s));
  EXPECT_EQ(out, "prefix");

  EngineUpdate u;
  u.warnings = {"\xc3"};
  // A reply envelope already begun. After the failure it must end right after "value": so that no
  // fragment of the update is left in it.
  std::string reply = "{\"ok\":true,\"value\":";
  auto written = append_update_json(reply, u);
  ASSERT_FALSE(written.ok());
  EXPECT_EQ(written.error(), kSerializationError);
  EXPECT_EQ(reply, "{\"ok\":true,\"value\":");
}

TEST(WireWriter, EmptyUpdate) {
  EngineUpdate u;
  u.version = 7;
  // Empty lists are written as [] and an absent translation as null, so all six keys of an update
  // are present even when nothing happened.
  EXPECT_EQ(update_json(u),
            R"({"effects":[],"ignored":false,"records":[],"translation":null,"version":7,"warnings":[]})");
  u.ignored = true;
  u.warnings = {"translation_backpressure", "language_switch_deferred: replay_unavailable"};
  EXPECT_EQ(update_json(u),
            R"({"effects":[],"ignored":true,"records":[],"translation":null,"version":7,)"
            R"("warnings":["translation_backpressure","language_switch_deferred: replay_unavailable"]})");
}

TEST(WireWriter, EveryEffectKind) {
  struct Case {
    EngineEffect effect;
    const char* json;
  };
  // An effect is a flat object whose "type" key names its kind and is sorted in among the others.
  // Nearly every row gives its numeric members different values, so two swapped fields would show.
  // The second member is epoch for StartAsr but session for FinishUtterance and SelectLanguage,
  // where epoch is third. An origin of 0 and an empty candidates list are still written.
  const Case cases[] = {
      {EngineEffect::StartAsr{1, 2, "en-US", "soniox", 3},
       R"({"backend":"soniox","epoch":2,"locale":"en-US","origin":3,"source":1,"type":"start_asr"})"},
      {EngineEffect::FinishUtterance{1, 2, 3, 4, {5, 6}},
       R"({"epoch":3,"range":{"end":6,"start":5},"request_id":4,"session":2,"source":1,"type":"finish_utterance"})"},
      {EngineEffect::ReplayDeadline{1, 2}, R"({"epoch":2,"source":1,"type":"replay_deadline"})"},
      {EngineEffect::StopAsr{1, 2, true}, R"({"drain":true,"epoch":2,"source":1,"type":"stop_asr"})"},
      {EngineEffect::PumpAudio{1, 2, 0}, R"({"epoch":2,"origin":0,"source":1,"type":"pump_audio"})"},
      {EngineEffect::CancelTranslation{9}, R"({"request_id":9,"type":"cancel_translation"})"},
      {EngineEffect::SelectLanguage{1, 2, 3, 4, {5, 6}, {}, false},
       R"({"candidates":[],"epoch":3,"outside_hint":false,"range":{"end":6,"start":5},"request_id":4,)"
       R"("session":2,"source":1,"type":"select_language"})"},
      {EngineEffect::SelectLanguage{1, 2, 3, 4, {5, 6}, {"en-US", "zh-CN"}, true},
       R"({"candidates":["en-US","zh-CN"],"epoch":3,"outside_hint":true,"range":{"end":6,"start":5},)"
       R"("request_id":4,"session":2,"source":1,"type":"select_language"})"},
  };
  for (const auto& c : cases) {
    // A new update for each row keeps the effects apart; the case after the loop puts two in one
    // list to show the comma and that their order is kept.
    EngineUpdate u;
    u.effects.push_back(c.effect);
    EXPECT_EQ(update_json(u), std::string(R"({"effects":[)") + c.json +
                                  R"(],"ignored":false,"records":[],"translation":null,"version":0,"warnings":[]})");
  }
  EngineUpdate both;
  both.effects = {EngineEffect::CancelTranslation{1}, EngineEffect::ReplayDeadline{0, 1}};
  EXPECT_NE(update_json(both).find(
                R"([{"request_id":1,"type":"cancel_translation"},{"epoch":1,"source":0,"type":"replay_deadline"}])"),
            std::string::npos);
}

TEST(WireWriter, TranslationJob) {
  TranslationJob job;
  job.id = 12;
  job.key = {0, 1, 2};
  job.source_revision = 3;
  job.lineage = 4;
  job.target_generation = 5;
  job.source_locale = "en-US";
  job.target = "zh-CN";
  job.text = "Hi.";
  EngineUpdate u;
  u.translation = job;
  // unit_id and source_range are unset and have no key here, while the empty lists and the false
  // flags are written.
  EXPECT_EQ(update_json(u),
            R"({"effects":[],"ignored":false,"records":[],"translation":{"context":[],"final_request":false,)"
            R"("force_refresh":false,"id":12,"key":{"epoch":1,"segment":2,"source":0},"lineage":4,)"
            R"("source_locale":"en-US","source_revision":3,"speakers":[],"target":"zh-CN","target_generation":5,)"
            R"("text":"Hi.","words":[]},"version":0,"warnings":[]})");

  // Zero is a real value: what decides whether the key is written is that unit_id is set, not that
  // it differs from 0.
  job.unit_id = 0;
  job.source_range = AudioRange{10, 20};
  job.context = {"a", "b"};
  job.final_request = true;
  job.force_refresh = true;
  job.words = {{"Hi.", {10, 20}}};
  job.speakers = {{"S1", {10, 20}}};
  u.translation = job;
  EXPECT_EQ(update_json(u),
            R"({"effects":[],"ignored":false,"records":[],"translation":{"context":["a","b"],"final_request":true,)"
            R"("force_refresh":true,"id":12,"key":{"epoch":1,"segment":2,"source":0},"lineage":4,)"
            R"("source_locale":"en-US","source_range":{"end":20,"start":10},"source_revision":3,)"
            R"("speakers":[{"range":{"end":20,"start":10},"speaker":"S1"}],"target":"zh-CN","target_generation":5,)"
            R"("text":"Hi.","unit_id":0,"words":[{"range":{"end":20,"start":10},"text":"Hi."}]},"version":0,"warnings":[]})");
}

TEST(WireWriter, UpdateWithRecords) {
  EngineUpdate u;
  u.version = 3;
  // A caption inside an update must have the same bytes as one written alone, so the expected text
  // is built with caption_json.
  u.records = {partial_caption()};
  const std::string json = update_json(u);
  EXPECT_EQ(json, R"({"effects":[],"ignored":false,"records":[)" + caption_json(partial_caption()) +
                      R"(],"translation":null,"version":3,"warnings":[]})");
}

SourceStatus running_source() {
  // A healthy source with no error and no language fields set; tests that need another state start
  // from this one.
  SourceStatus s;
  s.source = 0;
  s.epoch = 2;
  s.session = 1;
  s.locale = "en-US";
  s.backend = "soniox";
  s.state = SourceState::running;
  return s;
}

TEST(WireWriter, SourceStatus) {
  auto json = source_status_to_json(running_source());
  ASSERT_TRUE(json.ok());
  // error is written as null when there is none, but language_boundary, language_request and
  // language_status are absent altogether.
  EXPECT_EQ(*json,
            R"({"automatic":false,"auxiliary_disabled":false,"backend":"soniox","diarization_disabled":false,)"
            R"("epoch":2,"error":null,"language_detection_disabled":false,"locale":"en-US","session":1,)"
            R"("source":0,"state":"running"})");

  SourceStatus failed = running_source();
  failed.state = SourceState::failed;
  failed.error = "Recognition startup outlasted the audio history";
  failed.automatic = true;
  failed.auxiliary_disabled = true;
  failed.diarization_disabled = true;
  failed.language_detection_disabled = true;
  // Set to 0 on purpose: a boundary at 0 must still be written, since only an unset one is
  // dropped.
  failed.language_boundary = 0;
  failed.language_request = 7;
  failed.language_status = LanguageStatus::rejected;
  json = source_status_to_json(failed);
  ASSERT_TRUE(json.ok());
  EXPECT_EQ(*json,
            R"({"automatic":true,"auxiliary_disabled":true,"backend":"soniox","diarization_disabled":true,)"
            R"("epoch":2,"error":"Recognition startup outlasted the audio history","language_boundary":0,)"
            R"("language_detection_disabled":true,"language_request":7,"language_status":"rejected","locale":"en-US","session":1,)"
            R"("source":0,"state":"failed"})");

  const std::pair<SourceState, const char*> states[] = {{SourceState::starting, "starting"},
                                                        {SourceState::stopping, "stopping"},
                                                        {SourceState::stopped, "stopped"}};
  for (const auto& [state, name] : states) {
    SourceStatus s = running_source();
    s.state = state;
    // The search text includes the quotes around the name, so a longer or shorter state name
    // cannot match by accident.
    EXPECT_NE(source_status_to_json(s)->find(std::string("\"state\":\"") + name + "\""), std::string::npos);
  }
}

TEST(WireWriter, NewEngineSnapshot) {
  EngineSnapshot snapshot;
  // target keeps its key in both cases, as a string or as null. The projection, withheld and
  // replacement lists have no key while they are empty, unlike captions, caption_members and
  // sources.
  snapshot.target = "zh-CN";
  auto json = snapshot_to_json(snapshot);
  ASSERT_TRUE(json.ok());
  EXPECT_EQ(*json, R"({"caption_members":[],"captions":[],"sources":[],"target":"zh-CN","version":0})");
  snapshot.target.reset();
  EXPECT_EQ(*snapshot_to_json(snapshot), R"({"caption_members":[],"captions":[],"sources":[],"target":null,"version":0})");
}

TEST(WireWriter, SnapshotWithEveryList) {
  EngineSnapshot s;
  s.version = 9;
  s.sources = {running_source()};
  s.captions = {partial_caption()};
  s.caption_members = {{1, 2, 3}, {1, 2, 4}};
  s.target = "zh-CN";
  s.caption_projections = {partial_caption()};
  s.withheld_captions = {{1, 2, 4}};
  // The first replacement has no earlier keys and is written with "previous":[]; the second lists
  // two, in the given order.
  s.caption_replacements = {{{1, 2, 3}, {}}, {{1, 2, 4}, {{1, 1, 1}, {1, 1, 2}}}};
  const std::string caption = caption_json(partial_caption());
  const std::string status = *source_status_to_json(running_source());
  // "captions" comes after every "caption_..." key because the underscore sorts before "s" in byte
  // order.
  const std::string expected =
      R"({"caption_members":[{"epoch":2,"segment":3,"source":1},{"epoch":2,"segment":4,"source":1}],)"
      R"("caption_projections":[)" + caption + R"(],)"
      R"("caption_replacements":[{"key":{"epoch":2,"segment":3,"source":1},"previous":[]},)"
      R"({"key":{"epoch":2,"segment":4,"source":1},"previous":[{"epoch":1,"segment":1,"source":1},)"
      R"({"epoch":1,"segment":2,"source":1}]}],)"
      R"("captions":[)" + caption + R"(],"sources":[)" + status + R"(],"target":"zh-CN","version":9,)"
      R"("withheld_captions":[{"epoch":2,"segment":4,"source":1}]})";
  EXPECT_EQ(*snapshot_to_json(s), expected);
  // The text was just shown to equal the output, so checking it also checks the snapshot's key
  // order.
  EXPECT_TRUE(testing::keys_ascend(expected));

  SnapshotChanges changes;
  // The same snapshot, projections included, but inside a change set caption_projections is not
  // written. The withheld and replacement lists are still there.
  changes.snapshot = s;
  changes.history_members = {{1, 2, 3}};
  changes.caption_changes = {partial_caption()};
  const std::string without_projections =
      R"({"caption_members":[{"epoch":2,"segment":3,"source":1},{"epoch":2,"segment":4,"source":1}],)"
      R"("caption_replacements":[{"key":{"epoch":2,"segment":3,"source":1},"previous":[]},)"
      R"({"key":{"epoch":2,"segment":4,"source":1},"previous":[{"epoch":1,"segment":1,"source":1},)"
      R"({"epoch":1,"segment":2,"source":1}]}],)"
      R"("captions":[)" + caption + R"(],"sources":[)" + status + R"(],"target":"zh-CN","version":9,)"
      R"("withheld_captions":[{"epoch":2,"segment":4,"source":1}]})";
  EXPECT_EQ(*snapshot_changes_to_json(changes),
            R"({"caption_changes":[)" + caption +
                R"(],"history_members":[{"epoch":2,"segment":3,"source":1}],"snapshot":)" + without_projections +
                "}");

  SnapshotChanges empty;
  // Both change lists are written even when empty, and a default snapshot has no target, which
  // gives null.
  EXPECT_EQ(*snapshot_changes_to_json(empty),
            R"({"caption_changes":[],"history_members":[],"snapshot":{"caption_members":[],"captions":[],)"
            R"("sources":[],"target":null,"version":0}})");
}

TEST(WireWriter, AppendKeepsWhatIsAlreadyInTheBuffer) {
  std::string out = R"({"ok":true,"value":)";
  // The snapshot is added behind the text already in the buffer, so a caller can open an envelope,
  // append the value and close the brace without copying the JSON.
  ASSERT_TRUE(append_snapshot_json(out, EngineSnapshot{}).ok());
  out += "}";
  EXPECT_EQ(out, R"({"ok":true,"value":{"caption_members":[],"captions":[],"sources":[],"target":null,"version":0}})");
}

}  // namespace
}  // namespace tavik_core
