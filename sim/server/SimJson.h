#pragma once
// The meeting-service stand-in's values as JSON: its configuration file, its
// record of requests and its control interface (tests of the Windows build
// drive the stand-in, a Linux program, through that interface).

#include <json/value.h>

#include "SimMeetingServer.h"

namespace velosim {

const char* InterfacePath(SimInterface i);  // the default path; "/" for Unknown

Json::Value AccountToJson(const SimAccount& a);
SimAccount AccountFromJson(const Json::Value& v);
Json::Value FaultToJson(const SimFault& f);
Json::Value RequestToJson(const SimRequest& r);
SimRequest RequestFromJson(const Json::Value& v);

}  // namespace velosim
