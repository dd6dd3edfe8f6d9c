/*
 * Runs a MessageFrame from JSON bytes to a paint plan with the fake text system. One frame
 * receives several messages in turn, because the test is about what it keeps between them: apply
 * takes in or refuses a message, and prepare lays out whatever captions are held at that moment.
 */
#include <gtest/gtest.h>

#include "caption_layout/fake_text_system.hpp"
#include "caption_layout/message_frame.hpp"
#include "message_fixture.hpp"

namespace tavik_app::caption_layout {
namespace {

using testing::caption_json;
using testing::message_json;
using testing::message_members;

// The snapshot is inserted as raw JSON, so "null" yields a message without a delta.
std::string message(int generation, const std::string& snapshot) {
  auto members = message_members();
  members["generation"] = std::to_string(generation);
  members["snapshot"] = snapshot;
  return message_json(members);
}

TEST(MessageFrame, FromBytesToPlan) {
  FakeTextSystem text_system;
  MessageFrame frame;
  ASSERT_TRUE(frame.apply(message(1, R"({"version":1,"order":[[0,0,1],[0,0,2]],"upserts":[{"caption":)" +
                                         caption_json(0, 1, "Hello") + "},{\"caption\":" + caption_json(0, 2, "world") +
                                         "}]}")));
  auto plan = frame.prepare({0, 0, 800, 220}, {1, &text_system});
  EXPECT_EQ(plan.document->text, "Hello world");
  ASSERT_EQ(plan.rows.size(), 1u);

  // A refused delta changes nothing; a new generation starts afresh.
  EXPECT_FALSE(frame.apply(message(1, R"({"base_version":7,"version":8,"order":[],"upserts":[]})")));
  // The refused delta builds on version 7 while the frame holds version 1, so the earlier captions
  // must still be laid out.
  EXPECT_EQ(frame.prepare({0, 0, 800, 220}, {1, &text_system}).document->text, "Hello world");
  EXPECT_FALSE(frame.apply("{"));
  ASSERT_TRUE(frame.apply(message(2, "null")));
  EXPECT_TRUE(frame.prepare({0, 0, 800, 220}, {1, &text_system}).rows.empty());
}

}  // namespace
}  // namespace tavik_app::caption_layout
