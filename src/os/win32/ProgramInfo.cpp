// The running program on Windows: its module file, its arguments, and whether its window
// station is the visible one of a logged-on user.

#include "ProgramInfo.h"

#include <windows.h>
#include <shellapi.h>

#include "Text.h"
#include "Win32Detail.h"

namespace os {

std::string ProgramPath() {
  // The program's file, also when asked from inside a loaded library.
  std::wstring buffer(MAX_PATH, L'\0');
  for (int attempt = 0; attempt < 6; ++attempt) {
    const DWORD n = ::GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
    if (n == 0) return {};
    if (n < buffer.size()) return detail::ForwardSlashes(detail::Narrow(std::wstring_view(buffer.data(), n)));
    buffer.resize(buffer.size() * 2);
  }
  return {};
}

std::vector<std::string> ProgramArguments(int argc, char** argv) {
  int count = 0;
  LPWSTR* wide = ::CommandLineToArgvW(::GetCommandLineW(), &count);
  std::vector<std::string> args;
  if (wide) {
    for (int i = 0; i < count; ++i) args.push_back(detail::Narrow(wide[i]));
    ::LocalFree(wide);
    return args;
  }
  // Without the wide line (out of memory): the runtime's ANSI arguments.
  for (int i = 0; i < argc && argv && argv[i]; ++i) args.push_back(AnsiToUtf8(argv[i]).value_or(argv[i]));
  return args;
}

bool HasDesktop() {
  HWINSTA station = ::GetProcessWindowStation();
  USEROBJECTFLAGS flags = {};
  if (!station || !::GetUserObjectInformationW(station, UOI_FLAGS, &flags, sizeof(flags), nullptr)) return false;
  // A service's station (session 0, or no session) is not visible.
  return (flags.dwFlags & WSF_VISIBLE) != 0;
}

void HideConsoleWindow() {
  HWND window = ::GetConsoleWindow();
  if (!window) return;
  // Only when no other process shares the console: the window is this
  // program's own, not a command prompt it was started from.
  DWORD processes[2] = {};
  if (::GetConsoleProcessList(processes, 2) != 1) return;
  ::ShowWindow(window, SW_HIDE);
}

}  // namespace os
