/*
 * Drives the captions view through a fake host, text system and desktop, and checks selection,
 * scrolling, rendering and the calls sent back to the desktop. Tests apply a message, often paint,
 * and then act on the view. Painting matters because it fills the hit map that later mouse
 * positions are resolved against. A selection is a numbered session: pressing starts it, dragging
 * and releasing shape it, and copying, escape or a cancel event ends it, with a report to the
 * desktop along the way. The desktop calls are recorded in one shared list, so tests clear it when
 * earlier calls would get in the way.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "shell_fixture.hpp"

namespace tavik_app::desktop {
namespace {

using testing::caption;
using testing::desktop_calls;
using testing::selection_reports;
using testing::shell_message;
using Report = std::pair<std::uint64_t, std::uint64_t>;

// Byte ranges used below: "alpha" is 0 to 5, "beta" 6 to 10 and "gamma" 11 to 16, ends excluded.
constexpr const char* kText = "alpha beta gamma";

// A view showing one caption, painted once; the point at byte `offset` of its first row.
struct SelectionBench : testing::ShellBench {
  // The message must be applied and painted before a point can hit text. Rows without a document
  // range are skipped to find the first one that maps to caption text, and the calls made by this
  // set-up paint are cleared so that tests see only their own.
  SelectionBench() {
    view->apply_message(shell_message({caption(1, kText)}));
    plan = paint();
    for (const auto& row : plan.rows) {
      if (row.document_range) {
        text_row = row;
        break;
      }
    }
    desktop_calls().clear();
  }

  // Glyphs of the fake text system are 15 px wide at 30 px; the middle of glyph `index`.
  Point at(std::uint64_t index) const {
    // For index 2 this gives 30 + 7.5 = 37.5 px from the row's origin, halfway down the line.
    return {text_row.origin.x + 15.0f * static_cast<float>(index) + 7.5f,
            text_row.origin.y + text_row.line_height / 2};
  }

  // Requires a selection; the optional is dereferenced unchecked. The text comes from the document
  // held by the selection itself.
  std::string selected() const {
    const auto& s = *view->selection;
    return s.document->text.substr(s.start, s.end - s.start);
  }

  caption_layout::PaintPlan plan;
  caption_layout::PaintRow text_row;
};

TEST(CaptionsSelection, DragCopyAndTheReportsOfOneSession) {
  SelectionBench b;
  ASSERT_TRUE(b.view->begin_selection(b.at(0), 1));
  // The selection takes keyboard focus, which copying gives back further down.
  EXPECT_TRUE(b.host.has_focus);
  // drag_selection reads the pointer from the host, so the position has to be set first.
  b.host.mouse = b.at(8);
  EXPECT_TRUE(b.view->drag_selection(0));
  EXPECT_EQ(b.selected(), "alpha be");
  EXPECT_TRUE(b.view->release(b.at(9)));
  EXPECT_EQ(b.selected(), "alpha bet");

  // Command modifiers other than the platform's alone neither copy nor end the selection.
  EXPECT_FALSE(b.view->handle_key({"c", true, true, false}));
  EXPECT_FALSE(b.view->handle_key({"c", true, false, true}));
  EXPECT_FALSE(b.view->handle_key({"x", true, false, false}));
  EXPECT_TRUE(b.host.clipboard.empty());
  EXPECT_TRUE(b.view->handle_key({"c", true, false, false}));
  EXPECT_EQ(b.host.clipboard, std::vector<std::string>{"alpha bet"});
  EXPECT_FALSE(b.view->selection);
  EXPECT_FALSE(b.host.has_focus);
  // The first number is the state and the second the session: 1 on the press, 2 once the drag ends
  // with text selected, 3 when copying ends the session.
  EXPECT_EQ(selection_reports(), (std::vector<Report>{{1, 1}, {2, 1}, {3, 1}}));
  for (const auto& call : desktop_calls()) EXPECT_EQ(call.c, 3u) << "reports carry the message's revision";
}

TEST(CaptionsSelection, AClickThatDoesNotMoveEndsEmpty) {
  SelectionBench b;
  ASSERT_TRUE(b.view->begin_selection(b.at(2), 1));
  // 37.5 - 7 = 30.5 px from the row's origin, still half a pixel inside glyph 2. The drag thus
  // ends on no text, which clears the selection and the frozen groups and reports state 0 without
  // passing through 2.
  b.view->extend_selection(b.at(2).x - 7.0f, b.at(2).y);  // the same glyph boundary
  EXPECT_FALSE(b.view->selection);
  EXPECT_FALSE(b.view->frozen_groups);
  EXPECT_EQ(selection_reports(), (std::vector<Report>{{1, 1}, {0, 1}}));
}

TEST(CaptionsSelection, ClickCountsPickCharacterWordAndBlock) {
  struct Case {
    int clicks;
    std::uint64_t glyph;
    std::string selected;
  };
  // Glyph 7 is the "e" of "beta", so two clicks there pick that word, one click picks nothing yet
  // and three pick the whole text.
  const Case cases[] = {{2, 7, "beta"}, {2, 1, "alpha"}, {1, 7, ""}, {3, 7, kText}};
  for (const auto& k : cases) {
    SelectionBench b;
    ASSERT_TRUE(b.view->begin_selection(b.at(k.glyph), k.clicks));
    EXPECT_EQ(b.selected(), k.selected) << k.clicks << " clicks at " << k.glyph;
  }
  // Dragging backwards from inside a word keeps the whole anchor word.
  SelectionBench b;
  // The press takes "beta" as the anchor. Moving back to glyph 1 extends by whole words to the
  // start of "alpha", giving bytes 0 to 10.
  ASSERT_TRUE(b.view->begin_selection(b.at(8), 2));
  b.view->extend_selection(b.at(1).x, b.at(1).y);
  EXPECT_EQ(b.selected(), "alpha beta");
}

TEST(CaptionsSelection, MissesEscapeAndTheDesktopsEvents) {
  SelectionBench b;
  // Escape without a selection propagates; a press beside the text starts nothing.
  EXPECT_FALSE(b.view->handle_key({"escape"}));
  EXPECT_FALSE(b.view->begin_selection({b.text_row.origin.x - 40, b.text_row.origin.y}, 1));
  EXPECT_TRUE(desktop_calls().empty());

  ASSERT_TRUE(b.view->begin_selection(b.at(0), 1));
  b.view->apply_selection_event({0, true, b.at(5).x, b.at(5).y});  // an older session
  // The event named session 0 while session 1 is running, so it must not release the current
  // selection.
  EXPECT_EQ(b.view->selection->phase, selection::SelectionPhase::Pressed);
  b.view->apply_selection_event({1, true, b.at(5).x, b.at(5).y});
  EXPECT_EQ(b.selected(), "alpha ");
  // A cancel removes the selection even after it was released with text.
  b.view->apply_selection_event({1, false, 0, 0});
  EXPECT_FALSE(b.view->selection);

  ASSERT_TRUE(b.view->begin_selection(b.at(0), 1));
  EXPECT_TRUE(b.view->handle_key({"escape"}));
  // Session 1 is pressed, released and cancelled (1, 2, 0). Session 2 is pressed and ended by
  // escape (1, 3), so escape reports the same state as copying, without putting anything on the
  // clipboard.
  EXPECT_EQ(selection_reports(), (std::vector<Report>{{1, 1}, {2, 1}, {0, 1}, {1, 2}, {3, 2}}));

  // No selection while the window is hidden or shows the preview.
  auto hidden = shell_message({caption(1, kText)});
  hidden.visible = false;
  b.view->apply_message(hidden);
  EXPECT_FALSE(b.view->begin_selection(b.at(0), 1));
}

TEST(CaptionsScroll, EdgeSpeeds) {
  struct Case {
    float y;
    float speed;
  };
  const Case cases[] = {{10, 324}, {0, 504}, {-12, 720}, {-500, 720}, {28, 0}, {110, 0}, {192, 0}, {210, -324},
                        {220, -504}, {900, -720}};
  for (const auto& k : cases) EXPECT_FLOAT_EQ(edge_scroll_speed(k.y, 220), k.speed) << k.y;
}

TEST(CaptionsScroll, HeldNearTheTopAfterMovingScrollsTheLiveView) {
  SelectionBench b;
  ASSERT_TRUE(b.view->begin_selection(b.at(3), 1));
  ASSERT_TRUE(b.view->layout->selection_in_live);
  // Not yet moved more than 3 px from the press: no scrolling.
  b.host.mouse = {b.at(3).x + 3, b.at(3).y};
  // This frame scrolls nothing but still sets the time from which the next tick is measured.
  b.host.now = 0.02;
  b.host.run_frame();
  EXPECT_EQ(b.view->layout->live_scroll, 0);
  // Held 10 px below the top edge: 324 px/s, ticks of at most 50 ms.
  b.host.mouse = {b.at(3).x, 10};
  b.host.now = 0.04;
  b.host.run_frame();
  // The tick lasts 0.04 - 0.02 = 0.02 s, so 324 px/s moves the view 6.48 px.
  EXPECT_NEAR(b.view->layout->live_scroll, 324 * 0.02, 1e-3);
  b.host.now = 1.0;
  b.host.run_frame();
  // 0.96 s have passed, but the tick is capped at 0.05 s. The total is 324 * (0.02 + 0.05) = 22.68
  // px, so a stalled frame cannot make the view jump.
  EXPECT_NEAR(b.view->layout->live_scroll, 324 * 0.07, 1e-3);
  // The ticking ends with the drag.
  b.view->extend_selection(b.at(3).x, b.at(3).y);
  b.host.run_frame();
  // No new frame was requested; a leftover one would keep the view ticking with no drag.
  EXPECT_TRUE(b.host.frames.empty());
}

TEST(CaptionsScroll, WheelLinesAreFortyPixels) {
  testing::ShellBench b;
  b.view->apply_message(shell_message({caption(1, kText)}));
  EXPECT_TRUE(b.view->wheel({3, true}));
  // 3 lines * 40 px = 120. The delta stays pending here because nothing is painted in between.
  EXPECT_FLOAT_EQ(b.view->layout->history_scroll.pending_delta, 120);
  EXPECT_TRUE(b.view->wheel({-500, false}));  // towards newer: floored while not detached
  // 120 - 500 would be -380, which is held at 0.
  EXPECT_FLOAT_EQ(b.view->layout->history_scroll.pending_delta, 0);
  // A NaN delta counts as handled but must not reach the sum, where it would stick.
  EXPECT_TRUE(b.view->wheel({std::nanf(""), false}));
  EXPECT_FLOAT_EQ(b.view->layout->history_scroll.pending_delta, 0);

  auto away = shell_message({caption(1, kText)});
  away.hovered = false;
  b.view->apply_message(away);
  EXPECT_FALSE(b.view->wheel({3, true}));
}

TEST(CaptionsRender, BackgroundOpacity) {
  struct Case {
    float opacity;
    float alpha;  // of the frame's background layer; 0: none drawn
  };
  // 0.65 * 255 = 165.75 is cut to 165, not rounded. Full opacity stops at 229 of 255, and a
  // negative value draws no background at all.
  const Case cases[] = {{0.65f, 165.0f / 255}, {1.0f, 229.0f / 255}, {-0.5f, 0}};
  for (const auto& k : cases) {
    testing::ShellBench b;
    auto m = shell_message({caption(1, kText)});
    m.appearance.opacity = k.opacity;
    b.view->apply_message(m);
    const auto frame = b.view->render();
    paint_background(frame, b.bounds, b.painter);
    float alpha = 0;
    // Keeps the alpha of the last fill command; it stays 0 if there was none.
    for (const auto& c : b.painter.commands) alpha = c.kind == c.fill ? c.color.a : alpha;
    EXPECT_FLOAT_EQ(alpha, k.alpha) << k.opacity;
  }
  // Nothing to show: transparent even while hovered.
  testing::ShellBench b;
  b.view->apply_message(shell_message({}));
  EXPECT_EQ(b.view->render().background_opacity, 0);
  // Being active depends on the hover state and not on having captions, so the two checks differ
  // on purpose.
  EXPECT_TRUE(b.view->render().active);
}

TEST(CaptionsRender, LabelsSpeakersAndPreview) {
  testing::ShellBench b;
  auto two = caption(1, "hi");
  // The same segment under another source puts this caption in a lane of its own.
  two.caption.key.source = 5;
  auto first = caption(1, "one");
  // The style names a speaker for the run. Whether it is shown depends on the diarization setting,
  // checked both ways below.
  first.style = caption_transport::CaptionStyling{first.caption.key, 1, 1, std::nullopt,
                                                  {testing::run("one", "speaker_1")}, {}};
  auto m = shell_message({first, two});
  m.ui_text = {"Microphone", "System audio", "Preview", "Close"};
  m.source_labels = {"mic", "Mic"};
  b.view->apply_message(m);
  auto sources = b.view->display_sources();
  ASSERT_EQ(sources.size(), 2u);
  EXPECT_EQ(sources[0].label, "Microphone");
  EXPECT_EQ(sources[1].label, "System audio");  // id 5 has no label of its own
  EXPECT_FALSE(sources[0].units.at(0).original.at(0).speaker);  // diarization off
  // The lanes' texts are joined without a separator.
  EXPECT_EQ(caption_text(sources), "onehi");

  m.diarization = true;
  m.source_labels = {"mic"};
  b.view->apply_message(m);
  sources = b.view->display_sources();
  // With a single entry in source_labels the lane carries no label.
  EXPECT_EQ(sources[0].label, "");
  EXPECT_EQ(sources[0].units.at(0).original.at(0).speaker, "speaker_1");

  // The caption window showing the preview: the title on the first lane; a notice instead.
  m.preview_active = true;
  m.preview.source_labels = {"mic", "system"};
  b.view->apply_message(m);
  sources = b.view->display_sources();
  // The captions are still in the message, but both lanes now come from the preview and its own
  // source labels.
  ASSERT_EQ(sources.size(), 2u);
  EXPECT_EQ(sources[0].label, "Preview");
  EXPECT_TRUE(sources[0].title);
  EXPECT_EQ(sources[1].label, "System audio");
  EXPECT_FALSE(b.view->active());
  m.preview.notice = "Both sources";
  // A notice replaces both lanes with one. It goes into whichever of the two texts the mode
  // displays, and the other must stay empty so that the notice does not appear twice.
  for (const std::string mode : {"translation", "original"}) {
    m.preview.appearance.mode = mode;
    b.view->apply_message(m);
    sources = b.view->display_sources();
    ASSERT_EQ(sources.size(), 1u);
    const auto& unit = sources[0].units.at(0);
    EXPECT_EQ((mode == "translation" ? unit.translation : unit.original).at(0).text, "Both sources");
    EXPECT_TRUE((mode == "translation" ? unit.original : unit.translation).empty());
  }
}

TEST(CaptionCanvas, ReportsAndConfirmation) {
  struct Case {
    bool visible;
    bool preview;
    std::vector<std::string> calls;
  };
  // A hidden window still reports its hit regions, so the desktop can drop old ones, but is not
  // presented. The preview is presented without reporting hit regions.
  const Case cases[] = {{true, false, {"hit_regions", "present"}},
                        {false, false, {"hit_regions"}},
                        {true, true, {"present"}}};
  for (const auto& k : cases) {
    testing::ShellBench b;
    auto m = shell_message({});
    m.visible = k.visible;
    m.preview_active = k.preview;
    b.view->apply_message(m);
    b.paint();
    std::vector<std::string> names;
    for (const auto& call : desktop_calls()) names.push_back(call.name);
    EXPECT_EQ(names, k.calls) << k.visible << k.preview;
    if (!k.preview) {
      // With no captions the report has zeros for the regions, yet it still carries the message's
      // revision, 3.
      EXPECT_EQ(desktop_calls()[0], (testing::DesktopCall{"hit_regions", 0, 0, 3}));
    }
  }
}

TEST(CaptionCanvas, MarksTheSelectionOnlyInItsOwnDocument) {
  SelectionBench b;
  ASSERT_TRUE(b.view->begin_selection(b.at(0), 1));
  b.view->extend_selection(b.at(4).x, b.at(4).y);
  const auto frame = b.view->render();
  auto plan = prepaint_captions(frame, b.bounds, {1, &b.text_system});
  // The highlight is tied to one document, so the plan has to be laid out from the same one the
  // selection refers to.
  ASSERT_EQ(plan.document, frame.selection->document);
  paint_captions(frame, plan, b.painter, testing::recording_desktop());
  // The hit map now holds the painted frame; the first row's first five bytes are marked.
  EXPECT_EQ(b.view->hit_state->document, plan.document);
  bool marked = false;
  // A line without a highlight is drawn as one run; marking part of it splits it, so more than one
  // run shows the highlight.
  for (const auto& c : b.painter.commands) marked = marked || (c.kind == c.line && c.runs.size() > 1);
  EXPECT_TRUE(marked);

  // Without colours from the desktop, nothing is highlighted.
  auto no_colors = frame;
  no_colors.selection_colors.reset();
  b.painter.commands.clear();
  paint_captions(no_colors, prepaint_captions(no_colors, b.bounds, {1, &b.text_system}), b.painter,
                 testing::recording_desktop());
  for (const auto& c : b.painter.commands) EXPECT_FALSE(c.kind == c.line && c.runs.size() > 1);
}

TEST(CaptionCanvas, TheHistoryIsShownOnlyWhileActive) {
  testing::ShellBench b;
  std::vector<testing::DisplayCaption> many;
  for (std::uint64_t i = 1; i <= 12; ++i) many.push_back(caption(i, "caption number " + std::to_string(i) + "."));
  b.view->apply_message(shell_message(many));
  b.paint();
  // The wheel only records the scroll; the next paint turns it into history rows.
  b.view->wheel({3, true});
  b.paint();
  EXPECT_FALSE(b.view->layout->history_rows.empty());
  // Not hovered: the live layout, however far the history was scrolled.
  auto away = shell_message(many);
  away.hovered = false;
  b.view->apply_message(away);
  // Emptied by hand, with a scroll left pending, so that rows found after the paint could only
  // come from that paint.
  b.view->layout->history_rows.clear();
  b.view->layout->history_scroll.pending_delta = 50;
  b.paint();
  EXPECT_TRUE(b.view->layout->history_rows.empty());
}

TEST(CaptionsView, CloseControlClosesTheOverlay) {
  testing::ShellBench b;
  b.view->close_overlay();
  EXPECT_EQ(desktop_calls(), std::vector<testing::DesktopCall>{{"close_overlay"}});
  const Rect control = close_control(b.bounds);
  // The control is 22 px square and 4 px from the top. Its x follows from the width of the bench's
  // bounds, so changing the fixture's size moves it.
  EXPECT_EQ(control, (Rect{772, 4, 22, 22}));
}

}  // namespace
}  // namespace tavik_app::desktop
