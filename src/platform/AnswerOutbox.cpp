#include "AnswerOutbox.h"

#include <json/json.h>

#include <algorithm>
#include <cstdio>

#include "FileSystem.h"
#include "Json.h"
#include "LumenHttpRequest.h"
#include "PluginLog.h"
#include "ServerHelper.h"
#include "Time.h"

namespace {

// The lock names follow the file, so that two data folders (two users, or
// tests side by side) never share them. FNV-1a: the same in every build.
std::string LockSuffix(const std::string& path) {
  std::uint64_t h = 1469598103934665603ull;
  for (unsigned char c : path) {
    h ^= c;
    h *= 1099511628211ull;
  }
  char text[17];
  std::snprintf(text, sizeof text, "%016llx", static_cast<unsigned long long>(h));
  return text;
}

// Holds a named mutex from a successful wait to the end of the scope.
class CMutexHold {
 public:
  CMutexHold(os::NamedMutex* mutex, std::uint32_t waitMs) : m_pMutex(mutex) {
    if (!m_pMutex) return;
    const os::WaitResult r = m_pMutex->Wait(waitMs);
    // Abandoned: a process ended while holding it; the file was replaced
    // atomically, so what it holds is whole.
    m_bHeld = r == os::WaitResult::Signaled || r == os::WaitResult::Abandoned;
  }
  ~CMutexHold() {
    if (m_bHeld) m_pMutex->Release();
  }
  CMutexHold(const CMutexHold&) = delete;
  CMutexHold& operator=(const CMutexHold&) = delete;
  bool Held() const { return m_bHeld; }

 private:
  os::NamedMutex* m_pMutex;
  bool m_bHeld = false;
};

constexpr const char* kMembers[] = {"userId", "shareUserId", "eventId", "status", "ori_start", "givenAt"};

Json::Value ToJson(const OutboxAnswer& a) {
  Json::Value v(Json::objectValue);
  v["userId"] = Json::Int64(a.userId);
  v["shareUserId"] = Json::Int64(a.shareUserId);
  v["eventId"] = Json::Int64(a.eventId);
  v["status"] = a.status;
  v["ori_start"] = Json::Int64(a.ori_start);
  v["givenAt"] = Json::Int64(a.givenAt);
  return v;
}

bool FromJson(const Json::Value& v, OutboxAnswer& a) {
  if (!v.isObject()) return false;
  for (const char* name : kMembers)
    if (!v.isMember(name) || !v[name].isInt64()) return false;
  if (!v["status"].isInt()) return false;
  a.userId = v["userId"].asInt64();
  a.shareUserId = v["shareUserId"].asInt64();
  a.eventId = v["eventId"].asInt64();
  a.status = v["status"].asInt();
  a.ori_start = v["ori_start"].asInt64();
  a.givenAt = v["givenAt"].asInt64();
  return true;
}

bool SameOccurrence(const OutboxAnswer& a, const OutboxAnswer& b) {
  return a.userId == b.userId && a.eventId == b.eventId && a.ori_start == b.ori_start;
}

long long LL(std::int64_t v) { return static_cast<long long>(v); }

}  // namespace

CAnswerOutbox::CAnswerOutbox(CServerHelper& helper) : m_helper(helper) {}

CAnswerOutbox::~CAnswerOutbox() {
  m_bStop = true;
  StopAndJoinThread();
}

void CAnswerOutbox::SetFile(const std::string& path) {
  m_strFile = path;
  const std::string suffix = LockSuffix(path);
  os::KernelObjects& objects = os::KernelObjects::Default();
  os::OpenResult result = os::OpenResult::Failed;
  m_pFileLock = objects.CreateMutex("Local\\VeloAnswerOutboxFile_" + suffix, false, &result);
  if (!m_pFileLock) LOG_ERROR("CAnswerOutbox::SetFile() file lock not made: %d", static_cast<int>(result));
  m_pSendLock = objects.CreateMutex("Local\\VeloAnswerOutboxSend_" + suffix, false, &result);
  if (!m_pSendLock) LOG_ERROR("CAnswerOutbox::SetFile() send lock not made: %d", static_cast<int>(result));
}

void CAnswerOutbox::SetSessionSource(SessionSource source) {
  std::lock_guard<std::mutex> guard(m_lock);
  m_sessionSource = std::move(source);
}

void CAnswerOutbox::SetTimings(const OutboxTimings& timings) {
  std::lock_guard<std::mutex> guard(m_lock);
  m_timings = timings;
}

OutboxTimings CAnswerOutbox::GetTimings() const {
  std::lock_guard<std::mutex> guard(m_lock);
  return m_timings;
}

std::vector<OutboxAnswer> CAnswerOutbox::LoadLocked() {
  std::vector<OutboxAnswer> answers;
  if (m_strFile.empty() || !os::FileExists(m_strFile)) return answers;
  const std::optional<std::string> text = os::ReadFile(m_strFile);
  Json::Value root;
  std::string error = text ? std::string() : std::string("unreadable");
  bool damaged = !text || !os::ParseJson(*text, root, &error) || !root.isObject() || !root["answers"].isArray();
  if (!damaged) {
    for (const Json::Value& v : root["answers"]) {
      OutboxAnswer a;
      if (FromJson(v, a))
        answers.push_back(a);
      else
        damaged = true;  // the others are kept; the file is set aside whole
    }
    if (damaged) error = "an answer without its members";
  }
  if (damaged) {
    // Kept for a look, never read again; what could be read is written back.
    const std::string aside = m_strFile + ".damaged-" + std::to_string(os::UnixTime());
    const bool moved = os::RenameFile(m_strFile, aside);
    LOG_ERROR("CAnswerOutbox::Load() damaged outbox (%s) set aside as %s%s, %d answers kept", error.c_str(),
              aside.c_str(), moved ? "" : " FAILED", static_cast<int>(answers.size()));
    // Left in place when it could not be moved: the next write replaces it.
    if (moved && !answers.empty()) SaveLocked(answers);
  }
  return answers;
}

bool CAnswerOutbox::SaveLocked(const std::vector<OutboxAnswer>& answers) {
  Json::Value root(Json::objectValue);
  root["answers"] = Json::Value(Json::arrayValue);
  for (const OutboxAnswer& a : answers) root["answers"].append(ToJson(a));
  Json::StreamWriterBuilder writer;
  writer["indentation"] = " ";
  std::string why;
  if (!os::PrepareOwnerOnlyFolder(os::DirName(m_strFile), &why)) {
    LOG_ERROR("CAnswerOutbox::Save() folder of %s refused: %s", m_strFile.c_str(), why.c_str());
    return false;
  }
  // Written whole to a new file and renamed over the old one: a crash or a
  // full disk leaves the old file as it was.
  if (!os::WriteFileAtomic(m_strFile, Json::writeString(writer, root) + "\n", os::FileMode::OwnerOnly,
                           os::Durability::Durable)) {
    LOG_ERROR("CAnswerOutbox::Save() %s not written", m_strFile.c_str());
    return false;
  }
  return true;
}

bool CAnswerOutbox::Modify(const std::function<bool(std::vector<OutboxAnswer>&)>& change, std::uint32_t lockWaitMs) {
  if (m_strFile.empty()) {
    LOG_ERROR("CAnswerOutbox::Modify() no outbox file");
    return false;
  }
  const CMutexHold hold(m_pFileLock.get(), lockWaitMs);
  if (!hold.Held()) {
    LOG_ERROR("CAnswerOutbox::Modify() outbox %s is locked", m_strFile.c_str());
    return false;
  }
  std::vector<OutboxAnswer> answers = LoadLocked();
  if (!change(answers)) return true;
  return SaveLocked(answers);
}

bool CAnswerOutbox::Queue(const OutboxAnswer& answer) {
  bool replaced = false;
  const bool saved = Modify(
      [&](std::vector<OutboxAnswer>& answers) {
        const auto old = std::find_if(answers.begin(), answers.end(),
                                      [&](const OutboxAnswer& a) { return SameOccurrence(a, answer); });
        if (old != answers.end()) {
          answers.erase(old);
          replaced = true;
        }
        answers.push_back(answer);
        while (answers.size() > kMaxAnswers) {
          LOG_ERROR("CAnswerOutbox::Queue() outbox full, dropped eventid[%lld] ori_start[%lld] status[%d]",
                    LL(answers.front().eventId), LL(answers.front().ori_start), answers.front().status);
          answers.erase(answers.begin());
        }
        return true;
      },
      kFileLockWaitMs);
  if (saved)
    LOG_INFO("CAnswerOutbox::Queue() eventid[%lld] ori_start[%lld] status[%d] queued%s", LL(answer.eventId),
             LL(answer.ori_start), answer.status, replaced ? ", replacing the waiting answer" : "");
  else
    LOG_ERROR("CAnswerOutbox::Queue() eventid[%lld] ori_start[%lld] status[%d] NOT queued", LL(answer.eventId),
              LL(answer.ori_start), answer.status);
  Wake();
  return saved;
}

std::vector<OutboxAnswer> CAnswerOutbox::Pending() {
  std::vector<OutboxAnswer> out;
  Modify(
      [&](std::vector<OutboxAnswer>& answers) {
        out = answers;
        return false;
      },
      kFileLockWaitMs);
  return out;
}

int CAnswerOutbox::Start() {
  if (CLumenHttpRequest::AllTransfersCancelled()) return 0;  // the process is ending
  // A sender of an earlier connection is collected first.
  if (HasPendingRun() && !WaitThreadEndBounded(kStopWaitMs)) return 0;
  m_bStop = false;
  m_bWoken = true;  // a first pass over what an earlier run left
  return StartThread(0, 1000);
}

void CAnswerOutbox::Wake() {
  m_bWoken = true;
  GetStopEvent().Set();
}

void CAnswerOutbox::RequestStop() {
  m_bStop = true;
  GetStopEvent().Set();
}

void CAnswerOutbox::Stop() {
  RequestStop();
  if (!WaitThreadEndBounded(kStopWaitMs)) LOG_ERROR("CAnswerOutbox::Stop() sender has not ended");
}

void CAnswerOutbox::Remove(const OutboxAnswer& sent) {
  Modify(
      [&](std::vector<OutboxAnswer>& answers) {
        // A newer answer of the same occurrence that came meanwhile stays.
        const auto it = std::find(answers.begin(), answers.end(), sent);
        if (it == answers.end()) return false;
        answers.erase(it);
        return true;
      },
      kFileLockWaitMs);
}

CAnswerOutbox::PassResult CAnswerOutbox::SendPass() {
  // Only one process of the user sends; the other tries again later.
  const CMutexHold sending(m_pSendLock.get(), 0);
  if (!sending.Held()) return PassResult::Retry;
  std::optional<Session> session;
  {
    std::lock_guard<std::mutex> guard(m_lock);
    if (m_sessionSource) session = m_sessionSource();
  }
  const OutboxTimings timings = GetTimings();
  for (;;) {
    if (m_bStop) return PassResult::Done;
    const std::int64_t now = os::UnixTime();
    std::optional<OutboxAnswer> next;
    const bool read = Modify(
        [&](std::vector<OutboxAnswer>& answers) {
          bool changed = false;
          for (auto it = answers.begin(); it != answers.end();) {
            if (now - it->givenAt > timings.maxAgeSeconds) {
              LOG_ERROR("CAnswerOutbox::Send() eventid[%lld] ori_start[%lld] status[%d] dropped: waiting since "
                        "%lld, longer than %lld s",
                        LL(it->eventId), LL(it->ori_start), it->status, LL(it->givenAt), LL(timings.maxAgeSeconds));
              it = answers.erase(it);
              changed = true;
              continue;
            }
            // Another user's answer waits for that user's session.
            if (!next && session && it->userId == session->userId) next = *it;
            ++it;
          }
          return changed;
        },
        kFileLockWaitMs);
    if (!read) return PassResult::Retry;  // the file is busy or cannot be written
    if (!next || !session) return PassResult::Done;

    ConfAnswerInfo info;
    info.sessionId = session->sessionId;
    info.userId = next->userId;
    info.shareUserId = next->shareUserId;
    info.eventId = next->eventId;
    info.status = next->status;
    info.ori_start = next->ori_start;
    ConfAnswerResult result;
    result.code = -1;
    // Off the mail client's thread: the transfers' own time-out applies.
    const bool accepted = m_helper.RequestConfAnswer(info, result, 0);
    if (accepted) {
      LOG_INFO("CAnswerOutbox::Send() eventid[%lld] ori_start[%lld] status[%d] sent", LL(next->eventId),
               LL(next->ori_start), next->status);
      Remove(*next);
      continue;
    }
    if (result.replied && !m_bStop) {
      // The service will not take it later either.
      LOG_ERROR("CAnswerOutbox::Send() eventid[%lld] ori_start[%lld] status[%d] dropped: refused with code[%d]",
                LL(next->eventId), LL(next->ori_start), next->status, result.code);
      Remove(*next);
      continue;
    }
    LOG_INFO("CAnswerOutbox::Send() eventid[%lld] ori_start[%lld] status[%d] kept for retry", LL(next->eventId),
             LL(next->ori_start), next->status);
    return PassResult::Retry;
  }
}

std::uint32_t CAnswerOutbox::ThreadCallbackFunc(std::uint32_t) {
  // A stop also ends a send in flight.
  const CTransferScope scope(&m_bStop);
  LOG_INFO("CAnswerOutbox::ThreadCallbackFunc():start");
  std::uint32_t backoffMs = 0;
  while (!m_bStop) {
    m_bWoken = false;
    const PassResult result = SendPass();
    if (m_bStop) break;
    const OutboxTimings timings = GetTimings();
    std::uint32_t waitMs = os::kInfinite;  // nothing to do until woken
    if (result == PassResult::Retry) {
      backoffMs = backoffMs == 0 ? timings.firstRetryMs
                                 : static_cast<std::uint32_t>(std::min<std::uint64_t>(std::uint64_t(backoffMs) * 2,
                                                                                      timings.maxRetryMs));
      waitMs = backoffMs;
    } else {
      backoffMs = 0;
    }
    // The stop event is auto-reset and keeps a Set that came before the wait.
    GetStopEvent().Wait(waitMs);
    if (m_bWoken) backoffMs = 0;  // a login or heartbeat: the service is back
  }
  LOG_INFO("CAnswerOutbox::ThreadCallbackFunc():end!");
  return 0;
}
