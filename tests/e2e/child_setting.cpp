// Plays the settings program (VeloSetting.exe) and the desktop's address
// handler for the add-in's end-to-end tests.
//
// Every start is appended as one JSON line {"args":[...]} to
// $VELO_TEST_RECORD_FILE. Started as the settings program (first argument
// "__tsparam-outlook..."), it then does what the user would have done there:
//   $VELO_TEST_SETTING_LOGIN = "account\npassword": logs in through the
//     platform and stores the account and session in Setting.ini;
//   $VELO_TEST_SETTING_RESULT = "1" (default) or "0": the settings-finished
//     message 0x7E9 to the add-in's window with the operation of "?N" and
//     this result; "relogin": the message 0x7EA; "none": nothing.

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <json/json.h>

#include "FileSystem.h"
#include "PluginsPlatform.h"
#include "Window.h"

namespace {

std::string Env(const char* name, const char* fallback = "") {
  const char* v = std::getenv(name);
  return v ? v : fallback;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  Json::Value record;
  record["args"] = Json::Value(Json::arrayValue);
  for (const auto& a : args) record["args"].append(a);
  const std::string recordFile = Env("VELO_TEST_RECORD_FILE");
  if (!recordFile.empty()) {
    Json::StreamWriterBuilder b;
    b["indentation"] = "";
    os::AppendToFile(recordFile, Json::writeString(b, record) + "\n");
  }
  if (args.empty() || args[0].rfind("__tsparam", 0) != 0) return 0;

  int operation = -1;
  const std::size_t mark = args[0].find('?');
  if (mark != std::string::npos) operation = std::atoi(args[0].c_str() + mark + 1);

  const std::string login = Env("VELO_TEST_SETTING_LOGIN");
  if (!login.empty()) {
    const std::size_t nl = login.find('\n');
    CPluginsPlatform platform;
    platform.Init(nullptr);
    if (platform.Login(login.substr(0, nl), nl == std::string::npos ? "" : login.substr(nl + 1)) != 0) {
      std::fprintf(stderr, "child_setting: login failed\n");
      return 2;
    }
    platform.SaveAccountInfo();
  }

  const std::string result = Env("VELO_TEST_SETTING_RESULT", "1");
  if (result == "none") return 0;
  auto& windows = os::WindowSystem::Default();
  const os::WindowHandle target = windows.FindWindow("OutlookPlugin", "VeloPlugins");
  if (!target) {
    std::fprintf(stderr, "child_setting: no add-in window\n");
    return 3;
  }
  const bool posted = result == "relogin"
                          ? windows.PostMessage(target, 0x7EA, 0, 0)
                          : windows.PostMessage(target, 0x7E9, static_cast<std::uintptr_t>(operation),
                                                result == "0" ? 0 : 1);
  return posted ? 0 : 4;
}
