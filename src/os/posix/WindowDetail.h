#pragma once
// Private parts of the POSIX windows: the frames exchanged over a window's
// Unix-domain socket and the process-wide receiver that accepts them.
//
// One frame per connection. The sender connects to the window's socket,
// writes one request frame (Post or CopyData) and reads one Reply frame:
//   Post:     queued at the window (or refused); the reply comes at once.
//   CopyData: the reply comes after the window procedure has handled it.
// A connection closed without a frame is a liveness probe (FindWindow).
// Both ends are processes of one machine: fields are in native byte order.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <QEvent>

class QObject;
class QThread;

namespace os::detail {

namespace wire {

inline constexpr std::uint32_t kMagic = 0x314D5756;  // "VWM1"

enum Kind : std::uint32_t { kPost = 1, kCopyData = 2, kReply = 3 };

struct Header {
  std::uint32_t magic = kMagic;
  std::uint32_t kind = 0;
  std::uint32_t length = 0;  // bytes following the header
};

struct PostBody {
  std::uint32_t msg = 0;
  std::uint32_t reserved = 0;
  std::uint64_t wParam = 0;
  std::int64_t lParam = 0;
};

// Followed by cbData bytes.
struct CopyDataHead {
  std::uint64_t sender = 0;
  std::uint64_t dwData = 0;
  std::uint32_t cbData = 0;
  std::uint32_t reserved = 0;
};

enum ReplyStatus : std::uint32_t { kReplyOk = 0, kReplyNoWindow = 1, kReplyDenied = 2, kReplyFailed = 3 };

struct ReplyBody {
  std::uint32_t status = kReplyFailed;
  std::uint32_t reserved = 0;
  std::int64_t result = 0;
};

static_assert(sizeof(Header) == 12 && sizeof(PostBody) == 24 && sizeof(CopyDataHead) == 24 &&
              sizeof(ReplyBody) == 16);

// What the bytes received so far on a connection make up. A frame is the
// header and exactly `length` bytes more; anything else is malformed.
struct FrameCheck {
  enum Status { NeedMore, Post, CopyData, Malformed } status = NeedMore;
  std::size_t need = 0;           // NeedMore: the bytes the frame takes, as far as known
  PostBody post;                  // Post
  CopyDataHead copyData;          // CopyData, followed by `data`
  const std::uint8_t* data = nullptr;  // cbData bytes inside the checked bytes
  std::string problem;            // Malformed
};
FrameCheck CheckFrame(const std::uint8_t* bytes, std::size_t size);

// Sends a Reply frame without blocking or raising SIGPIPE; false when the
// peer is gone.
bool SendReply(int fd, ReplyStatus status, std::int64_t result);

}  // namespace wire

// A window handle as the 16 hex digits of its socket's file name.
std::string HandleHex(std::uint64_t handle);

// Qt events by which the receiver hands messages to a window's thread.
int MessageEventType();
int CopyDataEventType();

struct MessageData {
  std::uint32_t msg = 0;
  std::uint64_t wParam = 0;
  std::int64_t lParam = 0;
};

// A copy-data message waiting for its window procedure. Owns the sender's
// connection: the reply goes back through it once; a message dropped
// unhandled answers NoWindow.
class PendingCopyData {
 public:
  // The block is `size` bytes at `offset` of `frame` (the frame as received:
  // kept whole rather than copied out).
  PendingCopyData(int fd, std::uint64_t sender, std::uint64_t dwData, std::vector<std::uint8_t> frame,
                  std::size_t offset, std::size_t size);
  ~PendingCopyData();
  PendingCopyData(const PendingCopyData&) = delete;
  PendingCopyData& operator=(const PendingCopyData&) = delete;

  std::uint64_t sender() const { return m_sender; }
  std::uint64_t dwData() const { return m_dwData; }
  const std::uint8_t* data() const { return m_size ? m_frame.data() + m_offset : nullptr; }
  std::size_t size() const { return m_size; }
  void Reply(wire::ReplyStatus status, std::int64_t result);

 private:
  int m_fd;
  std::uint64_t m_sender, m_dwData;
  std::vector<std::uint8_t> m_frame;
  std::size_t m_offset, m_size;
};

class MessageEvent : public QEvent {
 public:
  explicit MessageEvent(const MessageData& data) : QEvent(static_cast<QEvent::Type>(MessageEventType())), m_data(data) {}
  const MessageData& data() const { return m_data; }

 private:
  MessageData m_data;
};

class CopyDataEvent : public QEvent {
 public:
  explicit CopyDataEvent(std::unique_ptr<PendingCopyData> pending)
      : QEvent(static_cast<QEvent::Type>(CopyDataEventType())), m_pending(std::move(pending)) {}
  PendingCopyData& pending() { return *m_pending; }

 private:
  std::unique_ptr<PendingCopyData> m_pending;
};

// The process's receiver: one background thread that accepts connections on
// every window socket of the process, checks the peer's user, reads frames
// and posts them as Qt events to the window's object.
class WindowHub {
 public:
  static WindowHub& Instance();
  // True when the hub has been started (some window was created).
  static bool Started();

  // Takes the listening socket. Messages for `handle` go to `target`.
  virtual void AddWindow(std::uint64_t handle, int listenFd, QObject* target, QThread* thread) = 0;
  // After it returns no event is posted for `handle` any more.
  virtual void RemoveWindow(std::uint64_t handle) = 0;

  struct LocalWindow {
    QObject* target = nullptr;
    QThread* thread = nullptr;
  };
  // A window of this process, or a null target.
  virtual LocalWindow FindLocal(std::uint64_t handle) = 0;
  // Queues a message at a window of this process; false when it is not one.
  virtual bool PostLocal(std::uint64_t handle, const MessageData& message) = 0;

  virtual ~WindowHub() = default;

 protected:
  WindowHub() = default;
};

// Diagnostics of the window layer (see WindowSystem::SetDiagnosticHandler).
void WindowDiagnostic(const std::string& text);
void SetWindowDiagnosticHandler(std::function<void(const std::string&)> handler);

}  // namespace os::detail
