#pragma once
// Facts about the running program.

#include <string>
#include <vector>

namespace os {

// Full path of the running program's file ("/.../Update/orra_bkupd.exe");
// empty when the system cannot tell.
std::string ProgramPath();

// The program's arguments in UTF-8, the program itself first, for main's
// `argc`/`argv`. On Windows they come from the process's wide command line,
// split by the system's rules (main's own `argv` is in the ANSI code page,
// which loses every character the page lacks); elsewhere they are `argv`.
std::vector<std::string> ProgramArguments(int argc, char** argv);

// True when the process can show windows to a user (it has a desktop). A
// service or a program started without a session has none.
bool HasDesktop();

// Hides the console window the program was given, when the console is its
// own (a program started from a command prompt shares that prompt's window,
// which stays). Nothing on systems where a program has no console window.
void HideConsoleWindow();

}  // namespace os
