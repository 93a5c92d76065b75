#pragma once
// One QApplication per test program (offscreen), the shipped language texts
// and the folder where screenshots are kept for people to look at.

#include <QApplication>
#include <QFontDatabase>
#include <QWidget>
#include <filesystem>
#include <string>

#include "LanguageInfoFile.h"
#include "MachineRoot.h"

namespace uitest {

inline QApplication& App() {
  static int argc = 1;
  static char name[] = "test_ui";
  static char* argv[] = {name, nullptr};
  static QApplication* app = [] {
    qputenv("QT_QPA_PLATFORM", qgetenv("QT_QPA_PLATFORM").isEmpty() ? "offscreen" : qgetenv("QT_QPA_PLATFORM"));
    return new QApplication(argc, argv);  // lives until the program ends
  }();
  return *app;
}

// The shipped language file of `languageId`, as the programs read it.
inline std::string ShippedLanguageFile(std::uint16_t languageId) {
  return std::string(VELO_LANG_DIR) + "/" + CLanguageInfoFile::FileNameFor(languageId);
}

// Screenshots go to <test programs>/artifacts/<name>.png.
inline std::string SaveScreenshot(QWidget& widget, const std::string& name) {
  const std::string folder = velotest::TestBinDir() + "/artifacts";
  std::filesystem::create_directories(folder);
  const std::string path = folder + "/" + name + ".png";
  widget.grab().save(QString::fromStdString(path));
  return path;
}

}  // namespace uitest
