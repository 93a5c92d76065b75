#pragma once
// The JSON forms of the update-server stand-in's faults and request records,
// for a test that drives the stand-in in another process (a Windows test and
// the Linux stand-in, say) through its /control/ routes.

#include <string>
#include <vector>

#include <json/json.h>

#include "SimUpdateTypes.h"

namespace velosim {

Json::Value FaultToJson(const SimUpdateFault& fault);
// Members left out keep their defaults; false with `error` for a member of
// the wrong type or one the stand-in does not know.
bool FaultFromJson(const Json::Value& json, SimUpdateFault* fault, std::string* error = nullptr);

Json::Value RequestToJson(const SimUpdateRequest& request);
SimUpdateRequest UpdateRequestFromJson(const Json::Value& json);
std::vector<SimUpdateRequest> RequestsFromJson(const Json::Value& array);

}  // namespace velosim
