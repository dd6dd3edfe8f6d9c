/*
 * Feeds recognition results to an engine and checks the snapshots that come out. The published
 * snapshot is compared with one rebuilt from scratch, and the changes computed for a cursor with
 * key lists written by hand. A cursor carries the version its holder last saw, a history limit and
 * the keys it holds, so the tests note the version before making the revisions they ask about. The
 * source is started and given audio first, because results name ranges of that audio.
 */
#include <gtest/gtest.h>

#include <string>

#include "core_engine_fixture.hpp"

namespace tavik_core::testing {
namespace {

template <class Captions>
std::vector<Key> keys_of(const Captions& captions) {
  std::vector<Key> keys;
  for (const Segment& caption : captions) keys.push_back(caption.key);
  return keys;
}

class SnapshotTest : public ::testing::Test {
 protected:
  // Two visible captions are fewer than several tests create, so the visible list and the member
  // list come out different. The default argument gives GoogleTest the default constructor it
  // needs to build a new fixture for each test.
  explicit SnapshotTest(std::string_view config = R"({"visible_segments":2})") : f(config) {
    f.start_running();
    f.feed(0, 16000);
  }
  EngineFixture f;
};

// A published snapshot shares the records of unchanged captions (shown and projected) with
// the one before it; after every step it must equal a snapshot built afresh. Captions are added,
// revised, finalised, translated, evicted at the cap and projected again for a new target.
TEST(SnapshotPublicationTest, SharedProjectionsEqualAFreshBuild) {
  // The cap of 80 is below the 120 captions created, so the last 40 each push an older one out.
  EngineFixture f(R"({"max_segments":80,"target":"zh-CN","incremental_translation":true})");
  f.start_running(0, "");
  f.feed(0, 32000);
  std::uint64_t sequence = 0;
  // ASSERT_TRUE leaves this lambda only, not the test, when there is no snapshot to dereference.
  // The loop therefore asks HasFailure itself and stops at the first bad caption instead of
  // reporting the rest as well.
  const auto expect_fresh = [&](const std::string& step) {
    const PublishedSnapshot published = f.engine().publisher()->current();
    ASSERT_TRUE(published.snapshot) << step;
    EXPECT_EQ(*published.snapshot, f.engine().rebuilt_snapshot()) << step;
  };
  const auto translate = [&](std::size_t jobs) {
    for (std::size_t i = 0; i < jobs; ++i) {
      const Result<EngineUpdate> next = f.engine().apply(Command::NextTranslation{});
      if (!next.ok() || !next->translation) return;
      (void)f.engine().apply(Command::Translation{next->translation->id, 1, "译文。", true, std::nullopt, {}});
    }
  };
  // Ranges start 100 apart and are 50 long, so they do not overlap: [100, 150) for caption 1,
  // [200, 250) for caption 2. Each caption takes two sequence numbers, ending with 239 and 240.
  for (std::uint64_t i = 1; i <= 120; ++i) {
    const std::string caption = "caption " + std::to_string(i);
    (void)f.recognize(i, ++sequence, i * 100, i * 100 + 50, "We met", false);
    expect_fresh(caption + " opens");
    (void)f.recognize(i, ++sequence, i * 100, i * 100 + 50, "We met. Then ", true);
    expect_fresh(caption + " is final");
    translate(i % 4 + 1);
    expect_fresh(caption + " translated");
    if (i == 90) {
      ASSERT_TRUE(f.engine().apply(Command::Target{"de-DE"}).ok());
      expect_fresh("new target");
    }
    if (::testing::Test::HasFailure()) return;
  }
  EXPECT_EQ(f.engine().captions().size(), 80u);
  EXPECT_GT(f.engine().publisher()->current().snapshot->caption_projections.runs().size(), 1u);
}

// A result that repeats a caption's text changes nothing to publish but the caption's
// sequence, which hosts echo back (alignments name it). The next published snapshot must carry
// the new sequence, shown and projected, not a record shared from before the repeat.
TEST(SnapshotPublicationTest, ARepeatedResultPublishesItsNewSequence) {
  const struct {
    std::string_view name;
    std::string_view config;
  } cases[] = {
      {"caption by caption", R"({"target":"zh-CN"})"},
      {"incremental", R"({"target":"zh-CN","incremental_translation":true})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EngineFixture f(c.config);
    f.start_running();
    f.feed(0, 16000);
    ASSERT_TRUE(f.recognize(1, 1, 0, 100, "We met. Then", false).ok());
    const std::uint64_t published = f.published_version();
    ASSERT_TRUE(f.recognize(1, 2, 0, 100, "We met. Then", false).ok());
    EXPECT_EQ(f.published_version(), published);  // nothing to publish yet
    ASSERT_TRUE(f.recognize(2, 3, 100, 200, "We left", false).ok());
    const EngineSnapshot snapshot = *f.engine().publisher()->current().snapshot;
    ASSERT_EQ(f.caption(0, 1, 1).asr_sequence, 2u);
    // Records that the loop met the caption. Without it a missing projection would skip the
    // sequence check and still pass. Only the incremental case is expected to have one.
    bool projected = false;
    for (const Segment& caption : snapshot.caption_projections) {
      if (caption.key == Key{0, 1, 1}) {
        EXPECT_EQ(caption.asr_sequence, 2u) << "projected";
        projected = true;
      }
    }
    EXPECT_EQ(projected, c.config.find("incremental") != std::string_view::npos);
    ASSERT_FALSE(snapshot.captions.empty());
    EXPECT_EQ(snapshot.captions.begin()->key, (Key{0, 1, 1}));
    EXPECT_EQ(snapshot.captions.begin()->asr_sequence, 2u) << "shown";
    EXPECT_EQ(snapshot_to_json(snapshot).value(), snapshot_to_json(f.engine().rebuilt_snapshot()).value());
  }
}

TEST(SnapshotPublicationTest, OnlyChangesOrForcedOperationsPublish) {
  EngineFixture f;
  EngineSnapshot empty;
  empty.target = "zh-CN";
  EXPECT_EQ(f.engine().snapshot(), empty);
  EXPECT_EQ(f.published_version(), 0u);
  f.start_running();
  EXPECT_EQ(f.engine().version(), 2u);
  EXPECT_EQ(f.published_version(), 2u);
  // The arguments are source, session, first sample and sample count. Both versions stay at 2
  // here, and the recognition result that follows raises them to 3.
  auto pushed = f.push(0, 1, 0, 1600);  // changes no caption
  ASSERT_TRUE(pushed.ok());
  EXPECT_EQ(pushed->version, 2u);
  EXPECT_EQ(f.published_version(), 2u);
  // The published snapshot is the one of the last version.
  ASSERT_TRUE(f.recognize(1, 1, 0, 1600, "hi", false).ok());
  const PublishedSnapshot published = f.engine().publisher()->current();
  EXPECT_EQ(published.version, 3u);
  EXPECT_EQ(*published.snapshot, f.engine().snapshot());
}

TEST_F(SnapshotTest, CaptionsShowInDisplayOrderUpToTheVisibleCount) {
  // Created in the order 5, 1, 3: ordinals follow creation, keys do not.
  ASSERT_TRUE(f.recognize(5, 1, 0, 100, "five", false).ok());
  ASSERT_TRUE(f.recognize(1, 2, 100, 200, "one", false).ok());
  ASSERT_TRUE(f.recognize(3, 3, 200, 300, "three", false).ok());
  const EngineSnapshot snapshot = f.engine().snapshot();
  // The visible two are the last created, 1 and 3. The two highest keys would be 3 and 5, and the
  // first two created 5 and 1, so this pair tells the rules apart. The member list ignores the
  // visible count and comes in key order.
  EXPECT_EQ(keys_of(snapshot.captions), (std::vector<Key>{{0, 1, 1}, {0, 1, 3}}));
  EXPECT_EQ(snapshot.caption_members, (std::vector<Key>{{0, 1, 1}, {0, 1, 3}, {0, 1, 5}}));
  EXPECT_EQ(snapshot.version, f.engine().version());
}

TEST_F(SnapshotTest, ChangesCarryWhatTheCursorLacks) {
  ASSERT_TRUE(f.recognize(1, 1, 0, 100, "one", false).ok());
  ASSERT_TRUE(f.recognize(2, 2, 100, 200, "two", false).ok());
  ASSERT_TRUE(f.recognize(3, 3, 200, 300, "three", false).ok());
  const std::uint64_t seen = f.engine().version();

  // Nothing has changed since seen, yet all three captions are returned: the holder listed no
  // keys, and a caption it does not hold is sent whatever its version.
  auto everything = f.engine().snapshot_changes({seen, 200, {}});
  ASSERT_TRUE(everything.ok());
  EXPECT_EQ(everything->history_members, (std::vector<Key>{{0, 1, 1}, {0, 1, 2}, {0, 1, 3}}));
  EXPECT_EQ(keys_of(everything->caption_changes), everything->history_members);
  EXPECT_TRUE(everything->snapshot.caption_projections.empty());

  const std::vector<Key> known = {{0, 1, 1}, {0, 1, 2}, {0, 1, 3}};
  // A limit of 2 keeps the newest two members, so caption 1 drops out although the holder knows
  // it. The other two are known and unchanged, which leaves nothing to send.
  auto nothing = f.engine().snapshot_changes({seen, 2, known});
  ASSERT_TRUE(nothing.ok());
  EXPECT_EQ(nothing->history_members, (std::vector<Key>{{0, 1, 2}, {0, 1, 3}}));
  EXPECT_TRUE(nothing->caption_changes.empty());

  ASSERT_TRUE(f.recognize(2, 4, 100, 200, "two!", false).ok());
  auto one = f.engine().snapshot_changes({seen, 3, known});
  ASSERT_TRUE(one.ok());
  EXPECT_EQ(keys_of(one->caption_changes), (std::vector<Key>{{0, 1, 2}}));
  EXPECT_TRUE(f.engine().snapshot_changes({seen, 0, known})->history_members.empty());
}

// Display order (creation) differs from key order, and holders send their keys in any order,
// with repeats: the changes are the same, in display order.
TEST_F(SnapshotTest, ChangesDoNotDependOnTheOrderOfKeys) {
  // Shown as 5, 1, 3, 7, 8: from caption 1 on, display order is key order.
  std::uint64_t sequence = 0;
  // The sequence number also sets the range: caption 3 gets [300, 350) and caption 8 [500, 550).
  // The revisions below reuse these ranges and touch 8 before 3, so that the order of change
  // differs from display order.
  for (const std::uint64_t segment : {5, 1, 3, 7, 8}) {
    const std::uint64_t start = ++sequence * 100;
    ASSERT_TRUE(f.recognize(segment, sequence, start, start + 50, "words", false).ok());
  }
  const std::uint64_t seen = f.engine().version();
  ASSERT_TRUE(f.recognize(8, ++sequence, 500, 550, "words!", false).ok());
  ASSERT_TRUE(f.recognize(3, ++sequence, 300, 350, "words!", false).ok());
  const auto keys = [](std::initializer_list<std::uint64_t> segments) {
    std::vector<Key> out;
    for (const std::uint64_t segment : segments) out.push_back(Key{0, 1, segment});
    return out;
  };
  const struct {
    std::uint64_t history_limit;
    std::vector<Key> known;
    // A caption is due when it is inside the limit and either unknown to the holder or revised
    // after seen, as 3 and 8 are. With limit 5 and only 7 and 5 known, 1 joins them as unknown.
    // Limit 4 leaves out 5, the oldest. Known keys 2 and 9 match no caption and have no effect.
    std::vector<Key> changes;
  } cases[] = {
      {5, keys({1, 3, 5, 7, 8}), keys({3, 8})},
      {5, keys({8, 7, 5, 3, 1}), keys({3, 8})},
      {5, keys({7, 1, 8, 5, 3, 1}), keys({3, 8})},
      {5, keys({8, 8, 5, 1}), keys({3, 7, 8})},
      {5, keys({7, 5}), keys({1, 3, 8})},
      {4, keys({8, 7, 3, 1}), keys({3, 8})},
      {4, keys({1, 3, 7, 8}), keys({3, 8})},
      {4, keys({1, 3, 7}), keys({3, 8})},
      {4, keys({}), keys({1, 3, 7, 8})},
      {2, keys({2, 5, 9}), keys({7, 8})},
  };
  for (const auto& c : cases) {
    const auto changes = f.engine().snapshot_changes({seen, c.history_limit, c.known});
    ASSERT_TRUE(changes.ok());
    EXPECT_EQ(keys_of(changes->caption_changes), c.changes) << c.history_limit << " " << ::testing::PrintToString(c.known);
  }
}

TEST_F(SnapshotTest, CursorsBeyondTheBoundsOrAheadOfTheEngineAreRefused) {
  const std::vector<Key> keys200(200, Key{0, 1, 1});
  std::vector<Key> keys201(201, Key{0, 1, 1});
  const std::uint64_t version = f.engine().version();
  EXPECT_TRUE(f.engine().snapshot_changes({version, 200, keys200}).ok());
  // Each cursor breaks one rule by one: a limit of 201, 201 known keys, a version ahead of the
  // engine. Repeated keys count towards the bound, since all 201 are the same key.
  for (const SnapshotCursor& cursor : {SnapshotCursor{version, 201, {}}, SnapshotCursor{version, 0, keys201},
                                       SnapshotCursor{version + 1, 0, {}}}) {
    auto refused = f.engine().snapshot_changes(cursor);
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error(), kInvalidSnapshotRequest);
  }
}

TEST_F(SnapshotTest, RemovedCaptionsLeaveTheMembersAndTheirChangeVersions) {
  ASSERT_TRUE(f.recognize(1, 1, 0, 100, "one", false).ok());
  const std::uint64_t seen = f.engine().version();
  ASSERT_TRUE(f.recognize(1, 2, 0, 100, "", false).ok());
  const EngineSnapshot snapshot = f.engine().snapshot();
  EXPECT_TRUE(snapshot.caption_members.empty());
  EXPECT_TRUE(snapshot.captions.empty());
  // The removal is itself a change and raises the version by one. The holder learns of it from the
  // key's absence in history_members, because caption_changes does not list captions that are
  // gone.
  EXPECT_EQ(snapshot.version, seen + 1);
  // Known but gone: neither retained nor changed.
  auto changes = f.engine().snapshot_changes({seen, 10, {{0, 1, 1}}});
  ASSERT_TRUE(changes.ok());
  EXPECT_TRUE(changes->history_members.empty());
  EXPECT_TRUE(changes->caption_changes.empty());
}

}  // namespace
}  // namespace tavik_core::testing
