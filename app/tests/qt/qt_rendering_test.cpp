/*
 * Tests text shaping with a real font, and the render tool as a separate process. The QtTextSystem
 * tests shape short strings and check that each grapheme cluster has an entry with its UTF-8 byte
 * offset and an increasing x position. The RenderTool tests start the program through run_tool,
 * then judge it by its exit code and by the image and JSON dump it leaves in a temporary folder.
 * The font must exist at the fixed path, as the shaping tests pass it straight to QtTextSystem.
 */
#include <gtest/gtest.h>

#include <QImage>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <sys/wait.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "caption_layout/caption_layout.hpp"
#include "caption_layout/shaped_text.hpp"
#include "qt/qt_text_system.hpp"
#include "test_support/QtApplication.hpp"
#include "test_support/TemporaryFolder.hpp"
#include "translation_units/text_segmentation.hpp"

namespace tavik_app::qt {
namespace {

constexpr const char* kFontFile = "/usr/share/fonts/opentype/noto/NotoSansCJK-Regular.ttc";


TEST(QtTextSystem, LinesAndClustersUseUtf8Offsets) {
  tavik::test_support::ensureQtApplication();
  QtTextSystem text_system{QString(kFontFile)};
  ASSERT_TRUE(text_system.is_valid());
  const std::string paragraph = "你好 world 안녕";
  const auto result = text_system.shape_paragraph(paragraph, 20, 1000);
  ASSERT_FALSE(result.error);
  ASSERT_EQ(result.lines.size(), 1u);
  const auto& line = result.lines[0];
  EXPECT_EQ(line.start, 0u);
  EXPECT_EQ(line.end, paragraph.size());
  ASSERT_EQ(line.runs.size(), 1u);
  std::vector<std::uint64_t> indices;
  for (const auto& g : line.runs[0].glyphs) indices.push_back(g.index);
  // Each Chinese or Korean character takes three bytes and the rest one: the first space is at 6,
  // "world" starts at 7, and the Korean syllables are at 13 and 16 of 19 bytes.
  EXPECT_EQ(indices, (std::vector<std::uint64_t>{0, 3, 6, 7, 8, 9, 10, 11, 12, 13, 16}));
  for (std::size_t i = 1; i < line.runs[0].glyphs.size(); ++i) {
    EXPECT_GT(line.runs[0].glyphs[i].x, line.runs[0].glyphs[i - 1].x);
  }
  // A glyph's x is its left side, so the line's advance must reach beyond the last one.
  EXPECT_GT(line.advance, line.runs[0].glyphs.back().x);

  // A narrow width wraps at word boundaries; every line starts where the last one ended.
  const auto wrapped = text_system.shape_paragraph("one two three four five six", 20, 60);
  ASSERT_GT(wrapped.lines.size(), 2u);
  for (std::size_t i = 1; i < wrapped.lines.size(); ++i) EXPECT_EQ(wrapped.lines[i].start, wrapped.lines[i - 1].end);
  EXPECT_EQ(wrapped.lines.back().end, 27u);
}

TEST(QtTextSystem, EveryClusterHasAPositionInOrder) {
  tavik::test_support::ensureQtApplication();
  QtTextSystem text_system{QString(kFontFile)};
  // Ligatures, combining marks and a trailing space at a wrap.
  for (const std::string paragraph : {"office find fi ", "cafe\xCC\x81 na\xCC\x88ive ", "ab  "}) {
    const auto result = text_system.shape_paragraph(paragraph, 20, 1000);
    ASSERT_EQ(result.lines.size(), 1u);
    const auto clusters = tavik_core::grapheme_boundaries(paragraph);
    const auto& glyphs = result.lines[0].runs.at(0).glyphs;
    // The boundaries include both ends of the text, hence one more boundary than clusters.
    ASSERT_EQ(glyphs.size(), clusters.size() - 1) << paragraph;
    for (std::size_t i = 0; i < glyphs.size(); ++i) {
      EXPECT_EQ(glyphs[i].index, clusters[i]) << paragraph;
      if (i > 0) {
        EXPECT_GT(glyphs[i].x, glyphs[i - 1].x) << paragraph << " cluster " << i;
      }
    }
    EXPECT_GT(result.lines[0].advance, glyphs.back().x) << paragraph;
  }
}

TEST(QtTextSystem, MarksEmojiClusters) {
  tavik::test_support::ensureQtApplication();
  QtTextSystem text_system{QString(kFontFile)};
  // "I ❤️ tea ☕ 🎉 ❤": the last heart has no emoji selector and stays text.
  const std::string paragraph = "I \xE2\x9D\xA4\xEF\xB8\x8F tea \xE2\x98\x95 \xF0\x9F\x8E\x89 \xE2\x9D\xA4";
  const auto result = text_system.shape_paragraph(paragraph, 20, 1000);
  ASSERT_EQ(result.lines.size(), 1u);
  std::vector<std::uint64_t> emoji;
  for (const auto& run : result.lines[0].runs) {
    for (const auto& glyph : run.glyphs) {
      if (glyph.is_emoji) emoji.push_back(glyph.index);
    }
  }
  // The first heart and its selector fill bytes 2 to 7, which puts the cup at 13 and the party
  // popper at 17. The plain heart at 22 must not be listed.
  EXPECT_EQ(emoji, (std::vector<std::uint64_t>{2, 13, 17}));
}

TEST(QtTextSystem, ShapedTextCutsVisualLines) {
  tavik::test_support::ensureQtApplication();
  QtTextSystem text_system{QString(kFontFile)};
  caption_layout::ShapedText entry;
  // The width of 500 leaves room for both words, so the newline at byte 8 makes the cut and the
  // second line starts at 9. The first line still starts at 0, although its first glyph has index
  // 2.
  entry.reshape("  padded\nnext", text_system, 20, 500);
  ASSERT_EQ(entry.lines.size(), 2u);
  EXPECT_EQ(entry.lines[0].start, 0u);
  EXPECT_EQ(entry.lines[0].layout->runs[0].glyphs[0].x, 0.0f);  // the leading spaces are not drawn
  EXPECT_EQ(entry.lines[0].layout->runs[0].glyphs[0].index, 2u);
  EXPECT_EQ(entry.lines[1].start, 9u);
}

std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Runs a program and waits for it. The first argument must be a path, since execv does not search
// PATH. A program that cannot be started gives 127 and one ended by a signal gives -1, so neither
// passes for the 0 or 1 that the tests expect.
int run_tool(const std::vector<std::string>& args) {
  const pid_t pid = fork();
  if (pid == 0) {
    std::vector<char*> argv;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    execv(argv[0], argv.data());
    // Reached only if execv fails. _exit ends the child at once, without running the exit handlers
    // it inherited from the test process.
    _exit(127);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(RenderTool, DrawsTextInsideEveryTextRegion) {
  const tavik::test_support::TemporaryFolder folder("tavik_render");
  const auto& dir = folder.path();
  const auto png = dir / "frame.png";
  const auto dump = dir / "frame.json";
  ASSERT_EQ(run_tool({TAVIK_RENDER_TOOL, std::string(TAVIK_APP_FIXTURES) + "/four_scripts.json", png.string(), "--dump",
                      dump.string(), "--font", kFontFile, "--scale", "2", "--height", "300"}),
            0);

  // Without exceptions a missing or broken dump parses to a discarded value, on which contains is
  // false, so the next line fails the test cleanly.
  const auto root = nlohmann::json::parse(read_file(dump), nullptr, /*allow_exceptions=*/false);
  ASSERT_TRUE(root.contains("text_regions") && root.contains("rows"));
  const auto& regions = root["text_regions"];
  const auto& rows = root["rows"];
  // Four lanes, each with an original and a translation line.
  ASSERT_EQ(regions.size(), 4u * 2u * 4u);
  ASSERT_EQ(rows.size(), 8u);

  QImage image;
  ASSERT_TRUE(image.load(QString::fromStdString(png.string())));
  EXPECT_EQ(image.width(), 1600);
  EXPECT_EQ(image.height(), 600);
  auto number = [](const nlohmann::json& v) { return v.get<double>(); };
  for (std::size_t r = 0; r + 3 < regions.size(); r += 4) {
    // The dump uses unscaled units and the image was drawn at scale 2, so each number is doubled
    // to reach pixels; likewise the height of 300 became 600.
    const double x = number(regions.at(r)) * 2;
    const double y = number(regions.at(r + 1)) * 2;
    const double w = number(regions.at(r + 2)) * 2;
    const double h = number(regions.at(r + 3)) * 2;
    int bright = 0;
    for (int py = static_cast<int>(y); py < static_cast<int>(y + h); ++py) {
      for (int px = static_cast<int>(x); px < static_cast<int>(x + w); ++px) {
        // Counts light, nearly opaque pixels, so a dark row box without any glyphs does not pass
        // for text.
        if (qGray(image.pixel(px, py)) > 160 && qAlpha(image.pixel(px, py)) > 200) ++bright;
      }
    }
    EXPECT_GT(bright, 20) << "text region " << r / 4;
  }
  // Outside the lanes' row boxes the window stays transparent.
  EXPECT_EQ(qAlpha(image.pixel(1599, 0)), 0);
}

TEST(RenderTool, RefusesAMalformedMessage) {
  const tavik::test_support::TemporaryFolder folder("tavik_render_bad");
  const auto& dir = folder.path();
  // The stream is a temporary that closes at the end of this statement, so the text is on disk
  // before the tool reads it.
  std::ofstream(dir / "bad.json") << "{\"generation\": 1}";
  // Exactly 1 shows that the tool ran and refused the message, as a failed start would give 127
  // and a crash -1.
  EXPECT_EQ(run_tool({TAVIK_RENDER_TOOL, (dir / "bad.json").string(), (dir / "out.png").string()}), 1);
  EXPECT_FALSE(std::filesystem::exists(dir / "out.png"));
}

}  // namespace
}  // namespace tavik_app::qt
