// The one-key profile writes, the same on every platform: each is a
// WriteStrings of one entry, so that it follows the same rules.

#include "Profile.h"

namespace os {

bool Profile::WriteString(const std::string& section, const std::string& key, const std::string& value,
                          const std::string& file) {
  return WriteStrings({ProfileEntry{section, key, value}}, file);
}

bool Profile::DeleteKey(const std::string& section, const std::string& key, const std::string& file) {
  return WriteStrings({ProfileEntry{section, key, std::nullopt}}, file);
}

}  // namespace os
