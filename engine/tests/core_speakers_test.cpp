/*
 * Checks how speaker information is cut, stored and attached to captions, first in the list and
 * word helpers alone and then through a running engine. A speaker command replaces a stretch of
 * its source's history if its session matches and its revision is new. The result is then copied
 * to the captions that overlap it, and committed captions come back as records. The histories are
 * limited both by a number of entries and by the audio window, so old information leaves together
 * with the audio it describes.
 */
#include <gtest/gtest.h>

#include <limits>
#include <string>

#include "caption/word_checks.hpp"
#include "core_engine_fixture.hpp"

namespace tavik_core::testing {
namespace {

TEST(SpeakerListTest, ReplacingAStretchSplitsWhatStraddlesIt) {
  const SpeakerFrame f1{{0, 150}, {1, 0, 0, 0}}, f2{{180, 250}, {0, 1, 0, 0}}, added{{100, 200}, {0, 0, 1, 0}};
  // The stretch [100, 200) is cleared before the new frame goes in: [0, 150) is cut to [0, 100)
  // and [180, 250) to [200, 250). The cut pieces keep their probabilities.
  EXPECT_EQ(clip_speaker_frames({f1, f2}, {100, 200}, {added}),
            (std::vector<SpeakerFrame>{{{0, 100}, f1.probabilities}, added, {{200, 250}, f2.probabilities}}));
  EXPECT_TRUE(clip_speaker_spans({{"A", {100, 200}}}, {100, 200}, {}).empty());
  // A ends at 100, where the stretch begins, and stays whole. B covers the stretch and splits into
  // [0, 100) and [200, 300). The result is ordered by start; the next check shows that equal
  // ranges are ordered by speaker name.
  EXPECT_EQ(clip_speaker_spans({{"A", {50, 100}}, {"B", {0, 300}}}, {100, 200}, {{"C", {100, 150}}}),
            (std::vector<SpeakerSpan>{{"B", {0, 100}}, {"A", {50, 100}}, {"C", {100, 150}}, {"B", {200, 300}}}));
  EXPECT_EQ(clip_speaker_spans({}, {0, 10}, {{"Ab", {0, 5}}, {"A", {0, 5}}}),
            (std::vector<SpeakerSpan>{{"A", {0, 5}}, {"Ab", {0, 5}}}));
  // Ranges that merely touch become one, while the separate ones below stay two and are put in
  // order.
  EXPECT_EQ(merge_coverage({{0, 100}}, {100, 200}), (std::vector<AudioRange>{{0, 200}}));
  EXPECT_EQ(merge_coverage({{300, 400}}, {0, 100}), (std::vector<AudioRange>{{0, 100}, {300, 400}}));
}

TEST(WordCheckTest, WordsMustSpellTheTextInsideTheRange) {
  const TimedText a{"a", {0, 5}}, b{"b", {5, 10}};
  EXPECT_TRUE(validate_recognition_words("ab", {0, 10}, {a, b}).ok());
  EXPECT_TRUE(validate_recognition_words("anything", {0, 10}, {}).ok());
  // A word of no length is accepted even at the very end of the range; one that ends at 11 is not.
  EXPECT_TRUE(validate_recognition_words("ab", {0, 10}, {a, {"b", {10, 10}}}).ok());
  EXPECT_FALSE(validate_recognition_words("ab", {0, 10}, {{"a ", {0, 5}}, b}).ok());
  EXPECT_FALSE(validate_recognition_words("ab", {0, 10}, {a, {"b", {5, 11}}}).ok());
  EXPECT_FALSE(validate_recognition_words("abc", {0, 10}, {a, b}).ok());
  // One entry over the limit. The same list passes at 4096 after pop_back, so the count alone
  // decides.
  std::vector<TimedText> many(4097, TimedText{"", {0, 0}});
  EXPECT_FALSE(validate_recognition_words("", {0, 10}, many).ok());
  many.pop_back();
  EXPECT_TRUE(validate_recognition_words("", {0, 10}, many).ok());
}

TEST(WordCheckTest, WordCharactersAreLettersAndDigitsOfAnyScript) {
  EXPECT_FALSE(has_word_character(""));
  EXPECT_FALSE(has_word_character(" ,.!? \u3002"));
  EXPECT_TRUE(has_word_character("7"));
  EXPECT_TRUE(has_word_character("\u4f60"));
  EXPECT_TRUE(has_word_character("\u00e9"));
  // A superscript two counts as a digit here, although it is not one of the ten decimal digits.
  EXPECT_TRUE(has_word_character("\u00b2"));
}

// A running source 0 with one second of audio and a partial caption over [4000, 8000).
class SpeakerTest : public ::testing::Test {
 protected:
  // EXPECT_TRUE is used because GoogleTest's ASSERT macros return from the function, which a
  // constructor does not allow.
  SpeakerTest() {
    f.start_running();
    f.feed(0, 16000);
    EXPECT_TRUE(f.recognize(1, 1, 4000, 8000, "hello", false).ok());
  }
  // Takes the range as JSON text and the spans as comma-separated objects without their brackets.
  // An empty range string leaves the field out, which is different from sending an empty range.
  // The result is the reply as text, for errors as well.
  std::string speakers(std::uint64_t revision, std::string range, std::string spans) {
    return f.reply(R"({"type":"speakers","source":0,"session":1,"revision":)" + std::to_string(revision) +
                   (range.empty() ? "" : R"(,"range":)" + range) + R"(,"spans":[)" + spans + "]}");
  }
  std::string evidence(std::uint64_t revision, std::string range, std::string frames) {
    return f.reply(R"({"type":"speaker_evidence","source":0,"session":1,"revision":)" + std::to_string(revision) +
                   R"(,"range":)" + range + R"(,"spans":[],"frames":[)" + frames + "]}");
  }
  EngineFixture f;
};

TEST_F(SpeakerTest, RangesAndSpansAreChecked) {
  EXPECT_EQ(speakers(1, "", ""), "invalid_speakers: Empty speaker updates require an explicit replacement range");
  const char* invalid = "invalid_speakers: Invalid speaker activity on the original audio timeline";
  EXPECT_EQ(speakers(1, "[100,100]", ""), invalid);
  EXPECT_EQ(speakers(1, "[0,16001]", ""), invalid);
  EXPECT_EQ(speakers(1, "[0,100]", R"({"speaker":"A","range":[50,101]})"), invalid);
  EXPECT_EQ(speakers(1, "[0,100]", R"({"speaker":"","range":[0,10]})"), invalid);
  EXPECT_EQ(speakers(1, "[0,100]", R"({"speaker":")" + std::string(129, 'x') + R"(","range":[0,10]})"), invalid);
  std::string many;
  for (int i = 0; i < 4097; ++i) many += std::string(i ? "," : "") + R"({"speaker":"A","range":[0,1]})";
  EXPECT_EQ(speakers(1, "[0,100]", many), invalid);
  // Refused updates do not use up their revision, so the valid update below can still be revision
  // 1.
  EXPECT_EQ(f.engine().sources().at(0).speaker_revision, 0u);

  EXPECT_NE(speakers(1, "[0,16000]", "").find(R"("ignored":false)"), std::string::npos);
  EXPECT_NE(speakers(1, "[0,100]", "").find(R"("ignored":true)"), std::string::npos);  // same revision
  EXPECT_NE(speakers(2, "", R"({"speaker":"B","range":[7000,9000]},{"speaker":"A","range":[3000,5000]})")
                .find(R"("ignored":false)"),
            std::string::npos);
  EXPECT_EQ(f.engine().sources().at(0).speaker_coverage_history, (std::vector<AudioRange>{{0, 16000}}));
  // B was sent first, but the spans are stored by start. Both reach beyond [4000, 8000) and are
  // copied whole because they overlap the caption.
  EXPECT_EQ(f.caption(0, 1, 1).speakers,
            (std::vector<SpeakerSpan>{{"A", {3000, 5000}}, {"B", {7000, 9000}}}));  // not cut to the caption
  EXPECT_EQ(f.caption(0, 1, 1).speaker_revision, 2u);
}

TEST_F(SpeakerTest, FramesAreCheckedAndCopiedIntoOverlappingCaptions) {
  const char* invalid = "invalid_speaker_frames: Invalid independent speaker probabilities or frame times";
  // Probabilities must lie from 0 to 1, and 1e300 is also too large for the float they are stored
  // in. Frames may touch but not overlap: [0, 100) followed by [99, 200) shares one sample and is
  // refused, while [100, 200) is accepted. Negative zero counts as zero.
  const struct {
    const char* frames;
    bool accepted;
  } cases[] = {
      {R"({"range":[4000,5000],"probabilities":[1.5,0,0,0]})", false},
      {R"({"range":[4000,5000],"probabilities":[-0.5,0,0,0]})", false},
      {R"({"range":[4000,5000],"probabilities":[1e300,0,0,0]})", false},
      {R"({"range":[0,100],"probabilities":[0,0,0,0]},{"range":[99,200],"probabilities":[0,0,0,0]})", false},
      {R"({"range":[100,100],"probabilities":[0,0,0,0]})", false},
      {R"({"range":[0,100],"probabilities":[-0.0,1.0,0,0]},{"range":[100,200],"probabilities":[0,0,0,0]})", true},
  };
  for (const auto& c : cases) {
    const std::string reply = evidence(1, "[0,6000]", c.frames);
    EXPECT_EQ(reply == invalid, !c.accepted) << c.frames << " -> " << reply;
  }
  EXPECT_TRUE(f.caption(0, 1, 1).speaker_frames.empty());  // no overlap with [4000, 8000)
  ASSERT_NE(evidence(2, "[5000,6000]", R"({"range":[5000,6000],"probabilities":[0.5,0.25,0.125,0.125]})"), invalid);
  // These probabilities are exact in binary, so comparing them as floats needs no tolerance.
  EXPECT_EQ(f.caption(0, 1, 1).speaker_frames,
            (std::vector<SpeakerFrame>{{{5000, 6000}, {0.5f, 0.25f, 0.125f, 0.125f}}}));
  // Coverage is cut to the caption, unlike the spans: the accepted case above covered [0, 6000),
  // of which [4000, 6000) lies inside [4000, 8000).
  EXPECT_EQ(f.caption(0, 1, 1).speaker_coverage, (std::vector<AudioRange>{{4000, 6000}}));
  // A "speakers" command erases the frames inside its range.
  ASSERT_NE(speakers(3, "[5500,7000]", "").find(R"("ignored":false)"), std::string::npos);
  EXPECT_EQ(f.caption(0, 1, 1).speaker_frames,
            (std::vector<SpeakerFrame>{{{5000, 5500}, {0.5f, 0.25f, 0.125f, 0.125f}}}));
}

TEST_F(SpeakerTest, HistoriesRefuseToGrowPast4096Entries) {
  f.feed(0, 16000);
  std::string frames, spans;
  // Entry i covers [2i, 2i + 1), which leaves a gap of one sample so that no two entries touch.
  // The last is [8190, 8191), just inside the range of 8192, and both lists end up exactly full.
  for (int i = 0; i < 4096; ++i) {
    const std::string range = "[" + std::to_string(2 * i) + "," + std::to_string(2 * i + 1) + "]";
    frames += std::string(i ? "," : "") + R"({"range":)" + range + R"(,"probabilities":[0,0,0,0]})";
    spans += std::string(i ? "," : "") + R"({"speaker":"A","range":)" + range + "}";
  }
  ASSERT_EQ(f.reply(R"({"type":"speaker_evidence","source":0,"session":1,"revision":1,"range":[0,8192],"spans":[)" +
                    spans + "],\"frames\":[" + frames + "]}")
                .find("error"),
            std::string::npos);
  EXPECT_EQ(evidence(2, "[9000,9100]", R"({"range":[9000,9100],"probabilities":[0,0,0,0]})"),
            "speaker_capacity: Speaker probability history is full");
  EXPECT_EQ(speakers(2, "[9000,9100]", R"({"speaker":"A","range":[9000,9100]})"),
            "speaker_capacity: Speaker history exceeded its bounded capacity");
  // Both refusals left the revision at 1, so 2 is still free. The next update replaces [0, 2),
  // which holds the single span [0, 1): one goes, one comes, and the total stays at 4096.
  EXPECT_EQ(f.engine().sources().at(0).speaker_revision, 1u);
  // Replacing inside the covered stretch keeps the count.
  EXPECT_EQ(speakers(2, "[0,2]", R"({"speaker":"B","range":[0,1]})").find("error"), std::string::npos);
}

TEST_F(SpeakerTest, CommittedCaptionsComeBackInRecords) {
  ASSERT_TRUE(f.recognize(1, 2, 4000, 8000, "hello", true).ok());
  auto reply = f.run(R"({"type":"speakers","source":0,"session":1,"revision":1,"range":[7000,7500],"spans":[]})");
  ASSERT_TRUE(reply.ok());
  // The caption was already handed out as committed, so a later speaker update has to return it
  // again. It qualifies because [7000, 7500) lies inside its range.
  ASSERT_EQ(reply->records.size(), 1u);
  EXPECT_EQ(reply->records[0].speaker_coverage, (std::vector<AudioRange>{{7000, 7500}}));
  EXPECT_TRUE(f.run(R"({"type":"speakers","source":0,"session":9,"revision":5,"range":[0,10],"spans":[]})")->ignored);
}

TEST_F(SpeakerTest, DisablingAuxiliaryAnalysisMarksCaptionsAndStopsSpeakerUpdates) {
  auto diarization =
      f.run(R"({"type":"auxiliary_capability_disabled","source":0,"session":1,"capability":"diarization"})");
  ASSERT_TRUE(diarization.ok());
  EXPECT_TRUE(f.caption(0, 1, 1).speaker_disabled);
  EXPECT_TRUE(f.run(R"({"type":"auxiliary_capability_disabled","source":0,"session":1,"capability":"diarization"})")
                  ->ignored);
  // Revision 1 would be new for this source, so it is the disabled diarization that makes the
  // update ignored.
  EXPECT_TRUE(f.run(R"({"type":"speakers","source":0,"session":1,"revision":1,"range":[0,10],"spans":[]})")->ignored);
  // The whole analysis can still be switched off; after that nothing more applies.
  EXPECT_FALSE(f.run(R"({"type":"auxiliary_disabled","source":0,"session":1})")->ignored);
  const SourceStatus status = *f.engine().source_status(0);
  EXPECT_TRUE(status.auxiliary_disabled && status.diarization_disabled && status.language_detection_disabled);
  EXPECT_TRUE(f.run(R"({"type":"auxiliary_capability_disabled","source":0,"session":1,)"
                    R"("capability":"language_detection"})")
                  ->ignored);
  // New captions of the source start without speaker attribution.
  ASSERT_TRUE(f.recognize(2, 2, 9000, 9500, "next", false).ok());
  EXPECT_TRUE(f.caption(0, 1, 2).speaker_disabled);
}

TEST(AuxiliaryTest, LanguageDetectionAloneLeavesSpeakersWorking) {
  EngineFixture f;
  f.start_running(0, R"(,"candidates":["en","fr"])");
  f.feed(0, 16000);
  ASSERT_TRUE(f.run(R"({"type":"auxiliary_capability_disabled","source":0,"session":1,)"
                    R"("capability":"language_detection"})")
                  .ok());
  const SourceStatus status = *f.engine().source_status(0);
  // The candidates had made the source automatic; without language detection it no longer is.
  // Diarization has its own flag, so speaker updates still apply.
  EXPECT_FALSE(status.automatic);
  EXPECT_TRUE(status.language_detection_disabled);
  EXPECT_FALSE(status.diarization_disabled);
  EXPECT_FALSE(f.run(R"({"type":"speakers","source":0,"session":1,"revision":1,"range":[0,10],"spans":[]})")->ignored);
}

TEST(AudioPruningTest, SpeakerInformationFollowsTheRetainedWindow) {
  EngineFixture f;
  f.start_running();
  f.feed(0, 240000);  // the whole 15-second history
  ASSERT_TRUE(f.recognize(1, 1, 10000, 30000, "hello", false).ok());
  // The push below brings the total to 251600 samples, of which the last 240000 are kept, so the
  // window starts at 11600. Both spans and the first frame end by then and are dropped. The second
  // frame begins exactly there and stays whole, and the coverage shrinks from [0, 20000) to
  // [11600, 20000).
  ASSERT_TRUE(f.run(R"({"type":"speaker_evidence","source":0,"session":1,"revision":1,"range":[0,20000],)"
                    R"("spans":[{"speaker":"A","range":[0,1000]},{"speaker":"B","range":[1590,1610]}],)"
                    R"("frames":[{"range":[10000,11600],"probabilities":[1,0,0,0]},)"
                    R"({"range":[11600,20000],"probabilities":[0,1,0,0]}]})")
                  .ok());
  const std::uint64_t version = f.engine().version();
  // Moves the window start to 1600 + 10000.
  auto pushed = f.push(0, 1, 240000, 11600);
  ASSERT_TRUE(pushed.ok());
  EXPECT_EQ(pushed->version, version + 1);  // the caption lost a frame
  const Source& source = f.engine().sources().at(0);
  EXPECT_EQ(source.window_start(), 11600u);
  EXPECT_TRUE(source.speaker_history.empty());
  EXPECT_EQ(source.speaker_coverage_history, (std::vector<AudioRange>{{11600, 20000}}));
  EXPECT_EQ(source.speaker_probability_history,
            (std::vector<SpeakerFrame>{{{11600, 20000}, {0, 1, 0, 0}}}));
  // The caption's own copy has to be pruned along with the source's history, and that loss is what
  // raised the version.
  EXPECT_EQ(f.caption(0, 1, 1).speaker_frames, source.speaker_probability_history);
  // A push that changes nothing keeps the version.
  EXPECT_EQ(f.push(0, 1, 251600, 100)->version, version + 1);
}

}  // namespace
}  // namespace tavik_core::testing
