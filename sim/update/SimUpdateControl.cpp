#include "SimUpdateControl.h"

#include <cctype>

namespace velosim {
namespace {

std::string Lower(std::string s) {
  // The cast to unsigned char keeps tolower defined for bytes above 127.
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// One table of the fault's members for both directions.
struct Member {
  const char* name;
  // Each kMembers entry sets one pointer. Aggregate initialisation fills them in order, so a
  // pointer's position in the entry selects its type.
  int SimUpdateFault::*integer = nullptr;
  bool SimUpdateFault::*flag = nullptr;
  std::string SimUpdateFault::*text = nullptr;
  std::uint64_t SimUpdateFault::*count = nullptr;
};

// A member missing here is neither written nor accepted; FaultFromJson rejects its name as
// unknown.
const Member kMembers[] = {
    {"checkStatus", &SimUpdateFault::checkStatus},
    {"postStatus", &SimUpdateFault::postStatus},
    {"busy510", &SimUpdateFault::busy510},
    {"packageStatus", &SimUpdateFault::packageStatus},
    {"slowBytesPerSecond", &SimUpdateFault::slowBytesPerSecond},
    {"truncate", nullptr, &SimUpdateFault::truncate},
    {"bodyDelivery", nullptr, &SimUpdateFault::bodyDelivery},
    {"chunked", nullptr, &SimUpdateFault::chunked},
    {"noSizeHeader", nullptr, &SimUpdateFault::noSizeHeader},
    {"noSignature", nullptr, &SimUpdateFault::noSignature},
    {"wrongSignature", nullptr, &SimUpdateFault::wrongSignature},
    {"hostileEntry", nullptr, nullptr, &SimUpdateFault::hostileEntry},
    {"hostileEntryData", nullptr, nullptr, &SimUpdateFault::hostileEntryData},
    {"sizeHeader", nullptr, nullptr, &SimUpdateFault::sizeHeader},
    {"filePathHeader", nullptr, nullptr, &SimUpdateFault::filePathHeader},
    {"releaseOverride", nullptr, nullptr, &SimUpdateFault::releaseOverride},
    {"alteredFile", nullptr, nullptr, &SimUpdateFault::alteredFile},
    {"hostileEntryZeros", nullptr, nullptr, nullptr, &SimUpdateFault::hostileEntryZeros},
    {"extraBytes", nullptr, nullptr, nullptr, &SimUpdateFault::extraBytes},
};

}  // namespace

std::string SimUpdateRequest::Header(const std::string& name) const {
  for (const auto& [k, v] : headers)
    if (Lower(k) == Lower(name)) return v;
  return {};
}

Json::Value FaultToJson(const SimUpdateFault& fault) {
  Json::Value json(Json::objectValue);
  for (const Member& m : kMembers) {
    if (m.integer) json[m.name] = fault.*m.integer;
    if (m.flag) json[m.name] = fault.*m.flag;
    if (m.text) json[m.name] = fault.*m.text;
    // Counts are written as UInt64 so values beyond the int range survive.
    if (m.count) json[m.name] = Json::UInt64(fault.*m.count);
  }
  return json;
}

bool FaultFromJson(const Json::Value& json, SimUpdateFault* fault, std::string* error) {
  const auto fail = [error](const std::string& why) {
    if (error) *error = why;
    return false;
  };
  if (!json.isObject()) return fail("a fault is a JSON object");
  SimUpdateFault f;
  // Decoding fills a default-built copy and assigns it only after every member passes. On failure
  // `*fault` is left unchanged, and members not given keep their defaults.
  for (const std::string& name : json.getMemberNames()) {
    const Json::Value& v = json[name];
    const Member* member = nullptr;
    for (const Member& m : kMembers)
      if (name == m.name) member = &m;
    if (!member) return fail("unknown fault member " + name);
    // The JSON type must fit the member exactly: "truncate": 1 fails, because truncate is a flag
    // and 1 is no bool.
    if (member->integer && v.isInt()) f.*member->integer = v.asInt();
    else if (member->flag && v.isBool()) f.*member->flag = v.asBool();
    else if (member->text && v.isString()) f.*member->text = v.asString();
    else if (member->count && v.isUInt64()) f.*member->count = v.asUInt64();
    else return fail("fault member " + name + " has the wrong type");
  }
  *fault = f;
  return true;
}

Json::Value RequestToJson(const SimUpdateRequest& request) {
  Json::Value json(Json::objectValue);
  json["method"] = request.method;
  json["path"] = request.path;
  json["query"] = request.query;
  json["body"] = request.body;
  json["status"] = request.status;
  // A list of pairs: a header may come more than once.
  Json::Value headers(Json::arrayValue);
  for (const auto& [k, v] : request.headers) {
    Json::Value pair(Json::arrayValue);
    pair.append(k);
    pair.append(v);
    headers.append(pair);
  }
  json["headers"] = headers;
  return json;
}

SimUpdateRequest UpdateRequestFromJson(const Json::Value& json) {
  SimUpdateRequest r;
  // A non-object gives a default record. Missing fields fall back to empty strings and status 0.
  if (!json.isObject()) return r;
  r.method = json.get("method", "").asString();
  r.path = json.get("path", "").asString();
  r.query = json.get("query", "").asString();
  r.body = json.get("body", "").asString();
  r.status = json.get("status", 0).asInt();
  for (const Json::Value& pair : json["headers"])
    if (pair.isArray() && pair.size() == 2) r.headers.emplace(pair[0].asString(), pair[1].asString());
  return r;
}

std::vector<SimUpdateRequest> RequestsFromJson(const Json::Value& array) {
  std::vector<SimUpdateRequest> out;
  // A non-array, such as the null from a failed call, gives an empty list.
  if (!array.isArray()) return out;
  for (const Json::Value& r : array) out.push_back(UpdateRequestFromJson(r));
  return out;
}

}  // namespace velosim
