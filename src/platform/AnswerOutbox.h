#pragma once
// The user's answers to meeting invitations, kept in a file of the user's
// own until the service has taken them. The mail client's thread only puts
// an answer into the file (Queue); a sender thread of its own sends what the
// file holds, in order, and removes an answer once the service accepted it
// or refused it with a code. A transport failure keeps the answer and tries
// again later (growing waits, bounded); a successful login or heartbeat
// wakes the sender at once.
//
// The file holds no session id (taken at send time) and no password. One
// answer per meeting occurrence (event id and original start): a later
// answer replaces one still waiting. Several processes of one user share the
// file: every change of it is made under a named lock, and only the process
// that holds a second named lock sends, so that no answer goes out twice.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "KernelObjects.h"
#include "ThreadBase.h"

class CServerHelper;

// One waiting answer: the members of the meeting-answer body but the session
// id, and the time the user gave it.
struct OutboxAnswer {
  std::int64_t userId = 0;
  std::int64_t shareUserId = 0;
  std::int64_t eventId = 0;
  std::int32_t status = 0;
  std::int64_t ori_start = 0;
  std::int64_t givenAt = 0;  // seconds since 1970
  bool operator==(const OutboxAnswer&) const = default;
};

// Waits and limits of the sender. Production keeps the defaults; tests
// shorten them.
struct OutboxTimings {
  std::uint32_t firstRetryMs = 5000;    // after the first transport failure
  std::uint32_t maxRetryMs = 300000;    // the waits double up to this
  std::int64_t maxAgeSeconds = 14 * 86400;  // an older answer is dropped
};

class CAnswerOutbox : public CThreadBase {
 public:
  static constexpr const char* kFileName = "ConfAnswerOutbox.json";
  static constexpr std::int64_t kDefaultMaxAgeDays = 14;
  // A bound on the file; the oldest answers go first (logged).
  static constexpr std::size_t kMaxAnswers = 2000;
  // Longest wait of the mail client's thread for another process's change of
  // the file (a change takes milliseconds).
  static constexpr std::uint32_t kFileLockWaitMs = 2000;
  // Longest wait of Stop for the sender (a send in flight is cancelled).
  static constexpr std::uint32_t kStopWaitMs = 1000;

  // The session the sender may use, or nothing while there is none that the
  // service confirmed (no login yet, heartbeat given up).
  struct Session {
    std::string sessionId;
    std::int32_t userId = -1;
  };
  using SessionSource = std::function<std::optional<Session>()>;

  explicit CAnswerOutbox(CServerHelper& helper);
  ~CAnswerOutbox() override;

  // Binds the file (in the per-user data folder) and its locks. Not while
  // the sender runs.
  void SetFile(const std::string& path);
  const std::string& GetFile() const { return m_strFile; }
  void SetSessionSource(SessionSource source);
  void SetTimings(const OutboxTimings& timings);
  OutboxTimings GetTimings() const;

  // Puts the answer into the file (replacing a waiting answer of the same
  // occurrence) and wakes the sender. Returns at once; false (logged) when
  // the file could not be written.
  bool Queue(const OutboxAnswer& answer);
  // What the file holds now, in sending order.
  std::vector<OutboxAnswer> Pending();

  // Starts the sender (1 when it runs). It sends what is waiting as soon as
  // the session source offers a session.
  int Start();
  // Wakes the sender now (a login or heartbeat succeeded) and forgets the
  // current back-off.
  void Wake();
  // Ends the sender: a send in flight is cancelled and its answer stays in
  // the file. Bounded by kStopWaitMs.
  void Stop();
  // The first half of Stop without its wait (a later Stop collects the
  // thread): lets the disconnection end the sender and the login together.
  void RequestStop();

 protected:
  std::uint32_t ThreadCallbackFunc(std::uint32_t param) override;
  void OnThreadEnd() override {}

 private:
  enum class PassResult { Done, Retry };
  // The file's answers; a damaged file is set aside (renamed) with a log
  // line. Called under the file lock.
  std::vector<OutboxAnswer> LoadLocked();
  bool SaveLocked(const std::vector<OutboxAnswer>& answers);
  // Runs `change` on the file's answers under the file lock and writes them
  // back when it returns true. False when the lock or the write failed.
  bool Modify(const std::function<bool(std::vector<OutboxAnswer>&)>& change, std::uint32_t lockWaitMs);
  PassResult SendPass();
  // Removes `sent` unless it was replaced meanwhile.
  void Remove(const OutboxAnswer& sent);

  CServerHelper& m_helper;
  std::string m_strFile;
  std::unique_ptr<os::NamedMutex> m_pFileLock;
  std::unique_ptr<os::NamedMutex> m_pSendLock;
  mutable std::mutex m_lock;  // guards the session source and the timings
  SessionSource m_sessionSource;
  OutboxTimings m_timings;
  std::atomic<bool> m_bStop{false};  // also cancels a send in flight
  std::atomic<bool> m_bWoken{false};
};
