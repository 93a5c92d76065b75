// A window description of any content in the windows folder: FindWindow
// skips what it cannot use and never stops.

#include <cstdint>
#include <string>

#include "FileSystem.h"
#include "FuzzSupport.h"
#include "Window.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string folder = velofuzz::MachineRoot() + "run/windows/fuzzer/";
  os::CreateDirectories(folder, os::FileMode::OwnerOnly);
  os::WriteFileAtomic(folder + "00000000000000ab.info", std::string(reinterpret_cast<const char*>(data), size));
  os::WindowSystem& ws = os::WindowSystem::Default();
  ws.FindWindow("OutlookPlugin", "VeloPlugins");
  ws.FindWindow("", "");
  os::DeleteFile(folder + "00000000000000ab.info");
  return 0;
}
