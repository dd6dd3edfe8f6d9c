/*
 * Opens a caption window on a recording desktop and a fake text system, then checks its window
 * flags and what it tells assistive technology. A message applied to the window's captions sets
 * the accessible name and, while hovered, exposes a close button whose press arrives as a desktop
 * call.
 */
#include <gtest/gtest.h>

#include <QAccessible>
#include <QAccessibleActionInterface>

#include "desktop/shell_fixture.hpp"
#include "qt/caption_accessibility.hpp"
#include "qt/caption_windows.hpp"
#include "test_support/QtApplication.hpp"

namespace tavik_app::qt {
namespace {


TEST(CaptionWindow, OpensAsAFramelessTranslucentToolWindowAndDescribesItself) {
  tavik::test_support::ensureQtApplication();
  install_caption_accessibility();
  // The list of calls is shared, so entries left by other tests would spoil the exact comparison
  // below.
  testing::desktop_calls().clear();
  caption_layout::FakeTextSystem text_system;
  CaptionWindow window(testing::recording_desktop(), text_system);
  EXPECT_EQ(window.size(), QSize(800, 220));
  EXPECT_TRUE(window.flags().testFlag(Qt::FramelessWindowHint));
  EXPECT_TRUE(window.flags().testFlag(Qt::WindowStaysOnTopHint));
  // Window types overlap in their bits, and Qt::Tool contains those of Popup and Dialog, so the
  // whole masked value is compared.
  EXPECT_EQ(window.flags() & Qt::WindowType_Mask, Qt::Tool);
  EXPECT_EQ(window.format().alphaBufferSize(), 8);

  auto message = testing::shell_message({testing::caption(1, "alpha beta")});
  message.ui_text.pause_and_close_subtitles = "Pause and close";
  window.captions()->apply_message(message);
  QAccessibleInterface* frame = QAccessible::queryAccessibleInterface(&window);
  ASSERT_NE(frame, nullptr);
  EXPECT_EQ(frame->role(), QAccessible::Grouping);
  EXPECT_EQ(frame->text(QAccessible::Name), "alpha beta");
  ASSERT_EQ(frame->childCount(), 1);  // hovered: the close control is there
  QAccessibleInterface* close = frame->child(0);
  EXPECT_EQ(close->role(), QAccessible::Button);
  EXPECT_EQ(close->text(QAccessible::Name), "Pause and close");
  close->actionInterface()->doAction(QAccessibleActionInterface::pressAction());
  EXPECT_EQ(testing::desktop_calls(), std::vector<testing::DesktopCall>{{"close_overlay"}});

  message.hovered = false;
  window.captions()->apply_message(message);
  // The interface obtained earlier is asked again, so its child count has to follow the current
  // message.
  EXPECT_EQ(frame->childCount(), 0);
}

}  // namespace
}  // namespace tavik_app::qt
