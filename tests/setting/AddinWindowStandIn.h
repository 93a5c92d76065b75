#pragma once
// The add-in's window as the settings program finds it: class "OutlookPlugin",
// title "VeloPlugins", keeping every notice (0x7E9 finished, 0x7EA refresh)
// posted to it. Messages arrive while the test's thread pumps its events.

#include <cstdint>
#include <memory>
#include <vector>

#include "Window.h"

namespace settingtest {

struct Posted {
  std::uint32_t msg;
  std::uintptr_t wParam;
  std::intptr_t lParam;
};

class AddinWindowStandIn {
 public:
  // False when the window could not be made.
  bool Create() {
    os::WindowSystem& windows = os::WindowSystem::Default();
    windows.RegisterWindowClass("OutlookPlugin");
    m_window = windows.CreateWindow("OutlookPlugin", "VeloPlugins",
                                    [this](std::uint32_t msg, std::uintptr_t w, std::intptr_t l, const os::CopyDataView*) {
                                      if (msg == 0x7E9 || msg == 0x7EA) posted.push_back({msg, w, l});
                                      return std::intptr_t(0);
                                    });
    return m_window != nullptr;
  }
  void Destroy() { m_window.reset(); }

  std::vector<Posted> posted;

 private:
  std::unique_ptr<os::Window> m_window;
};

}  // namespace settingtest
