/*
 * Checks how a message loop turns desktop messages into changes of a captions view and into calls
 * on its host. The loop tests build a LoopBench whose fake host counts quits, preview openings and
 * redraws, feed it messages through apply or drain, and then compare the counters, the view's
 * state and the recorded desktop calls. The counters run on through a test, so expected numbers
 * are totals and the order of the messages matters. The last test calls preview_sources directly
 * and needs no loop.
 */
#include <gtest/gtest.h>

#include "shell_fixture.hpp"

namespace tavik_app::desktop {
namespace {

using testing::caption;
using testing::shell_message;

struct FakeLoopHost final : LoopHost {
  void request_quit() override { ++quits; }
  // Hands out the bench's own preview by reference, so a test can read what the loop wrote into
  // it.
  CaptionPreview& open_preview() override {
    ++preview_opens;
    return preview;
  }
  void redraw_preview() override { ++preview_redraws; }
  void redraw_captions() override { ++caption_redraws; }

  int quits = 0;
  int preview_opens = 0;
  int preview_redraws = 0;
  int caption_redraws = 0;
  CaptionPreview preview;
};

// The order of construction matters: the base class creates view, then loop_host is built, and
// loop takes both. The base also clears the recorded desktop calls, which are shared by the whole
// process.
struct LoopBench : testing::ShellBench {
  FakeLoopHost loop_host;
  MessageLoop loop{view, loop_host};
};

TEST(MessageLoop, QuitAppliesNothingElse) {
  LoopBench b;
  auto m = shell_message({caption(1, "hello")});
  m.quit = true;
  m.preview_requested = true;
  EXPECT_FALSE(b.loop.apply(m));
  EXPECT_EQ(b.loop_host.quits, 1);
  EXPECT_EQ(b.loop_host.preview_opens, 0);
  // The message carries generation 1, so a view still at 0 shows that nothing of it was stored.
  EXPECT_EQ(b.view->generation, 0u);
  EXPECT_FALSE(b.loop.apply(shell_message({})));  // the loop has ended
  EXPECT_EQ(b.loop_host.quits, 1);
}

TEST(MessageLoop, OpensThePreviewOnceAndKeepsItUpdated) {
  LoopBench b;
  auto m = shell_message({});
  m.generation = 2;
  m.preview_requested = true;
  m.preview.original = {"Sample"};
  EXPECT_TRUE(b.loop.apply(m));
  EXPECT_EQ(b.loop_host.preview_opens, 1);
  EXPECT_EQ(b.loop_host.preview_redraws, 1);
  EXPECT_EQ(b.loop_host.preview.preview->original, std::vector<std::string>{"Sample"});

  // Same content: nothing redrawn. Later messages update it whether or not they request it;
  // one of an older generation updates only the preview.
  b.loop.apply(m);
  EXPECT_EQ(b.loop_host.preview_redraws, 1);
  // Saved instead of written as a number: what counts is that the stale message adds no caption
  // redraw, not how many came before.
  const int caption_redraws = b.loop_host.caption_redraws;
  m.preview_requested = false;
  m.generation = 1;
  m.ui_text.microphone = "Mic";
  b.loop.apply(m);
  EXPECT_EQ(b.loop_host.preview_opens, 1);
  EXPECT_EQ(b.loop_host.preview_redraws, 2);
  EXPECT_EQ(b.loop_host.preview.ui_text.microphone, "Mic");
  EXPECT_EQ(b.loop_host.caption_redraws, caption_redraws);
  EXPECT_EQ(b.view->generation, 2u);
}

TEST(MessageLoop, RedrawsOnlyForVisibleChanges) {
  LoopBench b;
  auto m = shell_message({caption(1, "hello")});
  b.loop.apply(m);
  EXPECT_EQ(b.loop_host.caption_redraws, 1);
  b.loop.apply(m);  // the same state again; its snapshot is not newer
  EXPECT_EQ(b.loop_host.caption_redraws, 1);
  // The snapshot stays at version 1, so the colour alone accounts for the second redraw.
  m.selection_colors.background = 0x112233FF;
  b.loop.apply(m);
  EXPECT_EQ(b.loop_host.caption_redraws, 2);
  // An older snapshot version is ignored.
  auto older = shell_message({caption(1, "bye")}, 1);
  // Without this copy the fixture's default background would differ from the current one and cause
  // a redraw of its own.
  older.selection_colors = m.selection_colors;
  b.loop.apply(older);
  EXPECT_EQ(b.loop_host.caption_redraws, 2);
  EXPECT_EQ(b.view->snapshot->captions.at(0)->caption.text, "hello");
  // A newer generation resets the presenter and the live layout and redraws.
  auto next = shell_message({caption(1, "new")}, 1);
  // The snapshot is version 1 again, which generation 1 did not accept above; the higher
  // generation lets it in.
  next.generation = 2;
  next.selection_colors = m.selection_colors;
  b.view->layout->live_scroll = 5;
  b.loop.apply(next);
  EXPECT_EQ(b.loop_host.caption_redraws, 3);
  EXPECT_EQ(b.view->presenter.generation(), 2u);
  EXPECT_EQ(b.view->snapshot->captions.at(0)->caption.text, "new");
}

TEST(MessageLoop, HoverAndRevisionResetTheHistoryScroll) {
  LoopBench b;
  auto m = shell_message({caption(1, "hello")});
  b.loop.apply(m);
  // A marker planted by hand: it stays 40 unless apply resets the history scroll.
  b.view->layout->history_scroll.pending_delta = 40;
  b.loop.apply(m);  // still hovered, same revision: kept
  EXPECT_EQ(b.view->layout->history_scroll.pending_delta, 40);
  // The fixture starts at revision 3, so 4 is a change while hovered stays true.
  m.visibility_revision = 4;  // hovered before and after, but a new revision
  b.loop.apply(m);
  EXPECT_EQ(b.view->layout->history_scroll.pending_delta, 0);
  EXPECT_TRUE(b.view->hovered);
}

TEST(MessageLoop, WhichChangesEndASelection) {
  // One edit to a message already applied while text is selected, and whether the selection
  // outlives it.
  struct Case {
    const char* change;
    std::function<void(DesktopMessage&)> apply;
    bool survives;
  };
  const std::vector<Case> cases{
      {"opacity", [](DesktopMessage& m) { m.appearance.opacity = 0.2f; }, true},
      {"hover", [](DesktopMessage& m) { m.hovered = false; }, true},
      {"interaction", [](DesktopMessage& m) { m.interacting = true; }, true},
      {"texts", [](DesktopMessage& m) { m.ui_text.microphone = "M"; }, true},
      {"captions", [](DesktopMessage& m) {
         // Version 2 repeats the selected caption unchanged and adds another behind it.
         m.display = std::make_shared<const presenter::DisplaySnapshot>(
             testing::snapshot(2, {caption(1, "alpha beta"), caption(2, "more")}, "es"));
       }, true},
      {"generation", [](DesktopMessage& m) { m.generation = 2; }, false},
      {"mode", [](DesktopMessage& m) { m.appearance.mode = "original"; }, false},
      {"font size", [](DesktopMessage& m) { m.appearance.translation_font_size = 20; }, false},
      {"line height", [](DesktopMessage& m) { m.appearance.line_height = 1.5f; }, false},
      {"hidden", [](DesktopMessage& m) { m.visible = false; }, false},
      {"preview", [](DesktopMessage& m) { m.preview_active = true; }, false},
      {"target", [](DesktopMessage& m) {
         // The caption text is the same; the new target language is what ends the selection.
         m.display = std::make_shared<const presenter::DisplaySnapshot>(
             testing::snapshot(2, {caption(1, "alpha beta")}, "fr"));
       }, false},
  };
  for (const auto& k : cases) {
    LoopBench b;
    auto m = shell_message({caption(1, "alpha beta")});
    b.loop.apply(m);
    b.paint();
    ASSERT_TRUE(b.view->begin_selection(b.view->hit_state->lines.at(0).origin, 1)) << k.change;
    // Drops the calls made up to here, including those from starting the selection, so the count
    // below covers the edit alone.
    testing::desktop_calls().clear();
    k.apply(m);
    b.loop.apply(m);
    EXPECT_EQ(b.view->selection.has_value(), k.survives) << k.change;
    // A selection that ends is reported exactly once, and one that survives is not reported.
    EXPECT_EQ(testing::selection_reports().size(), k.survives ? 0u : 1u) << k.change;
  }
}

TEST(MessageLoop, DrainsTheChannelUntilQuit) {
  LoopBench b;
  auto [sender, receiver] = make_channel<DesktopMessage>(0);
  auto quit = shell_message({});
  quit.quit = true;
  sender.try_send(shell_message({caption(1, "hello")}));
  sender.try_send(quit);
  sender.try_send(shell_message({}));
  // Of the three queued messages drain takes two, the caption and the quit, and the quit makes it
  // return false.
  EXPECT_FALSE(b.loop.drain(receiver));
  EXPECT_EQ(b.loop_host.quits, 1);
  EXPECT_TRUE(receiver.try_receive().item.has_value());  // left behind: the loop has ended
}

TEST(PreviewSources, LanesLabelsAndSpeakers) {
  PreviewContent preview;
  preview.original = {"one", "two", "three"};
  preview.translation = {"uno", "dos"};
  preview.diarization = true;
  const UiText texts{"Microphone", "System audio", "Preview", "Close"};
  struct Case {
    std::vector<std::string> labels;
    std::vector<std::string> expected;
  };
  // A single source gets an empty label. With two, "mic" gives the microphone text, while
  // "system", "Mic" and "mic " give the system audio text, so case and spaces count. No labels
  // give no sources.
  const Case cases[] = {{{"mic"}, {""}},
                        {{"system"}, {""}},
                        {{"mic", "system"}, {"Microphone", "System audio"}},
                        {{"system", "mic"}, {"System audio", "Microphone"}},
                        {{"Mic", "mic "}, {"System audio", "System audio"}},
                        {{}, {}}};
  for (const auto& k : cases) {
    preview.source_labels = k.labels;
    const auto sources = preview_sources(preview, texts);
    std::vector<std::string> labels;
    for (const auto& s : sources) labels.push_back(s.label);
    EXPECT_EQ(labels, k.expected);
    for (std::size_t i = 0; i < sources.size(); ++i) EXPECT_EQ(sources[i].source, i);
  }
  preview.source_labels = {"mic"};
  const auto unit = preview_sources(preview, texts).at(0).units.at(0);
  // Speakers alternate by line: the second line has speaker_1 and the third is back at speaker_0.
  // The translations start again at speaker_0.
  EXPECT_EQ(unit.original.at(2).speaker, "speaker_0");
  EXPECT_EQ(unit.original.at(1).speaker, "speaker_1");
  EXPECT_EQ(unit.translation.at(0).speaker, "speaker_0");
  preview.diarization = false;
  EXPECT_FALSE(preview_sources(preview, texts).at(0).units.at(0).original.at(0).speaker);
  // A notice replaces the samples: no source comes back although labels and texts are still set.
  preview.notice = "Both sources";
  EXPECT_TRUE(preview_sources(preview, texts).empty());
}

}  // namespace
}  // namespace tavik_app::desktop
