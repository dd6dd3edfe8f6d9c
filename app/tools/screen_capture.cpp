// Saves a PNG of the whole X screen named by DISPLAY.
//
//   tavik_screen_capture OUT.png

#include <QGuiApplication>
#include <QPixmap>
#include <QScreen>

#include <cstdio>

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fputs("usage: tavik_screen_capture OUT.png\n", stderr);
    return 2;
  }
  QGuiApplication app(argc, argv);
  QScreen* screen = QGuiApplication::primaryScreen();
  if (screen == nullptr) {
    std::fputs("tavik_screen_capture: no screen\n", stderr);
    return 1;
  }
  if (!screen->grabWindow(0).save(QString::fromLocal8Bit(argv[1]), "PNG")) {
    std::fprintf(stderr, "tavik_screen_capture: cannot write %s\n", argv[1]);
    return 1;
  }
  return 0;
}
