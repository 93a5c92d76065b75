// A program that uses the process-wide platform and ends while a request is
// in flight. Modes: "login" (returns from main during the login's exchange)
// and "heartbeat" (returns during a heartbeat send). The machine root and the
// stand-in's address come from the environment and the INI files the test
// wrote. Exit status 0 when main returned; anything else is the test's
// finding (a crash, or a sanitizer report).

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

#include "Locations.h"
#include "PluginLog.h"
#include "PluginsPlatform.h"

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "login";
  const std::string data = os::Locations::Default().ProfileFolder() + CPluginsPlatform::kDataFolderName;
  CreatePluginLog(PLUGINLOG_SINK_FILE, "VeloPlugins", data + "VeloPluginsLog/", kPluginLogMaxFileSize,
                  kPluginLogMaxTotalSize, kPluginLogLevelMask);
  CPluginsPlatform& platform = CPluginsPlatform::GetPlatform();
  platform.Init(nullptr);
  if (mode == "heartbeat") platform.GetHeartBeat().SetIntervals({200, 200});
  if (platform.StartLogin() != 1) return 3;
  if (mode == "heartbeat") {
    for (int i = 0; i < 200 && !platform.GetHeartBeat().IsSessionEnabled(); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    if (!platform.GetHeartBeat().IsSessionEnabled()) return 4;
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  std::puts("leaving main");
  return 0;
}
