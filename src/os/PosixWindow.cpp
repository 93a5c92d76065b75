// Windows on POSIX. Each window is a Unix-domain socket "<handle>.sock" with a
// description "<handle>.info" (class, caption, creator) in the windows folder
// of the process's user: <runtime folder>/windows/<user>/, readable by its
// owner only. Other processes find a window by reading the descriptions and
// reach it by connecting to its socket; a socket nobody listens on any more
// (its process crashed) is removed by the first finder that notices.
// The messages themselves are dispatched through Qt's event loop of the
// thread that created the window (see PosixWindowHub.cpp for the receiver).

#include "Window.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <set>

#include <fcntl.h>
#include <poll.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QEventLoop>
#include <QObject>
#include <QPointer>
#include <QThread>
#include <QTimerEvent>

#include <json/json.h>

#include "FileSystem.h"
#include "Identity.h"
#include "Json.h"
#include "Locations.h"
#include "Text.h"
#include "Time.h"
#include "posix/TextDetail.h"
#include "posix/SocketDetail.h"
#include "posix/UserDetail.h"
#include "posix/LoopDetail.h"
#include "posix/WindowDetail.h"

namespace os {

namespace {

using detail::HandleHex;
using detail::SocketAddress;
using detail::UniqueFd;
using detail::WindowDiagnostic;
namespace wire = detail::wire;

// A queued message is acknowledged by the receiver's own thread, never by the
// busy window thread, so this bound is only reached when something is wrong.
constexpr std::uint32_t kPostAckTimeoutMs = 5000;
constexpr std::uint32_t kMinTimerMs = 10;

bool ParseHandleHex(const std::string& text, std::uint64_t& out) {
  if (text.size() != 16) return false;
  out = 0;
  for (char ch : text) {
    int d;
    if (ch >= '0' && ch <= '9') d = ch - '0';
    else if (ch >= 'a' && ch <= 'f') d = ch - 'a' + 10;
    else return false;
    out = (out << 4) | static_cast<std::uint64_t>(d);
  }
  return out != 0;
}

// A user name as one safe path component.
std::string SafeComponent(const std::string& name) {
  std::string out;
  for (unsigned char ch : name) {
    if (std::isalnum(ch) || ch == '-' || ch == '_' || (ch == '.' && !out.empty())) {
      out += static_cast<char>(ch);
    } else {
      char esc[4];
      std::snprintf(esc, sizeof esc, "%%%02X", ch);
      out += esc;
    }
  }
  return out.empty() ? "_" : out;
}

// Empty when there is no runtime folder of ours.
std::string WindowsFolder() {
  const std::string runtime = Locations::Default().RuntimeFolder();
  if (runtime.empty()) return {};
  return runtime + "windows/" + SafeComponent(Identity::Default().ProcessUserName()) + "/";
}

// Makes the user's windows folder: owned by this process's user, no one
// else's to read, and not a link planted by someone else.
bool EnsureWindowsFolder(const std::string& folder, std::string* error) {
  if (folder.empty()) {
    if (error) *error = "no runtime folder of this user";
    return false;
  }
  const std::string parent = DirName(folder.substr(0, folder.size() - 1));
  if (!IsDirectory(parent)) {
    if (!CreateDirectories(parent)) {
      if (error) *error = "cannot create " + parent;
      return false;
    }
    // Shared by every user of a machine root, like /tmp.
    ::chmod(parent.c_str(), 01777);
  }
  if (!detail::EnsurePrivateFolder(folder)) {
    if (error) *error = folder + " is not a folder of this user";
    return false;
  }
  return true;
}

// Empty without a windows folder, never a name relative to the working folder.
std::string SocketPath(const std::string& folder, std::uint64_t handle) {
  return folder.empty() ? folder : folder + HandleHex(handle) + ".sock";
}
std::string InfoPath(const std::string& folder, std::uint64_t handle) {
  return folder.empty() ? folder : folder + HandleHex(handle) + ".info";
}

enum class ConnectResult { Ok, Gone, Busy, Failed };

// Connects to a window's socket. Gone: nothing listens there (any more).
ConnectResult ConnectWindow(const std::string& path, UniqueFd& out) {
  SocketAddress addr(path);
  if (!addr.valid()) return ConnectResult::Failed;
  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd) return ConnectResult::Failed;
  if (::connect(fd.get(), addr.get(), addr.size()) != 0) {
    if (errno == ECONNREFUSED || errno == ENOENT) return ConnectResult::Gone;
    if (errno == EAGAIN) return ConnectResult::Busy;  // backlog full: alive
    return ConnectResult::Failed;
  }
  out = std::move(fd);
  return ConnectResult::Ok;
}

// The user of the process listening at the other end.
bool PeerIsSameUser(int fd) {
  ucred cred{};
  socklen_t len = sizeof cred;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) return false;
  return cred.uid == ::geteuid();
}

bool WaitFd(int fd, short events, std::uint64_t deadline) {
  for (;;) {
    const std::uint64_t now = MonotonicMillis();
    if (now >= deadline) return false;
    pollfd p{fd, events, 0};
    const int r = ::poll(&p, 1, static_cast<int>(std::min<std::uint64_t>(deadline - now, 60000)));
    if (r > 0) return true;
    if (r < 0 && errno != EINTR) return false;
  }
}

enum class IoResult { Ok, Timeout, Closed };

// Sends `size` bytes from `data` (`out`) or receives them into it, by the deadline.
IoResult Transfer(int fd, bool out, std::uint8_t* data, std::size_t size, std::uint64_t deadline) {
  while (size > 0) {
    const ssize_t n = out ? ::send(fd, data, size, MSG_NOSIGNAL | MSG_DONTWAIT) : ::recv(fd, data, size, MSG_DONTWAIT);
    if (n > 0) {
      data += n;
      size -= static_cast<std::size_t>(n);
      continue;
    }
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
      if (!WaitFd(fd, out ? POLLOUT : POLLIN, deadline)) return IoResult::Timeout;
      continue;
    }
    return IoResult::Closed;
  }
  return IoResult::Ok;
}

IoResult WriteAll(int fd, const std::uint8_t* data, std::size_t size, std::uint64_t deadline) {
  return Transfer(fd, true, const_cast<std::uint8_t*>(data), size, deadline);  // only read from
}

IoResult ReadAll(int fd, std::uint8_t* data, std::size_t size, std::uint64_t deadline) {
  return Transfer(fd, false, data, size, deadline);
}

SendStatus FromReply(std::uint32_t status) {
  switch (status) {
    case wire::kReplyOk: return SendStatus::Ok;
    case wire::kReplyNoWindow: return SendStatus::NoWindow;
    case wire::kReplyDenied: return SendStatus::Denied;
    default: return SendStatus::Failed;
  }
}

// Frames up to this size fit the socket's default buffer.
constexpr std::size_t kSmallFrameBytes = 128 * 1024;
// The most a sender asks of the socket's buffer (the system may grant less).
constexpr std::size_t kMaxSendBufferBytes = 4u * 1024u * 1024u;

// One request frame to a window of any process of this user, and its reply.
SendResult Exchange(std::uint64_t handle, const std::vector<std::uint8_t>& frame, std::uint32_t timeoutMs) {
  const std::uint64_t deadline = MonotonicMillis() + timeoutMs;
  UniqueFd fd;
  ConnectResult c = ConnectWindow(SocketPath(WindowsFolder(), handle), fd);
  while (c == ConnectResult::Busy && MonotonicMillis() < deadline) {
    SleepMillis(5);
    c = ConnectWindow(SocketPath(WindowsFolder(), handle), fd);
  }
  if (c == ConnectResult::Gone) return {SendStatus::NoWindow, 0};
  if (c == ConnectResult::Busy) return {SendStatus::Timeout, 0};
  if (c != ConnectResult::Ok) return {SendStatus::Failed, 0};
  // The data may be a secret: it goes only to a process of our own user.
  if (!PeerIsSameUser(fd.get())) {
    WindowDiagnostic("window " + HandleHex(handle) + " belongs to another user: message not sent");
    return {SendStatus::Denied, 0};
  }
  // A large block goes into the socket in one piece where the system allows
  // it: with the default buffer the sender and the receiver would take turns
  // (each turn a wake-up of the other process) every couple of hundred KiB.
  // The kernel holds these bytes, charged to this socket; the receiver still
  // takes them in as they come.
  if (frame.size() > kSmallFrameBytes) {
    const int want = static_cast<int>(std::min<std::size_t>(frame.size(), kMaxSendBufferBytes));
    ::setsockopt(fd.get(), SOL_SOCKET, SO_SNDBUF, &want, sizeof want);
  }
  IoResult io = WriteAll(fd.get(), frame.data(), frame.size(), deadline);
  if (io == IoResult::Timeout) return {SendStatus::Timeout, 0};
  // A receiver that closed while we were writing may still have answered.
  std::uint8_t frameIn[sizeof(wire::Header) + sizeof(wire::ReplyBody)];
  io = ReadAll(fd.get(), frameIn, sizeof frameIn, deadline);
  if (io == IoResult::Timeout) return {SendStatus::Timeout, 0};
  if (io != IoResult::Ok) return {SendStatus::NoWindow, 0};
  wire::Header header;
  wire::ReplyBody body;
  std::memcpy(&header, frameIn, sizeof header);
  std::memcpy(&body, frameIn + sizeof header, sizeof body);
  if (header.magic != wire::kMagic || header.kind != wire::kReply || header.length != sizeof(wire::ReplyBody))
    return {SendStatus::Failed, 0};
  return {FromReply(body.status), static_cast<std::intptr_t>(body.result)};
}

template <typename T>
void Append(std::vector<std::uint8_t>& out, const T& value) {
  const auto* p = reinterpret_cast<const std::uint8_t*>(&value);
  out.insert(out.end(), p, p + sizeof value);
}

std::uint64_t NewHandleValue() {
  std::uint64_t value = 0;
  while (value == 0) {
    if (::getrandom(&value, sizeof value, 0) != static_cast<ssize_t>(sizeof value)) {
      value = static_cast<std::uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count()) ^
              (static_cast<std::uint64_t>(::getpid()) << 40);
    }
  }
  return value;
}

std::int64_t RealtimeNanos() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// ---------------------------------------------------------------------------
// The window's object on its thread.

struct ModalLoops {
  struct Entry {
    QEventLoop* loop;
    std::intptr_t* result;
  };
  std::vector<Entry> entries;
};

class WindowCore : public QObject {
 public:
  WindowCore(std::uint64_t handle, WindowProc proc, std::shared_ptr<ModalLoops> loops)
      : m_handle(handle), m_proc(std::make_shared<WindowProc>(std::move(proc))), m_loops(std::move(loops)) {}

  std::intptr_t Dispatch(std::uint32_t msg, std::uintptr_t wParam, std::intptr_t lParam, const CopyDataView* copyData) {
    if (m_destroyed) return 0;
    // The procedure may destroy its own window: keep what this frame uses.
    const std::shared_ptr<WindowProc> proc = m_proc;
    QPointer<WindowCore> self(this);
    ++m_depth;
    std::intptr_t result = 0;
    try {
      if (*proc) result = (*proc)(msg, wParam, lParam, copyData);
    } catch (const std::exception& e) {
      WindowDiagnostic("window " + HandleHex(m_handle) + ": procedure threw on message " + std::to_string(msg) +
                       ": " + e.what());
    } catch (...) {
      WindowDiagnostic("window " + HandleHex(m_handle) + ": procedure threw on message " + std::to_string(msg));
    }
    if (self) --m_depth;
    return result;
  }

  bool SetTimer(std::uint32_t id, std::uint32_t elapseMs) {
    if (m_destroyed) return false;
    KillTimer(id);
    const int qtId = startTimer(std::chrono::milliseconds(std::max(elapseMs, kMinTimerMs)), Qt::PreciseTimer);
    if (qtId == 0) return false;
    m_timers[id] = qtId;
    return true;
  }

  bool KillTimer(std::uint32_t id) {
    auto it = m_timers.find(id);
    if (it == m_timers.end()) return false;
    killTimer(it->second);
    m_timers.erase(it);
    return true;
  }

  // The window is gone: no more dispatching, timers stopped, loops ended.
  void Shutdown() {
    m_destroyed = true;
    for (auto& [id, qtId] : m_timers) killTimer(qtId);
    m_timers.clear();
    auto entries = std::move(m_loops->entries);
    m_loops->entries.clear();
    for (auto it = entries.rbegin(); it != entries.rend(); ++it) {
      *it->result = 0;
      it->loop->exit(0);
    }
  }

  void MarkDestroyed() { m_destroyed = true; }
  int depth() const { return m_depth; }

 protected:
  bool event(QEvent* e) override {
    if (e->type() == detail::MessageEventType()) {
      const auto& m = static_cast<detail::MessageEvent*>(e)->data();
      Dispatch(m.msg, static_cast<std::uintptr_t>(m.wParam), static_cast<std::intptr_t>(m.lParam), nullptr);
      return true;
    }
    if (e->type() == detail::CopyDataEventType()) {
      auto& pending = static_cast<detail::CopyDataEvent*>(e)->pending();
      if (m_destroyed) {
        pending.Reply(wire::kReplyNoWindow, 0);
        return true;
      }
      CopyDataView view;
      view.dwData = static_cast<std::uintptr_t>(pending.dwData());
      view.cbData = static_cast<std::uint32_t>(pending.size());
      view.lpData = pending.data();
      const std::intptr_t result = Dispatch(kWmCopyData, static_cast<std::uintptr_t>(pending.sender()), 0, &view);
      pending.Reply(wire::kReplyOk, result);
      return true;
    }
    return QObject::event(e);
  }

  void timerEvent(QTimerEvent* e) override {
    for (auto& [id, qtId] : m_timers) {
      if (qtId == e->timerId()) {
        const std::uint32_t timerId = id;  // the map may change inside the procedure
        Dispatch(kWmTimer, timerId, 0, nullptr);
        return;
      }
    }
  }

 private:
  std::uint64_t m_handle;
  std::shared_ptr<WindowProc> m_proc;
  std::shared_ptr<ModalLoops> m_loops;
  std::map<std::uint32_t, int> m_timers;
  std::atomic<bool> m_destroyed{false};
  int m_depth = 0;
};

// ---------------------------------------------------------------------------

class PosixWindow : public Window {
 public:
  PosixWindow(std::uint64_t handle, std::string className, std::string caption, std::string folder,
              std::int64_t created, std::unique_ptr<WindowCore> core, std::shared_ptr<ModalLoops> loops)
      : m_handle(handle),
        m_className(std::move(className)),
        m_caption(std::move(caption)),
        m_folder(std::move(folder)),
        m_created(created),
        m_thread(QThread::currentThread()),
        m_core(core.release()),
        m_loops(std::move(loops)) {}

  ~PosixWindow() override {
    detail::WindowHub::Instance().RemoveWindow(m_handle);
    ::unlink(InfoPath(m_folder, m_handle).c_str());
    ::unlink(SocketPath(m_folder, m_handle).c_str());
    if (QThread::currentThread() == m_thread) {
      m_core->Shutdown();
      // Still inside its own procedure: let the loop delete it afterwards.
      if (m_core->depth() > 0) m_core->deleteLater();
      else delete m_core;
    } else {
      // Timers and loops belong to the window's thread: end them there.
      m_core->MarkDestroyed();
      WindowCore* core = m_core;
      QMetaObject::invokeMethod(core, [core] { core->Shutdown(); }, Qt::QueuedConnection);
      core->deleteLater();
    }
  }

  WindowHandle handle() const override { return WindowHandle(m_handle); }
  std::string className() const override { return m_className; }

  std::string caption() const override {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_caption;
  }

  bool SetCaption(const std::string& caption) override {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (!WriteInfo(m_folder, m_handle, m_className, caption, m_created)) return false;
    m_caption = caption;
    return true;
  }

  bool SetTimer(std::uint32_t id, std::uint32_t elapseMs) override {
    if (QThread::currentThread() != m_thread) return false;
    return m_core->SetTimer(id, elapseMs);
  }

  bool KillTimer(std::uint32_t id) override {
    if (QThread::currentThread() != m_thread) return false;
    return m_core->KillTimer(id);
  }

  std::intptr_t RunModalLoop() override {
    if (QThread::currentThread() != m_thread) return -1;
    // Held by this frame: the window may be destroyed while the loop runs.
    const std::shared_ptr<ModalLoops> loops = m_loops;
    QEventLoop loop;
    std::intptr_t result = 0;
    loops->entries.push_back({&loop, &result});
    // A pending quit request ends the loop at once, with 0.
    detail::ExecLoop(loop);
    auto& e = loops->entries;
    e.erase(std::remove_if(e.begin(), e.end(), [&](const ModalLoops::Entry& x) { return x.loop == &loop; }), e.end());
    return result;
  }

  bool EndModal(std::intptr_t result) override {
    if (QThread::currentThread() != m_thread || m_loops->entries.empty()) return false;
    const ModalLoops::Entry top = m_loops->entries.back();
    m_loops->entries.pop_back();
    *top.result = result;
    top.loop->exit(0);
    return true;
  }

  int ModalDepth() const override { return static_cast<int>(m_loops->entries.size()); }

  static bool WriteInfo(const std::string& folder, std::uint64_t handle, const std::string& className,
                        const std::string& caption, std::int64_t created) {
    Json::Value info;
    info["class"] = className;
    info["caption"] = caption;
    info["pid"] = static_cast<Json::Int64>(::getpid());
    info["created"] = static_cast<Json::Int64>(created);
    Json::StreamWriterBuilder builder;
    builder["indentation"] = "";
    // A window's record lives in the runtime folder only while the window does.
    return WriteFileAtomic(InfoPath(folder, handle), Json::writeString(builder, info), FileMode::OwnerOnly,
                           Durability::Runtime);
  }

 private:
  const std::uint64_t m_handle;
  const std::string m_className;
  mutable std::mutex m_mutex;
  std::string m_caption;
  const std::string m_folder;
  const std::int64_t m_created;
  QThread* const m_thread;
  WindowCore* m_core;  // owned; deleted in the destructor, perhaps later by its loop
  std::shared_ptr<ModalLoops> m_loops;
};

// ---------------------------------------------------------------------------

struct WindowInfo {
  std::uint64_t handle = 0;
  std::string className;
  std::string caption;
  std::int64_t created = 0;
};

// A description is small and flat; anything else in the folder is not one.
constexpr std::size_t kMaxInfoBytes = 64 * 1024;

bool ReadInfo(const std::string& path, WindowInfo& out) {
  // A regular file only, read without blocking and bounded: a FIFO or a link
  // to a device under a description's name is skipped.
  auto text = ReadFile(path, kMaxInfoBytes);
  if (!text) return false;
  Json::Value root;
  JsonLimits limits;
  limits.maxBytes = kMaxInfoBytes;
  limits.maxDepth = 4;
  if (!ParseJson(*text, root, nullptr, limits) || !root.isObject()) return false;
  if (!root["class"].isString() || !root["caption"].isString()) return false;
  out.className = root["class"].asString();
  out.caption = root["caption"].asString();
  out.created = root["created"].isInt64() ? root["created"].asInt64() : 0;
  return true;
}

class PosixWindowSystem : public WindowSystem {
 public:
  bool RegisterWindowClass(const std::string& className) override {
    if (className.empty()) return false;
    std::lock_guard<std::mutex> lock(m_mutex);
    m_classes.insert(ToLowerAscii(className));
    return true;
  }

  bool IsWindowClassRegistered(const std::string& className) const override {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_classes.count(ToLowerAscii(className)) > 0;
  }

  // A window keeps nothing of its class here: every class goes.
  int UnregisterWindowClasses() override {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_classes.clear();
    return 0;
  }

  std::unique_ptr<Window> CreateWindow(const std::string& className, const std::string& caption, WindowProc proc,
                                       std::string* error) override {
    if (!IsWindowClassRegistered(className)) {
      if (error) *error = "window class \"" + className + "\" is not registered";
      return nullptr;
    }
    if (!detail::EnsureApplication()) {
      if (error) *error = "no message loop can run on this thread";
      return nullptr;
    }
    const std::string folder = WindowsFolder();
    if (!EnsureWindowsFolder(folder, error)) return nullptr;

    std::uint64_t handle = 0;
    UniqueFd listenFd;
    for (int attempt = 0; attempt < 8 && !listenFd; ++attempt) {
      handle = NewHandleValue();
      const std::string path = SocketPath(folder, handle);
      SocketAddress addr(path);
      UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
      if (!addr.valid() || !fd) break;
      if (::bind(fd.get(), addr.get(), addr.size()) != 0) {
        if (errno == EADDRINUSE) continue;
        break;
      }
      ::chmod(path.c_str(), 0600);
      if (::listen(fd.get(), 64) != 0) {
        ::unlink(path.c_str());
        break;
      }
      listenFd = std::move(fd);
    }
    if (!listenFd) {
      if (error) *error = "cannot create the window's socket in " + folder + ": " + std::strerror(errno);
      return nullptr;
    }

    auto loops = std::make_shared<ModalLoops>();
    auto core = std::make_unique<WindowCore>(handle, std::move(proc), loops);
    WindowCore* target = core.get();
    const std::int64_t created = RealtimeNanos();
    auto window = std::make_unique<PosixWindow>(handle, className, caption, folder, created, std::move(core), loops);
    detail::WindowHub::Instance().AddWindow(handle, listenFd.release(), target, QThread::currentThread());
    // Published last: whoever finds the description can connect already.
    if (!PosixWindow::WriteInfo(folder, handle, className, caption, created)) {
      if (error) *error = "cannot write the window's description in " + folder;
      return nullptr;  // the window's destructor withdraws the socket
    }
    return window;
  }

  WindowHandle FindWindow(const std::string& className, const std::string& caption) override {
    const std::string folder = WindowsFolder();
    auto entries = ListDirectory(folder);
    if (!entries) return {};
    WindowInfo best;
    for (const auto& entry : *entries) {
      const std::string& name = entry.name;
      if (name.size() != 21 || name.compare(16, 5, ".info") != 0) continue;
      std::uint64_t handle;
      if (!ParseHandleHex(name.substr(0, 16), handle)) continue;
      WindowInfo info;
      if (!ReadInfo(folder + name, info)) continue;  // being written or withdrawn
      if (!className.empty() && !EqualsNoCase(className, info.className)) continue;
      if (!caption.empty() && caption != info.caption) continue;
      if (best.handle != 0 && info.created <= best.created) continue;
      if (!IsLive(folder, handle)) continue;
      info.handle = handle;
      best = info;
    }
    return WindowHandle(best.handle);
  }

  bool IsWindow(WindowHandle window) override {
    if (!window) return false;
    if (detail::WindowHub::Started() && detail::WindowHub::Instance().FindLocal(window.value()).target) return true;
    return IsLive(WindowsFolder(), window.value());
  }

  bool PostMessage(WindowHandle window, std::uint32_t msg, std::uintptr_t wParam, std::intptr_t lParam,
                   SendStatus* status) override {
    SendStatus result = SendStatus::NoWindow;
    if (window) {
      if (detail::WindowHub::Started() &&
          detail::WindowHub::Instance().PostLocal(window.value(), detail::MessageData{msg, wParam, lParam})) {
        result = SendStatus::Ok;
      } else {
        std::vector<std::uint8_t> frame;
        wire::Header h;
        h.kind = wire::kPost;
        h.length = sizeof(wire::PostBody);
        wire::PostBody body;
        body.msg = msg;
        body.wParam = wParam;
        body.lParam = lParam;
        Append(frame, h);
        Append(frame, body);
        result = Exchange(window.value(), frame, kPostAckTimeoutMs).status;
      }
    }
    if (status) *status = result;
    return result == SendStatus::Ok;
  }

  SendResult SendCopyData(WindowHandle window, WindowHandle sender, std::uintptr_t dwData, const void* data,
                          std::uint32_t cbData, std::uint32_t timeoutMs) override {
    if (!window) return {SendStatus::NoWindow, 0};
    if (cbData > kMaxCopyDataBytes || (cbData > 0 && data == nullptr)) return {SendStatus::Failed, 0};
    if (detail::WindowHub::Started()) {
      const auto local = detail::WindowHub::Instance().FindLocal(window.value());
      if (local.target && local.thread == QThread::currentThread()) {
        // Our own thread's window: waiting for our own loop would deadlock.
        CopyDataView view;
        view.dwData = dwData;
        view.cbData = cbData;
        std::vector<std::uint8_t> copy;
        if (cbData > 0) {
          copy.assign(static_cast<const std::uint8_t*>(data), static_cast<const std::uint8_t*>(data) + cbData);
          view.lpData = copy.data();
        }
        auto* core = static_cast<WindowCore*>(local.target);
        return {SendStatus::Ok, core->Dispatch(kWmCopyData, static_cast<std::uintptr_t>(sender.value()), 0, &view)};
      }
    }
    std::vector<std::uint8_t> frame;
    frame.reserve(sizeof(wire::Header) + sizeof(wire::CopyDataHead) + cbData);
    wire::Header h;
    h.kind = wire::kCopyData;
    h.length = static_cast<std::uint32_t>(sizeof(wire::CopyDataHead) + cbData);
    wire::CopyDataHead head;
    head.sender = sender.value();
    head.dwData = dwData;
    head.cbData = cbData;
    Append(frame, h);
    Append(frame, head);
    if (cbData > 0) frame.insert(frame.end(), static_cast<const std::uint8_t*>(data),
                                 static_cast<const std::uint8_t*>(data) + cbData);
    return Exchange(window.value(), frame, timeoutMs);
  }

  void SetDiagnosticHandler(std::function<void(const std::string&)> handler) override {
    detail::SetWindowDiagnosticHandler(std::move(handler));
  }

 private:
  // Probes the window's socket; a window whose process is gone is removed.
  static bool IsLive(const std::string& folder, std::uint64_t handle) {
    const std::string sock = SocketPath(folder, handle);
    struct stat st{};
    if (::lstat(sock.c_str(), &st) == 0 && (!S_ISSOCK(st.st_mode) || st.st_uid != ::geteuid())) return false;
    UniqueFd fd;
    switch (ConnectWindow(sock, fd)) {
      case ConnectResult::Ok:
      case ConnectResult::Busy:
        return true;
      case ConnectResult::Gone:
        ::unlink(sock.c_str());
        ::unlink(InfoPath(folder, handle).c_str());
        return false;
      case ConnectResult::Failed:
        return false;
    }
    return false;
  }

  mutable std::mutex m_mutex;
  std::set<std::string> m_classes;
};

}  // namespace

WindowSystem& WindowSystem::Default() {
  static PosixWindowSystem system;
  return system;
}

}  // namespace os
