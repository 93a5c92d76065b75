// INI profile strings: our own parser and writer with the private-profile
// rules. The file is parsed in its own code units (bytes, or UTF-16 units for
// a file with a UTF-16 byte-order mark) so that a write keeps every other line
// byte for byte.

#include "Profile.h"

#include <optional>
#include <string_view>
#include <vector>

#include "FileSystem.h"
#include "Text.h"
#include "posix/TextDetail.h"

namespace os {

namespace {

enum class Encoding { Ansi, Utf8Bom, Utf16LE, Utf16BE };

// White space as profile files know it: the C blanks, plus a stray CR and the
// old end-of-file mark ^Z.
template <class Ch>
bool IsBlank(Ch c) {
  return c == Ch(' ') || c == Ch('\t') || c == Ch('\n') || c == Ch('\v') || c == Ch('\f') || c == Ch('\r') ||
         c == Ch(0x1A);
}

template <class Ch>
Ch FoldAscii(Ch c) {
  return (c >= Ch('A') && c <= Ch('Z')) ? Ch(c - Ch('A') + Ch('a')) : c;
}

template <class Ch>
bool SameName(std::basic_string_view<Ch> a, std::basic_string_view<Ch> b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (FoldAscii(a[i]) != FoldAscii(b[i])) return false;
  return true;
}

template <class Ch>
std::basic_string_view<Ch> Trim(std::basic_string_view<Ch> s) {
  std::size_t b = 0, e = s.size();
  while (b < e && IsBlank(s[b])) ++b;
  while (e > b && IsBlank(s[e - 1])) --e;
  return s.substr(b, e - b);
}

template <class S>
S Widen(std::string_view ascii) {
  S out;
  for (char c : ascii) out.push_back(static_cast<typename S::value_type>(c));
  return out;
}

enum class LineKind { Blank, Section, Entry };

template <class S>
struct Line {
  std::size_t begin = 0;  // first unit of the line
  std::size_t end = 0;    // end of the content (before the CR, LF or CR LF that ends it)
  std::size_t next = 0;   // start of the next line
  bool hasBreak = false;  // the line ends with a line break
  LineKind kind = LineKind::Blank;
  std::basic_string_view<typename S::value_type> name;   // section or key name, trimmed
  std::basic_string_view<typename S::value_type> value;  // entry value, trimmed
  bool hasValue = false;  // the entry has an '='
};

template <class S>
std::vector<Line<S>> ParseLines(const S& text) {
  using Ch = typename S::value_type;
  std::vector<Line<S>> lines;
  std::size_t pos = 0;
  while (pos < text.size()) {
    Line<S> line;
    line.begin = pos;
    // LF, CR LF and a CR alone each end a line.
    std::size_t e = pos;
    while (e < text.size() && text[e] != Ch('\n') && text[e] != Ch('\r')) ++e;
    line.hasBreak = e < text.size();
    line.end = e;
    line.next = e;
    if (line.hasBreak) line.next += (text[e] == Ch('\r') && e + 1 < text.size() && text[e + 1] == Ch('\n')) ? 2 : 1;
    const auto content = Trim(std::basic_string_view<Ch>(text).substr(line.begin, line.end - line.begin));
    if (content.empty()) {
      line.kind = LineKind::Blank;
    } else if (content[0] == Ch('[') && content.rfind(Ch(']')) != content.npos) {
      // The name runs to the last ']'; blanks inside the brackets are not part of it.
      line.kind = LineKind::Section;
      line.name = Trim(content.substr(1, content.rfind(Ch(']')) - 1));
    } else {
      // Also a '[' line without ']': it reads as an entry.
      line.kind = LineKind::Entry;
      const std::size_t eq = content.find(Ch('='));
      if (eq == content.npos) {
        line.name = content;
      } else {
        line.hasValue = true;
        line.name = Trim(content.substr(0, eq));
        line.value = Trim(content.substr(eq + 1));
      }
    }
    pos = line.next;
    lines.push_back(std::move(line));
  }
  return lines;
}

// Where a section and a key are in the parsed lines. Only the first section
// of a name counts: a later one of the same name is never searched.
struct Location {
  bool sectionFound = false;
  std::size_t lastLineOfSection = 0;  // last non-blank line of the first occurrence
  bool keyFound = false;
  std::size_t keyLine = 0;
};

template <class S, class View>
Location Find(const std::vector<Line<S>>& lines, View section, View key) {
  Location loc;
  bool inFirst = false;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    const auto& line = lines[i];
    if (line.kind == LineKind::Section) {
      if (loc.sectionFound) break;
      inFirst = SameName(line.name, section);
      if (inFirst) {
        loc.sectionFound = true;
        loc.lastLineOfSection = i;
      }
      continue;
    }
    if (inFirst && line.kind != LineKind::Blank) loc.lastLineOfSection = i;
    if (inFirst && !loc.keyFound && line.kind == LineKind::Entry && SameName(line.name, key)) {
      loc.keyFound = true;
      loc.keyLine = i;
    }
  }
  return loc;
}

// Adds a key, changes its value (`value` set) or removes it (`value` null).
// False when nothing changes.
template <class S>
bool Edit(S& text, const S& section, const S& key, const S* value) {
  using Ch = typename S::value_type;
  const S crlf = Widen<S>("\r\n");
  const auto lines = ParseLines(text);
  const Location loc = Find(lines, std::basic_string_view<Ch>(section), std::basic_string_view<Ch>(key));
  if (!value) {
    if (!loc.keyFound) return false;
    const auto& line = lines[loc.keyLine];
    text.erase(line.begin, line.next - line.begin);
    return true;
  }
  if (loc.keyFound) {
    // The key keeps the case it was written with; the line break stays.
    const auto& line = lines[loc.keyLine];
    S replacement(line.name);
    replacement.push_back(Ch('='));
    replacement += *value;
    if (text.compare(line.begin, line.end - line.begin, replacement) == 0) return false;
    text.replace(line.begin, line.end - line.begin, replacement);
    return true;
  }
  S entry = key;
  entry.push_back(Ch('='));
  entry += *value;
  entry += crlf;
  if (loc.sectionFound) {
    const auto& after = lines[loc.lastLineOfSection];
    if (!after.hasBreak) entry = crlf + entry;  // the file ended without a line break
    text.insert(after.next, entry);
    return true;
  }
  // A new section at the end, right after the last line (no blank line).
  if (!lines.empty() && !lines.back().hasBreak) text += crlf;
  text.push_back(Ch('['));
  text += section;
  text.push_back(Ch(']'));
  text += crlf;
  text += entry;
  return true;
}

struct ProfileFile {
  Encoding encoding = Encoding::Ansi;
  std::string bytes;     // 8-bit files, without the byte-order mark
  std::u16string units;  // UTF-16 files, without the byte-order mark
};

ProfileFile Decode(const std::string& data) {
  ProfileFile f;
  auto starts = [&](std::string_view bom) { return data.compare(0, bom.size(), bom) == 0; };
  if (starts("\xFF\xFE") || starts("\xFE\xFF")) {
    f.encoding = starts("\xFF\xFE") ? Encoding::Utf16LE : Encoding::Utf16BE;
    const bool le = f.encoding == Encoding::Utf16LE;
    for (std::size_t i = 2; i + 1 < data.size(); i += 2) {
      const auto lo = static_cast<unsigned char>(data[le ? i : i + 1]);
      const auto hi = static_cast<unsigned char>(data[le ? i + 1 : i]);
      f.units.push_back(static_cast<char16_t>(lo | (hi << 8)));
    }
  } else if (starts("\xEF\xBB\xBF")) {
    f.encoding = Encoding::Utf8Bom;
    f.bytes = data.substr(3);
  } else {
    f.encoding = Encoding::Ansi;
    f.bytes = data;
  }
  return f;
}

std::string Encode(const ProfileFile& f) {
  switch (f.encoding) {
    case Encoding::Ansi: return f.bytes;
    case Encoding::Utf8Bom: return "\xEF\xBB\xBF" + f.bytes;
    case Encoding::Utf16LE:
    case Encoding::Utf16BE: {
      const bool le = f.encoding == Encoding::Utf16LE;
      std::string out = le ? "\xFF\xFE" : "\xFE\xFF";
      for (char16_t u : f.units) {
        const char lo = static_cast<char>(u & 0xFF), hi = static_cast<char>(u >> 8);
        out.push_back(le ? lo : hi);
        out.push_back(le ? hi : lo);
      }
      return out;
    }
  }
  return {};
}

bool IsUtf16(Encoding e) { return e == Encoding::Utf16LE || e == Encoding::Utf16BE; }

// A UTF-8 name or value in the file's 8-bit encoding.
std::optional<std::string> To8Bit(Encoding e, const std::string& utf8) {
  if (e == Encoding::Ansi) return Utf8ToAnsi(utf8);
  if (!Utf8ToUtf16(utf8)) return std::nullopt;
  return utf8;
}

std::string From8Bit(Encoding e, const std::string& s) {
  if (e == Encoding::Ansi) return detail::AnsiToUtf8Lossy(s);
  return Utf16ToUtf8Lossy(Utf8ToUtf16Lossy(s));
}

std::string TrimUtf8(const std::string& s) { return std::string(Trim(std::string_view(s))); }

// Copies a value into a caller's buffer of `bufferChars` UTF-16 units the
// way the profile functions do: a value in matching quotes loses the opening
// one, is cut to the buffer, and loses its last unit when the whole quoted
// text fit (so a value one unit too long for the buffer loses one more).
std::string CopyEntry(const std::string& utf8, std::size_t bufferChars) {
  if (bufferChars == 0) return {};
  std::u16string v = Utf8ToUtf16Lossy(utf8);
  bool quoted = false;
  if (v.size() >= 2 && (v.front() == u'"' || v.front() == u'\'') && v.back() == v.front()) {
    quoted = true;
    v.erase(0, 1);
  }
  const std::size_t whole = v.size();
  std::string out = TruncateUtf16Units(Utf16ToUtf8Lossy(v), bufferChars - 1);
  if (quoted && bufferChars >= whole && !out.empty()) {
    std::u16string cut = Utf8ToUtf16Lossy(out);
    cut.pop_back();
    out = Utf16ToUtf8Lossy(cut);
  }
  return out;
}

// Why a write is refused: a line break would create new lines, an '=' or a
// leading '[' in a key or a ']' in a section would read back as something else.
bool ValidForWrite(const std::string& section, const std::string& key, const std::string* value) {
  auto hasBreak = [](const std::string& s) { return s.find_first_of("\r\n") != std::string::npos; };
  if (section.empty() || key.empty()) return false;
  if (hasBreak(section) || hasBreak(key) || (value && hasBreak(*value))) return false;
  if (key.find('=') != std::string::npos || key.front() == '[') return false;
  if (section.find(']') != std::string::npos) return false;
  return true;
}

class PosixProfile : public Profile {
 public:
  std::string GetString(const std::string& section, const std::string& key, const std::string& defaultValue,
                        const std::string& file, std::size_t bufferChars, bool* found) override {
    if (found) *found = false;
    // An empty key name finds nothing and gives nothing, not even the default.
    if (TrimUtf8(key).empty()) return {};
    std::optional<std::string> value;
    if (auto data = ReadFile(file)) value = Lookup(Decode(*data), TrimUtf8(section), TrimUtf8(key));
    if (found) *found = value.has_value();
    if (value) return CopyEntry(*value, bufferChars);
    std::string def = defaultValue;
    while (!def.empty() && def.back() == ' ') def.pop_back();
    return CopyEntry(def, bufferChars);
  }

  bool WriteStrings(const std::vector<ProfileEntry>& entries, const std::string& file) override {
    // A read-only file keeps its values, even for a caller who could replace it.
    if (IsReadOnlyFile(file)) return false;
    std::vector<ProfileEntry> prepared;
    prepared.reserve(entries.size());
    for (const ProfileEntry& e : entries) {
      auto p = Prepare(e.section, e.key, e.value ? &*e.value : nullptr);
      if (!p) return false;
      prepared.push_back(std::move(*p));
    }
    return Change(prepared, file);
  }

 private:
  // The value of the key, UTF-8; nullopt when missing or without '='.
  static std::optional<std::string> Lookup(const ProfileFile& f, const std::string& section, const std::string& key) {
    if (IsUtf16(f.encoding)) {
      auto s = Utf8ToUtf16(section), k = Utf8ToUtf16(key);
      if (!s || !k) return std::nullopt;
      const auto lines = ParseLines(f.units);
      const Location loc = Find(lines, std::u16string_view(*s), std::u16string_view(*k));
      if (!loc.keyFound || !lines[loc.keyLine].hasValue) return std::nullopt;
      return Utf16ToUtf8Lossy(lines[loc.keyLine].value);
    }
    auto s = To8Bit(f.encoding, section), k = To8Bit(f.encoding, key);
    if (!s || !k) return std::nullopt;
    const auto lines = ParseLines(f.bytes);
    const Location loc = Find(lines, std::string_view(*s), std::string_view(*k));
    if (!loc.keyFound || !lines[loc.keyLine].hasValue) return std::nullopt;
    return From8Bit(f.encoding, std::string(lines[loc.keyLine].value));
  }

  // The entry as it is stored, or nullopt when it must be refused.
  static std::optional<ProfileEntry> Prepare(const std::string& rawSection, const std::string& rawKey,
                                             const std::string* value) {
    // Line breaks are refused before trimming: a name must not be cut silently.
    if (rawSection.find_first_of("\r\n") != std::string::npos || rawKey.find_first_of("\r\n") != std::string::npos)
      return std::nullopt;
    ProfileEntry out{TrimUtf8(rawSection), TrimUtf8(rawKey), std::nullopt};
    if (!ValidForWrite(out.section, out.key, value)) return std::nullopt;
    if (value) {
      // A value is stored without its leading white space, as the profile functions store it.
      std::size_t b = 0;
      while (b < value->size() && IsBlank((*value)[b])) ++b;
      out.value = value->substr(b);
    }
    return out;
  }

  // Applies every entry to the file and replaces it once.
  static bool Change(const std::vector<ProfileEntry>& entries, const std::string& file) {
    if (file.empty()) return false;
    if (entries.empty()) return true;
    std::string folder = DirName(file);
    if (folder.empty()) folder = "./";
    // One writer at a time per folder: each one reads the file as the last
    // one left it, so no update is lost.
    detail::UniqueFd lock = detail::LockFolder(folder);
    if (!lock) return false;
    ProfileFile f;
    const bool existed = FileExists(file);
    if (existed) {
      auto data = ReadFile(file);
      if (!data) return false;
      f = Decode(*data);
    } else {
      bool anyValue = false;
      for (const auto& e : entries) anyValue = anyValue || e.value.has_value();
      if (!anyValue) return true;  // nothing to remove
    }
    bool changed = false;
    for (const auto& e : entries) {
      const std::string* value = e.value ? &*e.value : nullptr;
      if (IsUtf16(f.encoding)) {
        auto s = Utf8ToUtf16(e.section), k = Utf8ToUtf16(e.key);
        std::optional<std::u16string> v;
        if (value) v = Utf8ToUtf16(*value);
        if (!s || !k || (value && !v)) return false;
        changed = Edit(f.units, *s, *k, value ? &*v : nullptr) || changed;
      } else {
        auto s = To8Bit(f.encoding, e.section), k = To8Bit(f.encoding, e.key);
        std::optional<std::string> v;
        if (value) v = To8Bit(f.encoding, *value);
        if (!s || !k || (value && !v)) return false;
        changed = Edit(f.bytes, *s, *k, value ? &*v : nullptr) || changed;
      }
    }
    if (!changed && existed) return true;
    return WriteFileAtomic(file, Encode(f));
  }
};

}  // namespace

Profile& Profile::Default() {
  static PosixProfile profile;
  return profile;
}

}  // namespace os
