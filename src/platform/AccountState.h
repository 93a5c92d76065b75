#pragma once
// The account and session the platform keeps in memory. The login thread
// writes them while the user-interface thread (ribbon, item events, the
// settings dialog) and the heartbeat's starter read them, so every access
// goes through one lock and hands out copies: no caller ever holds a
// reference into a string that another thread may be replacing.

#include <cstdint>
#include <mutex>
#include <string>

class CAccountState {
 public:
  struct Snapshot {
    std::string accountName;
    std::string password;
    std::string serverUrl;
    std::string sessionId;
    std::string downloadUrl;
    std::int32_t userId = -1;
  };

  Snapshot Get() const {
    std::lock_guard<std::mutex> guard(m_lock);
    return m_values;
  }
  // Replaces all values at once: a reader never sees a new account with the
  // old session.
  void Set(const Snapshot& values) {
    std::lock_guard<std::mutex> guard(m_lock);
    m_values = values;
  }

  std::string GetAccountName() const { return Read(&Snapshot::accountName); }
  std::string GetPassword() const { return Read(&Snapshot::password); }
  std::string GetServerUrl() const { return Read(&Snapshot::serverUrl); }
  std::string GetSessionId() const { return Read(&Snapshot::sessionId); }
  std::string GetDownloadUrl() const { return Read(&Snapshot::downloadUrl); }
  std::int32_t GetUserId() const {
    std::lock_guard<std::mutex> guard(m_lock);
    return m_values.userId;
  }

  void SetServerUrl(const std::string& url) { Write(&Snapshot::serverUrl, url); }
  void SetSessionId(const std::string& sessionId) { Write(&Snapshot::sessionId, sessionId); }

 private:
  std::string Read(std::string Snapshot::*member) const {
    std::lock_guard<std::mutex> guard(m_lock);
    return m_values.*member;
  }
  void Write(std::string Snapshot::*member, const std::string& value) {
    std::lock_guard<std::mutex> guard(m_lock);
    m_values.*member = value;
  }

  mutable std::mutex m_lock;
  Snapshot m_values;
};
