// The INI reader on any file, and a write into that file: a write that is
// accepted reads back.
//
// Input: section 0xFF key 0xFF file content.

#include <cstdint>
#include <string>

#include "FileSystem.h"
#include "FuzzSupport.h"
#include "Profile.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string file = velofuzz::MachineRoot() + "reader.ini";
  velofuzz::Fields fields(data, size);
  const std::string section = fields.Next(), key = fields.Next(), content = fields.Rest();
  os::Profile& profile = os::Profile::Default();
  if (!os::WriteFileAtomic(file, content)) return 0;
  bool found = false;
  profile.GetString(section, key, "default", file, 64, &found);
  profile.GetString(section, key, "default", file, 1, &found);
  profile.GetString(section, key, "default", file, 1 << 16, &found);
  if (profile.WriteString(section, key, "written", file)) {
    const std::string back = profile.GetString(section, key, "default", file, 64, &found);
    if (back != "written") velofuzz::Broken("[" + section + "] " + key + " reads back \"" + back + "\"");
  }
  profile.DeleteKey(section, key, file);
  return 0;
}
