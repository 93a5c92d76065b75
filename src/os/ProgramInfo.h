#pragma once
// Facts about the running program.

#include <string>

namespace os {

// Full path of the running program's file ("/.../Update/orra_bkupd.exe");
// empty when the system cannot tell.
std::string ProgramPath();

// True when the process can show windows to a user (it has a desktop). A
// service or a program started without a session has none.
bool HasDesktop();

}  // namespace os
