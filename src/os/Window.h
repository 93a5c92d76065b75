#pragma once
// Windows and window messages: the addresses by which the programs of one
// user reach each other on the desktop.
//
// A window has a class name and a caption by which any process of the same
// user finds it, and a window procedure that receives, on the thread that
// created the window:
//   - posted messages (PostMessage: asynchronous, returns once the message is
//     queued at the window),
//   - copy-data messages (SendCopyData: synchronous, returns the procedure's
//     result; msg kWmCopyData, wParam = the sender's window handle value,
//     lParam 0, `copyData` set),
//   - timer ticks (msg kWmTimer, wParam = the timer id).
// Modal loops nested inside a window procedure keep receiving all three.
// Messages below kWmUser other than those named below are the system's own
// on Windows (creation, painting, activation): they keep the system's
// handling there and are not for window procedures; post kWmUser and above.
//
// Only processes of the window owner's user may deliver to a window; the
// receiver checks the sender's user itself and refuses the others. On POSIX
// the receiver knows the sending process from the connection. On Windows the
// system tells a receiver nothing of a copy-data sender but its `sender`
// window, so a block from another thread must name a window of the sender's
// own (its process's user is read from the process's token); one naming no
// window, or a window of another user, is refused (the procedure is not
// called and the sender gets 0). Posted messages carry no sender there and
// are not checked at the receiver. Senders on both systems refuse to deliver
// to a window of another user (Denied).
//
// What the caller provides: the thread that creates a window must run a
// message loop (MessageLoop.h: RunMessageLoop, RunMessageLoopUntil, a
// window's RunModalLoop, or a dialog of the user interface) for its messages
// to arrive. Finding windows, posting and sending need none: a program
// without windows can use them.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace os {

// Message numbers with a fixed meaning.
inline constexpr std::uint32_t kWmClose = 0x0010;
inline constexpr std::uint32_t kWmCopyData = 0x004A;
inline constexpr std::uint32_t kWmCommand = 0x0111;     // wParam: low word the command id, high word the notification
inline constexpr std::uint32_t kWmSysCommand = 0x0112;  // wParam kScRestore: restore and activate
inline constexpr std::uint32_t kWmTimer = 0x0113;
inline constexpr std::uint32_t kWmUser = 0x0400;
inline constexpr std::uint32_t kScRestore = 0xF120;

// Bound of a copy-data send when the caller gives none. The receiver may be
// busy in a long procedure; a sender never waits forever for it.
inline constexpr std::uint32_t kDefaultSendTimeoutMs = 10000;

// Largest copy-data block accepted (bytes).
inline constexpr std::uint32_t kMaxCopyDataBytes = 16u * 1024u * 1024u;

// Names a window of this or another process. Null when default-constructed.
class WindowHandle {
 public:
  constexpr WindowHandle() = default;
  constexpr explicit WindowHandle(std::uint64_t value) : m_value(value) {}
  constexpr std::uint64_t value() const { return m_value; }
  constexpr explicit operator bool() const { return m_value != 0; }
  friend constexpr bool operator==(WindowHandle a, WindowHandle b) { return a.m_value == b.m_value; }

 private:
  std::uint64_t m_value = 0;
};

// The block of a copy-data message, valid only during the procedure's call.
// lpData holds exactly cbData bytes (nullptr when cbData is 0); nothing
// guarantees a terminator inside them.
struct CopyDataView {
  std::uintptr_t dwData = 0;
  std::uint32_t cbData = 0;
  const void* lpData = nullptr;
};

// The window procedure. `copyData` is set for kWmCopyData only.
using WindowProc = std::function<std::intptr_t(std::uint32_t msg, std::uintptr_t wParam, std::intptr_t lParam,
                                               const CopyDataView* copyData)>;

enum class SendStatus {
  Ok,        // delivered (and, for copy data, handled)
  NoWindow,  // no such window, or it went away before handling the message
  Denied,    // the window belongs to another user, or refused this sender's user
  Timeout,   // copy data: not handled within the time-out (it may still be later)
  Failed,    // bad arguments or an error of the transport
};

struct SendResult {
  SendStatus status = SendStatus::Failed;
  std::intptr_t result = 0;  // the window procedure's result, with Ok
  bool ok() const { return status == SendStatus::Ok; }
};

const char* ToString(SendStatus status);

// A window created by this process. Destroying the object destroys the
// window: other processes no longer find it, its timers stop, its modal loops
// end with 0 and queued messages are dropped (a waiting copy-data sender gets
// NoWindow). Destroy it on the thread that created it; destroying it from
// inside its own procedure is allowed.
class Window {
 public:
  virtual ~Window() = default;

  virtual WindowHandle handle() const = 0;
  virtual std::string className() const = 0;
  virtual std::string caption() const = 0;
  // Changes the caption other processes find the window by.
  virtual bool SetCaption(const std::string& caption) = 0;

  // Starts timer `id` (any value) with the period in milliseconds (at least
  // 10), replacing a running timer of the same id. On the window's thread only.
  virtual bool SetTimer(std::uint32_t id, std::uint32_t elapseMs) = 0;
  // False when no timer of that id runs.
  virtual bool KillTimer(std::uint32_t id) = 0;

  // Runs a nested loop until EndModal; messages and timers of every window of
  // the thread keep being dispatched. Returns EndModal's result, 0 when the
  // window is destroyed meanwhile or a quit request ends the thread's loops
  // (QuitMessageLoop; the request stays pending for the enclosing loops),
  // -1 when called on another thread.
  virtual std::intptr_t RunModalLoop() = 0;
  // Ends the innermost running modal loop of this window; false when none runs.
  virtual bool EndModal(std::intptr_t result) = 0;
  virtual int ModalDepth() const = 0;
};

class WindowSystem {
 public:
  virtual ~WindowSystem() = default;

  // Class names compare without regard to ASCII case. Registering a class
  // twice is harmless (true). A window needs a registered class.
  virtual bool RegisterWindowClass(const std::string& className) = 0;
  virtual bool IsWindowClassRegistered(const std::string& className) const = 0;
  // Unregisters every class registered here that has no window left and
  // returns how many stay registered. A library calls it when it is unloaded:
  // the system keeps a library's classes (and their procedure's address)
  // after the library is gone.
  virtual int UnregisterWindowClasses() = 0;

  // Creates a hidden window that other processes of the same user can find.
  // nullptr (and `error`) when the class is unknown or the window cannot be
  // created or published.
  virtual std::unique_ptr<Window> CreateWindow(const std::string& className, const std::string& caption,
                                               WindowProc proc, std::string* error = nullptr) = 0;

  // A live window with this class (ASCII case ignored) and caption (exact);
  // an empty class or caption matches any. The newest one when several match.
  // Null when none.
  virtual WindowHandle FindWindow(const std::string& className, const std::string& caption) = 0;
  // True while the window exists.
  virtual bool IsWindow(WindowHandle window) = 0;

  // Queues a message at the window and returns; false (with `status`) when
  // it could not be queued.
  virtual bool PostMessage(WindowHandle window, std::uint32_t msg, std::uintptr_t wParam, std::intptr_t lParam,
                           SendStatus* status = nullptr) = 0;

  // Sends a copy-data block (cbData may be 0) and waits, at most timeoutMs,
  // until the window procedure has handled it. `sender` travels as wParam.
  // While waiting, the calling thread dispatches nothing; a window of the
  // calling thread gets the block by a direct call.
  virtual SendResult SendCopyData(WindowHandle window, WindowHandle sender, std::uintptr_t dwData,
                                  const void* data, std::uint32_t cbData,
                                  std::uint32_t timeoutMs = kDefaultSendTimeoutMs) = 0;

  // Receives the layer's diagnostics (a refused sender, a malformed message,
  // an exception out of a window procedure). Called from any thread, one call
  // at a time; standard error when no handler is set. An empty function
  // restores the default.
  virtual void SetDiagnosticHandler(std::function<void(const std::string&)> handler) = 0;

  static WindowSystem& Default();
};

}  // namespace os
