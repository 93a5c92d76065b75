// Windows and the message loop on Windows: hidden top-level windows of the
// system (found by FindWindowW; a message-only window would not be), one
// window procedure for every class registered here, the thread's GetMessageW
// loop, and WM_COPYDATA whose sender's user is read from its process token.

#include "Window.h"

#include <windows.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <vector>

#include "MessageLoop.h"
#include "Time.h"
#include "Win32Detail.h"

// <windows.h> turns these into the W functions' names.
#undef CreateWindow
#undef FindWindow
#undef PostMessage

namespace os {

namespace {

using detail::Narrow;
using detail::Wide;

constexpr UINT kMinTimerMs = 10;
// Asks a window's own thread to destroy it (destroyed from another thread).
constexpr UINT kDestroyRequest = WM_APP + 0x3F00;

std::mutex g_diagMutex;
std::function<void(const std::string&)> g_diagHandler;

void WindowDiagnostic(const std::string& text) {
  std::lock_guard<std::mutex> lock(g_diagMutex);
  if (g_diagHandler) {
    try {
      g_diagHandler(text);
      return;
    } catch (...) {
      // A failing handler must not take the window procedure down.
    }
  }
  std::fprintf(stderr, "window: %s\n", text.c_str());
}

std::string HandleText(HWND hwnd) {
  char text[24];
  std::snprintf(text, sizeof text, "%llx", static_cast<unsigned long long>(reinterpret_cast<std::uintptr_t>(hwnd)));
  return text;
}

HWND ToHwnd(WindowHandle w) { return reinterpret_cast<HWND>(static_cast<std::uintptr_t>(w.value())); }

// The module whose code holds the window procedure: the program, or the
// library (the add-in) this layer is linked into.
HINSTANCE ThisModule() {
  static const HINSTANCE module = [] {
    HMODULE m = nullptr;
    ::GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                         reinterpret_cast<LPCWSTR>(&ThisModule), &m);
    return m ? m : ::GetModuleHandleW(nullptr);
  }();
  return module;
}

const std::vector<std::uint8_t>& ProcessSid() {
  static const std::vector<std::uint8_t> sid = detail::SidOfProcess(::GetCurrentProcess());
  return sid;
}

enum class Owner { Ours, Other, Unknown };

// Whose process a window belongs to: this process's user, another user, or
// nobody this process can tell (no window, or its process cannot be opened,
// which another user's process normally cannot).
Owner OwnerOf(HWND hwnd) {
  DWORD pid = 0;
  if (!hwnd || !::IsWindow(hwnd) || !::GetWindowThreadProcessId(hwnd, &pid) || pid == 0) return Owner::Unknown;
  if (pid == ::GetCurrentProcessId()) return Owner::Ours;
  const detail::UniqueHandle process(::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid));
  if (!process) return Owner::Other;
  const std::vector<std::uint8_t> sid = detail::SidOfProcess(process.get());
  return !sid.empty() && sid == ProcessSid() ? Owner::Ours : Owner::Other;
}

// ---------------------------------------------------------------------------
// A window's state, shared by the Window object and the procedure frames that
// run for it (a procedure may destroy its own window).

struct ModalEntry {
  bool ended = false;
  std::intptr_t result = 0;
};

struct WindowState {
  HWND hwnd = nullptr;
  DWORD thread = 0;
  std::shared_ptr<WindowProc> proc;
  std::vector<ModalEntry*> modal;  // innermost last
  std::set<std::uint32_t> timers;
  std::atomic<bool> destroyed{false};
  int depth = 0;

  // The window is gone: no more dispatching, timers stopped, loops ended.
  void Shutdown() {
    destroyed = true;
    if (hwnd) {
      for (std::uint32_t id : timers) ::KillTimer(hwnd, id);
    }
    timers.clear();
    for (ModalEntry* e : modal) {
      e->ended = true;
      e->result = 0;
    }
    modal.clear();
  }
};

// The live windows of this process by handle: the procedure finds its state
// here (and keeps it alive for the length of its call).
std::mutex g_windowsMutex;
std::map<HWND, std::shared_ptr<WindowState>> g_windows;

std::shared_ptr<WindowState> StateOf(HWND hwnd) {
  std::lock_guard<std::mutex> lock(g_windowsMutex);
  auto it = g_windows.find(hwnd);
  return it == g_windows.end() ? nullptr : it->second;
}

std::intptr_t Dispatch(const std::shared_ptr<WindowState>& state, std::uint32_t msg, std::uintptr_t wParam,
                       std::intptr_t lParam, const CopyDataView* copyData) {
  if (state->destroyed) return 0;
  const std::shared_ptr<WindowProc> proc = state->proc;
  ++state->depth;
  std::intptr_t result = 0;
  try {
    if (*proc) result = (*proc)(msg, wParam, lParam, copyData);
  } catch (const std::exception& e) {
    WindowDiagnostic("window " + HandleText(state->hwnd) + ": procedure threw on message " + std::to_string(msg) +
                     ": " + e.what());
  } catch (...) {
    WindowDiagnostic("window " + HandleText(state->hwnd) + ": procedure threw on message " + std::to_string(msg));
  }
  --state->depth;
  return result;
}

// Whether a copy-data block may reach the procedure: one sent by this
// thread always; one from another thread only from a window of this user.
bool AcceptCopyData(HWND hwnd, WPARAM wParam) {
  if ((::InSendMessageEx(nullptr) & (ISMEX_SEND | ISMEX_NOTIFY | ISMEX_CALLBACK)) == 0) return true;
  const HWND sender = reinterpret_cast<HWND>(wParam);
  switch (OwnerOf(sender)) {
    case Owner::Ours: return true;
    case Owner::Other:
      WindowDiagnostic("copy data for window " + HandleText(hwnd) + " from window " + HandleText(sender) +
                       " refused: not the window owner's user");
      return false;
    case Owner::Unknown:
      WindowDiagnostic("copy data for window " + HandleText(hwnd) + " refused: its sender " + HandleText(sender) +
                       " names no window, so its user cannot be checked");
      return false;
  }
  return false;
}

LRESULT CALLBACK VeloWindowProc(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam) {
  if (msg == WM_NCCREATE) {
    const auto* create = reinterpret_cast<const CREATESTRUCTW*>(lParam);
    auto* state = static_cast<std::shared_ptr<WindowState>*>(create->lpCreateParams);
    (*state)->hwnd = hwnd;
    std::lock_guard<std::mutex> lock(g_windowsMutex);
    g_windows[hwnd] = *state;
    return ::DefWindowProcW(hwnd, msg, wParam, lParam);
  }
  std::shared_ptr<WindowState> state = StateOf(hwnd);
  if (!state) return ::DefWindowProcW(hwnd, msg, wParam, lParam);
  switch (msg) {
    case WM_NCDESTROY: {
      state->Shutdown();
      std::lock_guard<std::mutex> lock(g_windowsMutex);
      g_windows.erase(hwnd);
      return ::DefWindowProcW(hwnd, msg, wParam, lParam);
    }
    case kDestroyRequest:
      state->Shutdown();
      ::DestroyWindow(hwnd);
      return 0;
    case WM_COPYDATA: {
      if (state->destroyed || !AcceptCopyData(hwnd, wParam)) return 0;
      const auto* cds = reinterpret_cast<const COPYDATASTRUCT*>(lParam);
      if (!cds) {
        WindowDiagnostic("copy data for window " + HandleText(hwnd) + " without its block dropped");
        return 0;
      }
      CopyDataView view;
      view.dwData = static_cast<std::uintptr_t>(cds->dwData);
      view.cbData = cds->cbData;
      view.lpData = cds->cbData ? cds->lpData : nullptr;
      if (cds->cbData && !cds->lpData) {
        WindowDiagnostic("copy data for window " + HandleText(hwnd) + " with a size and no bytes dropped");
        return 0;
      }
      // The system delivers blocks of any size; the procedures get no more
      // than a sender of this layer may send, as on POSIX.
      if (cds->cbData > kMaxCopyDataBytes) {
        WindowDiagnostic("copy data for window " + HandleText(hwnd) + " of " + std::to_string(cds->cbData) +
                         " bytes dropped: larger than " + std::to_string(kMaxCopyDataBytes));
        return 0;
      }
      return Dispatch(state, kWmCopyData, static_cast<std::uintptr_t>(wParam), 0, &view);
    }
    case WM_TIMER:
      // A tick of a timer killed meanwhile may still be queued.
      if (state->timers.count(static_cast<std::uint32_t>(wParam)) == 0) return 0;
      return Dispatch(state, kWmTimer, static_cast<std::uintptr_t>(wParam), 0, nullptr);
    case WM_CLOSE:
      // The procedure decides; the system's default would destroy the window
      // under its owner's feet.
      return Dispatch(state, msg, static_cast<std::uintptr_t>(wParam), static_cast<std::intptr_t>(lParam), nullptr);
    default:
      break;
  }
  // Messages of the system itself (creation, painting, activation) keep
  // their default handling; the procedure sees the rest.
  if (msg == kWmCommand || msg == kWmSysCommand || msg >= WM_USER)
    return Dispatch(state, msg, static_cast<std::uintptr_t>(wParam), static_cast<std::intptr_t>(lParam), nullptr);
  return ::DefWindowProcW(hwnd, msg, wParam, lParam);
}

// ---------------------------------------------------------------------------

class Win32Window : public Window {
 public:
  Win32Window(std::shared_ptr<WindowState> state, std::string className, std::string caption)
      : m_state(std::move(state)), m_className(std::move(className)), m_caption(std::move(caption)) {}

  ~Win32Window() override {
    if (::GetCurrentThreadId() == m_state->thread) {
      m_state->Shutdown();
      ::DestroyWindow(m_state->hwnd);
    } else {
      // Only its own thread may destroy a window: nothing more reaches the
      // procedure from now on, and that thread's loop destroys it.
      m_state->destroyed = true;
      ::PostMessageW(m_state->hwnd, kDestroyRequest, 0, 0);
    }
  }

  WindowHandle handle() const override {
    return WindowHandle(static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(m_state->hwnd)));
  }
  std::string className() const override { return m_className; }

  std::string caption() const override {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_caption;
  }

  bool SetCaption(const std::string& caption) override {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (!::SetWindowTextW(m_state->hwnd, Wide(caption).c_str())) return false;
    m_caption = caption;
    return true;
  }

  bool SetTimer(std::uint32_t id, std::uint32_t elapseMs) override {
    if (!OnOwnThread() || m_state->destroyed) return false;
    if (::SetTimer(m_state->hwnd, id, std::max<UINT>(elapseMs, kMinTimerMs), nullptr) == 0) return false;
    m_state->timers.insert(id);
    return true;
  }

  bool KillTimer(std::uint32_t id) override {
    if (!OnOwnThread() || m_state->timers.erase(id) == 0) return false;
    ::KillTimer(m_state->hwnd, id);
    return true;
  }

  std::intptr_t RunModalLoop() override {
    if (!OnOwnThread()) return -1;
    // Held by this frame: the window may be destroyed while the loop runs.
    const std::shared_ptr<WindowState> state = m_state;
    if (state->destroyed) return 0;
    ModalEntry entry;
    state->modal.push_back(&entry);
    MSG msg;
    while (!entry.ended) {
      const BOOL got = ::GetMessageW(&msg, nullptr, 0, 0);
      if (got == 0) {
        // A quit request ends every loop: the enclosing ones see it too.
        ::PostQuitMessage(static_cast<int>(msg.wParam));
        entry.result = 0;
        break;
      }
      if (got == -1) {
        WindowDiagnostic(detail::ErrorText("GetMessageW"));
        entry.result = 0;
        break;
      }
      ::TranslateMessage(&msg);
      ::DispatchMessageW(&msg);
    }
    auto& m = state->modal;
    m.erase(std::remove(m.begin(), m.end(), &entry), m.end());
    return entry.result;
  }

  bool EndModal(std::intptr_t result) override {
    if (!OnOwnThread() || m_state->modal.empty()) return false;
    ModalEntry* top = m_state->modal.back();
    m_state->modal.pop_back();
    top->result = result;
    top->ended = true;
    return true;
  }

  int ModalDepth() const override { return static_cast<int>(m_state->modal.size()); }

 private:
  bool OnOwnThread() const { return ::GetCurrentThreadId() == m_state->thread; }

  std::shared_ptr<WindowState> m_state;
  const std::string m_className;
  mutable std::mutex m_mutex;
  std::string m_caption;
};

// ---------------------------------------------------------------------------

class Win32WindowSystem : public WindowSystem {
 public:
  bool RegisterWindowClass(const std::string& className) override {
    if (className.empty()) return false;
    const std::wstring name = Wide(className);
    WNDCLASSEXW wc = {};
    wc.cbSize = sizeof wc;
    wc.lpfnWndProc = VeloWindowProc;
    wc.hInstance = ThisModule();
    wc.lpszClassName = name.c_str();
    if (::RegisterClassExW(&wc) != 0) {
      std::lock_guard<std::mutex> lock(m_classesMutex);
      m_classes.insert(name);
      return true;
    }
    const DWORD error = ::GetLastError();
    if (error == ERROR_CLASS_ALREADY_EXISTS) return IsOurs(name);
    WindowDiagnostic(detail::ErrorText(("RegisterClassExW(" + className + ")").c_str(), error));
    return false;
  }

  bool IsWindowClassRegistered(const std::string& className) const override {
    return !className.empty() && IsOurs(Wide(className));
  }

  int UnregisterWindowClasses() override {
    std::lock_guard<std::mutex> lock(m_classesMutex);
    for (auto it = m_classes.begin(); it != m_classes.end();) {
      // A class with windows left stays (ERROR_CLASS_HAS_WINDOWS).
      if (::UnregisterClassW(it->c_str(), ThisModule()) || ::GetLastError() == ERROR_CLASS_DOES_NOT_EXIST)
        it = m_classes.erase(it);
      else
        ++it;
    }
    return static_cast<int>(m_classes.size());
  }

  std::unique_ptr<Window> CreateWindow(const std::string& className, const std::string& caption, WindowProc proc,
                                       std::string* error) override {
    if (!IsWindowClassRegistered(className)) {
      if (error) *error = "window class \"" + className + "\" is not registered";
      return nullptr;
    }
    auto state = std::make_shared<WindowState>();
    state->thread = ::GetCurrentThreadId();
    state->proc = std::make_shared<WindowProc>(std::move(proc));
    // Hidden, top-level (so that FindWindowW finds it), never on the taskbar.
    const HWND hwnd = ::CreateWindowExW(WS_EX_TOOLWINDOW, Wide(className).c_str(), Wide(caption).c_str(), WS_POPUP, 0,
                                        0, 0, 0, nullptr, nullptr, ThisModule(), &state);
    if (!hwnd) {
      if (error) *error = detail::ErrorText("CreateWindowExW");
      return nullptr;
    }
    // Copy data from programs of this user that run elevated differently.
    ::ChangeWindowMessageFilterEx(hwnd, WM_COPYDATA, MSGFLT_ALLOW, nullptr);
    return std::make_unique<Win32Window>(std::move(state), className, caption);
  }

  WindowHandle FindWindow(const std::string& className, const std::string& caption) override {
    const std::wstring cls = Wide(className);
    const std::wstring text = Wide(caption);
    // The system compares captions without regard to case; ours are exact.
    // Candidates come in Z order, newest (topmost) first.
    HWND after = nullptr;
    for (int i = 0; i < kMaxCandidates; ++i) {
      after = ::FindWindowExW(nullptr, after, className.empty() ? nullptr : cls.c_str(),
                              caption.empty() ? nullptr : text.c_str());
      if (!after) break;
      if (!caption.empty() && !CaptionIs(after, text)) continue;
      // One of ours destroyed from another thread waits for its own thread
      // to go; it is gone already for everyone else.
      const std::shared_ptr<WindowState> state = StateOf(after);
      if (state && state->destroyed) continue;
      return WindowHandle(static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(after)));
    }
    return {};
  }

  bool IsWindow(WindowHandle window) override {
    if (!window) return false;
    const HWND hwnd = ToHwnd(window);
    if (!::IsWindow(hwnd)) return false;
    // One destroyed by another thread but not yet by its own counts as gone.
    const std::shared_ptr<WindowState> state = StateOf(hwnd);
    return !state || !state->destroyed;
  }

  bool PostMessage(WindowHandle window, std::uint32_t msg, std::uintptr_t wParam, std::intptr_t lParam,
                   SendStatus* status) override {
    SendStatus result = SendStatus::NoWindow;
    const HWND hwnd = ToHwnd(window);
    if (window && IsWindow(window)) {
      if (OwnerOf(hwnd) == Owner::Other) {
        WindowDiagnostic("window " + HandleText(hwnd) + " belongs to another user: message not sent");
        result = SendStatus::Denied;
      } else if (::PostMessageW(hwnd, msg, static_cast<WPARAM>(wParam), static_cast<LPARAM>(lParam))) {
        result = SendStatus::Ok;
      } else {
        const DWORD error = ::GetLastError();
        result = error == ERROR_INVALID_WINDOW_HANDLE   ? SendStatus::NoWindow
                 : error == ERROR_ACCESS_DENIED        ? SendStatus::Denied
                                                       : SendStatus::Failed;
      }
    }
    if (status) *status = result;
    return result == SendStatus::Ok;
  }

  SendResult SendCopyData(WindowHandle window, WindowHandle sender, std::uintptr_t dwData, const void* data,
                          std::uint32_t cbData, std::uint32_t timeoutMs) override {
    if (!window || !IsWindow(window)) return {SendStatus::NoWindow, 0};
    if (cbData > kMaxCopyDataBytes || (cbData > 0 && data == nullptr)) return {SendStatus::Failed, 0};
    const HWND hwnd = ToHwnd(window);
    // The data may be a secret: it goes only to a process of our own user.
    if (OwnerOf(hwnd) == Owner::Other) {
      WindowDiagnostic("window " + HandleText(hwnd) + " belongs to another user: message not sent");
      return {SendStatus::Denied, 0};
    }
    COPYDATASTRUCT cds = {};
    cds.dwData = static_cast<ULONG_PTR>(dwData);
    cds.cbData = cbData;
    cds.lpData = cbData ? const_cast<void*>(data) : nullptr;  // only read from
    DWORD_PTR result = 0;
    ::SetLastError(ERROR_SUCCESS);
    // SMTO_BLOCK: the caller dispatches nothing while it waits.
    const LRESULT sent = ::SendMessageTimeoutW(hwnd, WM_COPYDATA, static_cast<WPARAM>(sender.value()),
                                               reinterpret_cast<LPARAM>(&cds), SMTO_BLOCK | SMTO_ERRORONEXIT,
                                               std::max<UINT>(timeoutMs, 1), &result);
    if (sent) {
      // A block that reached a window destroyed meanwhile was not handled.
      if (!::IsWindow(hwnd)) return {SendStatus::NoWindow, 0};
      return {SendStatus::Ok, static_cast<std::intptr_t>(result)};
    }
    const DWORD error = ::GetLastError();
    if (!::IsWindow(hwnd) || error == ERROR_INVALID_WINDOW_HANDLE) return {SendStatus::NoWindow, 0};
    if (error == ERROR_TIMEOUT || error == ERROR_SUCCESS) return {SendStatus::Timeout, 0};
    return {SendStatus::Failed, 0};
  }

  void SetDiagnosticHandler(std::function<void(const std::string&)> handler) override {
    std::lock_guard<std::mutex> lock(g_diagMutex);
    g_diagHandler = std::move(handler);
  }

 private:
  // Windows differing from the caption only in case that are looked past.
  static constexpr int kMaxCandidates = 256;

  // The classes registered by this module so far.
  std::mutex m_classesMutex;
  std::set<std::wstring> m_classes;

  // Read without a message to the window (whose thread may be busy).
  static bool CaptionIs(HWND hwnd, const std::wstring& text) {
    std::wstring buffer(text.size() + 2, L'\0');
    const int n = ::InternalGetWindowText(hwnd, buffer.data(), static_cast<int>(buffer.size()));
    return n >= 0 && static_cast<std::size_t>(n) == text.size() && buffer.compare(0, text.size(), text) == 0;
  }

  // Registered by this layer in this module: its windows use our procedure.
  static bool IsOurs(const std::wstring& name) {
    WNDCLASSEXW wc = {};
    wc.cbSize = sizeof wc;
    return ::GetClassInfoExW(ThisModule(), name.c_str(), &wc) && wc.lpfnWndProc == VeloWindowProc;
  }
};

// ---------------------------------------------------------------------------
// The thread's loop.

constexpr DWORD kConditionPollMs = 5;

}  // namespace

WindowSystem& WindowSystem::Default() {
  static Win32WindowSystem system;
  return system;
}

int RunMessageLoop() {
  MSG msg;
  for (;;) {
    const BOOL got = ::GetMessageW(&msg, nullptr, 0, 0);
    if (got == 0) return static_cast<int>(msg.wParam);
    if (got == -1) {
      WindowDiagnostic(detail::ErrorText("GetMessageW"));
      return -1;
    }
    ::TranslateMessage(&msg);
    ::DispatchMessageW(&msg);
  }
}

LoopEnd RunMessageLoopUntil(const std::function<bool()>& done, std::uint32_t timeoutMs) {
  const std::uint64_t deadline = MonotonicMillis() + timeoutMs;
  MSG msg;
  for (;;) {
    if (done && done()) return LoopEnd::Done;
    while (::PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
      if (msg.message == WM_QUIT) {
        // Left pending for the enclosing loop.
        ::PostQuitMessage(static_cast<int>(msg.wParam));
        return LoopEnd::Quit;
      }
      ::TranslateMessage(&msg);
      ::DispatchMessageW(&msg);
      if (done && done()) return LoopEnd::Done;
    }
    const std::uint64_t now = MonotonicMillis();
    if (now >= deadline) return LoopEnd::TimedOut;
    const DWORD wait = static_cast<DWORD>(std::min<std::uint64_t>(deadline - now, kConditionPollMs));
    ::MsgWaitForMultipleObjectsEx(0, nullptr, wait, QS_ALLINPUT, MWMO_INPUTAVAILABLE);
  }
}

void QuitMessageLoop(int code) { ::PostQuitMessage(code); }

}  // namespace os
