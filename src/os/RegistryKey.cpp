// The typed reads and writes of a registry key, the same on every store:
// each is one QueryValue or SetValue.

#include "Registry.h"

#include <utility>

namespace os {

RegResult RegistryKey::QueryString(const std::string& name, std::string& out) const {
  RegValue v;
  const RegResult r = QueryValue(name, v);
  if (r != RegResult::Ok) return r;
  if (v.type != RegType::String && v.type != RegType::ExpandString) return RegResult::WrongType;
  out.assign(v.data.begin(), v.data.end());
  while (!out.empty() && out.back() == '\0') out.pop_back();
  return RegResult::Ok;
}

RegResult RegistryKey::QueryDword(const std::string& name, std::uint32_t& out) const {
  RegValue v;
  const RegResult r = QueryValue(name, v);
  if (r != RegResult::Ok) return r;
  if (v.type != RegType::Dword || v.data.size() != 4) return RegResult::WrongType;
  out = v.data[0] | (v.data[1] << 8) | (v.data[2] << 16) | (static_cast<std::uint32_t>(v.data[3]) << 24);
  return RegResult::Ok;
}

// The raw bytes of a value of any type, as a binary read returns them.
RegResult RegistryKey::QueryBinary(const std::string& name, std::vector<std::uint8_t>& out) const {
  RegValue v;
  const RegResult r = QueryValue(name, v);
  if (r != RegResult::Ok) return r;
  out = std::move(v.data);
  return RegResult::Ok;
}

RegResult RegistryKey::SetString(const std::string& name, const std::string& value) {
  return SetValue(RegValue{name, RegType::String, std::vector<std::uint8_t>(value.begin(), value.end())});
}

RegResult RegistryKey::SetDword(const std::string& name, std::uint32_t value) {
  RegValue v{name, RegType::Dword, {}};
  for (int i = 0; i < 4; ++i) v.data.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
  return SetValue(v);
}

RegResult RegistryKey::SetBinary(const std::string& name, const std::vector<std::uint8_t>& value) {
  return SetValue(RegValue{name, RegType::Binary, value});
}

}  // namespace os
