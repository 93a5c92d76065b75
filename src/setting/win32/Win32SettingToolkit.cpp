// The settings program's toolkit on Windows: COM for the thread, the common
// controls, the raw command-line tail and a loop that gives the modeless
// dialog the dialog manager's keyboard handling.

#include <windows.h>
#include <commctrl.h>
#include <objbase.h>

#include "MessageLoop.h"
#include "SettingToolkit.h"
#include "Win32Dialogs.h"
#include "win32/Win32Detail.h"

struct SettingToolkit::State {
  bool comStarted = false;
};

SettingToolkit::SettingToolkit(int&, char**) : m_state(std::make_unique<State>()) {
  m_state->comStarted = SUCCEEDED(::CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED));
  INITCOMMONCONTROLSEX controls{};
  controls.dwSize = sizeof controls;
  controls.dwICC = ICC_BAR_CLASSES | ICC_STANDARD_CLASSES;
  ::InitCommonControlsEx(&controls);
}

SettingToolkit::~SettingToolkit() {
  if (m_state->comStarted) ::CoUninitialize();
}

int SettingToolkit::Run() { return ui::win32::RunDialogMessageLoop(); }

void SettingToolkit::Quit(int code) { os::QuitMessageLoop(code); }

std::string SettingToolkit::CommandLineTail(int, char**) {
  // The system's rule for the program name: up to the closing quote when it
  // starts with one, else up to the first blank; then the blanks after it.
  const wchar_t* p = ::GetCommandLineW();
  if (!p) return {};
  if (*p == L'"') {
    ++p;
    while (*p && *p != L'"') ++p;
    if (*p == L'"') ++p;
  } else {
    while (*p && *p != L' ' && *p != L'\t') ++p;
  }
  while (*p == L' ' || *p == L'\t') ++p;
  return os::detail::Narrow(p);
}
