#include "Ini.h"

#include <cstdio>

#include "Profile.h"

std::string CIni::ReadString(const std::string& section, const std::string& key,
                             const std::string& defaultValue) const {
  // One call with a buffer no value of these files reaches; the result is
  // what a buffer grown in 512-character steps would end with.
  constexpr std::size_t kMaxChars = 1 << 20;
  return os::Profile::Default().GetString(section, key, defaultValue, m_strPath, kMaxChars);
}

bool CIni::WriteString(const std::string& section, const std::string& key, const std::string& value) const {
  return os::Profile::Default().WriteString(section, key, value, m_strPath);
}

bool CIni::WriteInt(const std::string& section, const std::string& key, long value, int base) const {
  char text[32];
  if (base == 8)
    std::snprintf(text, sizeof text, "%lo", static_cast<unsigned long>(value));
  else if (base == 16)
    std::snprintf(text, sizeof text, "%lX", static_cast<unsigned long>(value));
  else
    std::snprintf(text, sizeof text, "%ld", value);
  return WriteString(section, key, text);
}
