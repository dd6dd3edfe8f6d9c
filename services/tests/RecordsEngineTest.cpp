/*
 * Checks the records that arrive from the engine: updates with their effects and translation job,
 * and snapshots with the caption changes that go with them. Most tests decode fixed JSON and look
 * at which members are required, which may be absent, and what survives a round trip. The last one
 * builds its records in memory and merges several sets of changes into a single map of retained
 * captions, so each merge there starts from what the one before left behind.
 */
#include <gtest/gtest.h>

#include "Records/EngineRecords.hpp"
#include "records/RecordTestSupport.hpp"

namespace TavikServices {
namespace {

// Seven effects, each of a different type and carrying only the members that type needs. The test
// below picks them by position, so a new effect belongs at the end.
constexpr const char* engineUpdate =
    R"({"effects":[)"
    R"({"backend":"apple-speech","epoch":1,"locale":"en-US","origin":0,"source":0,"type":"start_asr"},)"
    R"({"epoch":1,"range":{"end":48000,"start":16000},"request_id":4,"session":1,"source":0,"type":"finish_utterance"},)"
    R"({"epoch":2,"source":0,"type":"replay_deadline"},)"
    R"({"drain":true,"epoch":1,"source":0,"type":"stop_asr"},)"
    R"({"epoch":1,"origin":0,"source":0,"type":"pump_audio"},)"
    R"({"request_id":9,"type":"cancel_translation"},)"
    R"({"candidates":["en-US","zh-CN"],"epoch":1,"outside_hint":false,"range":{"end":32000,"start":0},"request_id":5,"session":1,"source":0,"type":"select_language"}],)"
    R"("ignored":false,"records":[],)"
    R"("translation":{"context":["Earlier."],"final_request":true,"force_refresh":false,"id":12,)"
    R"("key":{"epoch":1,"segment":2,"source":0},"lineage":3,"source_locale":"en-US",)"
    R"("source_range":{"end":32000,"start":16000},"source_revision":2,"speakers":[],"target":"zh-CN",)"
    R"("target_generation":1,"text":"Hello world","unit_id":0,"words":[{"range":{"end":24000,"start":16000},"text":"Hello"}]},)"
    R"("version":8,"warnings":["translation_backpressure","language_switch_deferred: replay_unavailable"]})";

// The caption itself stands in caption_changes; the snapshot's own caption list is empty and
// refers to it by key only. Whoever reads the snapshot therefore needs the changes as well.
constexpr const char* engineSnapshotChanges =
    R"({"caption_changes":[{"alignment_revision":0,"asr_sequence":1,"key":{"epoch":1,"segment":1,"source":0},)"
    R"("locale":"en-US","ordinal":3,"phase":"final","presentation_order":3,"range":{"end":16000,"start":0},)"
    R"("session":1,"speaker_disabled":false,"speaker_revision":0,"speakers":[],"text":"Hello","text_revision":1,)"
    R"("translation":null,"words":[]}],"history_members":[{"epoch":1,"segment":1,"source":0}],)"
    R"("snapshot":{"caption_members":[{"epoch":1,"segment":1,"source":0}],"caption_replacements":[{"key":{"epoch":1,"segment":1,"source":0},"previous":[]}],)"
    R"("captions":[],"sources":[{"automatic":false,"auxiliary_disabled":false,"backend":"apple-speech","diarization_disabled":true,)"
    R"("epoch":1,"error":null,"language_boundary":16000,"language_detection_disabled":false,"language_status":"pending",)"
    R"("locale":"en-US","session":1,"source":0,"state":"running"}],"target":null,"version":4,)"
    R"("withheld_captions":[{"epoch":1,"segment":1,"source":0}]}})";

TEST(RecordsEngine, UpdateWithEveryEffectAndAJob) {
    const EngineUpdate update = decodeJsonText<EngineUpdate>(engineUpdate);
    EXPECT_EQ(update.version, 8u);
    ASSERT_EQ(update.effects.size(), 7u);
    EXPECT_EQ(update.effects[0].type, "start_asr");
    EXPECT_EQ(update.effects[0].backend, "apple-speech");
    EXPECT_EQ(update.effects[1].requestId, 4u);
    // The engine writes a range's end first, as its keys are sorted; here the start comes first.
    EXPECT_EQ(update.effects[1].range, (SampleRange{16000, 48000}));
    EXPECT_EQ(update.effects[3].drain, true);
    EXPECT_EQ(update.effects[6].candidates, (std::vector<std::string>{"en-US", "zh-CN"}));
    EXPECT_EQ(update.effects[6].outsideHint, false);
    EXPECT_EQ(update.warnings.size(), 2u);
    ASSERT_TRUE(update.translation);
    EXPECT_EQ(update.translation->unitId, 0u);
    EXPECT_EQ(update.translation->key, (CaptionKey{0, 1, 2}));
    EXPECT_EQ(update.translation->context, std::vector<std::string>{"Earlier."});

    // The job is writable and comes back unchanged but for nulls.
    const JSON job = *JSON::parse(engineUpdate).find("translation");
    testing::expectRoundTrip<TranslationJob>(job.dump());
}

TEST(RecordsEngine, UpdatePresenceRules) {
    // The smallest ordinary update. A null translation means there is no job to run.
    const std::string quiet = R"({"effects":[],"ignored":false,"records":[],"translation":null,"version":3,"warnings":[]})";
    const EngineUpdate update = decodeJsonText<EngineUpdate>(quiet);
    EXPECT_FALSE(update.translation);
    EXPECT_TRUE(update.effects.empty());
    // This text has neither warnings nor translation. An update cut short like this is refused
    // rather than filled up with defaults.
    EXPECT_THROW(decodeJsonText<EngineUpdate>(R"({"effects":[],"ignored":false,"records":[],"version":3})"), JsonError);

    const EngineEffect stop =
        decodeJsonText<EngineEffect>(R"({"type":"stop_asr","source":1,"epoch":2,"drain":true})");
    EXPECT_EQ(stop.source, 1u);
    EXPECT_EQ(stop.epoch, 2u);
    EXPECT_EQ(stop.drain, true);
    // Members the effect did not carry stay absent instead of becoming 0 or false, so source 0 or
    // drain false can be told from "not given".
    EXPECT_FALSE(stop.session || stop.range || stop.candidates || stop.outsideHint || stop.locale || stop.backend ||
                 stop.origin || stop.requestId);
    // The type is kept as text and not checked on decoding, so code that acts on effects has to be
    // ready for a type it does not know.
    EXPECT_EQ(decodeJsonText<EngineEffect>(R"({"type":"teleport"})").type, "teleport");
    // The negative source sits in a single effect, but no part of the update is delivered:
    // decoding is all or nothing.
    EXPECT_THROW(decodeJsonText<EngineUpdate>(
                     R"({"effects":[{"type":"stop_asr","source":-1}],"ignored":false,"records":[],"version":3,"warnings":[]})"),
                 JsonError);
}

TEST(RecordsEngine, SnapshotChangesRoundTrip) {
    const SnapshotChanges changes = decodeJsonText<SnapshotChanges>(engineSnapshotChanges);
    // A reference into changes, which must outlive it.
    const EngineSnapshot& snapshot = changes.snapshot;
    EXPECT_EQ(snapshot.version, 4u);
    EXPECT_FALSE(snapshot.target);
    // These two lists do not occur in the text and stay absent, which is not the same as an empty
    // list. The merge test below relies on that difference.
    EXPECT_FALSE(snapshot.captionProjections);
    EXPECT_FALSE(snapshot.retainedCaptions);
    ASSERT_EQ(snapshot.sources.size(), 1u);
    EXPECT_EQ(snapshot.sources[0].languageStatus, "pending");
    EXPECT_EQ(snapshot.sources[0].languageBoundary, 16000u);
    EXPECT_FALSE(snapshot.sources[0].error);
    EXPECT_EQ(changes.captionChanges.size(), 1u);

    const JSON inner = *JSON::parse(engineSnapshotChanges).find("snapshot");
    // Only the snapshot and one source status are checked for writing back; the changes around
    // them are just decoded.
    testing::expectRoundTrip<EngineSnapshot>(inner.dump());
    testing::expectRoundTrip<SourceStatus>(inner.find("sources")->asArray()->front().dump());

    // Captions, sources and version are enough for a snapshot. The other members checked here are
    // optional and stay absent when not sent.
    const EngineSnapshot bare = decodeJsonText<EngineSnapshot>(R"({"captions":[],"sources":[],"version":0})");
    EXPECT_FALSE(bare.captionMembers || bare.captionProjections || bare.withheldCaptions ||
                 bare.captionReplacements || bare.target);
}

TEST(RecordsEngine, SourceStatusEquality) {
    SourceStatus a;
    a.source = 1;
    a.epoch = 2;
    a.session = 3;
    a.locale = "en-US";
    a.backend = "apple-speech";
    a.state = "running";
    SourceStatus b = a;
    EXPECT_EQ(a, b);
    // A flag set to false differs from one that was not sent, so two statuses that would behave
    // alike can still compare as changed.
    b.languageDetectionDisabled = false;
    EXPECT_NE(a, b);
    // Restores equality first, so the error alone makes the difference.
    b = a;
    b.error = "";
    EXPECT_NE(a, b);
}

// Fills in key, text and phase and leaves the rest at its defaults, which is enough because
// merging goes by key.
Caption caption(CaptionKey key, std::string text) {
    Caption c;
    c.key = key;
    c.text = std::move(text);
    c.phase = "final";
    return c;
}

TEST(RecordsEngine, MergeKeepsHistoryCaptionsInMemberOrder) {
    const CaptionKey a{0, 1, 1}, b{0, 1, 2}, c{0, 1, 3}, d{0, 1, 4}, e{0, 1, 5};
    // Before the merge A and D are held. D is not among the new members, so it has to drop out.
    RetainedCaptions retained{{a, caption(a, "A")}, {d, caption(d, "D")}};
    SnapshotChanges changes;
    changes.snapshot.version = 9;
    // A list already present in the snapshot must be replaced by the merged one, not added to.
    changes.snapshot.retainedCaptions = std::vector<Caption>{caption(e, "stale")};
    // Three kinds of member: a is already held, c arrives with the changes, and b is found in
    // neither place.
    changes.historyMembers = {a, b, c};
    // E comes with the changes but is not a member, so it must be neither returned nor kept.
    changes.captionChanges = {caption(c, "C"), caption(e, "E")};

    EngineSnapshot merged = changes.apply(retained);
    EXPECT_EQ(merged.version, 9u);
    // Members a, b, c give "A" and "C": b is skipped without an error because no caption for it is
    // known.
    EXPECT_EQ(testing::retainedTexts(merged), (std::vector<std::string>{"A", "C"}));
    // apply() also updates the caller's map: D is gone, C was added, and two entries remain. The
    // next merge needs this, since the engine sends only changed captions.
    EXPECT_EQ(retained.size(), 2u);
    EXPECT_TRUE(retained.contains(a) && retained.contains(c));

    // A later caption of one key wins; a member listed twice is returned twice.
    changes.historyMembers = {c, a, c};
    // Neither entry is for a, so its text has to come from the map kept by the first merge, and
    // the "C" held there has to give way.
    changes.captionChanges = {caption(c, "C1"), caption(c, "C2")};
    merged = std::move(changes).apply(retained);
    EXPECT_EQ(testing::retainedTexts(merged), (std::vector<std::string>{"C2", "A", "C2"}));

    // No members: nothing retained, an empty (not absent) list.
    SnapshotChanges empty;
    // A caption arrives although the member list is empty; the member list decides, so it is
    // dropped as well.
    empty.captionChanges = {caption(a, "A")};
    merged = empty.apply(retained);
    // The map is emptied too, so captions from earlier merges cannot come back later.
    EXPECT_TRUE(retained.empty());
    // A list that is present but empty says that nothing is retained, while an absent one would
    // say nothing about it.
    ASSERT_TRUE(merged.retainedCaptions);
    EXPECT_TRUE(merged.retainedCaptions->empty());
}

} // namespace
} // namespace TavikServices
