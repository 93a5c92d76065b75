// The settings program's toolkit on POSIX: Qt's application object and loop.

#include <QApplication>
#include <vector>

#include "SettingCommandLine.h"
#include "SettingToolkit.h"

// State holds the QApplication, which keeps argc by reference. The application is built with the
// toolkit and lives until the toolkit is destroyed.
struct SettingToolkit::State {
  State(int& argc, char** argv) : app(argc, argv) {}
  QApplication app;
};

SettingToolkit::SettingToolkit(int& argc, char** argv) : m_state(std::make_unique<State>(argc, argv)) {}
SettingToolkit::~SettingToolkit() = default;

int SettingToolkit::Run() { return QApplication::exec(); }

void SettingToolkit::Quit(int code) { QApplication::exit(code); }

// Skips argv[0]. With no further arguments the range is empty, the tail is the empty string, and
// ParseSettingCommandLine refuses it.
std::string SettingToolkit::CommandLineTail(int argc, char** argv) {
  return JoinCommandLine(std::vector<std::string>(argv + 1, argv + argc));
}
