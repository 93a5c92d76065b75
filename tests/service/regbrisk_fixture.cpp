// A stand-in for the add-in library in the registration tests: its DllInstall
// appends "install=<flag> cmd=<command line> user=<user>" to
// $VELO_MACHINE_ROOT/dllinstall.txt and succeeds. While
// $VELO_MACHINE_ROOT/dllinstall.hang exists it does not return (a minute at most).

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <string>
#include <chrono>
#include <filesystem>
#include <thread>

extern "C" __attribute__((visibility("default"))) std::int32_t DllInstall(std::int32_t install,
                                                                         const char16_t* commandLine) {
  std::string cmd;
  for (const char16_t* p = commandLine; p && *p; ++p) cmd.push_back(*p < 0x80 ? static_cast<char>(*p) : '?');
  const char* root = std::getenv("VELO_MACHINE_ROOT");
  const char* user = std::getenv("VELO_USER");
  if (!root) return static_cast<std::int32_t>(0x80004005u);
  for (int i = 0; i < 1200 && std::filesystem::exists(std::string(root) + "/dllinstall.hang"); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  std::ofstream out(std::string(root) + "/dllinstall.txt", std::ios::app);
  out << "install=" << install << " cmd=" << cmd << " user=" << (user ? user : "") << "\n";
  return 0;
}
