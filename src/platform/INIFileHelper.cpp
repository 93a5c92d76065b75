/*
 * Reads and writes single INI values through the platform's profile layer for one bound file, logs
 * every access with secret values masked, and builds the account settings and service-address
 * files on it. Reads go ReadString or ReadInt, then ReadProfile, then the profile layer. Writes go
 * WriteString into WriteStrings, which checks every value for line breaks before it logs or
 * writes, so a batch lands in a single profile write or not at all. The owner-only flag shared by
 * IsOwnFile and WriteStrings makes reads skip a file or folder that fails the ownership check and
 * makes writes prepare the folder owner-only first.
 */
#include "INIFileHelper.h"

#include <cstdio>
#include <cstdlib>

#include "FileSystem.h"
#include "PluginLog.h"
#include "Profile.h"
#include "Scramble.h"
#include "Text.h"
#include "Time.h"

namespace {

// What the profile functions report as the thread's last error.
constexpr int kErrorSuccess = 0;
constexpr int kErrorFileNotFound = 2;

// Whole values: a buffer no real value fills (the profile layer allocates
// only what the value needs).
constexpr std::size_t kWholeValueChars = std::size_t(1) << 20;

// The buffer counts the terminator, so kIniReadLimit 63 asks for 64 units; maxChars 0 asks for the
// large whole-value buffer instead.
std::string ReadProfile(const std::string& section, const std::string& key, const std::string& def,
                        const std::string& file, std::size_t maxChars, bool& found) {
  const std::size_t buffer = maxChars > 0 ? maxChars + 1 : kWholeValueChars;
  return os::Profile::Default().GetString(section, key, def, file, buffer, &found);
}

// The returned pointer is into `value` for ordinary keys, so it is only valid while that string
// lives, which is the log call here.
const char* Shown(const std::string& key, const std::string& value) {
  return CINIFileHelper::IsSecretKey(key) ? "******" : value.c_str();
}

// Skips blanks and an optional sign, then takes decimal digits up to the first non-digit: "  -7x"
// gives -7, "12abc" gives 12, and "" or "abc" gives 0.
std::int32_t LeadingInt(const std::string& text) {
  std::size_t i = 0;
  while (i < text.size() && (text[i] == ' ' || text[i] == '\t')) ++i;
  bool negative = false;
  if (i < text.size() && (text[i] == '-' || text[i] == '+')) negative = text[i++] == '-';
  std::int64_t v = 0;
  for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
    v = v * 10 + (text[i] - '0');
    // 2147483648 is the magnitude of INT32_MIN, so "-2147483648" is still exact. "-2147483649"
    // stops at 2147483649, is negated and clamps to INT32_MIN below.
    if (v > 2147483648LL) break;  // saturate like the C runtime
  }
  if (negative) v = -v;
  if (v > INT32_MAX) return INT32_MAX;
  if (v < INT32_MIN) return INT32_MIN;
  return static_cast<std::int32_t>(v);
}

}  // namespace

bool CINIFileHelper::IsSecretKey(const std::string& key) {
  for (const char* secret : {"AccountPwd", "SessionID", "SessionID2", "UserID"})
    if (os::EqualsNoCase(key, secret)) return true;
  return false;
}

// A missing file is only logged, so the path can be bound before the file is first written.
bool CINIFileHelper::SetFile(const std::string& path) {
  LOG_INFO("config file:%s", path.c_str());
  if (!os::FileExists(path)) LOG_ERROR("config file does not exist!");
  m_strFile = path;
  return true;
}

bool CINIFileHelper::IsOwnFile() {
  if (!m_bOwnerOnly) return true;
  std::string why;
  const std::string folder = os::DirName(m_strFile);
  // An empty folder means a bare file name, so only the file itself is checked; `why` receives the
  // reason of whichever check failed.
  if ((folder.empty() || os::CheckOwnEntry(folder, &why)) && os::CheckOwnEntry(m_strFile, &why)) return true;
  LOG_ERROR("CINIFileHelper: %s refused: %s", m_strFile.c_str(), why.c_str());
  return false;
}

std::string CINIFileHelper::ReadString(const std::string& section, const std::string& key,
                                       const std::string& defaultValue, std::size_t maxChars) {
  bool found = false;
  std::string value =
      ReadProfile(section, key, defaultValue, IsOwnFile() ? m_strFile : std::string(), maxChars, found);
  LOG_INFO("rdini[%s], Key[%s], rst[%s]:%d", section.c_str(), key.c_str(), Shown(key, value),
           found ? kErrorSuccess : kErrorFileNotFound);
  return value;
}

bool CINIFileHelper::WriteString(const std::string& value, const std::string& section, const std::string& key) {
  return WriteStrings({{section, key, value}});
}

bool CINIFileHelper::WriteStrings(const std::vector<Value>& values) {
  // Every value is checked before any is logged or written, so one bad value refuses the whole
  // batch.
  for (const Value& v : values) {
    if (v.value.find_first_of("\r\n") != std::string::npos) {
      // A line break would start new lines (keys, sections) in the file.
      LOG_ERROR("CINIFileHelper::WriteString() value with a line break refused, Section[%s], Key[%s]",
                v.section.c_str(), v.key.c_str());
      return false;
    }
  }
  std::vector<os::ProfileEntry> entries;
  for (const Value& v : values) {
    LOG_INFO("wrini[%s], Key[%s], value[%s]", v.section.c_str(), v.key.c_str(), Shown(v.key, v.value));
    entries.push_back({v.section, v.key, v.value});
  }
  // This runs before the profile write, so a refused folder or file leaves the file untouched.
  if (m_bOwnerOnly && !m_strFile.empty()) {
    // The folder may have been made readable by others earlier (the plugin
    // log creates it at start); the secrets' folder is the owner's only, and
    // a link or another user's folder or file is never written through.
    const std::string folder = os::DirName(m_strFile);
    std::string why;
    if ((!folder.empty() && !os::PrepareOwnerOnlyFolder(folder, &why)) || !os::CheckOwnEntry(m_strFile, &why)) {
      LOG_ERROR("CINIFileHelper: %s refused: %s", m_strFile.c_str(), why.c_str());
      return false;
    }
  }
  if (!os::Profile::Default().WriteStrings(entries, m_strFile)) {
    // The probe only chooses the log text; both branches return false.
    if (!os::CanOpenForWriting(m_strFile))
      LOG_INFO("Ini file only read:%s", m_strFile.c_str());
    else
      LOG_INFO("Ini file writes fail:%s", m_strFile.c_str());
    return false;
  }
  // Runs only after a successful write, so a file the write has just created also ends up
  // owner-only.
  if (m_bOwnerOnly) os::SetOwnerOnly(m_strFile);
  return true;
}

std::int32_t CINIFileHelper::ReadInt(const std::string& section, const std::string& key) {
  bool found = false;
  // The default "-1" parses back to -1, so a missing key reads as -1, while a present but
  // non-numeric value reads as 0.
  const std::string text = ReadProfile(section, key, "-1", IsOwnFile() ? m_strFile : std::string(), 0, found);
  LOG_INFO("Section[%s], Key[%s], result[%s]:%d", section.c_str(), key.c_str(), text.c_str(),
           found ? kErrorSuccess : kErrorFileNotFound);
  return LeadingInt(text);
}

bool CINIFileHelper::WriteInt(const std::string& section, const std::string& key, std::int32_t value) {
  return WriteString(std::to_string(value), section, key);
}

// ---------------------------------------------------------------------------

namespace {
constexpr const char* kAccount = "Account";
}

// Setting.ini holds the password and session, so every read and write of this class goes through
// the owner-only checks.
CSettingInfoFile::CSettingInfoFile() { SetOwnerOnly(true); }

std::string CSettingInfoFile::GetAccountName() { return ReadString(kAccount, "AccountName", ""); }
bool CSettingInfoFile::SetAccountName(const std::string& name) { return WriteString(name, kAccount, "AccountName"); }

std::string CSettingInfoFile::GetAccountPwd() { return UnscrambleText(ReadString(kAccount, "AccountPwd", "")); }
bool CSettingInfoFile::SetAccountPwd(const std::string& pwd) {
  return WriteString(ScrambleText(pwd), kAccount, "AccountPwd");
}

std::string CSettingInfoFile::GetSessionID() {
  const std::string part1 = ReadString(kAccount, "SessionID", "");
  const std::string part2 = ReadString(kAccount, "SessionID2", "");
  // Joins the two halves written by AppendSession, in order, before unscrambling.
  return UnscrambleText(part1 + part2);
}

namespace {

// The scrambled session id in its two halves, then the time stamp. The
// scrambled form has only letters from 'A' upwards (no surrogates), so
// splitting by UTF-16 units cuts between whole characters.
void AppendSession(std::vector<CINIFileHelper::Value>& out, const std::string& sessionId) {
  const std::u16string scrambled = os::Utf8ToUtf16Lossy(ScrambleText(sessionId));
  // An odd length puts the extra unit in the second half: 9 units split as 4 and 5.
  const std::size_t half = scrambled.size() / 2;
  // Keeps the low 32 bits of the Unix time and reinterprets them as signed, so
  // GetSessionIDUpdateTime reads back this same value through ReadInt.
  const auto now = static_cast<std::int32_t>(static_cast<std::uint32_t>(os::UnixTime() & 0xFFFFFFFF));
  out.push_back({kAccount, "SessionID", os::Utf16ToUtf8Lossy(scrambled.substr(0, half))});
  out.push_back({kAccount, "SessionID2", os::Utf16ToUtf8Lossy(scrambled.substr(half))});
  out.push_back({kAccount, "SessionIDUpdateTime", std::to_string(now)});
}

}  // namespace

bool CSettingInfoFile::SetSessionID(const std::string& sessionId) {
  // The raw id must be checked here: its scrambled form holds only letters from 'A' upwards, so
  // WriteStrings's own check would let it pass.
  if (sessionId.find_first_of("\r\n") != std::string::npos) {
    LOG_ERROR("CSettingInfoFile::SetSessionID() session id with a line break refused");
    return false;
  }
  std::vector<Value> values;
  AppendSession(values, sessionId);
  return WriteStrings(values);
}

bool CSettingInfoFile::SetAccount(const std::string& name, const std::string& pwd) {
  // Both values go in one WriteStrings call, so the name and the password are never stored from
  // different calls.
  return WriteStrings({{kAccount, "AccountName", name}, {kAccount, "AccountPwd", ScrambleText(pwd)}});
}

bool CSettingInfoFile::SetAccountRecord(const AccountRecord& r) {
  if (r.sessionId.find_first_of("\r\n") != std::string::npos) {
    LOG_ERROR("CSettingInfoFile::SetSessionID() session id with a line break refused");
    return false;
  }
  // Account, password, server address, the three session values, user id and download address are
  // written together in one replacement of the file.
  std::vector<Value> values{{kAccount, "AccountName", r.accountName},
                            {kAccount, "AccountPwd", ScrambleText(r.password)},
                            {kAccount, "ServerUrl", r.serverUrl}};
  AppendSession(values, r.sessionId);
  values.push_back({kAccount, "UserID", ScrambleText(std::to_string(r.userId))});
  values.push_back({kAccount, "OrraDownloadUrl", r.downloadUrl});
  return WriteStrings(values);
}

std::int32_t CSettingInfoFile::GetSessionIDUpdateTime() { return ReadInt(kAccount, "SessionIDUpdateTime"); }

// A missing key unscrambles an empty text, and LeadingInt turns that into 0.
std::int32_t CSettingInfoFile::GetUserID() { return LeadingInt(UnscrambleText(ReadString(kAccount, "UserID", ""))); }
bool CSettingInfoFile::SetUserID(std::int32_t userId) {
  return WriteString(ScrambleText(std::to_string(userId)), kAccount, "UserID");
}

std::string CSettingInfoFile::GetServerUrl() { return ReadString(kAccount, "ServerUrl", ""); }
bool CSettingInfoFile::SetServerUrl(const std::string& url) { return WriteString(url, kAccount, "ServerUrl"); }

std::string CSettingInfoFile::GetOrraDownloadUrl() { return ReadString(kAccount, "OrraDownloadUrl", ""); }
bool CSettingInfoFile::SetOrraDownloadUrl(const std::string& url) {
  return WriteString(url, kAccount, "OrraDownloadUrl");
}

bool CSettingInfoFile::SetUpgradeCheckUrl(const std::string& url) {
  return WriteString(url, kAccount, "UpgradeCheckUrl");
}
bool CSettingInfoFile::SetUpgradeDownUrl(const std::string& url) {
  return WriteString(url, kAccount, "UpgradeDownUrl");
}

std::string CSettingInfoFile::GetMachineId() {
  std::string id = ReadString("System", "MAC", "");
  if (!id.empty()) return id;
  // The two seeds differ (now/2 and now), so the two five-digit parts usually differ. The id is
  // returned even when the write fails, and the next call may then create a new one.
  const auto now = static_cast<unsigned>(static_cast<std::uint64_t>(os::UnixTime()) & 0xFFFFFFFFu);
  std::srand(now / 2);
  const int a = std::rand();
  std::srand(now);
  const int b = std::rand();
  char text[32];
  std::snprintf(text, sizeof text, "%05d-%05d-plug", a % 100000, b % 100000);
  id = text;
  WriteString(id, "System", "MAC");
  return id;
}

// ---------------------------------------------------------------------------

namespace {
constexpr const char* kInterface = "Interface";
}

std::string CInterfaceFile::GetLookupInterface() {
  return ReadString(kInterface, "LookupInterface", kDefaultLookupInterface);
}
std::string CInterfaceFile::GetLoginInterface() {
  return ReadString(kInterface, "LoginInterface", kDefaultLoginInterface);
}
std::string CInterfaceFile::GetHeartBeatInterface() {
  return ReadString(kInterface, "HeartBeatInterface", kDefaultHeartBeatInterface);
}
std::string CInterfaceFile::GetConfAnswerInterface() { return ReadString(kInterface, "ConfAnswer", kDefaultConfAnswer); }
std::string CInterfaceFile::GetConfSettingInterface() {
  return ReadString(kInterface, "ConfSettingInterface", kDefaultConfSettingInterface);
}
std::string CInterfaceFile::GetConfSettingUpdateInterface() {
  return ReadString(kInterface, "ConfSettingUpdateInterface", kDefaultConfSettingUpdateInterface);
}
std::string CInterfaceFile::GetCABundle() { return ReadString(kInterface, "CABundle", ""); }

std::int64_t CInterfaceFile::GetAnswerMaxAgeDays() {
  const std::string text = ReadString(kInterface, "AnswerMaxAgeDays", "");
  // A key that is missing or empty takes the default without logging an error.
  if (text.empty()) return kDefaultAnswerMaxAgeDays;
  // Whole days, 1 to ten years; anything else is a typing error.
  std::int64_t days = 0;
  bool usable = true;
  for (char c : text) {
    // Once a non-digit appears or the digits so far exceed 3650, usable stays false and
    // accumulation stops, so a long string cannot overflow. For "20000", days is still 2000 at the
    // last digit, so it becomes 20000 and the range check below returns the default 14.
    usable = usable && c >= '0' && c <= '9' && days <= 3650;
    if (usable) days = days * 10 + (c - '0');
  }
  // Covers "0", which parses but falls below 1, as well as signs, spaces and values over ten
  // years.
  if (!usable || days < 1 || days > 3650) {
    LOG_ERROR("AnswerMaxAgeDays[%s] unusable, %lld days taken", text.c_str(),
              static_cast<long long>(kDefaultAnswerMaxAgeDays));
    return kDefaultAnswerMaxAgeDays;
  }
  return days;
}
