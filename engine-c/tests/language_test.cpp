/*
 * Drives the engine through its C interface with JSON commands and checks how a source changes its
 * recognition language. Commands, audio blocks and recognition results go in; reply envelopes,
 * snapshots and source status come back and are compared. A switch runs in steps that the tests
 * must follow in order: the switch stops the old recognizer, "retired" starts the new one, "ready"
 * opens it, and its results replace the old captions or a time-out keeps them. The fixture carries
 * the handle, session, epoch and audio position from step to step. The second fixture adds a host
 * that must confirm a detected language before the engine switches.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "reply_helpers.hpp"
#include "tavik_ffi.h"

namespace tavik_ffi_test {
namespace {

using nlohmann::json;

// One engine driven through the C interface, with replies parsed.
class Language : public ::testing::Test {
 protected:
  // Each test gets its own engine, so versions, epochs and audio positions never carry over.
  // ASSERT stops here on handle 0, and the test body is then skipped.
  void SetUp() override {
    handle_ = create_handle("{}");
    ASSERT_NE(handle_, 0u);
  }
  // TearDown also runs after a failed SetUp, hence the check for handle 0. Destroying the engine
  // answers a string that the caller has to give back through tavik_string_free.
  void TearDown() override {
    if (handle_ != 0) tavik_string_free(tavik_engine_destroy(handle_));
  }

  // The reply envelope of one command.
  json send(const json& body) { return json::parse(command(handle_, body.dump())); }
  // The update of a command that must succeed.
  json ok(const json& body) {
    // The check is an EXPECT because an ASSERT can't be used in a function that returns a value.
    // After a failure the test goes on with whatever "value" holds, or with null if there is none.
    json reply = send(body);
    EXPECT_TRUE(reply.value("ok", false)) << body.dump() << " -> " << reply.dump();
    return reply.value("value", json());
  }
  // Pushes silence up to `end` in blocks of at most one second.
  void push_to(std::uint64_t end) {
    // Each block starts where the last one ended, so the audio has no gaps. From 72000 to 126401,
    // for example, it sends three blocks of 16000 and one of 6401. An `end` at or before the
    // current position pushes nothing. A failed push leaves only this helper, not the calling
    // test.
    while (audio_end_ < end) {
      const std::size_t count = static_cast<std::size_t>(std::min<std::uint64_t>(16000, end - audio_end_));
      std::vector<float> samples(count, 0.0f);
      json reply = json::parse(
          take(tavik_engine_push_audio(handle_, 0, session_, audio_end_, samples.data(), samples.size())));
      ASSERT_TRUE(reply.value("ok", false)) << reply.dump();
      audio_end_ += count;
    }
  }
  json snapshot() { return json::parse(take(tavik_engine_snapshot(handle_)))["value"]; }
  json status() { return json::parse(take(tavik_engine_source_status(handle_, 0)))["value"]; }
  // Reading the version does not change it, so tests compare it before and after a command to show
  // whether the visible state moved.
  std::uint64_t version() { return snapshot()["version"].get<std::uint64_t>(); }

  // Starts source 0 in en-US and takes the epoch of the first effect as both session and current
  // epoch. Call it before ready() and before any command that names an epoch or session, since
  // both are 0 until then.
  void start(const json& candidates, std::string_view backend = "apple-speech") {
    json start = {{"type", "start"}, {"source", 0}, {"locale", "en-US"}, {"backend", backend}};
    // An empty list leaves the field out of the command instead of sending an empty array.
    if (!candidates.empty()) start["candidates"] = candidates;
    const json reply = ok(start);
    session_ = reply["effects"][0]["epoch"].get<std::uint64_t>();
    epoch_ = session_;
  }
  // Reports that the recognizer of `epoch` is running. After a switch it has to follow "retired",
  // because that command is what answers the start_asr effect for the new epoch.
  void ready(std::uint64_t epoch) { ok({{"type", "ready"}, {"source", 0}, {"epoch", epoch}}); }

  // Sends one recognition result and answers the whole envelope, so callers can look at errors as
  // well as at the value. Within one epoch the tests raise `sequence` with each new result, also
  // across segments.
  json recognition(std::uint64_t epoch, std::uint64_t segment, std::uint64_t sequence, std::uint64_t start,
                   std::uint64_t end, const std::vector<json>& words, bool is_final) {
    // The text is joined from the words without separators, so the two always agree: "hel" and
    // "lo" give "hello", which is what shown() then has to look for.
    std::string text;
    for (const json& w : words) text += w["text"].get<std::string>();
    return send({{"type", "recognition"},
                 {"key", {{"source", 0}, {"epoch", epoch}, {"segment", segment}}},
                 {"sequence", sequence},
                 {"range", {{"start", start}, {"end", end}}},
                 {"text", text},
                 {"is_final", is_final},
                 {"words", words}});
  }
  static json word(std::string text, std::uint64_t start, std::uint64_t end) {
    return {{"text", std::move(text)}, {"range", {{"start", start}, {"end", end}}}};
  }
  // `speech` is the number of samples in the range that count as speech. 32000 over [40000, 72000)
  // means that the whole two seconds are speech.
  static json evidence(std::uint64_t start, std::uint64_t end, const json& probabilities, std::uint64_t speech) {
    return {{"range", {{"start", start}, {"end", end}}}, {"probabilities", probabilities}, {"speech_samples", speech}};
  }
  // Answers the envelope unchecked, because the tests expect applied, ignored and refused evidence
  // alike.
  json lid(std::uint64_t epoch, const json& item) {
    return send({{"type", "lid"}, {"source", 0}, {"epoch", epoch}, {"evidence", item}});
  }

  // Captions of the snapshot whose text is `text`.
  std::size_t shown(std::string_view text) {
    std::size_t count = 0;
    const json snap = snapshot();
    // The comparison binds tighter than +=, so each matching caption adds one. The result can
    // therefore show a duplicate as well as a missing caption.
    for (const auto& c : snap["captions"]) count += c["text"].get<std::string>() == text;
    return count;
  }

  // A manual switch of a running source with one open caption [16000, 48000): answers the new epoch.
  std::uint64_t switch_with_open_caption() {
    start(json::array());
    ready(epoch_);
    push_to(80000);
    EXPECT_TRUE(recognition(epoch_, 1, 1, 16000, 48000, {word("hel", 16000, 30000), word("lo", 30000, 48000)},
                            false)["ok"]);
    const std::uint64_t before = version();
    const json reply = ok({{"type", "switch"}, {"source", 0}, {"locale", "fr_fr"}, {"manual", true}});
    const json& effects = reply["effects"];
    // The switch only stops the old recognizer, without draining it, and sets the deadline for the
    // replay. The new epoch is already fixed here, although its recognizer starts later.
    EXPECT_EQ(effects.size(), 2u);
    EXPECT_EQ(effects[0], json({{"type", "stop_asr"}, {"source", 0}, {"epoch", epoch_}, {"drain", false}}));
    EXPECT_EQ(effects[1]["type"], "replay_deadline");
    const std::uint64_t replay_epoch = effects[1]["epoch"].get<std::uint64_t>();
    EXPECT_GT(replay_epoch, epoch_);
    EXPECT_EQ(reply["version"].get<std::uint64_t>(), before + 2);  // switch, then the manual clean-up

    // The start effect comes with the retirement of the old epoch, so the two recognizers don't
    // overlap. Origin 0 lies before the caption's start at 16000, so the replay hears all of it,
    // and "fr_fr" comes back in the normal form "fr-FR".
    const json retired = ok({{"type", "retired"}, {"source", 0}, {"epoch", epoch_}});
    EXPECT_EQ(retired["effects"], json::array({{{"type", "start_asr"},
                                                {"source", 0},
                                                {"epoch", replay_epoch},
                                                {"origin", 0},
                                                {"locale", "fr-FR"},
                                                {"backend", "apple-speech"}}}));
    ready(replay_epoch);
    // Moved on only now, because the checks and the "retired" command above still need the old
    // epoch.
    epoch_ = replay_epoch;
    return replay_epoch;
  }

  std::uint64_t handle_ = 0;
  // Set once by start(). It equals the first epoch and stays the same through a switch, while
  // epoch_ may move on.
  std::uint64_t session_ = 0;
  std::uint64_t epoch_ = 0;
  // End of the audio pushed so far, in samples at 16000 a second. It is also the start of the next
  // block.
  std::uint64_t audio_end_ = 0;
};

// The replayed captions take the place of the old one in a single step, once a final result
// reaches the old caption's end at 48000.
TEST_F(Language, ManualSwitchReplaysAndCutsOver) {
  const std::uint64_t replay = switch_with_open_caption();
  // A result over the old caption waits for the cut-over.
  json reply = recognition(replay, 1, 1, 16000, 40000, {word("bon", 16000, 40000)}, false);
  ASSERT_TRUE(reply["ok"]);
  EXPECT_EQ(shown("hello"), 1u);
  EXPECT_EQ(shown("bon"), 0u);

  // The same segment with the next sequence, now final and covering [16000, 48000), the full
  // stretch of "hello". This completes the replay.
  reply = recognition(replay, 1, 2, 16000, 48000, {word("bon", 16000, 30000), word("jour", 30000, 48000)}, true);
  ASSERT_TRUE(reply["ok"]) << reply.dump();
  EXPECT_EQ(reply["value"]["warnings"], json::array({"replay_committed"}));
  EXPECT_EQ(shown("hello"), 0u);
  EXPECT_EQ(shown("bonjour"), 1u);
  // The snapshot links the new caption to the one it replaced, so a reader can follow the change.
  // The old key carries session_, because epoch_ already names the replay.
  const json replacements = snapshot()["caption_replacements"];
  ASSERT_EQ(replacements.size(), 1u);
  EXPECT_EQ(replacements[0]["key"], json({{"source", 0}, {"epoch", replay}, {"segment", 1}}));
  EXPECT_EQ(replacements[0]["previous"], json::array({{{"source", 0}, {"epoch", session_}, {"segment", 1}}}));
  EXPECT_EQ(status()["locale"], "fr-FR");
}

// If the replay does not finish in time, its held results are dropped and the old caption stays.
// Results beyond the old caption are not part of the replacement and survive the time-out.
TEST_F(Language, ReplayTimeoutKeepsTheOldCaptions) {
  const std::uint64_t replay = switch_with_open_caption();
  ASSERT_TRUE(recognition(replay, 1, 1, 16000, 40000, {word("bon", 16000, 40000)}, false)["ok"]);
  ASSERT_TRUE(recognition(replay, 2, 2, 50000, 60000, {word("encore", 50000, 60000)}, true)["ok"]);
  EXPECT_EQ(shown("encore"), 1u);  // beyond the replaced stretch: shown at once

  const std::uint64_t before = version();
  // A time-out naming the old epoch does not belong to the running replay and must not end it.
  json stale = ok({{"type", "replay_timeout"}, {"source", 0}, {"epoch", session_}});
  EXPECT_TRUE(stale["ignored"]);
  EXPECT_EQ(version(), before);

  json reply = ok({{"type", "replay_timeout"}, {"source", 0}, {"epoch", replay}});
  EXPECT_FALSE(reply["ignored"]);
  EXPECT_EQ(reply["warnings"], json::array({"replay_timeout"}));
  EXPECT_EQ(shown("hello"), 1u);
  EXPECT_EQ(shown("bon"), 0u);
  EXPECT_EQ(shown("encore"), 1u);
  // The field may be missing or empty when there is nothing to report, and both are accepted.
  EXPECT_FALSE(snapshot().contains("caption_replacements") && !snapshot()["caption_replacements"].empty());

  // The session is gone: a second time-out, and recognition before the old captions' end, change nothing.
  EXPECT_TRUE(ok({{"type", "replay_timeout"}, {"source", 0}, {"epoch", replay}})["ignored"]);
  // Even a final result for the dropped segment is accepted without being shown. Its range [16000,
  // 40000) lies inside the stretch that the old caption kept, which ends at 48000.
  ASSERT_TRUE(recognition(replay, 1, 3, 16000, 40000, {word("bon", 16000, 40000)}, true)["ok"]);
  EXPECT_EQ(shown("bon"), 0u);
}

// A replay can hold 32 candidates. One more ends it with a warning, and the old caption stays, as
// after a time-out.
TEST_F(Language, CandidateCapacityEndsTheReplay) {
  const std::uint64_t replay = switch_with_open_caption();
  const std::uint64_t before = version();
  // Each round opens a new segment 500 samples after the last. The final one covers [31500,
  // 31900), so all of them stay inside the old caption's [16000, 48000) and are held rather than
  // shown.
  for (std::uint64_t i = 0; i < 32; ++i) {
    json reply = recognition(replay, i + 1, i + 1, 16000 + i * 500, 16400 + i * 500,
                             {word("w", 16000 + i * 500, 16400 + i * 500)}, false);
    ASSERT_TRUE(reply["ok"]) << reply.dump();
    EXPECT_TRUE(reply["value"]["warnings"].empty());
  }
  EXPECT_EQ(version(), before);  // held candidates show nothing
  json reply = recognition(replay, 33, 33, 32000, 32400, {word("w", 32000, 32400)}, false);
  EXPECT_EQ(reply["value"]["warnings"], json::array({"replay_candidate_capacity"}));
  EXPECT_EQ(shown("hello"), 1u);
  // The session is gone: a further switch is possible again.
  EXPECT_TRUE(send({{"type", "switch"}, {"source", 0}, {"locale", "de"}, {"manual", true}})["ok"]);
}

// A manual switch takes the source off automatic, and language evidence is then ignored until
// automatic is resumed, even if the locale itself does not change.
TEST_F(Language, ManualSwitchSuspendsAcousticTracking) {
  start(json::array({"en-US", "zh-CN"}), "soniox");
  ready(epoch_);
  push_to(72000);
  // The source is still automatic here, so there is nothing to resume, and the command is ignored
  // rather than refused.
  EXPECT_EQ(send({{"type", "resume_automatic"}, {"source", 0}})["value"]["ignored"], true);
  ok({{"type", "switch"}, {"source", 0}, {"locale", "en-US"}, {"manual", true}});
  EXPECT_FALSE(status()["automatic"]);
  const json chinese = {{"en", 0.05}, {"zh", 0.95}};
  EXPECT_TRUE(lid(epoch_, evidence(40000, 72000, chinese, 32000))["value"]["ignored"]);
  ok({{"type", "resume_automatic"}, {"source", 0}});
  EXPECT_TRUE(status()["automatic"]);
  // The same evidence that was ignored a moment ago now counts as the first of the two that a
  // switch needs. Ignored evidence leaves nothing behind that would block it.
  ASSERT_FALSE(lid(epoch_, evidence(40000, 72000, chinese, 32000))["value"]["ignored"]);
  push_to(96000);
  // The second evidence completes the pair. The two effects are the stop and the replay deadline,
  // as in TwoQualifyingEvidencesSwitch.
  EXPECT_EQ(lid(epoch_, evidence(64000, 96000, chinese, 32000))["value"]["effects"].size(), 2u);

  // This command names the session, not the epoch. With language detection disabled, resuming
  // automatic is an error, no longer an ignored command.
  ok({{"type", "auxiliary_capability_disabled"}, {"source", 0}, {"session", session_},
      {"capability", "language_detection"}});
  EXPECT_EQ(send({{"type", "resume_automatic"}, {"source", 0}})["error"]["code"], "auxiliary_disabled");
}

// A verification applies only if its base lists the captions in its range at their current text
// revision and its sequence is new. A switch further needs a calibration id and a configured
// candidate as locale.
TEST_F(Language, VerifiedDecisions) {
  start(json::array({"en-US", "zh-CN"}), "soniox");
  ready(epoch_);
  push_to(80000);
  ASSERT_TRUE(recognition(epoch_, 1, 1, 40000, 60000, {word("hello", 40000, 60000)}, false)["ok"]);
  // The range [30000, 70000) encloses the caption at [40000, 60000), so a matching base has to
  // name that caption.
  const auto decision = [&](std::uint64_t sequence, const json& base, const json& outcome) {
    json d = {{"source", 0},  {"session", session_}, {"epoch", epoch_},  {"sequence", sequence},
              {"range", {{"start", 30000}, {"end", 70000}}},         {"base", base}, {"outcome", outcome}};
    return d;
  };
  const json base = json::array({{{"key", {{"source", 0}, {"epoch", epoch_}, {"segment", 1}}}, {"text_revision", 1}}});

  // A base that does not match the captions is ignored; so is an old sequence afterwards.
  EXPECT_TRUE(ok({{"type", "language_verification"}, {"decision", decision(1, json::array(), "keep")}})["ignored"]);
  // 513 entries are too many and give an error, while a base that merely does not match is
  // ignored.
  json big = json::array();
  for (int i = 0; i < 513; ++i) big.push_back(base[0]);
  EXPECT_EQ(send({{"type", "language_verification"}, {"decision", decision(1, big, "keep")}})["error"]["code"],
            "invalid_verification");
  // A matching base with sequence 2 is applied, even though the outcome only yields a warning.
  // That uses up the sequence, so the next decision with 2 is ignored despite its good base.
  EXPECT_EQ(ok({{"type", "language_verification"}, {"decision", decision(2, base, "insufficient")}})["warnings"],
            json::array({"verification_insufficient"}));
  EXPECT_TRUE(ok({{"type", "language_verification"}, {"decision", decision(2, base, "keep")}})["ignored"]);

  // No caption lies in [70000, 80000), so here the empty base is the matching one. The boundary
  // 75000 lies inside the range.
  json uncalibrated = decision(3, json::array(), "switch");
  uncalibrated["range"] = {{"start", 70000}, {"end", 80000}};
  uncalibrated["locale"] = "zh-CN";
  uncalibrated["boundary"] = 75000;
  EXPECT_EQ(send({{"type", "language_verification"}, {"decision", uncalibrated}})["error"]["code"],
            "uncalibrated_verification");
  // Sequence 3 is used again, because a refused decision does not spend it.
  json switching = uncalibrated;
  switching["calibration_id"] = "cal-1";
  switching["locale"] = "fr";
  EXPECT_EQ(send({{"type", "language_verification"}, {"decision", switching}})["error"]["message"],
            "Verified locale is not a configured candidate");
  // The bare language "zh" resolves to the candidate "zh-CN". The replay then starts at the
  // boundary 75000, not at the start of the range.
  switching["locale"] = "zh";
  json reply = ok({{"type", "language_verification"}, {"decision", switching}});
  ASSERT_EQ(reply["effects"].size(), 2u) << reply.dump();
  const json retired = ok({{"type", "retired"}, {"source", 0}, {"epoch", epoch_}});
  EXPECT_EQ(retired["effects"][0]["locale"], "zh-CN");
  EXPECT_EQ(retired["effects"][0]["origin"], 75000);
}

// Covers requests that are refused for their contents, switches to the language already in use,
// and the two separate waits that block a second switch.
TEST_F(Language, SwitchRefusals) {
  start(json::array());
  ready(epoch_);
  push_to(32000);
  // The audio ends at 32000, so 32001 is one sample too far. The later switch with 32000 shows
  // that the end itself is allowed.
  json reply = send({{"type", "switch"}, {"source", 0}, {"locale", "fr"}, {"replay_from", 32001}});
  EXPECT_EQ(reply["error"]["message"], "Replay begins in the future");
  reply = send({{"type", "switch"}, {"source", 0}, {"locale", "auto"}});
  EXPECT_EQ(reply["error"]["code"], "invalid_locale");
  reply = send({{"type", "switch"}, {"source", 0}, {"locale", "fr"}, {"backend", "whisper"}});
  EXPECT_EQ(reply["error"]["code"], "unsupported_backend");

  // Same locale and backend: automatic changes nothing; manual only takes the source off automatic.
  const std::uint64_t before = version();
  // "en" counts as the same locale as the running "en-US", so no recognizer is stopped.
  EXPECT_TRUE(ok({{"type", "switch"}, {"source", 0}, {"locale", "en"}})["effects"].empty());
  EXPECT_EQ(version(), before);
  EXPECT_TRUE(ok({{"type", "switch"}, {"source", 0}, {"locale", "en"}, {"manual", true}})["effects"].empty());
  EXPECT_GT(version(), before);

  const json switched = ok({{"type", "switch"}, {"source", 0}, {"locale", "fr"}, {"replay_from", 32000}});
  // The old recognizer has not been retired yet, so this is refused because of the transition.
  reply = send({{"type", "switch"}, {"source", 0}, {"locale", "de"}});
  EXPECT_EQ(reply["error"]["message"], "Wait until the active ASR transition completes");
  const std::uint64_t replay = switched["effects"][1]["epoch"].get<std::uint64_t>();
  ok({{"type", "retired"}, {"source", 0}, {"epoch", epoch_}});
  ready(replay);
  // The new recognizer now runs, but its replay is still open, and that blocks a switch with a
  // message of its own. CandidateCapacityEndsTheReplay shows the block gone once the replay ends.
  reply = send({{"type", "switch"}, {"source", 0}, {"locale", "de"}});
  EXPECT_EQ(reply["error"]["message"], "Wait for the pending replacement");
}

// One piece of strong evidence for another candidate is not enough. The second one triggers the
// switch, and the replay goes back to where the first began.
TEST_F(Language, TwoQualifyingEvidencesSwitch) {
  start(json::array({"en-US", "zh-CN"}), "soniox");
  ready(epoch_);
  const json chinese = {{"en", 0.05}, {"zh", 0.95}};
  push_to(72000);
  json first = lid(epoch_, evidence(40000, 72000, chinese, 32000));
  ASSERT_TRUE(first["ok"]);
  EXPECT_TRUE(first["value"]["effects"].empty());
  // The range ends at 80000, past the 72000 samples pushed so far, yet the answer is "ignored" and
  // not an error, because the epoch is not the current one.
  EXPECT_TRUE(lid(epoch_ + 100, evidence(50000, 80000, chinese, 30000))["value"]["ignored"]);  // stale epoch
  push_to(96000);
  // This evidence starts 24000 samples after the first and overlaps it by 8000, from 64000 to
  // 72000.
  json second = lid(epoch_, evidence(64000, 96000, chinese, 32000));
  ASSERT_TRUE(second["ok"]) << second.dump();
  const json& effects = second["value"]["effects"];
  ASSERT_EQ(effects.size(), 2u);
  EXPECT_EQ(effects[0]["type"], "stop_asr");
  EXPECT_EQ(effects[1]["type"], "replay_deadline");
  const json retired = ok({{"type", "retired"}, {"source", 0}, {"epoch", epoch_}});
  EXPECT_EQ(retired["effects"][0]["locale"], "zh-CN");
  // 40000 is the start of the first evidence. Starting at 64000 would leave out speech that
  // already counted as Chinese.
  EXPECT_EQ(retired["effects"][0]["origin"], 40000);
}

// Captions that are already final can still be replaced while a replay covers them, so they must
// not be committed before it ends.
TEST_F(Language, SettledCaptionsWaitForTheReplay) {
  start(json::array({"en-US", "zh-CN"}), "soniox");
  ready(epoch_);
  push_to(72000);
  // This final caption lies at [50000, 70000), inside the stretch from 40000 on that the two
  // pieces of evidence send back for replay.
  ASSERT_TRUE(recognition(epoch_, 1, 1, 50000, 70000, {word("ni hao", 50000, 70000)}, true)["ok"]);
  const json chinese = {{"en", 0.05}, {"zh", 0.95}};
  ASSERT_TRUE(lid(epoch_, evidence(40000, 72000, chinese, 32000))["ok"]);
  push_to(96000);
  const json switched = lid(epoch_, evidence(64000, 96000, chinese, 32000))["value"];
  ASSERT_EQ(switched["effects"].size(), 2u);
  const std::uint64_t replay = switched["effects"][1]["epoch"].get<std::uint64_t>();
  ok({{"type", "retired"}, {"source", 0}, {"epoch", epoch_}});
  ready(replay);
  // Long past the commit delay, the caption under replay is still open.
  push_to(200000);
  EXPECT_EQ(snapshot()["captions"][0]["phase"], "final");
  // The final result covers the same range as the old caption, which completes the replay and
  // swaps the two.
  const json reply = recognition(replay, 1, 1, 50000, 70000, {word("你好", 50000, 70000)}, true);
  ASSERT_TRUE(reply["ok"]) << reply.dump();
  EXPECT_EQ(reply["value"]["warnings"], json::array({"replay_committed"}));
  EXPECT_EQ(shown("你好"), 1u);
  EXPECT_EQ(shown("ni hao"), 0u);
}

// A switch that would need audio no longer held is put off: the reply carries a warning, and the
// source keeps running in its old language.
TEST_F(Language, SwitchWithoutRetainedAudioIsDeferred) {
  start(json::array({"en-US", "zh-CN"}), "soniox");
  ready(epoch_);
  push_to(80000);
  ASSERT_TRUE(recognition(epoch_, 1, 1, 70000, 80000, {word("x", 70000, 80000)}, false)["ok"]);
  push_to(300000);
  // The same segment grows to 300000 and stays open, so its start at 70000 remains the point from
  // which a replay would have to begin.
  ASSERT_TRUE(recognition(epoch_, 1, 2, 70000, 300000, {word("xy", 70000, 300000)}, false)["ok"]);
  const json chinese = {{"en", 0.05}, {"zh", 0.95}};
  ASSERT_TRUE(lid(epoch_, evidence(268000, 300000, chinese, 32000))["ok"]);
  // The replay would need 254000 samples, from 70000 to 324000, which is more than the engine
  // still holds.
  push_to(324000);  // the open caption now starts before the retained audio
  const std::uint64_t before = version();
  json reply = lid(epoch_, evidence(292000, 324000, chinese, 32000));
  ASSERT_TRUE(reply["ok"]) << reply.dump();
  // This evidence would otherwise complete the pair. The command succeeds, but it counts as
  // ignored and leaves the version, the locale and the running state untouched.
  EXPECT_TRUE(reply["value"]["ignored"]);
  EXPECT_EQ(reply["value"]["warnings"], json::array({"language_switch_deferred: replay_unavailable"}));
  EXPECT_TRUE(reply["value"]["effects"].empty());
  EXPECT_EQ(version(), before);
  EXPECT_EQ(status()["locale"], "en-US");
  EXPECT_EQ(status()["state"], "running");
}

class HostSelection : public Language {
 protected:
  // A source under host selection with one open speech segment and one open caption.
  void SetUp() override {
    // The base SetUp creates the engine, so it must come first. Selection is then enabled between
    // start and the first audio, because the engine refuses it once capture has begun.
    Language::SetUp();
    start(json::array({"en-US", "zh-CN"}));
    ok({{"type", "enable_language_selection"}, {"source", 0}, {"session", session_}});
    ready(epoch_);
    push_to(16000);
    // A segment without "end" stays open. Its start at 0 later becomes the start of the range sent
    // to the host.
    ok({{"type", "speech_segment"}, {"source", 0}, {"session", session_}, {"sequence", 1}, {"start", 0},
        {"through", 16000}});
    push_to(72000);
    ASSERT_TRUE(recognition(epoch_, 1, 1, 8000, 40000, {word("hel", 8000, 20000), word("lo", 20000, 40000)},
                            false)["ok"]);
  }
  // Asks the host about [0, 62400); answers the select_language effect.
  json ask(const json& probabilities) {
    // The evidence covers exactly 48000 samples, the three seconds that selection demands, and
    // ends before the 72000 samples pushed in SetUp. The request reaches further back, to the
    // start of the speech segment.
    json reply = lid(epoch_, evidence(14400, 62400, probabilities, 40000));
    EXPECT_TRUE(reply["ok"]) << reply.dump();
    const json& effects = reply["value"]["effects"];
    EXPECT_EQ(effects.size(), 1u);
    return effects.empty() ? json() : effects[0];
  }
  // An omitted locale goes out as JSON null, which suits "outside" and "insufficient" but is
  // refused for "accepted".
  json answer(std::uint64_t request_id, std::string_view outcome, const json& locale = nullptr) {
    return send({{"type", "language_selected"}, {"source", 0}, {"session", session_}, {"epoch", epoch_},
                 {"request_id", request_id}, {"outcome", outcome}, {"locale", locale}});
  }
};

TEST_F(HostSelection, EvidenceMustBeThreeSecondsOfFreshAudio) {
  // One sample less and one more than 48000, giving starts at 14401 and 14399. Both are refused,
  // so the length has to be exact.
  for (std::uint64_t length : {47999u, 48001u}) {
    json reply = lid(epoch_, evidence(62400 - length, 62400, {{"en", 0.05}, {"zh", 0.95}}, 40000));
    EXPECT_EQ(reply, json::parse(error_reply("invalid_language_evidence",
                                             "Selection needs fresh contiguous three-second speech evidence")));
  }
  // A single entry is refused although it sums to 1, while the two-entry distributions that other
  // tests pass to ask() are taken.
  json reply = lid(epoch_, evidence(14400, 62400, {{"zh", 1.0}}, 40000));
  EXPECT_EQ(reply["error"]["message"], "Expected the complete finite language distribution");
}

// An accepted language does not switch at once. The engine first asks for the utterance to be
// finished, and the stop and replay follow when the host reports it as consumed.
TEST_F(HostSelection, AcceptedLanguageSwitchesAtTheUtteranceEnd) {
  const json request = ask({{"en", 0.05}, {"zh", 0.95}});
  EXPECT_EQ(request["type"], "select_language");
  EXPECT_EQ(request["range"], json({{"start", 0}, {"end", 62400}}));
  EXPECT_EQ(request["candidates"], json::array({"en-US", "zh-CN"}));
  EXPECT_FALSE(request["outside_hint"]);
  const std::uint64_t request_id = request["request_id"].get<std::uint64_t>();

  // While the request is open, further evidence and foreign answers change nothing.
  push_to(80000);
  EXPECT_TRUE(lid(epoch_, evidence(24000, 72000, {{"en", 0.05}, {"zh", 0.95}}, 40000))["value"]["ignored"]);
  const std::uint64_t before = version();
  EXPECT_TRUE(answer(request_id + 100, "accepted", "zh-CN")["value"]["ignored"]);
  json wrong_session = send({{"type", "language_selected"}, {"source", 0}, {"session", session_ + 100},
                             {"epoch", epoch_}, {"request_id", request_id}, {"outcome", "accepted"},
                             {"locale", "zh-CN"}});
  EXPECT_TRUE(wrong_session["value"]["ignored"]);
  EXPECT_EQ(version(), before);
  // A wrong or missing locale is an error, but the request stays open: the same request id is
  // accepted further down.
  EXPECT_EQ(answer(request_id, "accepted", "fr-FR")["error"]["message"], "Selected locale is not allowed");
  EXPECT_EQ(answer(request_id, "accepted")["error"]["message"], "Accepted selection needs a locale");

  json accepted = answer(request_id, "accepted", "zh");
  ASSERT_TRUE(accepted["ok"]) << accepted.dump();
  ASSERT_EQ(accepted["value"]["effects"].size(), 1u);
  const json finish = accepted["value"]["effects"][0];
  EXPECT_EQ(finish["type"], "finish_utterance");
  // The range ends at 80000, the audio end when the answer arrives, not at the 62400 of the
  // request.
  EXPECT_EQ(finish["range"], json({{"start", 0}, {"end", 80000}}));
  // The "language_selection_accepted" warning is not given yet. It comes with the consumed
  // utterance, when the switch really happens.
  EXPECT_TRUE(accepted["value"]["warnings"].empty());
  const std::uint64_t utterance = finish["request_id"].get<std::uint64_t>();

  // An unknown request id is ignored, while the right id with an end one sample past the utterance
  // is an error. Neither uses up the request, so the correct report still works.
  const json stale = send({{"type", "utterance_consumed"}, {"source", 0}, {"session", session_},
                           {"epoch", epoch_}, {"request_id", utterance + 1}, {"through", 80000}});
  EXPECT_TRUE(stale["value"]["ignored"]);
  const json too_far = send({{"type", "utterance_consumed"}, {"source", 0}, {"session", session_},
                             {"epoch", epoch_}, {"request_id", utterance}, {"through", 80001}});
  EXPECT_EQ(too_far["error"]["code"], "invalid_utterance_endpoint");

  json consumed = ok({{"type", "utterance_consumed"}, {"source", 0}, {"session", session_}, {"epoch", epoch_},
                      {"request_id", utterance}, {"through", 80000}});
  ASSERT_EQ(consumed["effects"].size(), 2u);
  EXPECT_EQ(consumed["effects"][0]["type"], "stop_asr");
  EXPECT_EQ(consumed["effects"][1]["type"], "replay_deadline");
  EXPECT_EQ(consumed["warnings"], json::array({"language_selection_accepted"}));
  const json restart = ok({{"type", "retired"}, {"source", 0}, {"epoch", epoch_}});
  EXPECT_EQ(restart["effects"][0]["locale"], "zh-CN");
  // The replay starts at 0, where the speech segment began, so the whole utterance is heard again
  // in the new language.
  EXPECT_EQ(restart["effects"][0]["origin"], 0);
  EXPECT_EQ(status()["language_status"], "accepted");
}

// If the host confirms the running language, there is nothing to finish or replay, and the
// acceptance is reported at once.
TEST_F(HostSelection, AcceptingTheCurrentLanguage) {
  const json request = ask({{"en", 0.05}, {"zh", 0.95}});
  json reply = answer(request["request_id"].get<std::uint64_t>(), "accepted", "en-US");
  ASSERT_TRUE(reply["ok"]);
  EXPECT_TRUE(reply["value"]["effects"].empty());
  EXPECT_EQ(reply["value"]["warnings"], json::array({"language_selection_accepted"}));
  EXPECT_EQ(status()["language_status"], "accepted");
}

// An "outside" answer means that the speech is in none of the candidate languages. Its captions
// are withheld from the snapshot, and later results are ignored until new speech begins.
TEST_F(HostSelection, OutsideAnswerWithholdsUntilSpeechResumes) {
  const json request = ask({{"en", 0.02}, {"fr", 0.98}});
  // "fr" leads with 0.98 but is not a candidate, so the request carries the hint.
  EXPECT_TRUE(request["outside_hint"]);
  json reply = answer(request["request_id"].get<std::uint64_t>(), "outside");
  ASSERT_TRUE(reply["ok"]) << reply.dump();
  EXPECT_EQ(reply["value"]["warnings"], json::array({"language_selection_unaccepted"}));
  EXPECT_EQ(status()["language_status"], "rejected");
  json snap = snapshot();
  EXPECT_EQ(snap["withheld_captions"], json::array({{{"source", 0}, {"epoch", epoch_}, {"segment", 1}}}));
  EXPECT_EQ(shown("hello"), 0u);

  // Results are held back while outside.
  reply = recognition(epoch_, 2, 2, 50000, 60000, {word("bonjour", 50000, 60000)}, false);
  EXPECT_TRUE(reply["value"]["ignored"]);
  EXPECT_EQ(shown("bonjour"), 0u);

  // New speech after the rejected stretch lifts the hold; a new result releases the caption.
  ok({{"type", "speech_segment"}, {"source", 0}, {"session", session_}, {"sequence", 2}, {"end", 64000},
      {"through", 64000}});
  ok({{"type", "speech_segment"}, {"source", 0}, {"session", session_}, {"sequence", 3}, {"start", 66000},
      {"through", 68000}});
  EXPECT_EQ(status()["language_status"], "pending");
  // The result updates segment 1, the withheld one, with new text and a range in the new speech.
  // The caption is shown again, and the withheld list empties.
  reply = recognition(epoch_, 1, 3, 66000, 70000, {word("hi", 66000, 70000)}, false);
  ASSERT_TRUE(reply["ok"]) << reply.dump();
  EXPECT_FALSE(reply["value"]["ignored"]);
  EXPECT_EQ(shown("hi"), 1u);
  EXPECT_FALSE(snapshot().contains("withheld_captions") && !snapshot()["withheld_captions"].empty());
}

// No later result can release a withheld caption once its source has stopped, so it must not
// remain among the caption members.
TEST_F(HostSelection, WithheldCaptionsAreDroppedWhenTheSourceStops) {
  const json request = ask({{"en", 0.02}, {"fr", 0.98}});
  ASSERT_TRUE(answer(request["request_id"].get<std::uint64_t>(), "outside")["ok"]);
  ok({{"type", "stop"}, {"source", 0}});
  ok({{"type", "retired"}, {"source", 0}, {"epoch", epoch_}});
  const json snap = snapshot();
  EXPECT_TRUE(snap["caption_members"].empty());
}

// Reports that do not fit are ignored, not refused: first a confidence above 1, then a sequence
// other than the 1 of the caption's result.
TEST_F(HostSelection, FormalLanguageReports) {
  const json key = {{"source", 0}, {"epoch", epoch_}, {"segment", 1}};
  EXPECT_TRUE(ok({{"type", "formal_language"}, {"key", key}, {"sequence", 1}, {"language", "en"},
                  {"confidence", 1.5}})["ignored"]);
  EXPECT_TRUE(ok({{"type", "formal_language"}, {"key", key}, {"sequence", 0}, {"language", "en"},
                  {"confidence", 0.9}})["ignored"]);
  // "hello" has five letters: the report is cleared rather than kept, and the command applies.
  const json reply = ok({{"type", "formal_language"}, {"key", key}, {"sequence", 1}, {"language", "en"},
                         {"confidence", 0.9}});
  EXPECT_FALSE(reply["ignored"]);
  EXPECT_TRUE(reply["effects"].empty());
}

// Stopping with a drain while the engine waits for the utterance's end gives up the accepted
// switch.
TEST_F(HostSelection, DrainingStopDropsAnAcceptedLanguage) {
  const json request = ask({{"en", 0.05}, {"zh", 0.95}});
  ASSERT_EQ(answer(request["request_id"].get<std::uint64_t>(), "accepted", "zh-CN")["value"]["effects"].size(), 1u);
  ok({{"type", "stop"}, {"source", 0}, {"drain", true}});
  // The report with request id 0 is applied during the drain, but it starts no replay, and the
  // locale stays en-US.
  const json reply = ok({{"type", "utterance_consumed"}, {"source", 0}, {"session", session_}, {"epoch", epoch_},
                         {"request_id", 0}, {"through", 72000}});
  EXPECT_FALSE(reply["ignored"]);
  EXPECT_TRUE(reply["effects"].empty());
  EXPECT_EQ(status()["locale"], "en-US");
}

// An answer that comes too late is not acted on, even if it is otherwise valid. The status returns
// to "pending", so the language is still undecided.
TEST_F(HostSelection, StaleAnswer) {
  const json request = ask({{"en", 0.05}, {"zh", 0.95}});
  // 126401 is one sample more than four seconds after the evidence's end at 62400.
  push_to(62400 + 64001);
  json reply = answer(request["request_id"].get<std::uint64_t>(), "accepted", "zh-CN");
  ASSERT_TRUE(reply["ok"]);
  EXPECT_TRUE(reply["value"]["effects"].empty());
  EXPECT_EQ(reply["value"]["warnings"], json::array({"language_selection_stale"}));
  EXPECT_EQ(status()["language_status"], "pending");
}

// With host selection enabled, a switch without "manual" is refused, since the host has to decide.
// A manual switch still goes through.
TEST_F(HostSelection, AutomaticSwitchesNeedTheHost) {
  json reply = send({{"type", "switch"}, {"source", 0}, {"locale", "zh"}});
  EXPECT_EQ(reply["error"]["code"], "language_selection_required");
  EXPECT_TRUE(send({{"type", "switch"}, {"source", 0}, {"locale", "zh"}, {"manual", true}})["ok"]);
}

// Messages that cross with a change of session, epoch or request can arrive late. They must answer
// "ignored" and leave the version alone, not fail.
TEST_F(Language, StaleSelectionCommandsAreIgnored) {
  start(json::array({"en-US", "zh-CN"}));
  ok({{"type", "enable_language_selection"}, {"source", 0}, {"session", session_}});
  ready(epoch_);
  push_to(16000);
  const std::uint64_t before = version();
  // In turn: a foreign session, a request id never given out, a foreign epoch, a time-out with no
  // replay open, and evidence of a foreign epoch. The last has an empty distribution, yet it is
  // ignored rather than refused.
  for (const json& body : {json{{"type", "speech_segment"}, {"source", 0}, {"session", session_ + 1},
                                {"sequence", 1}, {"start", 0}, {"through", 0}},
                           json{{"type", "utterance_consumed"}, {"source", 0}, {"session", session_},
                                {"epoch", epoch_}, {"request_id", 77}, {"through", 0}},
                           json{{"type", "language_selected"}, {"source", 0}, {"session", session_},
                                {"epoch", epoch_ + 1}, {"request_id", 1}, {"outcome", "insufficient"}},
                           json{{"type", "replay_timeout"}, {"source", 0}, {"epoch", epoch_}},
                           json{{"type", "lid"}, {"source", 0}, {"epoch", epoch_ + 1},
                                {"evidence", evidence(0, 16000, json::object(), 0)}}}) {
    json reply = send(body);
    ASSERT_TRUE(reply["ok"]) << body.dump() << " -> " << reply.dump();
    EXPECT_TRUE(reply["value"]["ignored"]) << body.dump();
  }
  EXPECT_EQ(version(), before);
  // Audio has been pushed by now, so enabling selection again is an error, unlike the late
  // messages above.
  EXPECT_EQ(send({{"type", "enable_language_selection"}, {"source", 0}, {"session", session_}})["error"]["message"],
            "Enable Apple selection before automatic source capture starts");
  EXPECT_EQ(send({{"type", "enable_language_selection"}, {"source", 5}, {"session", 1}})["error"]["message"],
            "Unknown source");
}

}  // namespace
}  // namespace tavik_ffi_test
