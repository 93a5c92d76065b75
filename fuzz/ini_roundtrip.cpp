// Write then read: a value that is accepted reads back as the profile rules
// say (leading blanks dropped on write, trailing ones on read, one pair of
// matching quotes removed), with several keys written at once.
//
// Input: section 0xFF key 0xFF value 0xFF second value.

#include <cstdint>
#include <string>
#include <vector>

#include "FileSystem.h"
#include "FuzzSupport.h"
#include "Profile.h"

namespace {

bool IsBlank(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r' || c == '\x1A';
}

std::string AsRead(std::string v) {
  std::size_t b = 0, e = v.size();
  while (b < e && IsBlank(v[b])) ++b;
  while (e > b && IsBlank(v[e - 1])) --e;
  v = v.substr(b, e - b);
  if (v.size() >= 2 && (v.front() == '"' || v.front() == '\'') && v.back() == v.front()) v = v.substr(1, v.size() - 2);
  return v;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string file = velofuzz::MachineRoot() + "roundtrip.ini";
  velofuzz::Fields fields(data, size);
  const std::string section = fields.Next(), key = fields.Next(), value = fields.Next(), other = fields.Rest();
  os::Profile& profile = os::Profile::Default();
  os::DeleteFile(file);
  const std::size_t big = 1 << 20;
  if (profile.WriteString(section, key, value, file)) {
    const std::string back = profile.GetString(section, key, "<missing>", file, big);
    if (back != AsRead(value)) velofuzz::Broken("\"" + value + "\" reads back as \"" + back + "\"");
  }
  if (profile.WriteStrings({{section, key, other}, {"Second", "k", value}}, file)) {
    const std::string back = profile.GetString(section, key, "<missing>", file, big);
    if (back != AsRead(other) && !(section == "Second" && key == "k"))
      velofuzz::Broken("\"" + other + "\" reads back as \"" + back + "\" after a multi-key write");
  }
  return 0;
}
