/*
 * Checks how ShapedText splits text at line feeds into paragraphs, shapes them through a fake text
 * system and reuses earlier layouts. A test may call reshape several times on one entry, so later
 * expectations build on the state left by earlier calls. The fake's list of shaped strings grows
 * over the whole test, so the cost of a call is the rise in its size.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "caption_layout/fake_text_system.hpp"
#include "caption_layout/shaped_text.hpp"

namespace tavik_app::caption_layout {
namespace {

TEST(ShapedText, ReshapesOnlyWhatChanged) {
  FakeTextSystem text_system;
  ShapedText entry;
  entry.reshape("A\nB", text_system, 20, 500);
  ASSERT_EQ(entry.lines.size(), 2u);
  const auto first = entry.lines[0].layout;
  entry.reshape("A\nB", text_system, 20, 500);
  EXPECT_EQ(text_system.shaped.size(), 2u);  // nothing reshaped
  EXPECT_EQ(entry.lines[0].layout, first);

  entry.reshape("A\nBC", text_system, 20, 500);
  EXPECT_EQ(text_system.shaped.back(), "BC");
  EXPECT_EQ(text_system.shaped.size(), 3u);
  EXPECT_EQ(entry.lines[0].layout, first);
  EXPECT_EQ(entry.lines[1].start, 2u);
  EXPECT_EQ(entry.lines[1].end, 4u);

  // BC is shaped again although its text and offset are unchanged, since the paragraph before it
  // differs: 3 + 2 = 5.
  entry.reshape("X\nBC", text_system, 20, 500);
  EXPECT_EQ(text_system.shaped.size(), 5u);  // both paragraphs
  entry.reshape("X\nBC", text_system, 20, 400);
  EXPECT_EQ(text_system.shaped.size(), 7u);  // a new width reshapes everything
}

TEST(ShapedText, EmptyTextAndEmptyLastParagraph) {
  FakeTextSystem text_system;
  ShapedText entry;
  entry.reshape("", text_system, 20, 500);
  EXPECT_TRUE(entry.lines.empty());
  entry.reshape("A\n", text_system, 20, 500);
  ASSERT_EQ(entry.lines.size(), 2u);
  EXPECT_EQ(entry.lines[1].start, 2u);
  EXPECT_EQ(entry.lines[1].width, 0.0f);
}

TEST(ShapedText, LeadingBlanksAreNotDrawn) {
  FakeTextSystem text_system;  // 10 px per character at size 20
  ShapedText entry;
  // The two blanks are dropped from the width, 2 x 10 = 20, and the first glyph moves to x 0, but
  // its index 2 still counts from the start of the text.
  entry.reshape("  ab", text_system, 20, 500);
  ASSERT_EQ(entry.lines.size(), 1u);
  const ShapedLine& line = entry.lines[0];
  EXPECT_EQ(line.start, 0u);
  EXPECT_EQ(line.width, 20.0f);
  ASSERT_EQ(line.layout->runs.size(), 1u);
  EXPECT_EQ(line.layout->runs[0].glyphs[0].x, 0.0f);
  EXPECT_EQ(line.layout->runs[0].glyphs[0].index, 2u);

  entry.reshape("   ", text_system, 20, 500);
  ASSERT_EQ(entry.lines.size(), 1u);  // a line of spaces still counts
  EXPECT_EQ(entry.lines[0].width, 0.0f);
  EXPECT_TRUE(entry.lines[0].layout->runs.empty());
}

TEST(ShapedText, WrapsAtTheWidthAndClampsIt) {
  FakeTextSystem text_system;
  ShapedText entry;
  // Seven characters need 70 px and 45 px holds four, so the second line starts after the space,
  // at byte 4.
  entry.reshape("aaa bbb", text_system, 20, 45);
  ASSERT_EQ(entry.lines.size(), 2u);
  EXPECT_EQ(entry.lines[1].start, 4u);
  entry.reshape("ab", text_system, 20, NAN);
  EXPECT_EQ(entry.lines.size(), 2u);  // shaped at width 1: one character per line
  entry.reshape("ab", text_system, 20, -5);
  EXPECT_EQ(entry.lines.size(), 2u);
}

TEST(ShapedText, ShapingErrorLeavesThatParagraphWithoutLines) {
  FakeTextSystem text_system;
  text_system.fail_on = "bad";
  ShapedText entry;
  ::testing::internal::CaptureStderr();
  // The failed paragraph still takes up bytes 4 to 7, so the line after it starts at 8.
  entry.reshape("one\nbad\nthree", text_system, 20, 500);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "Tavik: subtitle layout: no font for this text\n");
  ASSERT_EQ(entry.lines.size(), 2u);
  EXPECT_EQ(entry.lines[0].start, 0u);
  EXPECT_EQ(entry.lines[1].start, 8u);
}

}  // namespace
}  // namespace tavik_app::caption_layout
