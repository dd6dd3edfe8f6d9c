/*
 * Covers the entry points through which the desktop hands messages and selection events to the
 * application, and the channels that carry them to the message loop. An incoming message is
 * checked for length, decoded and applied to the caption receiver before it is queued, and a quit
 * message also sets a flag and raises a signal. Records holds the sending ends and the quit state,
 * while the loop's ends are drained by the tests to see what got through. The quit hook is then
 * tested against both orders of events: the application quitting first and the desktop quitting
 * first.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <sys/mman.h>

#include "desktop/callbacks.hpp"
#include "desktop/message_loop.hpp"
#include "message_fixture.hpp"
#include "shell_fixture.hpp"

namespace tavik_app::desktop {
namespace {

using testing::caption_json;
using testing::message_json;
using testing::message_members;

// The length is passed separately, as the callback takes raw bytes and a signed size. A result of
// 1 means accepted, 0 refused.
std::int32_t send(Records& records, caption_transport::CaptionReceiver& receiver, const std::string& json) {
  return receive_message(records, receiver, reinterpret_cast<const std::uint8_t*>(json.data()),
                         static_cast<std::intptr_t>(json.size()));
}

// The message carries the same caption key whatever the version, so a later delta replaces the
// text of the earlier one instead of adding a caption.
std::string snapshot_message(std::uint64_t version, std::optional<std::uint64_t> base, const std::string& text,
                             bool quit = false) {
  auto members = message_members();
  std::string delta = "{";
  if (base) delta += "\"base_version\":" + std::to_string(*base) + ",";
  delta += "\"version\":" + std::to_string(version) +
           R"(,"order":[{"source":0,"epoch":0,"segment":1}],"upserts":[{"caption":)" + caption_json(0, 1, text) +
           "}]}";
  members["snapshot"] = delta;
  if (quit) members["quit"] = "true";
  return message_json(members);
}

struct Channels {
  Records records;
  // Members are initialised in declaration order, so `records` has to stay above `loop`, whose
  // initialiser fills it.
  LoopEnds loop = create_channels(records);
  caption_transport::CaptionReceiver receiver;

  // Drains the channel: a second call returns only what arrived since the first.
  std::vector<DesktopMessage> queued() {
    std::vector<DesktopMessage> out;
    while (auto m = loop.messages.try_receive().item) out.push_back(std::move(*m));
    return out;
  }
  // Also consumes what it counts, and needs the quit channel to exist, since the pointer is not
  // checked.
  int quit_signals() {
    int n = 0;
    while (records.quit_signal.get()->receiver.try_receive().item) ++n;
    return n;
  }
};

TEST(MessageCallback, RefusesWithoutQueueingAnything) {
  Channels c;
  const std::string valid = message_json(message_members());
  EXPECT_EQ(receive_message(c.records, c.receiver, nullptr, 10), 0);
  // The bytes are a valid message, so only the length of 0, and then -1, can be the reason for
  // refusal.
  EXPECT_EQ(receive_message(c.records, c.receiver, reinterpret_cast<const std::uint8_t*>(valid.data()), 0), 0);
  EXPECT_EQ(receive_message(c.records, c.receiver, reinterpret_cast<const std::uint8_t*>(valid.data()), -1), 0);
  EXPECT_EQ(send(c.records, c.receiver, "   "), 0);
  EXPECT_EQ(send(c.records, c.receiver, testing::message_with("quit", "1")), 0);
  EXPECT_TRUE(c.queued().empty());
  EXPECT_FALSE(c.records.quitting.load());
  EXPECT_EQ(c.quit_signals(), 0);
}

TEST(MessageCallback, DecodesTheLargestMessageAndRefusesOneByteMoreWithoutReadingIt) {
  Channels c;
  // Bytes that cannot be read: a read of any of them would end the test.
  const std::size_t limit = caption_transport::kMaxMessageBytes;
  // PROT_NONE gives the pages no access rights, so touching one faults. A plain return of 0
  // therefore shows that the length is compared before the content is looked at.
  void* unreadable = mmap(nullptr, limit + 1, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  ASSERT_NE(unreadable, MAP_FAILED);
  EXPECT_EQ(receive_message(c.records, c.receiver, static_cast<const std::uint8_t*>(unreadable),
                            static_cast<std::intptr_t>(limit + 1)),
            0);
  munmap(unreadable, limit + 1);

  std::string largest = message_json(message_members());
  // JSON allows trailing whitespace, so padding brings a valid message to exactly the limit
  // without changing its meaning.
  largest.resize(limit, ' ');
  EXPECT_EQ(send(c.records, c.receiver, largest), 1);
  EXPECT_EQ(c.queued().size(), 1u);
}

TEST(MessageCallback, KeepsOnlyTheNewestUnreadMessageButAppliesEvery) {
  Channels c;
  EXPECT_EQ(send(c.records, c.receiver, snapshot_message(1, std::nullopt, "first")), 1);
  EXPECT_EQ(send(c.records, c.receiver, snapshot_message(2, 1, "second")), 1);
  const auto queued = c.queued();
  ASSERT_EQ(queued.size(), 1u);
  ASSERT_TRUE(queued[0].display);
  // The delta has been consumed by the time the message is queued; the reader gets the merged
  // captions in `display`. That is why an unread message can be replaced without losing the first
  // delta.
  EXPECT_FALSE(queued[0].snapshot.has_value());
  EXPECT_EQ(queued[0].display->version, 2u);
  EXPECT_EQ(queued[0].display->captions.at(0)->caption.text, "second");
  // The receiver took both deltas: the second was built on the first.
  EXPECT_EQ(send(c.records, c.receiver, snapshot_message(3, 2, "third")), 1);
}

TEST(MessageCallback, RejectedDeltaLeavesTheReceiverAndQuitFlagAlone) {
  Channels c;
  // The message also asks to quit, but its delta needs base 4 on an empty receiver. The refusal
  // has to come before the quit request takes effect.
  EXPECT_EQ(send(c.records, c.receiver, snapshot_message(5, 4, "no such base", true)), 0);
  EXPECT_FALSE(c.records.quitting.load());
  EXPECT_EQ(send(c.records, c.receiver, testing::message_with("generation", "2")), 1);
  EXPECT_EQ(send(c.records, c.receiver, testing::message_with("generation", "1")), 0);  // older generation
  // Only the generation 2 message got through; neither refused one replaced it or joined it.
  EXPECT_EQ(c.queued().size(), 1u);
}

TEST(MessageCallback, QuitMessageSignalsOnceAndIsQueued) {
  Channels c;
  const std::string quit = testing::message_with("quit", "true");
  EXPECT_EQ(send(c.records, c.receiver, quit), 1);
  EXPECT_TRUE(c.records.quitting.load());
  EXPECT_EQ(send(c.records, c.receiver, quit), 1);
  // Both messages returned 1, yet the second raised no further signal.
  EXPECT_EQ(c.quit_signals(), 1);
  const auto queued = c.queued();
  ASSERT_EQ(queued.size(), 1u);
  EXPECT_TRUE(queued[0].quit);
}

TEST(MessageCallback, WithoutChannelsAcceptsAndDrops) {
  Records records;
  caption_transport::CaptionReceiver receiver;
  EXPECT_EQ(send(records, receiver, testing::message_with("quit", "true")), 1);
  // The flag is set even with no channel to signal on, so the quit hook can still learn that the
  // desktop quit first.
  EXPECT_TRUE(records.quitting.load());
}

TEST(SelectionCallback, QueuesReleasesAndCancelsOnly) {
  Channels c;
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    std::uint64_t session;
    std::uint32_t kind;
    double x, y;
  };
  // Kinds 2 and 3 are dropped, and so is a release (kind 1) with a NaN or infinite coordinate.
  // What remains is one release and one cancel (kind 0). 10.5 and 20.25 are exact in float, so the
  // narrowing from double does not disturb the comparison.
  const Case cases[] = {{7, 2, 1, 1}, {7, 3, 1, 1}, {7, 1, nan, 1}, {7, 1, 1, inf},
                        {9, 1, 10.5, 20.25}, {std::numeric_limits<std::uint64_t>::max(), 0, 0, 0}};
  for (const auto& k : cases) receive_selection(c.records, k.session, k.kind, k.x, k.y);
  std::vector<SelectionEvent> events;
  while (auto e = c.loop.selection_events.try_receive().item) events.push_back(*e);
  const std::vector<SelectionEvent> expected{{9, true, 10.5f, 20.25f},
                                             {std::numeric_limits<std::uint64_t>::max(), false, 0, 0}};
  EXPECT_EQ(events, expected);

  // A selection loop that is gone closes the channel; events are dropped silently.
  c.loop.selection_events = {};
  // Nothing is left to inspect; the check is that the call returns normally with no receiver.
  receive_selection(c.records, 10, 1, 0, 0);
}

TEST(Records, AreSetOnceAndKeepTheirFirstChannels) {
  Channels c;
  const auto* first = c.records.messages.get();
  // The records already hold channels, so this call must not replace them; the ends it returns are
  // connected to nothing that sends.
  auto second = create_channels(c.records);
  EXPECT_EQ(c.records.messages.get(), first);
  // The message reaches the first channel's loop end, not the refused one.
  EXPECT_EQ(send(c.records, c.receiver, message_json(message_members())), 1);
  EXPECT_FALSE(second.messages.try_receive().item.has_value());
  EXPECT_EQ(c.queued().size(), 1u);
}

TEST(Channel, ClosesWhenEverySenderOrEveryReceiverIsGone) {
  auto [sender, receiver] = make_channel<int>(1);
  int wakes = 0;
  receiver.set_waker([&] { ++wakes; });
  EXPECT_TRUE(sender.try_send(1));
  EXPECT_FALSE(sender.try_send(2));  // full
  EXPECT_EQ(receiver.try_receive().item, 1);
  const auto empty = receiver.try_receive();
  EXPECT_FALSE(empty.item || empty.closed);
  { auto copy = sender; }  // a copy going away keeps the channel open
  EXPECT_FALSE(receiver.try_receive().closed);
  sender = {};
  EXPECT_TRUE(receiver.try_receive().closed);
  // The waker stays registered after the first wake. The refused second send and the destroyed
  // copy did not call it.
  EXPECT_EQ(wakes, 2);  // one send, one closing

  auto [to, from] = make_channel<int>(0);
  from = {};
  EXPECT_FALSE(to.try_send(1));
}

TEST(Quit, TheHookAsksTheDesktopOnlyWhenItDidNotQuitFirst) {
  testing::desktop_calls().clear();
  {
    Channels c;
    auto wait = on_app_quit(c.records, testing::recording_desktop());
    int wakes = 0;
    // Not ready yet: the hook has asked the desktop to shut down and now waits for its quit
    // message. The callback passed to poll is kept and called when that arrives.
    EXPECT_FALSE(wait.poll([&] { ++wakes; }));
    // The desktop's last message arrives: the wait is woken and completes.
    EXPECT_EQ(send(c.records, c.receiver, testing::message_with("quit", "true")), 1);
    EXPECT_EQ(wakes, 1);
    // The wake only says that polling is worthwhile; completion is seen by polling again.
    EXPECT_TRUE(wait.poll([] {}));
  }
  EXPECT_EQ(testing::desktop_calls(), std::vector<testing::DesktopCall>{{"shutdown"}});

  testing::desktop_calls().clear();
  {
    // The quit message was accepted before the application quits: no echo, no waiting.
    Channels c;
    EXPECT_EQ(send(c.records, c.receiver, testing::message_with("quit", "true")), 1);
    auto wait = on_app_quit(c.records, testing::recording_desktop());
    EXPECT_TRUE(wait.poll([] {}));
  }
  {
    Records bare;  // no quit channel: nothing to wait for
    EXPECT_TRUE(on_app_quit(bare, testing::recording_desktop()).poll([] {}));
  }
  // Exactly one call since the last clear, and it comes from the bare records. They never saw a
  // quit message, so the desktop is still asked; the case before them adds none.
  EXPECT_EQ(testing::desktop_calls(), std::vector<testing::DesktopCall>{{"shutdown"}});
}

}  // namespace
}  // namespace tavik_app::desktop
