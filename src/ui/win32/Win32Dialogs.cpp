/*
 * Provides the helpers that the Win32 views share: finding the resource module, centring,
 * converting points to pixels, capturing a window to PNG, and deferred test hooks and screenshots.
 * Deferred work goes through Schedule, which records a name in g_pending under (window, timer id)
 * and sets a timer. The timer procedures wait until the dialog is visible; TakePending then kills
 * the timer and hands back the name once. The modal hook is copied out of its mutex before it
 * runs. RunDialogMessageLoop offers each message to this thread's modeless dialogs first.
 */
#include "Win32Dialogs.h"

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <map>
#include <mutex>
#include <utility>
#include <vector>

#include "PluginLog.h"
#include "PngFile.h"
#include "win32/Win32Detail.h"

namespace ui::win32 {

namespace {

using os::detail::Narrow;
using os::detail::Wide;

// Timers of the views' own (ids far above the dialogs' timers); their
// procedures run from the dialog's loop without reaching its procedure.
constexpr UINT_PTR kHookTimer = 0x7F01;
// The delay gives the dialog time to lay out and paint before the capture.
constexpr UINT_PTR kScreenshotTimer = 0x7F02;
constexpr UINT kScreenshotDelayMs = 150;

std::mutex g_hookLock;
ModalHook g_hook;
// Kept per thread, so each thread's RunDialogMessageLoop sees only the dialogs that thread added.
thread_local std::vector<HWND> t_modeless;
// UI threads only: the names of the dialogs whose timers above are pending.
std::mutex g_pendingLock;
std::map<std::pair<HWND, UINT_PTR>, std::string> g_pending;

// The timer is killed before the lookup, so each Schedule yields its name at most once. An empty
// result means nothing was pending, because the name was already taken or scheduling failed.
std::string TakePending(HWND window, UINT_PTR id) {
  ::KillTimer(window, id);
  std::lock_guard<std::mutex> lock(g_pendingLock);
  auto it = g_pending.find({window, id});
  if (it == g_pending.end()) return {};
  std::string name = std::move(it->second);
  g_pending.erase(it);
  return name;
}

void Schedule(HWND window, UINT_PTR id, UINT delayMs, TIMERPROC proc, const std::string& name) {
  {
    std::lock_guard<std::mutex> lock(g_pendingLock);
    // A second Schedule for the same window and id replaces the name, and SetTimer with the same
    // window and id resets that timer.
    g_pending[{window, id}] = name;
  }
  // When no timer can be set, the entry would never be taken, so it is removed.
  if (!::SetTimer(window, id, delayMs, proc)) {
    std::lock_guard<std::mutex> lock(g_pendingLock);
    g_pending.erase({window, id});
  }
}

// A modal dialog shows itself when its loop first finds the queue empty: the
// hook and the picture wait for that (the timer keeps running until then).
void CALLBACK HookTimerProc(HWND window, UINT, UINT_PTR id, DWORD) {
  // A hidden window returns here and the timer fires again. A destroyed window falls through, so
  // its pending entry is still removed.
  if (::IsWindow(window) && !::IsWindowVisible(window)) return;
  const std::string name = TakePending(window, id);
  if (name.empty()) return;
  ModalHook hook;
  {
    std::lock_guard<std::mutex> lock(g_hookLock);
    hook = g_hook;
  }
  // Checked again because the hook may have been cleared, or the window destroyed, between
  // Schedule and now.
  if (hook && ::IsWindow(window))
    hook(name, window);
}

void CALLBACK ScreenshotTimerProc(HWND window, UINT, UINT_PTR id, DWORD) {
  if (::IsWindow(window) && !::IsWindowVisible(window)) return;
  const std::string name = TakePending(window, id);
  if (!name.empty() && ::IsWindow(window)) SaveScreenshotNowIfAsked(window, name);
}

std::wstring EnvironmentValue(const wchar_t* name) {
  // The first call asks for the size including the terminator; 0 means the variable is unset.
  const DWORD size = ::GetEnvironmentVariableW(name, nullptr, 0);
  if (size == 0) return {};
  std::wstring value(size, L'\0');
  const DWORD got = ::GetEnvironmentVariableW(name, value.data(), size);
  // On success, got is the length without the terminator (size 8 gives got 7). If the value grew
  // in between, got is at least size and the result is treated as empty.
  value.resize(got < size ? got : 0);
  return value;
}

std::wstring ProgramName() {
  std::vector<wchar_t> path(MAX_PATH);
  for (;;) {
    // A truncated path returns the full buffer size, so the buffer doubles (260, 520, ...) until
    // the path fits.
    const DWORD got = ::GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
    if (got == 0) return L"program";
    if (got < path.size()) return std::filesystem::path(std::wstring(path.data(), got)).filename().wstring();
    path.resize(path.size() * 2);
  }
}

}  // namespace

HINSTANCE ResourceModule() {
  // Computed once. It is the module that contains this function's code, so a library finds its own
  // templates; if that cannot be found, the program's module is used.
  static const HINSTANCE module = [] {
    HMODULE m = nullptr;
    ::GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                         reinterpret_cast<LPCWSTR>(&ResourceModule), &m);
    return m ? m : ::GetModuleHandleW(nullptr);
  }();
  return module;
}

void CenterOnOwner(HWND dialog, HWND owner) {
  RECT area{};
  // A hidden or minimised owner gives no usable rectangle, so the monitor's work area is used
  // instead.
  if (owner && ::IsWindowVisible(owner) && !::IsIconic(owner)) {
    ::GetWindowRect(owner, &area);
  } else {
    MONITORINFO info{};
    info.cbSize = sizeof info;
    HMONITOR monitor = ::MonitorFromWindow(owner ? owner : dialog, MONITOR_DEFAULTTOPRIMARY);
    if (!::GetMonitorInfoW(monitor, &info)) return;
    area = info.rcWork;
  }
  RECT frame{};
  ::GetWindowRect(dialog, &frame);
  const int width = frame.right - frame.left;
  const int height = frame.bottom - frame.top;
  // For example, an area from 0 to 1920 and a width of 400 give x = 760; a dialog wider than the
  // area starts left of the area's edge.
  const int x = area.left + ((area.right - area.left) - width) / 2;
  const int y = area.top + ((area.bottom - area.top) - height) / 2;
  ::SetWindowPos(dialog, nullptr, x, y, 0, 0, SWP_NOSIZE | SWP_NOZORDER | SWP_NOACTIVATE);
}

int PointsToPixels(int points) {
  HDC screen = ::GetDC(nullptr);
  // 96 is used when no screen device context is available or it reports no positive resolution.
  const int dpi = screen ? ::GetDeviceCaps(screen, LOGPIXELSY) : 96;
  if (screen) ::ReleaseDC(nullptr, screen);
  // MulDiv rounds the result: 16 points at 120 dpi give 27 pixels (26.67 rounded).
  return ::MulDiv(points, dpi > 0 ? dpi : 96, 72);
}

bool SaveWindowPicture(HWND window, const std::string& path, std::string* error) {
  RECT frame{};
  if (!::IsWindow(window) || !::GetWindowRect(window, &frame)) {
    if (error) *error = "no such window";
    return false;
  }
  const int width = frame.right - frame.left;
  const int height = frame.bottom - frame.top;
  if (width <= 0 || height <= 0) {
    if (error) *error = "the window has no size";
    return false;
  }
  // Everything painted first: the picture is taken from the window's own
  // device context.
  ::RedrawWindow(window, nullptr, nullptr,
                 RDW_INVALIDATE | RDW_ERASE | RDW_FRAME | RDW_ALLCHILDREN | RDW_UPDATENOW);
  HDC source = ::GetWindowDC(window);
  if (!source) {
    if (error) *error = os::detail::ErrorText("GetWindowDC");
    return false;
  }
  HDC memory = ::CreateCompatibleDC(source);
  BITMAPINFO info{};
  info.bmiHeader.biSize = sizeof info.bmiHeader;
  info.bmiHeader.biWidth = width;
  // A negative height makes a top-down bitmap, so the pixel vector starts with the window's top
  // row.
  info.bmiHeader.biHeight = -height;  // rows from the top
  info.bmiHeader.biPlanes = 1;
  info.bmiHeader.biBitCount = 32;
  info.bmiHeader.biCompression = BI_RGB;
  void* bits = nullptr;
  HBITMAP bitmap = memory ? ::CreateDIBSection(memory, &info, DIB_RGB_COLORS, &bits, nullptr, 0) : nullptr;
  bool copied = false;
  if (bitmap && bits) {
    HGDIOBJ previous = ::SelectObject(memory, bitmap);
    copied = ::BitBlt(memory, 0, 0, width, height, source, 0, 0, SRCCOPY) != FALSE;
    ::GdiFlush();
    ::SelectObject(memory, previous);
  }
  std::vector<std::uint32_t> pixels;
  if (copied) {
    const auto* p = static_cast<const std::uint32_t*>(bits);
    pixels.assign(p, p + static_cast<std::size_t>(width) * height);
    for (std::uint32_t& v : pixels) v &= 0x00FFFFFFu;  // BGRA in memory is 0x00RRGGBB as a value
  }
  if (bitmap) ::DeleteObject(bitmap);
  if (memory) ::DeleteDC(memory);
  ::ReleaseDC(window, source);
  if (!copied) {
    if (error) *error = "BitBlt failed";
    return false;
  }
  return WritePng(path, width, height, pixels, error);
}

void SaveScreenshotNowIfAsked(HWND window, const std::string& name) {
  const std::wstring folder = EnvironmentValue(L"VELO_SCREENSHOT_DIR");
  if (folder.empty()) return;
  // A folder that cannot be created is not reported here; it surfaces as a failed save and a
  // warning.
  std::error_code ignored;
  std::filesystem::create_directories(folder, ignored);
  // Milliseconds since 1970 keep successive pictures of the same dialog apart in the folder.
  const auto now = std::chrono::duration_cast<std::chrono::milliseconds>(
                       std::chrono::system_clock::now().time_since_epoch())
                       .count();
  const std::string file = Narrow(folder) + "\\" + std::to_string(now) + "-" + Narrow(ProgramName()) + "-" + name +
                           ".png";
  std::string error;
  if (!SaveWindowPicture(window, file, &error))
    LOG_WARN("picture of %s not saved: %s", name.c_str(), error.c_str());
}

void SaveScreenshotIfAsked(HWND window, const std::string& name) {
  // Checked here too, so without the variable no timer and no pending entry are created.
  if (EnvironmentValue(L"VELO_SCREENSHOT_DIR").empty()) return;
  Schedule(window, kScreenshotTimer, kScreenshotDelayMs, ScreenshotTimerProc, name);
}

void SetModalHook(ModalHook hook) {
  std::lock_guard<std::mutex> lock(g_hookLock);
  g_hook = std::move(hook);
}

void DialogStarted(HWND dialog, const std::string& name) {
  bool hooked = false;
  {
    std::lock_guard<std::mutex> lock(g_hookLock);
    hooked = static_cast<bool>(g_hook);
  }
  // Scheduled only when a hook is set. USER_TIMER_MINIMUM makes the first check as soon as the
  // loop runs.
  if (hooked) Schedule(dialog, kHookTimer, USER_TIMER_MINIMUM, HookTimerProc, name);
}

void AddModelessDialog(HWND dialog) { t_modeless.push_back(dialog); }

void RemoveModelessDialog(HWND dialog) {
  t_modeless.erase(std::remove(t_modeless.begin(), t_modeless.end(), dialog), t_modeless.end());
}

int RunDialogMessageLoop() {
  MSG msg;
  for (;;) {
    const BOOL got = ::GetMessageW(&msg, nullptr, 0, 0);
    // For WM_QUIT, wParam carries the exit code.
    if (got == 0) return static_cast<int>(msg.wParam);
    if (got == -1) {
      LOG_ERROR("%s", os::detail::ErrorText("GetMessageW").c_str());
      return 0;
    }
    bool handled = false;
    // Iterates over a copy, because a dialog procedure run by IsDialogMessageW may add or remove
    // modeless dialogs.
    for (HWND dialog : std::vector<HWND>(t_modeless))
      if (::IsWindow(dialog) && ::IsDialogMessageW(dialog, &msg)) {
        handled = true;
        break;
      }
    if (handled) continue;
    ::TranslateMessage(&msg);
    ::DispatchMessageW(&msg);
  }
}

}  // namespace ui::win32
