#pragma once
// INI profile strings with the private-profile rules:
// - LF, CR LF and a CR alone each end a line; blanks (^Z included) around
//   lines, keys and values are ignored; a section name is the text between
//   '[' and the last ']' without the blanks at its ends ("[ A B ]" is the
//   section "A B"); the names a caller asks for are trimmed;
// - section and key names compare case-insensitively; only the first section
//   of a name is searched; a value in matching quotes loses them;
// - a missing file, section or key, or a key without '=', gives the default
//   (trailing spaces removed); "key=" gives ""; an empty key name gives "";
// - the caller's buffer holds `bufferChars` UTF-16 units including the
//   terminator, so at most bufferChars-1 units come back;
// - a file that starts with a UTF-16 byte-order mark is read as Unicode;
// - a write creates the file and the section when missing (a new section is
//   appended right after the last line, without a blank line before it),
//   keeps every other line, stores the value without its leading blanks, and
//   replaces the file
//   atomically (keeping its encoding); line breaks in a name or value are
//   refused, and so is a file without write permission (read-only).

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

namespace os {

// One key of a multi-key write: the value to store, or nullopt to remove the key.
struct ProfileEntry {
  std::string section;
  std::string key;
  std::optional<std::string> value;
};

class Profile {
 public:
  virtual ~Profile() = default;

  // The value, cut to bufferChars-1 UTF-16 units. `found` (optional) tells
  // whether the key was present.
  virtual std::string GetString(const std::string& section, const std::string& key,
                                const std::string& defaultValue, const std::string& file,
                                std::size_t bufferChars, bool* found = nullptr) = 0;
  // False when the file cannot be written. A WriteStrings of one entry.
  virtual bool WriteString(const std::string& section, const std::string& key,
                           const std::string& value, const std::string& file);
  // Removes one key; false when the file cannot be written. A WriteStrings
  // of one entry.
  virtual bool DeleteKey(const std::string& section, const std::string& key, const std::string& file);
  // Writes (or removes) several keys of one file as one replacement of the
  // file: a reader, or a writer in another process, sees either every old
  // value or every new one, never a mix. Use it for values that belong
  // together. The rules of WriteString apply to each entry; when one entry is
  // refused nothing is written (false).
  virtual bool WriteStrings(const std::vector<ProfileEntry>& entries, const std::string& file) = 0;

  static Profile& Default();
};

}  // namespace os
