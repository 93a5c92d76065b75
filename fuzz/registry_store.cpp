// A registry store of any content: every operation ends with a result, and a
// store that cannot be read is never overwritten.

#include <cstdint>
#include <string>
#include <vector>

#include "FileSystem.h"
#include "FuzzSupport.h"
#include "Registry.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string folder = velofuzz::MachineRoot() + "registry/";
  os::CreateDirectories(folder);
  const std::string store = folder + "HKLM.json";
  const std::string content(reinterpret_cast<const char*>(data), size);
  // The store file is replaced with the raw input first; if that write fails the input is skipped,
  // because the later check compares the file against exactly these bytes.
  if (!os::WriteFileAtomic(store, content)) return 0;
  os::Registry& reg = os::Registry::Default();
  os::RegResult opened = os::RegResult::Ok;
  // OpenKey reports its outcome through the last pointer, so a store it could not read leaves
  // Failed in opened even when no key comes back.
  if (auto key = reg.OpenKey(os::Hive::LocalMachine, "Software", 0, &opened)) {
    std::vector<std::string> subKeys;
    std::vector<os::RegValue> values;
    key->EnumSubKeys(subKeys);
    key->EnumValues(values);
    std::string text;
    std::uint32_t number = 0;
    key->QueryString("ScrambleKey", text);
    key->QueryDword("n", number);
    for (const auto& v : values) {
      os::RegValue copy;
      // Each value name that the enumeration produced is queried again, so every listed name goes
      // through a lookup.
      key->QueryValue(v.name, copy);
    }
  }
  os::RegResult created = os::RegResult::Ok;
  auto made = reg.CreateKey(os::Hive::LocalMachine, "Software\\Fuzz", 0, nullptr, &created);
  if (made) made->SetString("v", "x");
  // The file is compared only when opening or creating failed: a damaged store must still hold the
  // written bytes.
  if (opened == os::RegResult::Failed || created == os::RegResult::Failed) {
    if (os::ReadFile(store) != content) velofuzz::Broken("a damaged store was overwritten");
  }
  return 0;
}
