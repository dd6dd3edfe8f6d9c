// Renders one desktop message to a PNG with the Qt text system and painter, and dumps the
// frame's paint plan, hit regions and text regions as JSON.
//
//   tavik_render_captions MESSAGE.json OUT.png [--dump OUT.json] [--font FILE]
//                         [--width 800] [--height 220] [--scale 1]

#include <QGuiApplication>
#include <QImage>
#include <QPainter>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>

#include "caption_layout/message_frame.hpp"
#include "caption_layout/text_hits.hpp"
#include "qt/qt_painter.hpp"
#include "qt/qt_text_system.hpp"
#include "wire/json_writer.hpp"

namespace {

using namespace tavik_app::caption_layout;

// Returns the exit status 2 so that main can return the call directly; failures after the
// arguments are read give 1.
int usage() {
  std::cerr << "usage: tavik_render_captions MESSAGE.json OUT.png [--dump OUT.json] [--font FILE] "
               "[--width W] [--height H] [--scale S]\n";
  return 2;
}

void write_floats(tavik_core::JsonWriter& w, const std::vector<float>& values) {
  w.begin_array();
  for (float v : values) w.number(v);
  w.end_array();
}

// The keys of the outer object and of each row are written in alphabetical order; keep it when
// adding one.
std::string dump_json(const PaintPlan& plan) {
  std::string out;
  tavik_core::JsonWriter w(out);
  w.begin_object();
  w.key("hit_regions");
  write_floats(w, hit_regions(plan));
  w.key("rows");
  w.begin_array();
  for (const auto& row : plan.rows) {
    w.begin_object();
    w.key("clip");
    write_floats(w, {row.clip.x, row.clip.y, row.clip.width, row.clip.height});
    w.key("document_range");
    if (row.document_range) {
      w.begin_array();
      w.unsigned_integer(row.document_range->first);
      w.unsigned_integer(row.document_range->second);
      w.end_array();
    } else {
      w.null();
    }
    w.key("line_height");
    w.number(row.line_height);
    w.key("origin");
    write_floats(w, {row.origin.x, row.origin.y});
    w.key("text");
    // Tests the range again because the keys between are written in order; the document is read
    // only for rows that have a range. The range is in bytes with an exclusive end, so {3, 5}
    // takes two bytes.
    if (row.document_range) {
      const auto [start, end] = *row.document_range;
      w.string(std::string_view(plan.document->text).substr(start, end - start));
    } else {
      w.null();
    }
    w.key("width");
    w.number(row.width);
    w.end_object();
  }
  w.end_array();
  w.key("text_regions");
  write_floats(w, text_regions(plan));
  w.end_object();
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) return usage();
  const std::string message_path = argv[1];
  const std::string png_path = argv[2];
  std::string dump_path;
  std::string font_file;
  float width = 800;
  float height = 220;
  float scale = 1;
  for (int i = 3; i < argc; ++i) {
    const std::string option = argv[i];
    // Each option takes a value, so a last argument without one is a usage error, and the
    // increment below steps over the value.
    if (i + 1 >= argc) return usage();
    const std::string value = argv[++i];
    if (option == "--dump") {
      dump_path = value;
    } else if (option == "--font") {
      font_file = value;
    } else if (option == "--width") {
      width = std::stof(value);
    } else if (option == "--height") {
      height = std::stof(value);
    } else if (option == "--scale") {
      scale = std::stof(value);
    } else {
      return usage();
    }
  }
  // Written as a negated conjunction so that NaN is refused too: every comparison with NaN is
  // false.
  if (!(width >= 1 && height >= 1 && scale > 0 && scale <= 8)) return usage();

  // Must come before the application object, which picks its platform plugin when constructed. The
  // final 0 keeps a value the caller has already set.
  setenv("QT_QPA_PLATFORM", "offscreen", 0);
  QGuiApplication app(argc, argv);

  std::ifstream in(message_path, std::ios::binary);
  if (!in) {
    std::cerr << "tavik_render_captions: cannot read " << message_path << "\n";
    return 1;
  }
  std::stringstream bytes;
  bytes << in.rdbuf();

  tavik_app::qt::QtTextSystem text_system = font_file.empty() ? tavik_app::qt::QtTextSystem()
                                                              : tavik_app::qt::QtTextSystem(QString::fromStdString(font_file));
  if (!text_system.is_valid()) {
    std::cerr << "tavik_render_captions: cannot load the font " << font_file << "\n";
    return 1;
  }
  MessageFrame frame;
  if (!frame.apply(bytes.str())) {
    std::cerr << "tavik_render_captions: the message was refused\n";
    return 1;
  }
  const PaintPlan plan = frame.prepare({0, 0, width, height}, LayoutWindow{scale, &text_system});

  // Rounds up so that a fractional last pixel is kept: a width of 801 at scale 1.25 is 1001.25,
  // which gives 1002 pixels.
  QImage image(static_cast<int>(std::ceil(width * scale)), static_cast<int>(std::ceil(height * scale)),
               QImage::Format_ARGB32_Premultiplied);
  // Lets the plan be painted in its logical coordinates while Qt scales them to the image's
  // pixels.
  image.setDevicePixelRatio(scale);
  // A new QImage of a given size holds uninitialized pixels, so it has to be cleared before
  // anything is blended onto it.
  image.fill(Qt::transparent);
  {
    // The inner scope ends the painter before the image is saved.
    QPainter qpainter(&image);
    qpainter.setRenderHint(QPainter::Antialiasing);
    tavik_app::qt::QtPainter painter(qpainter);
    // An opacity above 0.9 is drawn at 0.9, so a message asking for 1 does not give a fully opaque
    // result.
    plan.paint(true, painter, std::clamp(frame.appearance.opacity, 0.0f, 0.9f));
  }
  if (!image.save(QString::fromStdString(png_path), "PNG")) {
    std::cerr << "tavik_render_captions: cannot write " << png_path << "\n";
    return 1;
  }
  if (!dump_path.empty()) {
    std::ofstream dump(dump_path, std::ios::binary);
    dump << dump_json(plan) << "\n";
    // A file that could not be opened is caught here as well, since the failed open leaves the
    // stream in its fail state.
    if (!dump) {
      std::cerr << "tavik_render_captions: cannot write " << dump_path << "\n";
      return 1;
    }
  }
  return 0;
}
