/*
 * Drives translation through the C interface with JSON commands. A test feeds recognition results
 * for captions, fetches the next job, answers it by its request id and reads the caption back from
 * a snapshot. The fixture carries the state that links these calls: the engine handle, the audio
 * session, the end of the pushed audio and a rising recognition sequence. The first tests follow
 * jobs for whole captions, with previews, final jobs, a full queue and a change of target; the
 * later ones use the incremental mode, where jobs carry a unit_id and a sentence may span
 * captions.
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

// One running English source on an engine created from the given configuration.
class Translation : public ::testing::Test {
 protected:
  // Must run before the other helpers. The ready command names epoch 1, the same epoch that
  // recognize puts in its keys, and the session is read back from the source status because push
  // has to pass it on.
  void open(std::string_view config) {
    handle_ = create_handle(config);
    ASSERT_NE(handle_, 0u);
    ASSERT_TRUE(value(R"({"type":"start","source":0,"locale":"en-US","backend":"apple-speech"})").is_object());
    ASSERT_TRUE(value(R"({"type":"ready","source":0,"epoch":1})").is_object());
    session_ = json::parse(take(tavik_engine_source_status(handle_, 0)))["value"]["session"].get<std::uint64_t>();
    // Thirty seconds at the 16000 samples per second that recognize uses. The tests stay within
    // the first six seconds, so their ranges lie inside the pushed audio.
    push(16000 * 30);
  }
  // handle_ stays 0 when creation failed, and then there is nothing to destroy. The handle is not
  // reset here, so a test that calls this itself must open a new engine afterwards.
  void TearDown() override {
    if (handle_ != 0) tavik_string_free(tavik_engine_destroy(handle_));
  }

  // Passes an error reply on unchanged, for tests that expect one; value adds the check for
  // success.
  json reply(std::string_view command_json) { return json::parse(command(handle_, command_json)); }
  // The reply's value; fails the test on an error reply.
  json value(std::string_view command_json) {
    json r = reply(command_json);
    // EXPECT_TRUE records the failure but does not return. On an error reply the missing "value"
    // then reads as null, because r is not const.
    EXPECT_TRUE(r["ok"].get<bool>()) << command_json << " -> " << r.dump();
    return r["value"];
  }
  // Sends silence in blocks of at most 16000 samples, each starting where the last one ended:
  // 480000 samples go out as 30 blocks.
  void push(std::size_t count) {
    std::vector<float> block(16000, 0.0f);
    while (count > 0) {
      const std::size_t n = std::min(count, block.size());
      take(tavik_engine_push_audio(handle_, 0, session_, audio_end_, block.data(), n));
      audio_end_ += n;
      count -= n;
    }
  }
  // A recognition result for caption `segment` covering [start, end) seconds.
  json recognize(std::uint64_t segment, std::string_view text, bool is_final, std::uint64_t start_s = 0,
                 std::uint64_t end_s = 1, const json& words = json::array()) {
    // The sequence rises over all captions, not within each one, so a caption's first result may
    // well carry a number above 1. Seconds become sample positions here.
    json c = {{"type", "recognition"},
              {"key", {{"source", 0}, {"epoch", 1}, {"segment", segment}}},
              {"sequence", ++sequence_},
              {"range", {{"start", start_s * 16000}, {"end", end_s * 16000}}},
              {"text", text},
              {"is_final", is_final},
              {"words", words}};
    return value(c.dump());
  }
  // The job is in the "translation" field, which is null when none is handed out. A job stays in
  // flight until it is answered, so a test must answer it before it can expect another.
  json next(bool final_only = false) {
    return value(final_only ? R"({"type":"next_final_translation"})" : R"({"type":"next_translation"})");
  }
  // The defaults make a complete, successful answer. The sequence orders the answers to one
  // request, and an answer numbered below one already taken is ignored.
  json answer(std::uint64_t request_id, std::string_view text, std::uint64_t sequence = 1, bool complete = true,
              const json& runs = json::array(), const json& error = nullptr) {
    json c = {{"type", "translation"}, {"request_id", request_id}, {"sequence", sequence}, {"text", text},
              {"complete", complete},  {"error", error},            {"runs", runs}};
    return value(c.dump());
  }
  // Takes a new snapshot on each call, so it shows the state after the last command. The segment
  // number is enough to find a caption because all of them share source 0 and epoch 1.
  json caption(std::uint64_t segment) {
    const json snapshot = json::parse(take(tavik_engine_snapshot(handle_)))["value"];
    for (const json& c : snapshot["captions"]) {
      if (c["key"]["segment"] == segment) return c;
    }
    ADD_FAILURE() << "no caption " << segment << " in " << snapshot.dump();
    return json::object();
  }
  static std::size_t cancels(const json& update) {
    std::size_t n = 0;
    for (const json& e : update["effects"]) n += e["type"] == "cancel_translation";
    return n;
  }

  std::uint64_t handle_ = 0;
  std::uint64_t session_ = 0;
  std::uint64_t audio_end_ = 0;
  std::uint64_t sequence_ = 0;
};

// A partial answer of white space alone changes nothing: ignored, no record, no new version.
TEST_F(Translation, BlankPartialAnswerChangesNothing) {
  open("{}");
  recognize(1, "hello there", true);
  const json job = next(true)["translation"];
  ASSERT_TRUE(job.is_object());
  const json before = json::parse(take(tavik_engine_snapshot(handle_)))["value"]["version"];
  // The same blank text in a complete answer is a failure instead, as
  // ResultsAreCheckedBeforeTheyApply shows.
  const json partial = answer(job["id"], " \n ", 1, false);
  EXPECT_TRUE(partial["ignored"].get<bool>());
  EXPECT_TRUE(partial["records"].empty());
  EXPECT_EQ(json::parse(take(tavik_engine_snapshot(handle_)))["value"]["version"], before);
  EXPECT_EQ(caption(1)["translation_attempt"]["state"], "pending");
  EXPECT_FALSE(answer(job["id"], "你好", 2)["ignored"].get<bool>()) << "the request is still open";
}

TEST_F(Translation, CaptionJobsFromPreviewToFinal) {
  open("{}");
  recognize(1, "hello there", false);
  // The attempt is pending as soon as the partial result is in, before any job has been fetched.
  EXPECT_EQ(caption(1)["translation_attempt"]["state"], "pending");

  const json preview = next()["translation"];
  ASSERT_TRUE(preview.is_object());
  EXPECT_FALSE(preview.contains("unit_id"));
  EXPECT_EQ(preview["text"], "hello there");
  EXPECT_EQ(preview["target"], "zh-CN");
  EXPECT_FALSE(preview["final_request"].get<bool>());
  EXPECT_TRUE(next()["translation"].is_null()) << "one job at a time";

  const json applied = answer(preview["id"], "你好");
  EXPECT_FALSE(applied["ignored"].get<bool>());
  EXPECT_EQ(caption(1)["translation"]["text"], "你好");
  EXPECT_EQ(caption(1)["translation_attempt"]["state"], "complete");
  // The first answer was complete and closed the request, so the higher sequence 2 does not help.
  EXPECT_TRUE(answer(preview["id"], "again", 2)["ignored"].get<bool>()) << "a late answer";

  // The final result commits at once (no language candidates) and asks for a final job.
  const json committed = recognize(1, "hello there", true);
  ASSERT_EQ(committed["records"].size(), 1u);
  EXPECT_EQ(committed["records"][0]["phase"], "committed");
  const json final_job = next(true)["translation"];
  ASSERT_TRUE(final_job.is_object());
  EXPECT_TRUE(final_job["final_request"].get<bool>());
  EXPECT_EQ(final_job["key"]["segment"], 1);
  const json done = answer(final_job["id"], "你好。");
  ASSERT_EQ(done["records"].size(), 1u) << "a committed caption's new translation reaches the transcript";
  EXPECT_EQ(done["records"][0]["translation"]["text"], "你好。");
}

TEST_F(Translation, FullFinalQueueWarnsAndKeepsAPlaceholder) {
  open(R"({"translation_queue":1})");
  recognize(1, "first caption", true, 0, 1);
  // The queue has room for one job, and caption 1's is still in it because nothing has been
  // fetched. Caption 2 still commits, but its request is refused.
  const json second = recognize(2, "second caption", true, 1, 2);
  EXPECT_EQ(second["warnings"], json::array({"translation_backpressure"}));
  const json refused = caption(2);
  EXPECT_EQ(refused["translation_attempt"]["state"], "failed");
  EXPECT_EQ(refused["translation_attempt"]["error"], "Translation queue is full; retry explicitly");
  // The error stands in the translation as well as in the attempt, so a reader that looks only at
  // translations sees it too.
  EXPECT_EQ(refused["translation"]["error"], "Translation queue is full; retry explicitly");

  // An explicit retry goes through once the queue has room.
  const json first_job = next(true)["translation"];
  EXPECT_EQ(first_job["key"]["segment"], 1);
  answer(first_job["id"], "一");
  EXPECT_TRUE(value(R"({"type":"retry_translation","key":{"source":0,"epoch":1,"segment":2}})")["warnings"].empty());
  const json retried = next(true)["translation"];
  EXPECT_EQ(retried["key"]["segment"], 2);
  // An explicit retry is passed on to whoever runs the job through this flag.
  EXPECT_TRUE(retried["force_refresh"].get<bool>());
  // Segment 9 was never recognized; it gets the same error as a caption that has been dropped.
  EXPECT_EQ(reply(R"({"type":"retry_translation","key":{"source":0,"epoch":1,"segment":9}})"),
            json::parse(error_reply("unknown_segment", "Caption is no longer retained")));
}

TEST_F(Translation, TargetChangeReopensOpenCaptions) {
  open("{}");
  recognize(1, "done caption", true, 0, 1);
  recognize(2, "still talking", false, 1, 2);
  const json job = next()["translation"];
  ASSERT_TRUE(job.is_object());

  const json changed = value(R"({"type":"target","locale":"de"})");
  // The job in flight was for the old target, so the change cancels it, and its late answer is
  // ignored below.
  EXPECT_EQ(cancels(changed), 1u);
  // The engine keeps "de" as "de-DE", as the job and the snapshot show below, so naming the full
  // form changes nothing.
  EXPECT_TRUE(value(R"({"type":"target","locale":"de-DE"})")["ignored"].get<bool>());
  EXPECT_TRUE(answer(job["id"], "旧")["ignored"].get<bool>());

  const json reopened = next()["translation"];
  ASSERT_TRUE(reopened.is_object());
  // Final jobs go before previews, so getting the open caption 2 here shows that the committed
  // caption 1 was not queued again for the new target.
  EXPECT_EQ(reopened["key"]["segment"], 2);
  EXPECT_EQ(reopened["target"], "de-DE");
  EXPECT_FALSE(reopened["final_request"].get<bool>());
  EXPECT_TRUE(next()["translation"].is_null());
  EXPECT_EQ(json::parse(take(tavik_engine_snapshot(handle_)))["value"]["target"], "de-DE");
}

TEST_F(Translation, ResultsAreCheckedBeforeTheyApply) {
  open("{}");
  recognize(1, "hello", false);
  const json job = next()["translation"];
  // An error with "complete" false contradicts itself and gets an error reply, not just an ignored
  // answer. The open request is not harmed: the next answer still applies.
  EXPECT_EQ(reply(R"({"type":"translation","request_id":1,"sequence":1,"text":"x","complete":false,"error":"boom","runs":[]})"),
            json::parse(error_reply("invalid_translation", "A provider error must complete the request")));
  // Sequences may skip numbers. After 5 has been taken, 3 is stale and 6 is the next to count.
  EXPECT_FALSE(answer(job["id"], "你", 5, false)["ignored"].get<bool>());
  EXPECT_TRUE(answer(job["id"], "你好", 3, false)["ignored"].get<bool>()) << "stale sequence";
  // This answer is complete, so its blank text ends the request as a failure, with a warning and
  // an error on the caption.
  const json blank = answer(job["id"], "  ", 6);
  EXPECT_EQ(blank["warnings"], json::array({"translation_failed"}));
  EXPECT_EQ(caption(1)["translation_attempt"]["error"], "Translation returned no text");
}

TEST_F(Translation, ContextAndSameLanguage) {
  open(R"({"context_sentences":3})");
  for (std::uint64_t i = 1; i <= 5; ++i) recognize(i, "line " + std::to_string(i), true, i - 1, i);
  recognize(6, "sixth", false, 5, 6);
  // Drain the five final jobs; the preview comes last with the last three lines as context.
  json job;
  // Six rounds for five final jobs and one preview. job is declared outside the loop so that the
  // checks below see the sixth.
  for (int i = 0; i < 6; ++i) {
    job = next()["translation"];
    ASSERT_TRUE(job.is_object());
    answer(job["id"], "x");
  }
  EXPECT_EQ(job["key"]["segment"], 6);
  EXPECT_EQ(job["context"], json::array({"line 3", "line 4", "line 5"}));

  // A caption already in the target's language (another region) needs no translation.
  EXPECT_FALSE(value(R"({"type":"target","locale":"en-GB"})")["ignored"].get<bool>());
  EXPECT_TRUE(next()["translation"].is_null());
  // Caption 6 had been answered with "x" for the old target. The change removes both that text and
  // its attempt, so no translation for another language stays on show.
  EXPECT_FALSE(caption(6).contains("translation_attempt"));
  EXPECT_TRUE(caption(6)["translation"].is_null());
}

TEST_F(Translation, PreviewsAreBoundedAndFinalsComeFirst) {
  // The limit of 5 characters lets "one" and "two" through as previews but holds back "three
  // four", which has 10.
  open(R"({"translation_queue":2,"translation_preview_max_chars":5})");
  recognize(1, "one", false, 0, 1);
  recognize(2, "two", false, 1, 2);
  recognize(3, "three four", false, 2, 3);
  // There is room for two waiting previews, so the third request pushes out the oldest, caption
  // 1's, which is marked failed and not dropped silently.
  EXPECT_EQ(caption(1)["translation_attempt"]["state"], "failed");
  EXPECT_EQ(caption(1)["translation_attempt"]["error"], "Translation preview superseded before execution");

  // Caption 3's preview is too long while partial; caption 2's goes first.
  const json preview = next()["translation"];
  ASSERT_TRUE(preview.is_object());
  EXPECT_EQ(preview["key"]["segment"], 2);
  // A final request cancels the in-flight preview.
  EXPECT_EQ(cancels(recognize(3, "three four", true, 2, 3)), 1u);
  // A cancelled job still counts as in flight until it is answered, so the final job can be
  // fetched only after this line.
  answer(preview["id"], "二");
  const json final_job = next()["translation"];
  EXPECT_EQ(final_job["key"]["segment"], 3);
  EXPECT_TRUE(final_job["final_request"].get<bool>());
  // A new preview never cancels an in-flight final job.
  EXPECT_EQ(cancels(recognize(2, "two more", false, 1, 2)), 0u);
}

// Uses two engines with the same setting, one after the other. The first commits a caption that
// had no preview and gets a final job; the second commits the text of an answered preview and gets
// none.
TEST_F(Translation, FinishedPreviewIsReusedAtCommit) {
  open(R"({"reuse_translation_previews":true})");
  recognize(1, "hello", true, 0, 1);
  EXPECT_TRUE(next(true)["translation"].is_object()) << "without reuse the commit asked for a final job";
  // Ends the first engine by hand. open then overwrites handle_, and the framework's own call of
  // TearDown ends the second engine.
  TearDown();
  sequence_ = 0;
  // open does not reset the counters. The new engine has no audio yet, so its first block must
  // start at 0 again.
  audio_end_ = 0;
  open(R"({"reuse_translation_previews":true})");
  recognize(1, "hello", false, 0, 1);
  const json preview = next()["translation"];
  answer(preview["id"], "你好");
  recognize(1, "hello", true, 0, 1);
  EXPECT_EQ(caption(1)["phase"], "committed");
  EXPECT_TRUE(next()["translation"].is_null()) << "the finished preview stands for the final translation";
}

// Incremental mode: sentences and chunks across captions.
TEST_F(Translation, UnitsAcrossCaptions) {
  open(R"({"incremental_translation":true})");
  // Each word takes 4000 samples, a quarter of a second. The words keep their leading spaces, so
  // joined together they give the caption text exactly.
  const json words = json::array({{{"text", "Hello"}, {"range", {{"start", 0}, {"end", 4000}}}},
                                  {{"text", " there."}, {"range", {{"start", 4000}, {"end", 8000}}}},
                                  {{"text", " How"}, {"range", {{"start", 8000}, {"end", 12000}}}},
                                  {{"text", " are"}, {"range", {{"start", 12000}, {"end", 16000}}}}});
  recognize(1, "Hello there. How are", false, 0, 1, words);

  const json first = next()["translation"];
  ASSERT_TRUE(first.is_object());
  ASSERT_TRUE(first.contains("unit_id"));
  // The caption is split at the end of its first sentence. That sentence goes out with its own two
  // words, and "How are" is left as an open chunk.
  EXPECT_EQ(first["text"], "Hello there.");
  EXPECT_EQ(first["words"].size(), 2u);
  EXPECT_EQ(first["words"][1]["text"], " there.");
  EXPECT_FALSE(first.contains("source_range"));
  EXPECT_TRUE(next()["translation"].is_null()) << "one job at a time";

  // Runs that do not join to the text are dropped; the text still shows, with coverage.
  const json bad_runs = json::array({{{"text", "你好"}, {"source_range", {{"start", 0}, {"end", 4000}}}}});
  EXPECT_FALSE(answer(first["id"], "你好。", 1, true, bad_runs)["ignored"].get<bool>());
  json shown = caption(1)["translation"];
  EXPECT_TRUE(shown["managed"].get<bool>());
  EXPECT_EQ(shown["text"], "你好。");
  ASSERT_EQ(shown["coverage"].size(), 1u);
  EXPECT_EQ(shown["coverage"][0]["start"], 0);
  // "Hello there." is 12 characters long, so the range ends just behind the full stop; the space
  // after it belongs to neither sentence.
  EXPECT_EQ(shown["coverage"][0]["end"], 12);
  EXPECT_TRUE(shown["provisional"].get<bool>());

  // The open chunk is a preview; its caption continues in a second caption.
  const json chunk = next()["translation"];
  ASSERT_TRUE(chunk.is_object());
  EXPECT_EQ(chunk["text"], "How are");
  EXPECT_FALSE(chunk["final_request"].get<bool>());
  // Caption 2 carries on the sentence that caption 1 left open. The unit's old text is still the
  // start of the new one, so the running job is kept and its answer is accepted.
  const json grown = recognize(2, "you today?", true, 1, 2);
  EXPECT_EQ(cancels(grown), 0u) << "the sentence only grew";
  EXPECT_FALSE(answer(chunk["id"], "你怎么")["ignored"].get<bool>());
  // The accepted answer covered only "How are", so the same unit is asked for again with its whole
  // text.
  const json sentence = next()["translation"];
  ASSERT_TRUE(sentence.is_object());
  EXPECT_EQ(sentence["text"], "How are you today?");
  EXPECT_EQ(sentence["unit_id"], chunk["unit_id"]);
  answer(sentence["id"], "你今天好吗？");
  shown = caption(2)["translation"];
  EXPECT_EQ(shown["text"], "你今天好吗？");
  // One range for each caption the sentence touches: caption 1 from 13, behind "Hello there." and
  // the space, and then caption 2.
  ASSERT_EQ(shown["coverage"].size(), 2u);
  EXPECT_EQ(shown["coverage"][0]["key"]["segment"], 1);
  EXPECT_EQ(shown["coverage"][0]["start"], 13);
  EXPECT_EQ(shown["coverage"][1]["key"]["segment"], 2);
  EXPECT_EQ(caption(1)["translation"]["text"], "你好。") << "the spanning sentence shows where it ends";
}

TEST_F(Translation, DivergingUnitIsCancelledOnceAndNothingIsLost) {
  open(R"({"incremental_translation":true})");
  recognize(1, "We went to the", false);
  const json job = next()["translation"];
  ASSERT_TRUE(job.is_object());
  // The new text shares only "We" with the old one and does not continue it, so the running job is
  // of no more use. Mere growth would have kept it.
  const json diverged = recognize(1, "Weather is bad", false);
  EXPECT_EQ(cancels(diverged), 1u);
  EXPECT_EQ(diverged["effects"][0]["request_id"], job["id"]);
  // The job was cancelled by the result before, so a further change must not send a second cancel
  // for it.
  EXPECT_EQ(cancels(recognize(1, "Weather is bad today.", false)), 0u);
  EXPECT_TRUE(next()["translation"].is_null()) << "the cancelled job is still in flight";
  // The text is thrown away, but the answer is still needed: it ends the job and makes way for the
  // next.
  EXPECT_TRUE(answer(job["id"], "我们去了")["ignored"].get<bool>());

  const json fresh = next()["translation"];
  ASSERT_TRUE(fresh.is_object());
  // The job is built from the latest text, not from the "Weather is bad" that caused the cancel.
  EXPECT_EQ(fresh["text"], "Weather is bad today.");
  answer(fresh["id"], "今天天气不好");
  EXPECT_EQ(caption(1)["translation"]["text"], "今天天气不好");

  // An empty answer marks the unit failed until it is retried.
  recognize(2, "Then it rained.", true, 1, 2);
  const json failing = next()["translation"];
  ASSERT_TRUE(failing.is_object());
  EXPECT_EQ(answer(failing["id"], "")["warnings"], json::array({"translation_failed"}));
  EXPECT_EQ(caption(2)["translation_attempt"]["state"], "failed");
  EXPECT_EQ(caption(2)["translation"]["error"], "Translation returned no text");
  // A failed unit is not asked for again by itself; the retry command below is what reopens it.
  EXPECT_TRUE(next()["translation"].is_null());
  value(R"({"type":"retry_translation","key":{"source":0,"epoch":1,"segment":2}})");
  const json retried = next()["translation"];
  ASSERT_TRUE(retried.is_object());
  EXPECT_TRUE(retried["force_refresh"].get<bool>());
  answer(retried["id"], "然后下雨了。");
  EXPECT_EQ(caption(2)["translation"]["text"], "然后下雨了。");
  EXPECT_TRUE(caption(2)["translation"]["error"].is_null());
}

TEST_F(Translation, BoundariesConfirmUnitText) {
  open(R"({"incremental_translation":true,"previews":false})");
  recognize(1, "Good morning é", false);
  EXPECT_TRUE(next()["translation"].is_null()) << "previews off: nothing unconfirmed";
  // "Good morning " takes 13 bytes and é two more in UTF-8, so the text ends at 15. An offset of
  // 14 would cut é in half and is refused.
  EXPECT_EQ(reply(R"({"type":"translation_boundary","key":{"source":0,"epoch":1,"segment":1},"sequence":1,)"
                  R"("confirmed_bytes":14,"utterance_end":true})"),
            json::parse(error_reply("invalid_translation_boundary", "Confirmation must end at a source text boundary")));
  // The offset is right this time, but the caption's only result had sequence 1, so a confirmation
  // for sequence 9 is ignored.
  EXPECT_TRUE(value(R"({"type":"translation_boundary","key":{"source":0,"epoch":1,"segment":1},"sequence":9,)"
                    R"("confirmed_bytes":15,"utterance_end":true})")["ignored"].get<bool>());
  value(R"({"type":"translation_boundary","key":{"source":0,"epoch":1,"segment":1},"sequence":1,)"
        R"("confirmed_bytes":15,"utterance_end":true})");
  // The caption is still partial and previews are off, yet the confirmed text is enough for a
  // final job.
  const json job = next(true)["translation"];
  ASSERT_TRUE(job.is_object());
  EXPECT_EQ(job["text"], "Good morning é");
  EXPECT_TRUE(job["final_request"].get<bool>());
}

}  // namespace
}  // namespace tavik_ffi_test
