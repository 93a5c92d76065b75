// The receiving side of the POSIX windows: one thread per process accepts the
// connections of every window socket, checks who is calling and hands the
// messages to the windows' threads as Qt events. Doing the socket work off
// the windows' threads keeps PostMessage asynchronous even while the
// receiving thread is busy, as senders expect.

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <thread>
#include <unordered_map>

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QObject>
#include <QThread>

#include "Time.h"
#include "Window.h"
#include "posix/WindowDetail.h"

namespace os::detail {

namespace {

// A sender that stalls (sends nothing) this long is dropped...
constexpr std::uint64_t kConnectionIdleMs = 5000;
// ...and so is one that has not sent its whole frame after this long.
constexpr std::uint64_t kConnectionTotalMs = 30000;
// Connections waiting for their frame at once; more are refused.
constexpr std::size_t kMaxConnections = 256;
// A frame's buffer grows with the bytes that arrive, by at most this much a
// read, never by the size a header announces...
constexpr std::size_t kReadChunk = 64 * 1024;
// ...and all frames still arriving hold at most this much together: a sender
// that would pass it is dropped.
constexpr std::size_t kMaxPendingBytes = std::size_t(64) << 20;

std::mutex g_diagMutex;
std::function<void(const std::string&)> g_diagHandler;

}  // namespace

void WindowDiagnostic(const std::string& text) {
  std::lock_guard<std::mutex> lock(g_diagMutex);
  if (g_diagHandler) {
    try {
      g_diagHandler(text);
      return;
    } catch (...) {
      // A failing handler must not take the receiver down; fall back below.
    }
  }
  std::fprintf(stderr, "window: %s\n", text.c_str());
}

void SetWindowDiagnosticHandler(std::function<void(const std::string&)> handler) {
  std::lock_guard<std::mutex> lock(g_diagMutex);
  g_diagHandler = std::move(handler);
}

std::string HandleHex(std::uint64_t handle) {
  char text[17];
  std::snprintf(text, sizeof text, "%016llx", static_cast<unsigned long long>(handle));
  return text;
}

int MessageEventType() {
  static const int type = QEvent::registerEventType();
  return type;
}

int CopyDataEventType() {
  static const int type = QEvent::registerEventType();
  return type;
}

namespace wire {

bool SendReply(int fd, ReplyStatus status, std::int64_t result) {
  Header header;
  header.kind = kReply;
  header.length = sizeof(ReplyBody);
  ReplyBody body;
  body.status = status;
  body.result = result;
  std::uint8_t frame[sizeof header + sizeof body];
  std::memcpy(frame, &header, sizeof header);
  std::memcpy(frame + sizeof header, &body, sizeof body);
  // The reply is tiny and the socket's buffer empty: it never has to wait.
  const ssize_t n = ::send(fd, frame, sizeof frame, MSG_DONTWAIT | MSG_NOSIGNAL);
  return n == static_cast<ssize_t>(sizeof frame);
}

FrameCheck CheckFrame(const std::uint8_t* bytes, std::size_t size) {
  FrameCheck f;
  f.need = sizeof(Header);
  if (size < sizeof(Header)) return f;
  Header h;
  std::memcpy(&h, bytes, sizeof h);
  if (h.magic != kMagic || h.length > sizeof(CopyDataHead) + kMaxCopyDataBytes) {
    f.status = FrameCheck::Malformed;
    f.problem = "malformed message";
    return f;
  }
  f.need = sizeof(Header) + h.length;
  if (size < f.need) return f;
  const std::uint8_t* body = bytes + sizeof h;
  if (size == f.need && h.kind == kPost && h.length == sizeof(PostBody)) {
    f.status = FrameCheck::Post;
    std::memcpy(&f.post, body, sizeof f.post);
    return f;
  }
  if (size == f.need && h.kind == kCopyData && h.length >= sizeof(CopyDataHead)) {
    std::memcpy(&f.copyData, body, sizeof f.copyData);
    if (f.copyData.cbData == h.length - sizeof(CopyDataHead)) {
      f.status = FrameCheck::CopyData;
      f.data = body + sizeof(CopyDataHead);
      return f;
    }
  }
  f.status = FrameCheck::Malformed;
  f.problem = "malformed message (kind " + std::to_string(h.kind) + ", " + std::to_string(h.length) + " bytes)";
  return f;
}

}  // namespace wire

PendingCopyData::PendingCopyData(int fd, std::uint64_t sender, std::uint64_t dwData, std::vector<std::uint8_t> frame,
                                 std::size_t offset, std::size_t size)
    : m_fd(fd), m_sender(sender), m_dwData(dwData), m_frame(std::move(frame)), m_offset(offset), m_size(size) {}

PendingCopyData::~PendingCopyData() {
  if (m_fd >= 0) {
    wire::SendReply(m_fd, wire::kReplyNoWindow, 0);
    ::close(m_fd);
  }
}

void PendingCopyData::Reply(wire::ReplyStatus status, std::int64_t result) {
  if (m_fd < 0) return;
  wire::SendReply(m_fd, status, result);
  ::close(m_fd);
  m_fd = -1;
}

namespace {

struct Connection {
  int fd = -1;
  std::uint64_t handle = 0;
  bool sameUser = false;
  bool reported = false;
  pid_t peerPid = 0;
  uid_t peerUid = 0;
  std::uint64_t deadline = 0;  // idle bound, moved on as bytes arrive
  std::uint64_t lastDeadline = 0;  // whole-frame bound
  std::vector<std::uint8_t> buffer;
};

class PosixWindowHub : public WindowHub {
 public:
  PosixWindowHub() {
    m_wakeFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    m_thread = std::thread([this] { Run(); });
  }

  ~PosixWindowHub() override {
    {
      std::lock_guard<std::mutex> lock(m_mutex);
      m_stop = true;
    }
    Wake();
    if (m_thread.joinable()) m_thread.join();
    for (auto& [handle, fd] : m_listeners) ::close(fd);
    for (auto& add : m_pendingAdds) ::close(add.fd);
    for (auto& c : m_connections) ::close(c.fd);
    if (m_wakeFd >= 0) ::close(m_wakeFd);
  }

  void AddWindow(std::uint64_t handle, int listenFd, QObject* target, QThread* thread) override {
    {
      std::lock_guard<std::mutex> lock(m_mutex);
      m_windows[handle] = LocalWindow{target, thread};
      m_pendingAdds.push_back({handle, listenFd});
    }
    Wake();
  }

  void RemoveWindow(std::uint64_t handle) override {
    {
      std::lock_guard<std::mutex> lock(m_mutex);
      m_windows.erase(handle);
      m_pendingRemoves.push_back(handle);
    }
    Wake();
  }

  LocalWindow FindLocal(std::uint64_t handle) override {
    std::lock_guard<std::mutex> lock(m_mutex);
    auto it = m_windows.find(handle);
    return it == m_windows.end() ? LocalWindow{} : it->second;
  }

  bool PostLocal(std::uint64_t handle, const MessageData& message) override { return Post(handle, message, -1); }

 private:
  struct PendingAdd {
    std::uint64_t handle;
    int fd;
  };

  // Queues the message at the window. The sender's connection `replyFd` (or
  // -1) is answered first: once the window's thread sees the message its
  // process may end (a close request), and the sender must still learn that
  // the message arrived.
  bool Post(std::uint64_t handle, const MessageData& message, int replyFd) {
    std::lock_guard<std::mutex> lock(m_mutex);
    auto it = m_windows.find(handle);
    const bool found = it != m_windows.end();
    if (replyFd >= 0) wire::SendReply(replyFd, found ? wire::kReplyOk : wire::kReplyNoWindow, 0);
    // Posting under the lock: RemoveWindow cannot complete meanwhile, so the
    // target object still exists.
    if (found) QCoreApplication::postEvent(it->second.target, std::make_unique<MessageEvent>(message).release());
    return found;
  }

  void Wake() {
    const std::uint64_t one = 1;
    [[maybe_unused]] ssize_t n = ::write(m_wakeFd, &one, sizeof one);
  }

  void Run() {
    std::vector<pollfd> fds;
    std::vector<std::uint64_t> listenerHandles;
    for (;;) {
      {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (m_stop) return;
        for (auto& add : m_pendingAdds) m_listeners[add.handle] = add.fd;
        m_pendingAdds.clear();
        for (auto handle : m_pendingRemoves) {
          auto it = m_listeners.find(handle);
          if (it != m_listeners.end()) {
            ::close(it->second);
            m_listeners.erase(it);
          }
        }
        m_pendingRemoves.clear();
      }

      fds.clear();
      listenerHandles.clear();
      fds.push_back({m_wakeFd, POLLIN, 0});
      for (auto& [handle, fd] : m_listeners) {
        fds.push_back({fd, POLLIN, 0});
        listenerHandles.push_back(handle);
      }
      const std::size_t firstConnection = fds.size();
      for (auto& c : m_connections) fds.push_back({c.fd, POLLIN, 0});

      int timeout = -1;
      if (!m_connections.empty()) {
        const std::uint64_t now = MonotonicMillis();
        std::uint64_t next = m_connections.front().deadline;
        for (auto& c : m_connections) next = std::min(next, c.deadline);
        timeout = next > now ? static_cast<int>(std::min<std::uint64_t>(next - now, 60000)) : 0;
      }
      const int ready = ::poll(fds.data(), fds.size(), timeout);
      if (ready < 0 && errno != EINTR) {
        WindowDiagnostic(std::string("receiver poll failed: ") + std::strerror(errno));
        os::SleepMillis(10);
        continue;
      }

      if (fds[0].revents & POLLIN) {
        std::uint64_t count;
        [[maybe_unused]] ssize_t n = ::read(m_wakeFd, &count, sizeof count);
      }

      // Connections first: the indexes refer to the list as it was polled.
      std::vector<char> finished(m_connections.size(), 0);
      const std::uint64_t now = MonotonicMillis();
      for (std::size_t i = 0; i < m_connections.size(); ++i) {
        Connection& c = m_connections[i];
        const short ev = fds[firstConnection + i].revents;
        bool done = false;
        if (ev & (POLLIN | POLLHUP | POLLERR)) done = ReadFrom(c);
        if (!done && c.deadline <= now) {
          if (!c.buffer.empty())
            WindowDiagnostic("message from process " + std::to_string(c.peerPid) + " dropped: sender stalled after " +
                             std::to_string(c.buffer.size()) + " bytes");
          ::close(c.fd);
          done = true;
        }
        if (done) {
          std::vector<std::uint8_t>().swap(c.buffer);  // its memory counts no more
          finished[i] = 1;
        }
      }
      std::size_t kept = 0;
      for (std::size_t i = 0; i < m_connections.size(); ++i) {
        if (finished[i]) continue;
        if (kept != i) m_connections[kept] = std::move(m_connections[i]);
        ++kept;
      }
      m_connections.resize(kept);

      for (std::size_t i = 0; i < listenerHandles.size(); ++i) {
        if (fds[1 + i].revents & POLLIN) AcceptAll(listenerHandles[i], fds[1 + i].fd);
      }
    }
  }

  void AcceptAll(std::uint64_t handle, int listenFd) {
    for (;;) {
      const int fd = ::accept4(listenFd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
      if (fd < 0) return;  // EAGAIN: all taken
      if (m_connections.size() >= kMaxConnections) {
        wire::SendReply(fd, wire::kReplyFailed, 0);
        ::close(fd);
        continue;
      }
      Connection c;
      c.fd = fd;
      c.handle = handle;
      ucred cred{};
      socklen_t len = sizeof cred;
      if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) == 0) {
        c.peerPid = cred.pid;
        c.peerUid = cred.uid;
        c.sameUser = cred.uid == ::geteuid();
      }
      if (!c.sameUser) {
        // Refused before anything is read: another user's process gets no
        // memory of ours. The answer is written at once; what it sends is
        // drained unread (and reported) until it closes or the idle bound passes.
        wire::SendReply(fd, wire::kReplyDenied, 0);
        ::shutdown(fd, SHUT_WR);
      }
      const std::uint64_t now = MonotonicMillis();
      c.deadline = now + kConnectionIdleMs;
      c.lastDeadline = now + kConnectionTotalMs;
      m_connections.push_back(std::move(c));
    }
  }

  // Reads what is there; true when the connection is finished with (closed
  // or handed over).
  bool ReadFrom(Connection& c) {
    if (!c.sameUser) {
      char scratch[4096];
      for (;;) {
        const ssize_t n = ::recv(c.fd, scratch, sizeof scratch, 0);
        if (n > 0) {
          if (!c.reported)
            WindowDiagnostic("message for window " + HandleHex(c.handle) + " from process " +
                             std::to_string(c.peerPid) + " of user " + std::to_string(c.peerUid) +
                             " refused: not the window owner's user");
          c.reported = true;
          continue;
        }
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return false;
        ::close(c.fd);
        return true;
      }
    }
    for (;;) {
      const wire::FrameCheck frame = wire::CheckFrame(c.buffer.data(), c.buffer.size());
      if (frame.status == wire::FrameCheck::Malformed) {
        WindowDiagnostic(frame.problem + " from process " + std::to_string(c.peerPid) + " dropped");
        wire::SendReply(c.fd, wire::kReplyFailed, 0);
        ::close(c.fd);
        return true;
      }
      if (frame.status != wire::FrameCheck::NeedMore) return Complete(c, frame);
      const std::size_t want = frame.need;
      const std::size_t old = c.buffer.size();
      // All that has arrived is taken in one read (a large block usually
      // arrives whole), but never more than has arrived, nor more than the
      // frame still needs.
      int queued = 0;
      if (::ioctl(c.fd, FIONREAD, &queued) != 0 || queued < 0) queued = 0;
      const std::size_t chunk = std::min(want - old, std::max(kReadChunk, static_cast<std::size_t>(queued)));
      if (PendingBytes() + chunk > kMaxPendingBytes) {
        WindowDiagnostic("message of " + std::to_string(want) + " bytes from process " + std::to_string(c.peerPid) +
                         " dropped: the receiver holds too much already");
        wire::SendReply(c.fd, wire::kReplyFailed, 0);
        ::close(c.fd);
        return true;
      }
      if (old + chunk > c.buffer.capacity())
        c.buffer.reserve(std::min(want, std::max(old + chunk, 2 * c.buffer.capacity())));
      c.buffer.resize(old + chunk);
      const ssize_t n = ::recv(c.fd, c.buffer.data() + old, chunk, 0);
      if (n > 0) {
        c.buffer.resize(old + static_cast<std::size_t>(n));
        // Progress moves the idle bound, never past the whole-frame bound.
        c.deadline = std::min(MonotonicMillis() + kConnectionIdleMs, c.lastDeadline);
        continue;
      }
      c.buffer.resize(old);
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return false;
      // End of stream: a liveness probe when nothing came, else a sender that gave up.
      ::close(c.fd);
      return true;
    }
  }

  // Bytes held by frames still arriving.
  std::size_t PendingBytes() const {
    std::size_t total = 0;
    for (const auto& c : m_connections) total += c.buffer.capacity();
    return total;
  }

  bool Complete(Connection& c, const wire::FrameCheck& frame) {
    if (frame.status == wire::FrameCheck::Post) {
      Post(c.handle, MessageData{frame.post.msg, frame.post.wParam, frame.post.lParam}, c.fd);
      ::close(c.fd);
      return true;
    }
    const std::size_t offset = static_cast<std::size_t>(frame.data - c.buffer.data());
    auto pending = std::make_unique<PendingCopyData>(c.fd, frame.copyData.sender, frame.copyData.dwData,
                                                     std::move(c.buffer), offset, frame.copyData.cbData);
    std::lock_guard<std::mutex> lock(m_mutex);
    auto it = m_windows.find(c.handle);
    if (it != m_windows.end()) {
      QCoreApplication::postEvent(it->second.target, std::make_unique<CopyDataEvent>(std::move(pending)).release());
    }
    // Otherwise `pending` answers NoWindow as it goes.
    return true;
  }

  std::mutex m_mutex;
  bool m_stop = false;
  std::unordered_map<std::uint64_t, LocalWindow> m_windows;
  std::vector<PendingAdd> m_pendingAdds;
  std::vector<std::uint64_t> m_pendingRemoves;
  // Owned by the receiving thread.
  std::map<std::uint64_t, int> m_listeners;
  std::vector<Connection> m_connections;
  int m_wakeFd = -1;
  std::thread m_thread;
};

std::atomic<bool> g_started{false};

}  // namespace

WindowHub& WindowHub::Instance() {
  static PosixWindowHub hub;
  g_started = true;
  return hub;
}

bool WindowHub::Started() { return g_started; }

}  // namespace os::detail
