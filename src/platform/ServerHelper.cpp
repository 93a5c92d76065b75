/*
 * Turns the meeting service's requests into HTTP exchanges and its JSON replies into the result
 * structs. Each Request method builds a URL from the account's service address (the lookup uses
 * its interface path alone) and the interface file, makes a body, sends it through SendWithRetry,
 * then hands the text to the matching static parser. SendWithRetry serialises transfers on m_lock
 * and gives all attempts one deadline. The parsers share ParseReply, Member and the CodeOf, IntOf
 * and TextOf readers, which turn missing or ill-typed members into 0 or "" rather than failing.
 * RequestLookup is the only method here that writes the account state, storing the service address
 * that the four-argument RequestLogin and the settings requests then read.
 */
#include "ServerHelper.h"

#include <json/json.h>

#include <algorithm>
#include <chrono>
#include <initializer_list>
#include <cmath>
#include <memory>

#include "LumenHttpRequest.h"
#include "PluginLog.h"
#include "ServiceSecrets.h"
#include "Text.h"

namespace {

// Copies the text between hits and appends `to` for each one; the search resumes after the hit, so
// inserted text is never searched again.
std::string ReplaceAll(const std::string& text, const std::string& from, const std::string& to) {
  std::string out;
  std::size_t pos = 0;
  for (;;) {
    const std::size_t hit = text.find(from, pos);
    if (hit == std::string::npos) break;
    out.append(text, pos, hit - pos);
    out += to;
    pos = hit + from.size();
  }
  out.append(text, pos, std::string::npos);
  return out;
}

// The service's JSON reply. \u escapes are kept as text, not decoded.
bool ParseReply(const std::string& text, Json::Value& root) {
  // With every backslash-u turned into plain "//u", the reader never decodes an escape, so an
  // escape with bad digits cannot fail the parse and the string keeps the characters as sent.
  const std::string kept = ReplaceAll(text, "\\u", "//u");
  Json::CharReaderBuilder builder;
  // Comments in a reply are accepted and then dropped rather than stored in the values.
  builder["allowComments"] = true;
  builder["collectComments"] = false;
  std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
  std::string errors;
  try {
    if (!reader->parse(kept.data(), kept.data() + kept.size(), &root, &errors)) return false;
  } catch (const std::exception&) {
    return false;  // nesting too deep and the like
  }
  // A reply that parses but is an array, number or string is refused, so the callers' Member
  // lookups on root always face an object.
  return root.isObject();
}

// Returns one shared null for a non-object or a missing name, using find so nothing is inserted;
// chains such as the login's upgradeserver lookup therefore read "" instead of throwing.
const Json::Value& Member(const Json::Value& v, const char* name) {
  static const Json::Value kNull;
  if (!v.isObject()) return kNull;
  const Json::Value* found = v.find(name, name + std::char_traits<char>::length(name));
  return found ? *found : kNull;
}

// Saturates to the 32-bit range and truncates toward zero: 3.9 gives 3, -3.9 gives -3, 5e9 gives
// INT32_MAX, NaN gives 0.
std::int32_t Clamp32(long double d) {
  if (std::isnan(static_cast<double>(d))) return 0;
  if (d > INT32_MAX) return INT32_MAX;
  if (d < INT32_MIN) return INT32_MIN;
  return static_cast<std::int32_t>(d);
}

// A member as a 32-bit integer; missing or not a number reads as 0.
std::int32_t IntOf(const Json::Value& v) {
  // Signed is tried first, so only values above INT64_MAX take the unsigned branch.
  if (v.isInt64()) return Clamp32(static_cast<long double>(v.asInt64()));
  if (v.isUInt64()) return Clamp32(static_cast<long double>(v.asUInt64()));
  if (v.isDouble()) return Clamp32(v.asDouble());
  if (v.isBool()) return v.asBool() ? 1 : 0;
  // Reads an optional sign and the leading digits, ignoring the rest: "42abc" gives 42, "-7" gives
  // -7, " 5" and "abc" give 0, and "99999999999" saturates to INT32_MAX.
  if (v.isString()) {
    const std::string s = v.asString();
    std::size_t i = 0;
    bool negative = false;
    if (i < s.size() && (s[i] == '-' || s[i] == '+')) negative = s[i++] == '-';
    long double n = 0;
    for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i) n = n * 10 + (s[i] - '0');
    return Clamp32(negative ? -n : n);
  }
  return 0;
}

// The reply's "code". Missing reads as 0, as every member does; a code that is
// present but holds no number (text without leading digits, an object, an
// array) is not a success and reads as -1.
std::int32_t CodeOf(const Json::Value& v) {
  // A missing code is null and reads as 0 through IntOf, which every parser takes as success; true
  // reads as 1, a failure.
  if (v.isNull() || v.isNumeric() || v.isBool()) return IntOf(v);
  if (v.isString()) {
    const std::string s = v.asString();
    // Only the first character after an optional sign is checked: "12ok" goes on to IntOf and
    // gives 12, while "ok" or "-" give -1.
    std::size_t i = (!s.empty() && (s[0] == '-' || s[0] == '+')) ? 1 : 0;
    if (i < s.size() && s[i] >= '0' && s[i] <= '9') return IntOf(v);
  }
  return -1;
}

// A member as text; missing, objects and arrays read as "".
std::string TextOf(const Json::Value& v) {
  // Numbers and booleans come back in their text form, so a numeric session id still reads as
  // text.
  if (v.isString() || v.isNumeric() || v.isBool()) return v.asString();
  return std::string();
}

// Only data[0] is read; a missing, non-array or empty data member gives null, and the callers then
// leave their result fields untouched.
const Json::Value* FirstDataElement(const Json::Value& root) {
  const Json::Value& data = Member(root, "data");
  if (!data.isArray() || data.empty()) return nullptr;
  return &data[0u];
}

// What the macros print: len is the received text's length in UTF-16 units and cut says whether
// the long form is used.
struct LoggedText {
  int len = 0;
  bool cut = false;
  std::string text;
};

// The length and the choice of form follow the text as received; what is
// printed is a masked copy of what fits.
LoggedText ForLog(const std::string& received, std::initializer_list<std::string> secrets) {
  LoggedText out;
  out.len = static_cast<int>(os::Utf16Length(received));
  // A reply of 5000 UTF-16 units exceeds the 3896 limit and takes the long form; one of 100 units
  // is printed whole.
  out.cut = static_cast<std::size_t>(out.len) > CServerHelper::kLogTextLimit;
  out.text = out.cut ? MaskSecretsForLogCut(received, CServerHelper::kLogTextLimit, secrets)
                     : MaskSecretsForLog(received, secrets);
  return out;
}

// An int copy of the limit, for the macros' %d.
constexpr int kLimit = static_cast<int>(CServerHelper::kLogTextLimit);

}  // namespace

// Long form (length, limit, cut text) or short form (length, text).
#define LOG_RECEIVED_WITH_LEN(prefix, logged)                                                                      \
  do {                                                                                                             \
    if ((logged).cut)                                                                                              \
      LOG_INFO(prefix " nLen[%d]strReceiveData(%d)[%s]", (logged).len, kLimit, (logged).text.c_str());             \
    else                                                                                                           \
      LOG_INFO(prefix " nLen[%d]strReceiveData[%s]", (logged).len, (logged).text.c_str());                         \
  } while (0)
// Long form (length, limit, cut text) or short form (text only).
#define LOG_RECEIVED_TEXT(prefix, logged)                                                                          \
  do {                                                                                                             \
    if ((logged).cut)                                                                                              \
      LOG_INFO(prefix " nLen[%d]strReceiveData(%d)[%s]", (logged).len, kLimit, (logged).text.c_str());             \
    else                                                                                                           \
      LOG_INFO(prefix " strReceiveData[%s]", (logged).text.c_str());                                               \
  } while (0)

// Without an account the helper points at its own member, so m_pAccount is never null.
CServerHelper::CServerHelper(CAccountState* account) : m_pAccount(account ? account : &m_ownAccount) {}

// Masks only the current account's session id.
std::string CServerHelper::MaskForLog(const std::string& text) const {
  return MaskSecretsForLog(text, {m_pAccount->GetSessionId()});
}

bool CServerHelper::SendWithRetry(const std::string& url, const std::string& body, bool isPostMode,
                                  bool acceptIdentity, std::string& response, long budgetMs) {
  // One request object serves every attempt, so its URL, body and headers are set up once.
  CLumenHttpRequest request(url, body);
  request.AddHeader("Content-Type", "application/x-www-form-urlencoded");
  // Only the login asks for an unencoded reply.
  if (acceptIdentity) request.AddHeader("Accept-Encoding", "identity");
  // One deadline for the whole call: its attempts and their 444 repeats
  // share it, so a slow service cannot multiply the time-out.
  if (budgetMs <= 0) budgetMs = CLumenHttpRequest::GetTotalTimeoutMs();
  // The deadline is fixed before the lock is taken, so time spent waiting for another caller's
  // transfer also counts against this call's budget.
  const CTransferScope call(nullptr, CTransferScope::Clock::now() + std::chrono::milliseconds(budgetMs));
  for (int attempt = 0; attempt < kSendAttempts; ++attempt) {
    // The first attempt always runs; a later one is skipped once the scope is cancelled or past
    // its deadline.
    if (attempt > 0 && (CTransferScope::Cancelled() || CTransferScope::Expired())) break;
    int res;
    {
      // The lock covers only the transfer, so the login thread and the user-interface thread send
      // one at a time.
      std::lock_guard<std::mutex> guard(m_lock);
      res = request.sendCurlHttpRequest(isPostMode, response);
    }
    // An attempt counts only when the transfer reported 0 and produced text; anything else is
    // tried again while attempts remain.
    if (res == 0 && !response.empty()) break;
  }
  // A body from a failed last transfer still lets the parser decide.
  return !response.empty();
}

int CServerHelper::RequestLookup(const std::string& account, LookupResult& result) {
  // The lookup URL is the interface entry alone, since the service address is what the lookup
  // finds.
  const std::string url = m_interfaceFile.GetLookupInterface();
  const std::string body = MakeLookupBody(account);
  // The lookup body holds the account only.
  LOG_INFO("RequestLookup() url[%s] body[%s]", url.c_str(), body.c_str());
  std::string response;
  if (!SendWithRetry(url, body, true, false, response)) {
    const LoggedText logged = ForLog(response, {m_pAccount->GetSessionId()});
    LOG_RECEIVED_WITH_LEN("RequestLookup() req Failed!", logged);
    // Both failures return 0; the parser has already stored the reply's code in result when it got
    // that far.
    return 0;
  }
  if (!ParseLookupResponse(response, result)) {
    const LoggedText logged = ForLog(response, {m_pAccount->GetSessionId()});
    LOG_RECEIVED_TEXT("lookup ParseLookupResponse err!", logged);
    return 0;
  }
  // A login given up meanwhile leaves the service address as the account
  // reloaded since then has it.
  if (CTransferScope::Cancelled()) return 0;
  // A success without a data element leaves uc_cluster_url as the caller's result held it, empty
  // for a fresh LookupResult, and that becomes the service address.
  m_pAccount->SetServerUrl(result.uc_cluster_url);
  return 1;
}

// Fixed client JSON text in which only the machine id varies.
std::string CServerHelper::MakeClientInfo(const std::string& machineId) {
  return "{\"lang\": \"zh_Hans\",\"mac\": \"" + machineId +
         "\",\"client_id\": \"\",\"pin_number\": \"\",\"version\": \"9.9.999\",\"store_type\": \"\","
         "\"phone_number\": \"\",\"device_name\": \"PC\"}";
}

std::string CServerHelper::MakeLookupBody(const std::string& account) {
  // Encoded, so that "&" or "+" in an account neither adds fields nor changes it.
  return "user_account=" + CLumenHttpRequest::UrlEncode(account);
}

std::string CServerHelper::MakeLoginBody(const std::string& account, const std::string& password,
                                         const std::string& clientInfo) {
  // The request object serves here only to collect form parameters and join them into one body.
  CLumenHttpRequest params;
  params.SetParam(clientInfo, "client_info");
  params.SetParam("3", "client_type");
  params.SetParam("0", "encrypt");
  params.SetParam("0", "notify");
  params.SetParam(password, "password");
  params.SetParam(account, "user_account");
  return params.BuildParamString();
}

int CServerHelper::RequestLogin(LoginResult& result, const std::string& account, const std::string& password,
                                const std::string& clientInfo) {
  // Reads the service address when called, so a reload of the account by another thread between
  // lookup and login changes where this login goes.
  return RequestLogin(result, account, password, clientInfo, m_pAccount->GetServerUrl());
}

int CServerHelper::RequestLogin(LoginResult& result, const std::string& account, const std::string& password,
                                const std::string& clientInfo, const std::string& serverUrl) {
  // An empty service address leaves just the interface path as the URL.
  const std::string url = serverUrl + m_interfaceFile.GetLoginInterface();
  const std::string body = MakeLoginBody(account, password, clientInfo);
  // Only the password parameter is masked: masking the password's text
  // wherever it occurs would show it (inside the account, say).
  LOG_INFO("RequestLogin() url[%s] body[%s]", url.c_str(), MaskFormValues(body, {"password"}).c_str());
  std::string response;
  if (!SendWithRetry(url, body, true, true, response)) {
    const LoggedText logged = ForLog(response, {m_pAccount->GetSessionId()});
    LOG_RECEIVED_WITH_LEN("RequestLogin() req Failed!", logged);
    return 0;
  }
  if (!ParseLoginResponse(response, result)) {
    // The session id already in result is masked too, alongside the account's.
    const LoggedText logged = ForLog(response, {result.session_id, m_pAccount->GetSessionId()});
    LOG_RECEIVED_TEXT("login ParseLoginResponse err!", logged);
    return 0;
  }
  return 1;
}

std::string CServerHelper::BuildConfAnswerBody(const ConfAnswerInfo& info) {
  // The session id comes from outside: the JSON library quotes and escapes it.
  Json::StreamWriterBuilder writer;
  writer["emitUTF8"] = true;
  writer["indentation"] = "";
  // Writing a JSON string value gives the id quoted and escaped, e.g. a"b becomes "a\"b"; emitUTF8
  // keeps non-ASCII bytes as they are instead of escaping them.
  const std::string sessionId = Json::writeString(writer, Json::Value(info.sessionId));
  // Numbers are written with to_string, e.g. {"sessionId":"s1", "userId":7, "shareUserId":0, ...}.
  return "{\"sessionId\":" + sessionId + ", \"userId\":" + std::to_string(info.userId) +
         ", \"shareUserId\":" + std::to_string(info.shareUserId) + ", \"eventId\":" + std::to_string(info.eventId) +
         ", \"status\":" + std::to_string(info.status) + ", \"ori_start\":" + std::to_string(info.ori_start) + "}";
}

// Defaults to the 5000 ms user-interface budget. replied stays false on a transport failure; a
// JSON reply with a non-zero code sets it yet returns false.
bool CServerHelper::RequestConfAnswer(const ConfAnswerInfo& info, ConfAnswerResult& result, long budgetMs) {
  const std::string url = m_pAccount->GetServerUrl() + m_interfaceFile.GetConfAnswerInterface();
  const std::string body = BuildConfAnswerBody(info);
  std::string response;
  if (!SendWithRetry(url, body, true, false, response, budgetMs)) {
    LOG_ERROR("RequestConfSettingUpdate() req Failed! url[%s] body[%s]", MaskForLog(url).c_str(),
              MaskSecretsForLog(body, {info.sessionId, m_pAccount->GetSessionId()}).c_str());
    const LoggedText logged = ForLog(response, {info.sessionId, m_pAccount->GetSessionId()});
    LOG_RECEIVED_WITH_LEN("RequestConfSettingUpdate() req Failed!", logged);
    return false;
  }
  if (!ParseConfAnswerResponse(response, result)) {
    LOG_ERROR("RequestConfSettingUpdate ParseConfSettingUpdateResponse err! url[%s] body[%s]",
              MaskForLog(url).c_str(), MaskSecretsForLog(body, {info.sessionId, m_pAccount->GetSessionId()}).c_str());
    const LoggedText logged = ForLog(response, {info.sessionId, m_pAccount->GetSessionId()});
    LOG_RECEIVED_TEXT("RequestConfSettingUpdate ParseConfSettingUpdateResponse err!", logged);
    return false;
  }
  return true;
}

int CServerHelper::RequestConfSetting(const std::string& sessionId, const std::string& userId,
                                      ConfSettingInfo& info) {
  CLumenHttpRequest params;
  params.SetParam(sessionId, "session_id");
  params.SetParam(userId, "user_id");
  // The parameters go into the query string, because this request is sent as a GET with an empty
  // body.
  const std::string url = m_pAccount->GetServerUrl() + m_interfaceFile.GetConfSettingInterface() + "?" + params.BuildParamString();
  std::string response;
  if (!SendWithRetry(url, std::string(), false, false, response)) {
    LOG_ERROR("RequestConfSetting() req Failed! url[%s]", MaskSecretsForLog(url, {sessionId}).c_str());
    const LoggedText logged = ForLog(response, {sessionId, m_pAccount->GetSessionId()});
    LOG_RECEIVED_WITH_LEN("RequestConfSetting() req Failed!", logged);
    return 0;
  }
  if (!ParseConfSettingResponse(response, info)) {
    // Only the caller's session id is masked in the URL, since that is the one it holds.
    LOG_ERROR("RequestConfSetting ParseConfSettingResponse err! url[%s]", MaskSecretsForLog(url, {sessionId}).c_str());
    const LoggedText logged = ForLog(response, {sessionId, m_pAccount->GetSessionId()});
    LOG_RECEIVED_TEXT("RequestConfSetting ParseConfSettingResponse err!", logged);
    return 0;
  }
  return 1;
}

int CServerHelper::RequestConfSettingUpdate(const std::string& sessionId, const std::string& userId,
                                            const std::string& email_lang, const std::string& pass_type,
                                            ConfSettingUpdateResult& result) {
  // Nothing is sent when both values are empty; result keeps its code.
  if (email_lang.empty() && pass_type.empty()) {
    LOG_ERROR("RequestConfSettingUpdate() two value all empty, so not need send request!!");
    return 0;
  }
  std::string data;
  // The values are inserted as raw JSON: "1" and "2" give {"email_lang":1,"pass_type":2}, "1"
  // alone gives {"email_lang":1}.
  if (!email_lang.empty()) data = "\"email_lang\":" + email_lang;
  if (!pass_type.empty()) {
    if (!data.empty()) data += ',';
    data += "\"pass_type\":";
    data += pass_type;
  }
  // The braces are added once both members are in place, so the comma logic above only has to join
  // the members.
  data.insert(data.begin(), '{');
  data += '}';

  const std::string url = m_pAccount->GetServerUrl() + m_interfaceFile.GetConfSettingUpdateInterface();
  CLumenHttpRequest params;
  // The JSON text travels as the form parameter data, beside the session and user ids.
  params.SetParam(data, "data");
  params.SetParam(sessionId, "session_id");
  params.SetParam(userId, "user_id");
  const std::string body = params.BuildParamString();
  std::string response;
  if (!SendWithRetry(url, body, true, false, response)) {
    LOG_ERROR("RequestConfSettingUpdate() req Failed! url[%s] body[%s]", MaskForLog(url).c_str(),
              MaskSecretsForLog(body, {sessionId, m_pAccount->GetSessionId()}).c_str());
    const LoggedText logged = ForLog(response, {sessionId, m_pAccount->GetSessionId()});
    LOG_RECEIVED_WITH_LEN("RequestConfSettingUpdate() req Failed!", logged);
    return 0;
  }
  if (!ParseConfSettingUpdateResponse(response, result)) {
    LOG_ERROR("RequestConfSettingUpdate ParseConfSettingUpdateResponse err! url[%s] body[%s]",
              MaskForLog(url).c_str(), MaskSecretsForLog(body, {sessionId, m_pAccount->GetSessionId()}).c_str());
    const LoggedText logged = ForLog(response, {sessionId, m_pAccount->GetSessionId()});
    LOG_RECEIVED_TEXT("RequestConfSettingUpdate ParseConfSettingUpdateResponse err!", logged);
    return 0;
  }
  return 1;
}

// ---------------------------------------------------------------------------
// Parsers

int CServerHelper::ParseLookupResponse(const std::string& text, LookupResult& result) {
  Json::Value root;
  if (!ParseReply(text, root)) {
    LOG_ERROR("ParseLookupResponse() fail first!");
    return 0;
  }
  // Any code other than 0, including -1 for a code with no number, refuses the reply.
  result.code = CodeOf(Member(root, "code"));
  if (result.code != 0) {
    LOG_ERROR("ParseLookupResponse() code is fail[%d]", result.code);
    return 0;
  }
  // A missing or empty data array still counts as success.
  if (const Json::Value* e = FirstDataElement(root)) result.uc_cluster_url = TextOf(Member(*e, "uc_cluster_url"));
  return 1;
}

int CServerHelper::ParseLoginResponse(const std::string& text, LoginResult& result) {
  Json::Value root;
  if (!ParseReply(text, root)) {
    LOG_ERROR("ParseLoginResponse() fail first");
    return 0;
  }
  result.code = CodeOf(Member(root, "code"));
  if (result.code != 0) {
    LOG_ERROR("ParseLoginResponse() code is fail[%d]", result.code);
    return 0;
  }
  // A success without data leaves user_id, session_id and the upgrade addresses as the caller's
  // result held them.
  if (const Json::Value* e = FirstDataElement(root)) {
    result.user_id = IntOf(Member(*e, "user_id"));
    result.session_id = TextOf(Member(*e, "session_id"));
    const Json::Value& upgrade = Member(*e, "upgradeserver");
    // A missing upgradeserver object reads its three addresses as "".
    result.package_download_url = TextOf(Member(upgrade, "package_download_url"));
    result.upgradeserver_url = TextOf(Member(upgrade, "upgradeserver_url"));
    result.package_info_url = TextOf(Member(upgrade, "package_info_url"));
  }
  return 1;
}

int CServerHelper::ParseConfAnswerResponse(const std::string& text, ConfAnswerResult& result) {
  Json::Value root;
  if (!ParseReply(text, root)) {
    LOG_ERROR("fail first");
    return 0;
  }
  // Set before the code check, so a refusal still marks the service as having answered.
  result.replied = true;
  result.code = CodeOf(Member(root, "code"));
  if (result.code != 0) {
    LOG_ERROR("code is fail[%d]", result.code);
    return 0;
  }
  return 1;
}

int CServerHelper::ParseConfSettingResponse(const std::string& text, ConfSettingInfo& info) {
  Json::Value root;
  if (!ParseReply(text, root)) {
    LOG_ERROR("ParseConfSettingResponse() fail first");
    return 0;
  }
  info.code = CodeOf(Member(root, "code"));
  if (info.code != 0) {
    LOG_ERROR("ParseConfSettingResponse() code is fail[%d]", info.code);
    return 0;
  }
  const Json::Value* e = FirstDataElement(root);
  // Unlike the other parsers, this one refuses a reply without a data element, though info.code is
  // then 0.
  if (!e) return 0;
  info.pass_type = IntOf(Member(*e, "pass_type"));
  info.security_pass = IntOf(Member(*e, "security_pass"));
  info.email_lang = IntOf(Member(*e, "email_lang"));
  return 1;
}

int CServerHelper::ParseConfSettingUpdateResponse(const std::string& text, ConfSettingUpdateResult& result) {
  Json::Value root;
  if (!ParseReply(text, root)) {
    LOG_ERROR("ParseConfSettingUpdateResponse() fail first");
    return 0;
  }
  // The update's reply carries nothing beyond its code.
  result.code = CodeOf(Member(root, "code"));
  if (result.code != 0) {
    LOG_ERROR("ParseConfSettingUpdateResponse() code is fail[%d]", result.code);
    return 0;
  }
  return 1;
}
