// A stand-in for the add-in library in the registration tests: its DllInstall
// appends "install=<flag> cmd=<command line> user=<user>" to dllinstall.txt
// and succeeds. While dllinstall.hang exists it does not return (a minute at
// most). Both files lie in $VELO_MACHINE_ROOT on POSIX, and beside the
// program that loads the library on Windows, where the program started by a
// service has the service manager's environment rather than the test's.

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#ifdef _WIN32
#include "FileStream.h"
#include "FileSystem.h"
#include "Identity.h"
#include "ProgramInfo.h"
#define VELO_FIXTURE_EXPORT extern "C" __declspec(dllexport)
#else
#define VELO_FIXTURE_EXPORT extern "C" __attribute__((visibility("default")))
#endif

VELO_FIXTURE_EXPORT std::int32_t DllInstall(std::int32_t install, const char16_t* commandLine) {
  std::string cmd;
  for (const char16_t* p = commandLine; p && *p; ++p) cmd.push_back(*p < 0x80 ? static_cast<char>(*p) : '?');
#ifdef _WIN32
  const std::string folder = os::DirName(os::ProgramPath());
  const std::string user = os::Identity::Default().ProcessUserName();
  const auto exists = [](const std::string& path) { return os::FileExists(path); };
#else
  const char* root = std::getenv("VELO_MACHINE_ROOT");
  const char* userVar = std::getenv("VELO_USER");
  if (!root) return static_cast<std::int32_t>(0x80004005u);
  const std::string folder = std::string(root) + "/";
  const std::string user = userVar ? userVar : "";
  const auto exists = [](const std::string& path) { return std::filesystem::exists(path); };
#endif
  if (folder.empty()) return static_cast<std::int32_t>(0x80004005u);
  for (int i = 0; i < 1200 && exists(folder + "dllinstall.hang"); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
#ifdef _WIN32
  std::ofstream out = os::OpenOutputStream(folder + "dllinstall.txt", std::ios::binary | std::ios::app);
#else
  std::ofstream out(folder + "dllinstall.txt", std::ios::app);
#endif
  out << "install=" << install << " cmd=" << cmd << " user=" << user << "\n";
  return 0;
}
