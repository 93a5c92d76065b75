#pragma once
// The small INI class of the updater's helpers: one file, single values
// through the profile-string rules of the os layer.

#include <string>

class CIni {
 public:
  explicit CIni(std::string path) : m_strPath(std::move(path)) {}
  virtual ~CIni() = default;

  const std::string& path() const { return m_strPath; }
  // The whole value.
  std::string ReadString(const std::string& section, const std::string& key, const std::string& defaultValue) const;
  // False when the file cannot be written (a line break in the value, a
  // read-only file, ...).
  bool WriteString(const std::string& section, const std::string& key, const std::string& value) const;
  // Decimal, or base 8 / 16 ("%o", "%X").
  bool WriteInt(const std::string& section, const std::string& key, long value, int base = 10) const;

 private:
  std::string m_strPath;
};
