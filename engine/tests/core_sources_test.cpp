/*
 * Takes audio sources through their life with JSON commands and checks the replies, the effects
 * and the state left behind. A source goes from start through ready to running, then by stop and
 * retired to stopped, with failure as a side exit. The engine asks for the recognizer to be
 * stopped through a stop_asr effect, and the reports sent back name the epoch they belong to, so
 * late ones can be told apart and ignored. Audio is matched by session in the same way.
 */
#include <gtest/gtest.h>

#include "core_engine_fixture.hpp"

namespace tavik_core::testing {
namespace {

TEST(SourceLifecycleTest, StartChecksSourcesBackendLocaleAndCandidates) {
  EngineFixture f;
  EXPECT_EQ(f.reply(R"({"type":"start","source":0,"locale":"en","backend":"whisper"})"),
            "unsupported_backend: Unknown ASR model; no silent backend fallback");
  EXPECT_EQ(f.reply(R"({"type":"start","source":0,"locale":"auto","backend":"soniox"})"),
            "invalid_locale: Expected an explicit language tag, not auto");
  EXPECT_EQ(f.reply(R"({"type":"start","source":0,"locale":"en","backend":"soniox","candidates":["en"]})"),
            "invalid_candidates: Select 2 to 8 candidate languages");
  // Refused starts leave no source behind and use up no epoch. By the end of the test seven starts
  // have been refused and three accepted, and the last one has epoch 3.
  EXPECT_TRUE(f.engine().sources().empty());

  f.start_running(0, R"(,"candidates":["en","fr"])");
  EXPECT_TRUE(f.engine().source_status(0)->automatic);
  EXPECT_EQ(f.reply(R"({"type":"start","source":0,"locale":"en","backend":"soniox"})"),
            "source_busy: Stop and retire the source before restarting it");
  f.start_running(1);
  EXPECT_FALSE(f.engine().source_status(1)->automatic);
  EXPECT_EQ(f.reply(R"({"type":"start","source":2,"locale":"en","backend":"soniox"})"),
            "source_limit: At most two input sources are supported");

  // Stopping does not free a place for a third source, but a stopped source restarts.
  f.send(R"({"type":"stop","source":1})");
  EXPECT_EQ(f.reply(R"({"type":"start","source":1,"locale":"fr","backend":"soniox"})"),
            "source_busy: Stop and retire the source before restarting it");
  // Epochs are counted across sources: source 0 took 1, so source 1 runs under 2 and must be
  // retired by that number. Until this report arrives a stopped source still counts as busy.
  f.send(R"({"type":"retired","source":1,"epoch":2})");
  EXPECT_EQ(f.reply(R"({"type":"start","source":2,"locale":"en","backend":"soniox"})"),
            "source_limit: At most two input sources are supported");
  auto restarted = f.run(R"({"type":"start","source":1,"locale":"fr","backend":"apple-speech"})");
  ASSERT_TRUE(restarted.ok());
  const SourceStatus status = *f.engine().source_status(1);
  EXPECT_EQ(status.epoch, 3u);
  EXPECT_EQ(status.session, 3u);
  EXPECT_EQ(status.locale, "fr-FR");
  EXPECT_EQ(status.state, SourceState::starting);
}

TEST(SourceLifecycleTest, UnknownSourcesAnswerTheirArmsMessage) {
  EngineFixture f;
  const struct {
    const char* command;
    const char* message;
  } cases[] = {
      {R"({"type":"ready","source":5,"epoch":1})", "Unknown source"},
      {R"({"type":"stop","source":5})", "Unknown source"},
      {R"({"type":"retired","source":5,"epoch":1})", "Unknown source"},
      {R"({"type":"auxiliary_disabled","source":5,"session":1})", "Unknown source"},
      {R"({"type":"failure","source":5,"epoch":1,"message":""})", "Unknown audio source"},
      {R"({"type":"asr_finalized","source":5,"epoch":1,"sequence":0,"through":0})", "Unknown audio source"},
      {R"({"type":"asr","key":[5,1,1],"sequence":1,"range":[0,0],"text":"x","is_final":false})",
       "Unknown audio source"},
      {R"({"type":"speakers","source":5,"session":1,"revision":1,"spans":[]})", "Unknown audio source"},
  };
  // The code is the same for all commands and only the wording differs. The speakers case has
  // neither spans nor a range, which a known source would refuse as invalid_speakers, so the
  // source is looked up before the content is checked.
  for (const auto& c : cases) EXPECT_EQ(f.reply(c.command), std::string("unknown_source: ") + c.message) << c.command;
}

TEST(SourceLifecycleTest, StaleLifecycleCommandsAreIgnoredWithoutPublishing) {
  EngineFixture f;
  f.start_running();
  const std::uint64_t version = f.engine().version();
  // Epoch 1 is the current one, but ready comes too late for a running source and retired too
  // early for one that was not stopped. Epoch 9 was never given out. Such commands get a
  // successful reply marked ignored, not an error.
  for (const char* command : {R"({"type":"ready","source":0,"epoch":1})", R"({"type":"ready","source":0,"epoch":9})",
                              R"({"type":"retired","source":0,"epoch":1})",
                              R"({"type":"failure","source":0,"epoch":9,"message":"x"})"}) {
    auto reply = f.run(command);
    ASSERT_TRUE(reply.ok()) << command;
    EXPECT_TRUE(reply->ignored) << command;
    EXPECT_EQ(reply->version, version) << command;
  }
  EXPECT_EQ(f.published_version(), version);
}

TEST(SourceLifecycleTest, ReadyAfterTheOriginLeftTheHistoryFailsTheSource) {
  EngineFixture f;
  f.send(R"({"type":"start","source":0,"locale":"en","backend":"soniox"})");
  // The history holds 15 * 16000 = 240000 samples, so one more pushes sample 0 out before the
  // recognizer is ready. The ready command still succeeds as a command; the failure shows in the
  // source's state and in the stop_asr effect.
  f.feed(0, 15 * 16000 + 1);
  EXPECT_EQ(f.reply(R"({"type":"ready","source":0,"epoch":1})"),
            R"({"effects":[{"drain":false,"epoch":1,"source":0,"type":"stop_asr"}],"ignored":false,"records":[],)"
            R"("translation":null,"version":2,"warnings":[]})");
  const SourceStatus status = *f.engine().source_status(0);
  EXPECT_EQ(status.state, SourceState::failed);
  EXPECT_EQ(status.error, "Recognition startup outlasted the audio history");
  // A failed source is stopped without draining and retired.
  EXPECT_NE(f.reply(R"({"type":"stop","source":0,"drain":true})").find("stop_asr"), std::string::npos);
  EXPECT_TRUE(f.run(R"({"type":"retired","source":0,"epoch":1})").ok());
  EXPECT_EQ(f.engine().source_status(0)->state, SourceState::stopped);
}

TEST(SourceLifecycleTest, SecondStopCancelsTheDrainAndAStoppedSourceIgnoresStops) {
  EngineFixture f;
  f.start_running();
  EXPECT_NE(f.reply(R"({"type":"stop","source":0,"drain":true})").find(R"("drain":true)"), std::string::npos);
  EXPECT_TRUE(f.engine().sources().at(0).drain);
  // The repeated stop also asks to drain, yet it turns draining off. No second stop_asr is sent,
  // but the command is not ignored, because it changed the source's drain flag.
  auto second = f.run(R"({"type":"stop","source":0,"drain":true})");
  ASSERT_TRUE(second.ok());
  EXPECT_TRUE(second->effects.empty());
  EXPECT_FALSE(second->ignored);
  EXPECT_FALSE(f.engine().sources().at(0).drain);
  f.send(R"({"type":"retired","source":0,"epoch":1})");
  EXPECT_TRUE(f.run(R"({"type":"stop","source":0})")->ignored);
}

TEST(SourceLifecycleTest, FailureChecksItsMessageAndStopsTheRecognizer) {
  EngineFixture f;
  f.start_running();
  // The raw literal passes the escape on as six characters, so the NUL appears only when the JSON
  // is parsed. The refusal changes nothing: the version is 2 after the start and the accepted
  // failure below makes it 3.
  EXPECT_EQ(f.reply(std::string(R"({"type":"failure","source":0,"epoch":1,"message":"a\u0000b"})")),
            "invalid_text: Text exceeds 64 KiB or contains a NUL byte");
  EXPECT_EQ(f.reply(R"({"type":"failure","source":0,"epoch":1,"message":""})"),
            R"({"effects":[{"drain":false,"epoch":1,"source":0,"type":"stop_asr"}],"ignored":false,"records":[],)"
            R"("translation":null,"version":3,"warnings":[]})");
  EXPECT_EQ(f.engine().source_status(0)->state, SourceState::failed);
  EXPECT_EQ(f.engine().source_status(0)->error, "");
}

TEST(SourceLifecycleTest, AudioIsAcceptedFromStartUntilTheSourceStops) {
  EngineFixture f;
  f.send(R"({"type":"start","source":0,"locale":"en","backend":"soniox"})");
  EXPECT_TRUE(f.push(0, 1, 0, 100).ok());  // starting
  f.send(R"({"type":"ready","source":0,"epoch":1})");
  f.send(R"({"type":"stop","source":0})");
  EXPECT_TRUE(f.push(0, 1, 100, 100).ok());  // stopping
  f.send(R"({"type":"retired","source":0,"epoch":1})");
  EXPECT_EQ(reply_text(f.push(0, 1, 200, 100)), "not_running: Source is stopped");
  // The restart opens a new session whose audio begins at sample 0 again. A push that still names
  // session 1 is refused although the source is running, so callers must use the session read from
  // the source.
  f.start_running();
  EXPECT_EQ(reply_text(f.push(0, 1, 0, 100)), "not_running: Source is stopped");  // the previous session
  EXPECT_TRUE(f.push(0, f.engine().sources().at(0).session, 0, 100).ok());
}

TEST(SourceLifecycleTest, AsrFinalizedChecksItsEpochSequenceAndAudio) {
  EngineFixture f;
  f.start_running();
  f.feed(0, 16000);
  ASSERT_TRUE(f.recognize(1, 4, 0, 8000, "hello", false).ok());
  // In turn: sequence 3 is older than the caption's 4, epoch 2 is not the current one, and through
  // 0 finalizes no further audio. These are ignored, whereas 16001 is an error because only 16000
  // samples were captured.
  for (const char* stale : {R"({"type":"asr_finalized","source":0,"epoch":1,"sequence":3,"through":8000})",
                            R"({"type":"asr_finalized","source":0,"epoch":2,"sequence":4,"through":8000})",
                            R"({"type":"asr_finalized","source":0,"epoch":1,"sequence":4,"through":0})"}) {
    EXPECT_TRUE(f.run(stale)->ignored) << stale;
  }
  EXPECT_EQ(f.reply(R"({"type":"asr_finalized","source":0,"epoch":1,"sequence":4,"through":16001})"),
            "invalid_asr_finalization: Finalization must refer to captured audio in the current epoch");
  auto finalized = f.run(R"({"type":"asr_finalized","source":0,"epoch":1,"sequence":4,"through":8000})");
  ASSERT_TRUE(finalized.ok());
  // The caption was still partial. Finalizing through 8000, where its range ends, commits it
  // without another recognition result and returns it as a record.
  ASSERT_EQ(finalized->records.size(), 1u);
  EXPECT_EQ(f.caption(0, 1, 1).phase, CaptionPhase::committed);
  EXPECT_EQ(f.engine().sources().at(0).committed_through, 8000u);
  // finalized_through has reached 8000: the same report again is ignored.
  EXPECT_TRUE(f.run(R"({"type":"asr_finalized","source":0,"epoch":1,"sequence":4,"through":8000})")->ignored);
}

TEST(SourceLifecycleTest, RetirementCommitsFinalCaptionsAndDropsPartialOnes) {
  EngineFixture f(R"({"target":null})");
  f.start_running(0, R"(,"candidates":["en","fr"])");
  f.feed(0, 32000);
  ASSERT_TRUE(f.recognize(1, 1, 0, 8000, "final words", true).ok());
  ASSERT_TRUE(f.recognize(2, 2, 8000, 16000, "partial words", false).ok());
  EXPECT_EQ(f.caption(0, 1, 1).phase, CaptionPhase::final);  // waits for the commit delay
  f.send(R"({"type":"stop","source":0})");
  // Nothing more can arrive for this epoch, so the final caption is committed without waiting out
  // its delay and comes back as the only record. The partial one is removed and leaves the
  // snapshot's members too.
  auto retired = f.run(R"({"type":"retired","source":0,"epoch":1})");
  ASSERT_TRUE(retired.ok());
  ASSERT_EQ(retired->records.size(), 1u);
  EXPECT_EQ(retired->records[0].text, "final words");
  EXPECT_EQ(f.caption(0, 1, 1).phase, CaptionPhase::committed);
  EXPECT_FALSE(f.has_caption(0, 1, 2));
  EXPECT_EQ(f.engine().snapshot().caption_members, (std::vector<Key>{{0, 1, 1}}));
}

}  // namespace
}  // namespace tavik_core::testing
