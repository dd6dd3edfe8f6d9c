#pragma once

#include <QGuiApplication>

#include <cstdlib>

namespace tavik_app::testing {

// Qt's font database needs an application object; one for the whole test binary.
inline void ensure_application() {
  static int argc = 1;
  static char name[] = "tavik_app_tests";
  static char* argv[] = {name, nullptr};
  static QGuiApplication* app = [] {
    setenv("QT_QPA_PLATFORM", "offscreen", 0);
    return new QGuiApplication(argc, argv);
  }();
  (void)app;
}

}  // namespace tavik_app::testing
