#pragma once
// The one application object of a test program. Qt allows a single one per
// process: test files that made their own each tore down what the others
// still used, and the program crashed at exit after all its tests passed.

#include <QApplication>

#include <clocale>
#include <memory>
#include <string>

namespace velotest {

// Made on first use (offscreen unless the environment names a platform) and
// destroyed at exit, which also ends the threads Qt started for it.
inline QApplication& TestApplication() {
  static int argc = 1;
  static char name[] = "velo_test";
  static char* argv[] = {name, nullptr};
  static std::unique_ptr<QApplication> app = [] {
    if (qgetenv("QT_QPA_PLATFORM").isEmpty()) qputenv("QT_QPA_PLATFORM", "offscreen");
    // Qt adopts the environment's locale; the tests expect the one they started with.
    const std::string locale = std::setlocale(LC_ALL, nullptr);
    auto a = std::make_unique<QApplication>(argc, argv);
    std::setlocale(LC_ALL, locale.c_str());
    return a;
  }();
  return *app;
}

}  // namespace velotest
