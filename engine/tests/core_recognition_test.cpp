/*
 * Tests how recognition results change captions: which are applied, ignored or refused, and what
 * each leaves behind. Commands go through the engine fixture to a source that is already running
 * and has audio, because a result must lie within the audio received so far. An ignored result is
 * a successful reply with its flag set, while a refused one is an error. Without candidates a
 * final caption is committed at once; with them it stays final until enough audio has followed.
 */
#include <gtest/gtest.h>

#include <string>

#include "core_engine_fixture.hpp"
#include "translation_units/translation_state.hpp"

namespace tavik_core::testing {
namespace {

// A running source 0 with two seconds of audio.
class RecognitionTest : public ::testing::Test {
 protected:
  explicit RecognitionTest(std::string_view config = "{}", std::string_view start = "") : f(config) {
    f.start_running(0, start);
    f.feed(0, 32000);
  }
  EngineFixture f;
};

// The same with automatic candidates, so final captions wait for the commit delay.
class AutomaticRecognitionTest : public RecognitionTest {
 protected:
  AutomaticRecognitionTest() : RecognitionTest(R"({"target":null})", R"(,"candidates":["en","fr"])") {}
};

// The sequence is counted per source, not per caption: once caption 1 has taken 5, a 4 is stale
// even for caption 2, which does not exist yet.
TEST_F(RecognitionTest, StaleResultsAreIgnored) {
  ASSERT_TRUE(f.recognize(1, 5, 0, 100, "one", false).ok());
  const std::uint64_t version = f.engine().version();
  const struct {
    const char* name;
    std::uint64_t segment, sequence, epoch;
  } cases[] = {{"same sequence, other text", 1, 5, 1}, {"lower sequence, other caption", 2, 4, 1},
               {"previous epoch", 1, 6, 0}};
  for (const auto& c : cases) {
    auto reply = f.recognize(c.segment, c.sequence, 0, 100, "changed", false, c.epoch);
    ASSERT_TRUE(reply.ok()) << c.name;
    EXPECT_TRUE(reply->ignored) << c.name;
    EXPECT_EQ(reply->version, version) << c.name;
  }
  EXPECT_EQ(f.caption(0, 1, 1).text, "one");
  // Sequence 6 was already sent with the previous epoch, but an ignored result does not use up its
  // number. An empty range such as [200,200] is accepted.
  EXPECT_TRUE(f.recognize(3, 6, 200, 200, "empty range", false).ok());
}

TEST_F(RecognitionTest, RefusedResultsChangeNothing) {
  // In turn: a reversed range; an end one sample past the 32000 fed; words that join to "a b"
  // instead of "ab"; a word ending at 11, outside [0,10]; and a NUL in the text.
  const struct {
    const char* command;
    const char* error;
  } cases[] = {
      {R"({"type":"recognition","key":[0,1,1],"sequence":1,"range":[10,5],"text":"x","is_final":false})",
       "invalid_range: Audio range is reversed"},
      {R"({"type":"recognition","key":[0,1,1],"sequence":1,"range":[0,32001],"text":"x","is_final":false})",
       "invalid_asr_time: ASR result is outside the input timeline"},
      {R"({"type":"recognition","key":[0,1,1],"sequence":1,"range":[0,10],"text":"ab","is_final":false,)"
       R"("words":[{"text":"a ","range":[0,5]},{"text":"b","range":[5,10]}]})",
       "invalid_alignment: Recognition words must cover the exact text inside its audio range"},
      {R"({"type":"recognition","key":[0,1,1],"sequence":1,"range":[0,10],"text":"ab","is_final":false,)"
       R"("words":[{"text":"a","range":[0,5]},{"text":"b","range":[5,11]}]})",
       "invalid_alignment: Recognition words must cover the exact text inside its audio range"},
      {R"({"type":"recognition","key":[0,1,1],"sequence":1,"range":[0,10],"text":"a\u0000","is_final":false})",
       "invalid_text: Text exceeds 64 KiB or contains a NUL byte"},
  };
  for (const auto& c : cases) EXPECT_EQ(f.reply(c.command), c.error) << c.command;
  // The accepted counterpart: the words join to exactly "ab", the gap from 5 to 10 is allowed, and
  // so is an empty word span at the very end. It can still use sequence 1 because none of the
  // refusals above advanced the source's sequence.
  EXPECT_EQ(f.reply(R"({"type":"recognition","key":[0,1,1],"sequence":1,"range":[0,10],"text":"ab","is_final":false,)"
                    R"("words":[{"text":"a","range":[0,5]},{"text":"b","range":[10,10]}]})")
                .find("error"),
            std::string::npos);
  EXPECT_EQ(f.engine().sources().at(0).last_sequence, 1u);
}

TEST_F(RecognitionTest, GrowingTextKeepsItsTranslationLineageAndRewritesDoNot) {
  ASSERT_TRUE(f.recognize(1, 1, 0, 100, "hello", false).ok());
  ASSERT_TRUE(f.recognize(1, 2, 0, 200, "hello world", false).ok());
  // The text revision rises with each change of text, while the lineage holds as long as the new
  // text extends the old. "hello" to "hello world" gives revision 2 and lineage 0; "yellow world"
  // changes the beginning, giving revision 3 and lineage 1.
  EXPECT_EQ(f.caption(0, 1, 1).text_revision, 2u);
  EXPECT_EQ(f.caption(0, 1, 1).lineage, 0u);
  ASSERT_TRUE(f.recognize(1, 3, 0, 200, "yellow world", false).ok());
  EXPECT_EQ(f.caption(0, 1, 1).text_revision, 3u);
  EXPECT_EQ(f.caption(0, 1, 1).lineage, 1u);
  EXPECT_EQ(f.caption(0, 1, 1).ordinal, 2u);  // kept across revisions
}

TEST_F(RecognitionTest, EmptyTextRemovesTheCaption) {
  ASSERT_TRUE(f.recognize(1, 1, 0, 100, "hello", false).ok());
  auto removed = f.recognize(1, 2, 0, 100, "", false);
  ASSERT_TRUE(removed.ok());
  EXPECT_FALSE(removed->ignored);
  EXPECT_FALSE(f.has_caption(0, 1, 1));
  // No caption is left to remove, so a second empty result has nothing to do and counts as
  // ignored.
  auto again = f.recognize(1, 3, 0, 100, "", false);
  ASSERT_TRUE(again.ok());
  EXPECT_TRUE(again->ignored);
}

TEST_F(RecognitionTest, WithoutCandidatesFinalCaptionsCommitAtOnceAndCloseTheirPast) {
  auto reply = f.recognize(1, 1, 20000, 30000, "done", true);
  ASSERT_TRUE(reply.ok());
  ASSERT_EQ(reply->records.size(), 1u);
  EXPECT_EQ(reply->records[0].phase, CaptionPhase::committed);
  EXPECT_TRUE(f.recognize(1, 2, 20000, 30000, "redo", true)->ignored);  // committed captions never change
  // Starting at 29999 overlaps the committed caption, which ends at 30000, by one sample. The next
  // result starts at exactly 30000 and is accepted, again with sequence 3, since the refusal did
  // not take it.
  EXPECT_EQ(f.reply(R"({"type":"asr","key":[0,1,2],"sequence":3,"range":[29999,31000],"text":"x","is_final":false})"),
            "committed_history: ASR cannot insert into committed history");
  EXPECT_TRUE(f.recognize(2, 3, 30000, 31000, "next", false).ok());
}

TEST_F(RecognitionTest, ProviderResultsMayStartBeforeTheCommittedPast) {
  ASSERT_TRUE(f.recognize(1, 1, 20000, 30000, "done", true).ok());
  // Starts at 25000, inside the committed 20000 to 30000. The plain result in the test above is
  // refused for such an overlap; a provider result is not.
  auto reply = f.run(R"({"type":"provider_recognition","key":[0,1,2],"sequence":2,"range":[25000,31000],)"
                     R"("text":"late","is_final":false,"words":[],"locale":"fr","speakers":[]})");
  ASSERT_TRUE(reply.ok()) << reply_text(reply);
  // The short tag "fr" is stored in full as "fr-FR", and the accepted result also moves the source
  // from the en-US it was started with.
  EXPECT_EQ(f.caption(0, 1, 2).locale, "fr-FR");
  EXPECT_EQ(f.engine().sources().at(0).locale, "fr-FR");
}

TEST_F(RecognitionTest, ProviderResultsFollowTheirStreamsRules) {
  // Sends a result over [0,100] and returns the reply as text. `extra` is the content of the
  // speakers array, so leaving it out sends an empty list.
  const auto provider = [this](std::uint64_t segment, std::uint64_t sequence, bool is_final, std::string extra = "") {
    return f.reply(R"({"type":"provider_recognition","key":[0,1,)" + std::to_string(segment) + R"(],"sequence":)" +
                   std::to_string(sequence) + R"(,"range":[0,100],"text":"x","is_final":)" +
                   (is_final ? "true" : "false") + R"(,"words":[],"locale":"en","speakers":[)" + extra + "]}");
  };
  EXPECT_NE(provider(5, 1, false).find(R"("ignored":false)"), std::string::npos);
  EXPECT_NE(provider(5, 2, true).find(R"("ignored":false)"), std::string::npos);
  EXPECT_NE(provider(4, 3, false).find(R"("ignored":true)"), std::string::npos);  // an earlier segment
  EXPECT_NE(provider(5, 4, false).find(R"("ignored":true)"), std::string::npos);  // a final segment reopened
  // An empty speaker name is refused, and so is the span below that ends at 101, one past the
  // result's range. Both use sequence 5: had the first refusal taken it, the second result would
  // be ignored as stale instead of reporting its error.
  EXPECT_EQ(provider(6, 5, false, R"({"speaker":"","range":[0,10]})"),
            "invalid_speakers: Invalid provider speaker spans");
  EXPECT_EQ(provider(6, 5, false, R"({"speaker":"A","range":[0,101]})"),
            "invalid_speakers: Invalid provider speaker spans");
  EXPECT_NE(provider(6, 6, false, R"({"speaker":"A","range":[0,100]})").find(R"("ignored":false)"), std::string::npos);
  EXPECT_EQ(f.caption(0, 1, 6).speakers, (std::vector<SpeakerSpan>{{"A", {0, 100}}}));
  EXPECT_EQ(f.caption(0, 1, 6).speaker_coverage, (std::vector<AudioRange>{{0, 100}}));
  // This is 6 after a single accepted list with a speaker in it, so it is not a count of speaker
  // changes; it matches the sequence of the result.
  EXPECT_EQ(f.caption(0, 1, 6).speaker_revision, 6u);
}

// A refused result leaves the source's locale and speakers as the last accepted result set them.
TEST_F(RecognitionTest, RefusedProviderResultsLeaveTheSourceAsItWas) {
  ASSERT_TRUE(f.run(R"({"type":"provider_recognition","key":[0,1,1],"sequence":1,"range":[0,100],"text":"x",)"
                    R"("is_final":false,"words":[],"locale":"en","speakers":[{"speaker":"A","range":[0,100]}]})")
                  .ok());
  // Only the text is at fault, but the command also carries a new locale and speaker B. If either
  // were stored before the text is checked, the expectations below would see it.
  EXPECT_EQ(f.reply(R"({"type":"provider_recognition","key":[0,1,2],"sequence":2,"range":[100,200],"text":"a\u0000",)"
                    R"("is_final":false,"words":[],"locale":"zh-CN","speakers":[{"speaker":"B","range":[100,200]}]})"),
            "invalid_text: Text exceeds 64 KiB or contains a NUL byte");
  const auto& source = f.engine().sources().at(0);
  EXPECT_EQ(source.locale, "en-US");
  EXPECT_EQ(source.speaker_history, (std::vector<SpeakerSpan>{{"A", {0, 100}}}));
  EXPECT_EQ(source.speaker_revision, 1u);
  EXPECT_EQ(source.speaker_coverage_history, (std::vector<AudioRange>{{0, 100}}));
}

TEST(ProviderRecognitionTest, OnlyASonioxStreamCarriesProviderMetadata) {
  EngineFixture f;
  f.send(R"({"type":"start","source":0,"locale":"en","backend":"apple-speech"})");
  f.send(R"({"type":"ready","source":0,"epoch":1})");
  f.feed(0, 1000);
  // The common tail of both commands, which differ only in the key before it.
  const std::string result = R"(,"sequence":1,"range":[0,10],"text":"x","is_final":false,"words":[],"locale":"en","speakers":[]})";
  // Epoch 7 is not the running one. The result is ignored rather than refused, so the epoch is
  // judged before the backend.
  EXPECT_TRUE(f.run(R"({"type":"provider_recognition","key":[0,7,1])" + result)->ignored);
  EXPECT_EQ(f.reply(R"({"type":"provider_recognition","key":[0,1,1])" + result),
            "provider_metadata: Native provider metadata requires a Soniox stream");
}

TEST_F(RecognitionTest, AlignmentReplacesTheWordsOfTheTextItWasMadeFor) {
  ASSERT_TRUE(f.recognize(1, 3, 0, 100, "ab", false).ok());
  // Key [0,9,9] names no caption here, yet the reply is the piece limit, so the number of words is
  // judged before the caption is looked up.
  std::string many = R"({"type":"alignment","key":[0,9,9],"source_sequence":3,"revision":1,"words":[)";
  for (int i = 0; i < 4097; ++i) many += std::string(i ? "," : "") + R"({"text":"","range":[0,0]})";
  EXPECT_EQ(f.reply(many + "]}"), "alignment_limit: Too many alignment pieces");
  // The second word ends at 101, one sample past the caption's range.
  EXPECT_EQ(f.reply(R"({"type":"alignment","key":[0,1,1],"source_sequence":3,"revision":1,)"
                    R"("words":[{"text":"a","range":[0,50]},{"text":"b","range":[50,101]}]})"),
            "invalid_alignment: Alignment must cover the exact text inside its audio range");
  // The caption's text came from sequence 3, so words made for sequence 2 are dropped without an
  // error.
  EXPECT_TRUE(f.run(R"({"type":"alignment","key":[0,1,1],"source_sequence":2,"revision":1,"words":[]})")->ignored);
  // Revisions need not be consecutive: the first one accepted here is 4.
  auto aligned = f.run(R"({"type":"alignment","key":[0,1,1],"source_sequence":3,"revision":4,)"
                       R"("words":[{"text":"a","range":[0,50]},{"text":"b","range":[50,100]}]})");
  ASSERT_TRUE(aligned.ok());
  EXPECT_EQ(f.caption(0, 1, 1).words.size(), 2u);
  EXPECT_EQ(f.caption(0, 1, 1).alignment_revision, 4u);
  // Revision 4 is already in place, so this repeat is ignored and its empty list does not replace
  // the two words.
  EXPECT_TRUE(f.run(R"({"type":"alignment","key":[0,1,1],"source_sequence":3,"revision":4,"words":[]})")->ignored);
}

TEST_F(AutomaticRecognitionTest, FinalCaptionsWaitForTheCommitDelay) {
  ASSERT_TRUE(f.recognize(1, 1, 0, 8000, "hello", true).ok());
  // A repeated identical final result changes nothing visible but moves the sequence.
  const std::uint64_t version = f.engine().version();
  auto repeated = f.recognize(1, 2, 0, 8000, "hello", true);
  ASSERT_TRUE(repeated.ok());
  EXPECT_FALSE(repeated->ignored);
  EXPECT_TRUE(repeated->records.empty());
  EXPECT_EQ(repeated->version, version);
  EXPECT_EQ(f.caption(0, 1, 1).asr_sequence, 2u);
  // A partial result for a final caption is ignored.
  EXPECT_TRUE(f.recognize(1, 3, 0, 8000, "hello again", false)->ignored);

  // The caption ends at 8000 and commits once 96000 more samples have arrived, at 104000. With
  // 32000 already fed, 71999 more stop at 103999, one sample short, and the single sample pushed
  // below completes the delay.
  f.feed(0, 8000 + 96000 - 32000 - 1);  // the audio end is now 8000 + 96000 - 1
  EXPECT_EQ(f.caption(0, 1, 1).phase, CaptionPhase::final);
  auto pushed = f.push(0, 1, f.engine().sources().at(0).audio_end(), 1);
  ASSERT_TRUE(pushed.ok());
  // The push that completes the delay reports the commit itself, as one changed record and one
  // version step.
  ASSERT_EQ(pushed->records.size(), 1u);
  EXPECT_EQ(pushed->version, version + 1);
  EXPECT_EQ(f.caption(0, 1, 1).phase, CaptionPhase::committed);
}

class SmallHistoryTest : public RecognitionTest {
 protected:
  // Sixteen captions are few enough for a short loop to fill the history. No candidates are given,
  // so a final result commits at once.
  SmallHistoryTest() : RecognitionTest(R"({"max_segments":16,"visible_segments":4,"target":null})") {}
};

TEST_F(SmallHistoryTest, AFullHistoryEvictsItsOldestCommittedCaptionOrRefuses) {
  // All sixteen are partial, so nothing is committed and there is nothing to evict for a
  // seventeenth.
  for (std::uint64_t i = 1; i <= 16; ++i) ASSERT_TRUE(f.recognize(i, i, i * 100, i * 100 + 50, "x", false).ok());
  const std::uint64_t version = f.engine().version();
  EXPECT_EQ(reply_text(f.recognize(17, 17, 2000, 2050, "x", false)),
            "caption_capacity: Caption history is full of uncommitted or untranslated work");
  EXPECT_EQ(f.engine().version(), version);
  EXPECT_EQ(f.engine().sources().at(0).last_sequence, 16u);

  // Sequence 17 is free again because the refused result did not take it.
  ASSERT_TRUE(f.recognize(3, 17, 300, 350, "x", true).ok());  // commits caption 3
  ASSERT_TRUE(f.recognize(17, 18, 2000, 2050, "x", false).ok());
  // Captions 1 and 2 are older but still uncommitted, so 3, the only committed one, is evicted.
  EXPECT_FALSE(f.has_caption(0, 1, 3));
  EXPECT_TRUE(f.has_caption(0, 1, 17));
  EXPECT_EQ(f.engine().captions().size(), 16u);
}

// With incremental translation, the caption evicted to make room leaves no unit, kept
// translation or run place behind, even when the new caption is planned from the change.
TEST(IncrementalHistoryTest, AnEvictedCaptionLeavesNothingInThePlan) {
  EngineFixture f(R"({"max_segments":16,"visible_segments":4,"target":"zh-CN","incremental_translation":true})");
  f.start_running(0, "");
  f.feed(0, 32000);
  for (std::uint64_t i = 1; i <= 16; ++i) ASSERT_TRUE(f.recognize(i, i, i * 100, i * 100 + 50, "We met. ", true).ok());
  // The oldest caption's translation work is done, so it can go.
  const Key oldest{0, 1, 1};
  // Each pass takes the next translation job and answers it, until none concerns the oldest
  // caption; other captions may still have work. If no job is handed out, the ASSERT ends the test
  // instead of letting the loop spin.
  while (has_translation_work(f.engine().translation_state(), oldest, true)) {
    const Result<EngineUpdate> next = f.engine().apply(Command::NextTranslation{});
    ASSERT_TRUE(next.ok() && next->translation);
    ASSERT_TRUE(f.engine().apply(Command::Translation{next->translation->id, 1, "我们见面了。", true, std::nullopt, {}}).ok());
  }
  // The history is full, so this one command both evicts the oldest caption and plans the new
  // text.
  ASSERT_TRUE(f.recognize(17, 17, 2000, 2050, "And then", false).ok());
  ASSERT_FALSE(f.has_caption(0, 1, 1));

  // A key left in the units, the kept translations or the run places would refer to a caption that
  // no longer exists, so all three are searched.
  const TranslationState& state = f.engine().translation_state();
  for (const TranslationUnit& unit : state.units) {
    for (const TranslationSource& s : unit.content.sources) EXPECT_NE(s.key, oldest) << "unit " << unit.id;
  }
  for (const UnitTranslation& kept : state.kept) {
    for (const TranslationSource& s : kept.content.sources) EXPECT_NE(s.key, oldest) << "kept of unit " << kept.unit_id;
  }
  EXPECT_FALSE(state.run_places.contains(oldest));
}

}  // namespace
}  // namespace tavik_core::testing
