#pragma once
// What the settings program needs of the user-interface toolkit around its
// dialog: the toolkit's set-up for the process, the program's loop until the
// dialog ends it, and the command-line tail as the system hands it over.
// Qt on POSIX, the system's own on Windows (win32/).

#include <memory>
#include <string>

class SettingToolkit {
 public:
  // After the platform's start, before the single-instance check (which may
  // raise a window).
  SettingToolkit(int& argc, char** argv);
  ~SettingToolkit();
  SettingToolkit(const SettingToolkit&) = delete;
  SettingToolkit& operator=(const SettingToolkit&) = delete;

  // Runs the loop until Quit; returns Quit's code.
  int Run();
  // Ends Run with `code` (from the UI thread, inside the loop).
  static void Quit(int code);

  // The command-line tail: the arguments after the program's name, as one
  // string (the add-in passes them as one argument).
  static std::string CommandLineTail(int argc, char** argv);

 private:
  struct State;
  std::unique_ptr<State> m_state;
};
