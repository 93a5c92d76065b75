#pragma once
// INI profile strings with the private-profile rules:
// - section and key names compare case-insensitively; blanks around names and
//   values are ignored, and a value in matching quotes loses them;
// - a missing file, section or key gives the default;  "key=" gives "";
// - the caller's buffer holds `bufferChars` UTF-16 units including the
//   terminator, so at most bufferChars-1 units come back;
// - a file that starts with a UTF-16 byte-order mark is read as Unicode;
// - a write creates the file and the section when missing, keeps every other
//   line, and replaces the file atomically (keeping its encoding).

#include <cstddef>
#include <string>

namespace os {

class Profile {
 public:
  virtual ~Profile() = default;

  // The value, cut to bufferChars-1 UTF-16 units. `found` (optional) tells
  // whether the key was present.
  virtual std::string GetString(const std::string& section, const std::string& key,
                                const std::string& defaultValue, const std::string& file,
                                std::size_t bufferChars, bool* found = nullptr) = 0;
  // False when the file cannot be written.
  virtual bool WriteString(const std::string& section, const std::string& key,
                           const std::string& value, const std::string& file) = 0;
  // Removes one key; false when the file cannot be written.
  virtual bool DeleteKey(const std::string& section, const std::string& key, const std::string& file) = 0;

  static Profile& Default();
};

}  // namespace os
