#include "OrraHelper.h"

#include <utility>

#include <json/json.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <exception>
#include <memory>
#include <optional>
#include <pugixml.hpp>
#include <vector>

#include "FileSystem.h"
#include "PluginLog.h"
#include "SecretMask.h"
#include "ProgramHelpers.h"
#include "Registry.h"
#include "Text.h"

namespace {

const char* const kOrraImageName = "orra.exe";
const char* const kCloseLoading = "CLOSELOADING";
// Longest "installDir" value, in UTF-16 units, the terminator included.
constexpr std::size_t kInstallDirBufferChars = 260;

bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

}  // namespace

namespace orra {

int LeadingInt(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size() && IsBlank(text[i])) ++i;
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
  long long value = 0;
  for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
    value = value * 10 + (text[i] - '0');
    if (value > static_cast<long long>(INT_MAX) + 1) {
      value = static_cast<long long>(INT_MAX) + 1;  // saturate, keep reading the digits
    }
  }
  if (negative) return value > INT_MAX ? INT_MIN : -static_cast<int>(value);
  return value > INT_MAX ? INT_MAX : static_cast<int>(value);
}

bool IsVersionBelow(std::string_view text, const int (&minimum)[4]) {
  if (text.find_first_of("0123456789") == std::string_view::npos) return true;
  std::size_t group = 0;
  std::size_t pos = 0;
  while (true) {
    const std::size_t dot = text.find('.', pos);
    const std::string_view part = text.substr(pos, dot == std::string_view::npos ? std::string_view::npos : dot - pos);
    long long value = 0;
    for (std::size_t i = 0; i < part.size() && part[i] >= '0' && part[i] <= '9'; ++i)
      value = std::min<long long>(value * 10 + (part[i] - '0'), INT_MAX);
    // Groups past the fourth count against 0.
    const long long wanted = group < 4 ? minimum[group] : 0;
    if (value != wanted) return value < wanted;
    ++group;
    if (dot == std::string_view::npos) break;
    pos = dot + 1;
  }
  // Equal so far: the missing groups are 0.
  for (; group < 4; ++group)
    if (minimum[group] != 0) return 0 < minimum[group];
  return false;
}

std::string MaskRequestForLog(const std::string& json) {
  // The member only: masking the password's text wherever it occurs would
  // show it to the reader (inside the account, say).
  return MaskJsonMembers(json, {"password"});
}

std::string MaskReplyForLog(const std::string& reply) {
  // Only what a log line can hold is masked: a reply may be megabytes long.
  const std::string shown = reply.size() > PluginLog::kLineBufferSize
                                ? os::TruncateUtf16Units(reply, PluginLog::kLineBufferSize)
                                : reply;
  return MaskJsonMembers(shown, {"password", "sessionid"});
}

}  // namespace orra

COrraHelper::COrraHelper(const std::string* account, const std::string* password, os::Processes& processes)
    : m_pAccount(account), m_pPassword(password), m_processes(processes) {}

COrraHelper::COrraHelper(CredentialsSource credentials, os::Processes& processes)
    : m_pAccount(nullptr), m_pPassword(nullptr), m_credentials(std::move(credentials)), m_processes(processes) {}

std::string COrraHelper::NextRequestId() {
  std::string id = m_strRequestIdPrefix + std::to_string(m_nRequestCounter);
  m_nRequestCounter = m_nRequestCounter == INT_MAX ? 1 : m_nRequestCounter + 1;
  return id;
}

int COrraHelper::RequestCreateConf(const std::string& appname, bool bindflag) {
  // A create reply may also carry an account: all three records wait for it.
  ResetResults();
  SendRequest("RequestCreateConf", kTypeCreate, appname, bindflag, true, nullptr, 0);
  return 1;
}

int COrraHelper::RequestModifyConf(const std::string& appname, const std::string& eventid, bool bindflag,
                                   std::int64_t starttime) {
  m_modifyResult.errorCode = -1;
  SendRequest("RequestModifyConf", kTypeModify, appname, bindflag, true, &eventid, starttime);
  return 1;
}

int COrraHelper::RequestAccountInfo(const std::string& appname, bool bindflag) {
  m_accountInfoResult.errorCode = -1;
  SendRequest("RequestAccountInfo", kTypeAccountInfo, appname, bindflag, false, nullptr, 0);
  return 1;
}

void COrraHelper::SendRequest(const char* method, int type, const std::string& appname, bool bindflag,
                              bool withAccount, const std::string* eventid, std::int64_t starttime) {
  const std::string id = NextRequestId();
  if (m_strCurrentRequestId.empty()) {
    m_strCurrentRequestId = id;
    LOG_INFO("%s() cur req:%s", method, id.c_str());
  }
  // An earlier request still outstanding keeps its id; this one is sent all the same.

  std::string account, password;
  if (withAccount && m_credentials) {
    m_credentials(account, password);
  } else if (withAccount) {
    if (m_pAccount) account = *m_pAccount;
    if (m_pPassword) password = *m_pPassword;
  }

  // Values go in as UTF-8: the writer escapes every non-ASCII character as
  // \uXXXX, so the request is plain ASCII whatever the code page.
  Json::Value request(Json::objectValue);
  request["appname"] = appname;
  request["type"] = type;
  request["account"] = account;
  request["password"] = password;
  request["bindflag"] = bindflag ? 1 : 0;
  request["request_id"] = id;
  if (eventid) {
    request["starttime"] = static_cast<Json::Int>(static_cast<std::uint32_t>(static_cast<std::uint64_t>(starttime)));
    request["eventid"] = orra::LeadingInt(*eventid);
  }
  const std::string json = Json::StyledWriter().write(request);

  const std::string logged = orra::MaskRequestForLog(json);
  LOG_INFO("%s():%s", method, logged.c_str());

  if (m_strOrraAppPath.empty()) IsOrraInstall();
  // The whole JSON text is one argument: no shell or command line ever parses it.
  RunApplication(m_strOrraAppPath, {json}, "", false, kShowHide, m_processes, &logged);
}

void COrraHelper::ResetResults() {
  m_createResult.errorCode = -1;
  m_modifyResult.errorCode = -1;
  m_accountInfoResult.errorCode = -1;
}

std::u16string COrraHelper::TextFromCopyData(const void* data, std::size_t cbData) {
  if (!data || cbData < sizeof(char16_t)) return {};
  std::u16string text(cbData / sizeof(char16_t), u'\0');
  std::memcpy(text.data(), data, text.size() * sizeof(char16_t));
  const std::size_t nul = text.find(u'\0');
  if (nul != std::u16string::npos) text.resize(nul);
  return text;
}

bool COrraHelper::ParseResponse(const std::u16string& text) {
  std::u16string_view view = text;
  const std::size_t nul = view.find(u'\0');
  if (nul != std::u16string_view::npos) view = view.substr(0, nul);
  std::optional<std::string> utf8 = os::Utf16ToUtf8(view);
  return ParseResponse(utf8 ? *utf8 : os::Utf16ToUtf8Lossy(view));
}

bool COrraHelper::ParseResponse(const std::string& text) {
  LOG_INFO("COrraHelper::ParseResponse(): recv from orra=%s", orra::MaskReplyForLog(text).c_str());

  // The client's way of closing the waiting dialog without an answer.
  if (text == kCloseLoading) return false;

  // The reply is parsed as UTF-8, which is what the JSON reader expects;
  // string members are UTF-8 as they come.
  Json::Value reply;
  bool parsed = false;
  try {
    parsed = Json::Reader().parse(text, reply);
  } catch (const std::exception&) {
    // The reader throws on nesting deeper than it allows: not JSON for us.
  }
  if (!parsed) {
    LOG_ERROR("parse fail:");
    return true;  // finishes the operation; the records keep -1
  }

  int replyErrorCode = -1;
  std::string replyRequestId;
  try {
    const int type = reply["type"].asInt();
    switch (type) {
      case kTypeCreate: {
        m_createResult.errorCode = replyErrorCode = reply["errorCode"].asInt();
        m_createResult.type = kTypeCreate;
        m_createResult.request_id = replyRequestId = reply["request_id"].asString();
        // Creating the meeting may have bound an account in the client.
        m_accountInfoResult.account = reply["account"].asString();
        m_accountInfoResult.password = reply["password"].asString();
        if (!m_accountInfoResult.account.empty() && !m_accountInfoResult.password.empty())
          m_accountInfoResult.errorCode = 0;
        break;
      }
      case kTypeModify:
        m_modifyResult.errorCode = replyErrorCode = reply["errorCode"].asInt();
        m_modifyResult.type = kTypeModify;
        m_modifyResult.request_id = replyRequestId = reply["request_id"].asString();
        break;
      case kTypeAccountInfo:
        m_accountInfoResult.errorCode = replyErrorCode = reply["errorCode"].asInt();
        m_accountInfoResult.type = kTypeAccountInfo;
        m_accountInfoResult.account = reply["account"].asString();
        m_accountInfoResult.password = reply["password"].asString();
        m_accountInfoResult.sessionid = reply["sessionid"].asString();
        m_accountInfoResult.request_id = replyRequestId = reply["request_id"].asString();
        break;
      default:
        LOG_ERROR("param error:");
        // Nothing is stored; the reply counts only when its id is the pending one.
        replyRequestId = reply["request_id"].asString();
        break;
    }
  } catch (const std::exception&) {
    LOG_ERROR("The data from Orra maybe has err.");
  }

  if (replyRequestId == m_strCurrentRequestId) {
    m_strCurrentRequestId.clear();
    LOG_INFO("cur reply,clear cur reqid!");
    return true;
  }
  if (replyErrorCode == 0) {
    m_strCurrentRequestId.clear();
    LOG_INFO("retCode==0,clear cur reqid!");
    return true;
  }
  return false;
}

std::string COrraHelper::GetOrraInstallPath() {
  LOG_INFO("COrraHelper::GetOrraInstallPath()");
  // The client records itself in the 64-bit view.
  std::unique_ptr<os::RegistryKey> key =
      os::Registry::Default().OpenKey(os::Hive::CurrentUser, "Software\\Orra", os::kReg64BitView);
  if (!key) {
    LOG_ERROR("Orra does not install.key[Software\\Orra] does not exist");
    return {};
  }
  std::string value;
  if (key->QueryString("installDir", value) != os::RegResult::Ok ||
      os::Utf16Length(value) >= kInstallDirBufferChars) {
    LOG_ERROR("Orra does not install.valuename[installDir] does not exist");
    return {};
  }
  return value;
}

void COrraHelper::FillInstallFolder() {
  // A failed read is retried at the next check; a found folder is kept.
  if (m_strInstallFolder.empty()) m_strInstallFolder = GetOrraInstallPath();
}

bool COrraHelper::IsOrraInstall() {
  LOG_INFO("COrraHelper::IsOrraInstall()");
  FillInstallFolder();
  // Built even without an install folder: the check below then fails on it.
  m_strOrraAppPath = m_strInstallFolder + "/" + kOrraImageName;
  LOG_INFO("Orra app:%s", m_strOrraAppPath.c_str());
  if (os::FileExists(m_strOrraAppPath) && !os::IsDirectory(m_strOrraAppPath)) return true;
  LOG_ERROR("Orra does not install.file deos not exist");
  return false;
}

bool COrraHelper::IsOrraRunning() {
  LOG_INFO("COrraHelper::IsOrraRunning()");
  return IsProcessRunning(kOrraImageName, m_processes);
}

bool COrraHelper::IsOrraVersionOld() {
  LOG_INFO("COrraHelper::IsOrraInstall()");  // shares the installation check's text
  FillInstallFolder();
  m_strOrraConfigPath = m_strInstallFolder + "/Config.xml";
  LOG_INFO("Orra config file:%s", m_strOrraConfigPath.c_str());
  if (!os::FileExists(m_strOrraConfigPath)) {
    LOG_ERROR("config file does not install.file deos not exist");
    return false;
  }

  pugi::xml_document doc;
  if (!doc.load_file(m_strOrraConfigPath.c_str())) {
    LOG_INFO("failed to find local xml");
    return false;
  }
  const pugi::xml_node release = doc.child("release");
  if (!release) return false;

  const std::string version = release.attribute("version").value();
  LOG_INFO("local version is: %s", version.c_str());
  // Compared group by group: 3.0.0.0 and 2.2.10.1 are newer than 2.2.4.80,
  // although their digits read as one number are smaller.
  if (orra::IsVersionBelow(version, kMinVersion)) return true;
  // The line keeps its number: the version's digits read as one.
  std::string digits;
  for (char c : version)
    if (c != '.') digits += c;
  LOG_INFO("local version is: %d", orra::LeadingInt(digits));
  return false;
}
