/*
 * Exercises the acceptance rules of a CaptionReceiver by feeding it hand-built deltas and reading
 * back either a rejection or a snapshot. Small builders turn lists of segment numbers into deltas,
 * so a test can make `order` and `upserts` agree or disagree at will. The receiver carries its
 * generation, version and captions from one apply to the next, which makes the order of calls
 * within a test significant. Applying no delta at the held generation serves as a way to look at
 * the current snapshot.
 */
#include <gtest/gtest.h>

#include "caption_transport/caption_receiver.hpp"

namespace tavik_app::caption_transport {
namespace {

DisplayCaption caption(std::uint64_t segment, const std::string& text = "text") {
  DisplayCaption c;
  c.caption.key = Key{0, 0, segment};
  c.caption.text = text;
  return c;
}

// A `base` of nullopt makes a full baseline; a number makes a delta on top of that version.
// Nothing here checks that the two lists match, which is what lets the rejection cases build
// inconsistent input.
CaptionDelta delta(std::optional<std::uint64_t> base, std::uint64_t version, std::vector<std::uint64_t> order,
                   std::vector<std::uint64_t> upserts) {
  CaptionDelta d;
  d.base_version = base;
  d.version = version;
  for (auto s : order) d.order.push_back(Key{0, 0, s});
  for (auto s : upserts) d.upserts.push_back(caption(s));
  return d;
}

// Dereferences the snapshot unchecked, so call it only on a result known to hold one; an accepted
// result can still have a null snapshot.
std::vector<std::uint64_t> segments(const ReceiveResult& r) {
  std::vector<std::uint64_t> out;
  for (const auto& c : r.snapshot->captions) out.push_back(c->caption.key.segment);
  return out;
}

TEST(CaptionReceiver, FullBaselineListsCaptionsInOrder) {
  CaptionReceiver receiver;
  const auto r = receiver.apply(1, delta(std::nullopt, 1, {9, 2}, {2, 9}));
  ASSERT_TRUE(r.accepted());
  // The upserts came as 2, 9 but the snapshot follows `order`, giving 9, 2.
  EXPECT_EQ(segments(r), (std::vector<std::uint64_t>{9, 2}));
  EXPECT_EQ(r.snapshot->version, 1u);
}

TEST(CaptionReceiver, FirstDeltaWithBaseIsRejectedThenBaselineAccepted) {
  CaptionReceiver receiver;
  EXPECT_EQ(receiver.apply(1, delta(0, 1, {1}, {1})).rejection, Rejection::BaseMismatch);
  // A rejected first message must not claim its generation, otherwise the baseline below would
  // meet a half-initialised receiver.
  EXPECT_FALSE(receiver.generation());
  EXPECT_TRUE(receiver.apply(1, delta(std::nullopt, 1, {1}, {1})).accepted());
}

TEST(CaptionReceiver, DeltaSharesUnchangedRecords) {
  CaptionReceiver receiver;
  const auto first = receiver.apply(4, delta(std::nullopt, 1, {1, 2}, {1, 2}));
  const auto second = receiver.apply(4, delta(1, 2, {1, 2, 3}, {3}));
  ASSERT_TRUE(second.accepted());
  EXPECT_EQ(segments(second), (std::vector<std::uint64_t>{1, 2, 3}));
  // The elements are pointers, so equality here means the same record is shared between snapshots,
  // not merely equal text.
  EXPECT_EQ(second.snapshot->captions[0], first.snapshot->captions[0]);
  EXPECT_EQ(second.snapshot->captions[1], first.snapshot->captions[1]);
  // Leaving a held key out of `order` drops it.
  const auto third = receiver.apply(4, delta(2, 3, {3}, {}));
  ASSERT_TRUE(third.accepted());
  EXPECT_EQ(segments(third), (std::vector<std::uint64_t>{3}));
  // The record moves from index 2 to index 0 but stays the same object.
  EXPECT_EQ(third.snapshot->captions[0], second.snapshot->captions[2]);
}

TEST(CaptionReceiver, RejectionsLeaveTheStateUnchanged) {
  struct Case {
    const char* name;
    std::uint64_t generation;
    CaptionDelta delta;
    Rejection reason;
  };
  // Held: generation 5, version 3, keys 1 and 2.
  const Case cases[] = {
      {"same version", 5, delta(3, 3, {1, 2}, {}), Rejection::StaleVersion},
      {"lower version", 5, delta(3, 2, {1, 2}, {}), Rejection::StaleVersion},
      {"baseline not newer", 5, delta(std::nullopt, 3, {1}, {1}), Rejection::StaleVersion},
      {"wrong base", 5, delta(2, 4, {1, 2}, {}), Rejection::BaseMismatch},
      {"base on a new generation", 6, delta(3, 4, {1, 2}, {}), Rejection::BaseMismatch},
      {"lower generation", 4, delta(std::nullopt, 9, {1}, {1}), Rejection::StaleGeneration},
      {"key twice in order", 5, delta(3, 4, {1, 1}, {}), Rejection::InconsistentKeys},
      {"upsert not in order", 5, delta(3, 4, {1, 2}, {7}), Rejection::InconsistentKeys},
      {"upsert twice", 5, delta(3, 4, {1, 2, 7}, {7, 7}), Rejection::InconsistentKeys},
      {"unknown key not upserted", 5, delta(3, 4, {1, 2, 8}, {}), Rejection::InconsistentKeys},
      {"baseline missing an upsert", 5, delta(std::nullopt, 4, {1, 2}, {1}), Rejection::InconsistentKeys},
      {"upserts with empty order", 5, delta(3, 4, {}, {1}), Rejection::InconsistentKeys},
  };
  // A fresh receiver per case keeps one failure from affecting the next. Some cases fix which
  // check wins: generation 4 with version 9 reports the stale generation although 9 is above 3,
  // and generation 6 with base 3 is a mismatch because the held version 3 counts only inside
  // generation 5.
  for (const Case& c : cases) {
    CaptionReceiver receiver;
    ASSERT_TRUE(receiver.apply(5, delta(std::nullopt, 3, {1, 2}, {1, 2})).accepted());
    const auto before = receiver.apply(5, std::nullopt).snapshot;
    EXPECT_EQ(receiver.apply(c.generation, c.delta).rejection, c.reason) << c.name;
    EXPECT_EQ(receiver.generation(), 5u) << c.name;
    EXPECT_EQ(receiver.apply(5, std::nullopt).snapshot, before) << c.name;
  }
  CaptionReceiver empty;
  // With nothing held, version 0 is already stale, so the lowest usable baseline version is 1.
  EXPECT_EQ(empty.apply(1, delta(std::nullopt, 0, {}, {})).rejection, Rejection::StaleVersion);
}

TEST(CaptionReceiver, MessagesWithoutDelta) {
  CaptionReceiver receiver;
  auto r = receiver.apply(2, std::nullopt);
  EXPECT_TRUE(r.accepted());
  EXPECT_EQ(r.snapshot, nullptr);
  const auto held = receiver.apply(2, delta(std::nullopt, 1, {1}, {1})).snapshot;
  EXPECT_EQ(receiver.apply(2, std::nullopt).snapshot, held);  // same generation: same snapshot
  r = receiver.apply(3, std::nullopt);                        // higher generation clears
  EXPECT_TRUE(r.accepted());
  EXPECT_EQ(r.snapshot, nullptr);
  // Base 1 was valid in generation 2; moving to generation 3 dropped it, so only a baseline can
  // start again.
  EXPECT_EQ(receiver.apply(3, delta(1, 2, {1}, {})).rejection, Rejection::BaseMismatch);
  EXPECT_EQ(receiver.apply(1, std::nullopt).rejection, Rejection::StaleGeneration);
}

TEST(CaptionReceiver, EmptyOrderAndNewTarget) {
  CaptionReceiver receiver;
  auto d = delta(std::nullopt, 1, {1}, {1});
  d.target = "en";
  ASSERT_EQ(receiver.apply(1, d).snapshot->target, "en");
  auto same = delta(1, 2, {1}, {});
  const auto r = receiver.apply(1, same);
  ASSERT_TRUE(r.accepted());
  // The target is taken from the latest delta and not inherited, so leaving it out clears "en".
  EXPECT_FALSE(r.snapshot->target);
  const auto cleared = receiver.apply(1, delta(2, 3, {}, {}));
  ASSERT_TRUE(cleared.accepted());
  // An empty order leaves a snapshot with no captions, unlike a new generation without a delta,
  // which leaves a null snapshot.
  EXPECT_TRUE(cleared.snapshot->captions.empty());
}

}  // namespace
}  // namespace tavik_app::caption_transport
