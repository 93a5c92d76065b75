// The service's JSON replies, through every parser of the server helper.

#include <cstdint>
#include <string>

#include "ServerHelper.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // The same bytes go through all five parsers, each filling a freshly default-built result
  // object.
  const std::string text(reinterpret_cast<const char*>(data), size);
  LookupResult lookup;
  CServerHelper::ParseLookupResponse(text, lookup);
  LoginResult login;
  CServerHelper::ParseLoginResponse(text, login);
  ConfAnswerResult answer;
  CServerHelper::ParseConfAnswerResponse(text, answer);
  ConfSettingInfo setting;
  CServerHelper::ParseConfSettingResponse(text, setting);
  ConfSettingUpdateResult update;
  CServerHelper::ParseConfSettingUpdateResponse(text, update);
  // Always returns 0, since the parsers' results are not checked here; only a crash or a sanitizer
  // report marks an input as bad.
  return 0;
}
