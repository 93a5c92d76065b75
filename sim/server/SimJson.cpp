#include "SimJson.h"

#include <algorithm>
#include <cctype>

namespace velosim {

namespace {

// Pairs each named interface with its default path; Unknown has no entry, so lookups over this
// table never yield it.
struct PathEntry {
  SimInterface iface;
  const char* path;
};
constexpr PathEntry kPaths[] = {
    {SimInterface::Lookup, kLookupPath},         {SimInterface::Login, kLoginPath},
    {SimInterface::HeartBeat, kHeartBeatPath},   {SimInterface::ConfAnswer, kConfAnswerPath},
    {SimInterface::ConfSetting, kConfSettingPath}, {SimInterface::ConfSettingUpdate, kConfSettingUpdatePath},
};

}  // namespace

// A linear scan of kPaths; Unknown, having no entry, falls through to "/".
const char* InterfacePath(SimInterface i) {
  for (const auto& e : kPaths)
    if (e.iface == i) return e.path;
  return "/";
}

const char* InterfaceName(SimInterface i) {
  switch (i) {
    case SimInterface::Lookup: return "lookup";
    case SimInterface::Login: return "login";
    case SimInterface::HeartBeat: return "heartbeat";
    case SimInterface::ConfAnswer: return "confanswer";
    case SimInterface::ConfSetting: return "confsetting";
    case SimInterface::ConfSettingUpdate: return "confsettingupdate";
    case SimInterface::Unknown: break;
  }
  return "unknown";
}

// Matches only the names of interfaces in kPaths, so "unknown" or any other text gives nullopt
// rather than SimInterface::Unknown.
std::optional<SimInterface> InterfaceFromName(const std::string& name) {
  for (const auto& e : kPaths)
    if (name == InterfaceName(e.iface)) return e.iface;
  return std::nullopt;
}

// Each absent member takes SimFault's own default. So {} applies always and changes nothing, while
// {"times": 1, "code": 10127} fails exactly one request with that code.
SimFault FaultFromJson(const Json::Value& v) {
  SimFault f;
  f.times = v.get("times", -1).asInt();
  f.code = v.get("code", 0).asInt();
  f.emptyData = v.get("empty_data", false).asBool();
  f.noUpgradeServer = v.get("no_upgradeserver", false).asBool();
  f.unicodeEscapes = v.get("unicode_escapes", false).asBool();
  // Copied only when present, so an absent member leaves extraData null; FaultToJson then omits it
  // and Answer ignores it.
  if (v.isMember("extra_data")) f.extraData = v["extra_data"];
  f.cookieChallenge = v.get("cookie_challenge", false).asBool();
  f.redirects = v.get("redirects", 0).asInt();
  f.redirectBase = v.get("redirect_base", "").asString();
  f.delayMs = v.get("delay_ms", 0).asInt();
  f.drop = v.get("drop", false).asBool();
  f.garbage = v.get("garbage", "").asString();
  f.httpStatus = v.get("http_status", 200).asInt();
  return f;
}

Json::Value FaultToJson(const SimFault& f) {
  Json::Value v(Json::objectValue);
  v["times"] = f.times;
  v["code"] = f.code;
  v["empty_data"] = f.emptyData;
  v["no_upgradeserver"] = f.noUpgradeServer;
  v["unicode_escapes"] = f.unicodeEscapes;
  if (!f.extraData.isNull()) v["extra_data"] = f.extraData;
  v["cookie_challenge"] = f.cookieChallenge;
  v["redirects"] = f.redirects;
  v["redirect_base"] = f.redirectBase;
  v["delay_ms"] = f.delayMs;
  v["drop"] = f.drop;
  v["garbage"] = f.garbage;
  v["http_status"] = f.httpStatus;
  return v;
}

Json::Value AccountToJson(const SimAccount& a) {
  Json::Value v(Json::objectValue);
  v["account"] = a.account;
  v["password"] = a.password;
  v["user_id"] = a.userId;
  v["pass_type"] = a.passType;
  v["security_pass"] = a.securityPass;
  v["email_lang"] = a.emailLang;
  v["package_download_url"] = a.packageDownloadUrl;
  v["upgradeserver_url"] = a.upgradeServerUrl;
  v["package_info_url"] = a.packageInfoUrl;
  return v;
}

SimAccount AccountFromJson(const Json::Value& a) {
  SimAccount acc;
  acc.account = a.get("account", "").asString();
  acc.password = a.get("password", "").asString();
  acc.userId = a.get("user_id", 1000).asInt();
  acc.passType = a.get("pass_type", 1).asInt();
  acc.securityPass = a.get("security_pass", 1).asInt();
  acc.emailLang = a.get("email_lang", 1).asInt();
  acc.packageDownloadUrl = a.get("package_download_url", "").asString();
  acc.upgradeServerUrl = a.get("upgradeserver_url", "").asString();
  acc.packageInfoUrl = a.get("package_info_url", "").asString();
  return acc;
}

// Headers become an object of arrays so repeated names keep every value: two Cookie headers give
// "Cookie": ["a", "b"]. RequestFromJson reads the same shape back.
Json::Value RequestToJson(const SimRequest& r) {
  Json::Value v;
  v["interface"] = InterfaceName(r.iface);
  v["method"] = r.method;
  v["path"] = r.path;
  v["query"] = r.query;
  v["status"] = r.status;
  Json::Value h(Json::objectValue);
  for (const auto& [k, val] : r.headers) {
    if (!h.isMember(k)) h[k] = Json::Value(Json::arrayValue);
    h[k].append(val);
  }
  v["headers"] = h;
  v["body"] = r.body;
  Json::Value p(Json::objectValue);
  for (const auto& [k, val] : r.params) p[k] = val;
  v["params"] = p;
  return v;
}

SimRequest RequestFromJson(const Json::Value& v) {
  SimRequest r;
  // A name InterfaceFromName does not know, "unknown" included, maps to Unknown.
  r.iface = InterfaceFromName(v.get("interface", "").asString()).value_or(SimInterface::Unknown);
  r.method = v.get("method", "").asString();
  r.path = v.get("path", "").asString();
  r.query = v.get("query", "").asString();
  r.status = v.get("status", 0).asInt();
  // On a const value a missing member reads as null, whose member list is empty, so a record
  // without headers or params yields none.
  const Json::Value& h = v["headers"];
  for (const auto& name : h.getMemberNames())
    for (const auto& value : h[name]) r.headers.emplace(name, value.asString());
  r.body = v.get("body", "").asString();
  const Json::Value& p = v["params"];
  for (const auto& name : p.getMemberNames()) r.params[name] = p[name].asString();
  return r;
}

// Returns the value of the first matching key in the multimap's order, comparing lengths first and
// then case-folded letters, so "content-type" finds "Content-Type".
std::string SimRequest::Header(const std::string& name) const {
  for (const auto& [k, v] : headers) {
    if (k.size() == name.size() &&
        std::equal(k.begin(), k.end(), name.begin(), [](char a, char b) { return std::tolower(a) == std::tolower(b); }))
      return v;
  }
  return "";
}

// The configuration's accounts, faults and addresses, the same whichever side
// serves them.
bool SimMeetingServer::LoadConfigJson(const Json::Value& config, std::string* error) {
  if (!config.isObject()) {
    if (error) *error = "configuration is not a JSON object";
    return false;
  }
  // A missing "accounts" member iterates as empty; a repeated name replaces the earlier account,
  // since AddAccount assigns by name.
  for (const auto& a : config["accounts"]) {
    const SimAccount acc = AccountFromJson(a);
    // Accounts before the rejected entry are already added, so a failing configuration leaves the
    // server partly configured.
    if (acc.account.empty()) {
      if (error) *error = "an account without a name";
      return false;
    }
    AddAccount(acc);
  }
  const Json::Value& faults = config["faults"];
  // Keys are interface names as InterfaceName writes them; each fault replaces any earlier one for
  // its interface.
  for (const auto& name : faults.getMemberNames()) {
    auto i = InterfaceFromName(name);
    if (!i) {
      if (error) *error = "unknown interface " + name;
      return false;
    }
    SetFault(*i, FaultFromJson(faults[name]));
  }
  if (config.isMember("cluster_url")) SetClusterUrl(config["cluster_url"].asString());
  // A record file given in the options takes precedence over the configuration's "record".
  if (config.isMember("record") && m_options.recordFile.empty()) m_options.recordFile = config["record"].asString();
  return true;
}

}  // namespace velosim
