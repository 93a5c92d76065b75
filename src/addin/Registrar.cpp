/*
 * Reads a registry script into trees of keys and values and applies those trees to a registry.
 * Load converts the stored text to UTF-8 and expands the %NAME% replacements. A small lexer then
 * feeds recursive parsers (ParseKeyBody, ParseKey, ParseTypedValue) that build Root, Key and Value
 * trees, and m_roots is filled only when the whole script parses. Register and Unregister walk
 * those trees recursively, mapping HKCR to HKCU\Software\Classes when asked, and stop at the first
 * result that is not Ok. Parse errors carry the line the lexer had reached.
 */
#include "Registrar.h"

#include <cctype>
#include <cstdint>
#include <optional>

#include "Text.h"

namespace {

// ----- reading -------------------------------------------------------------

class Lexer {
 public:
  explicit Lexer(std::string_view text) : m_text(text) {}

  enum class Kind { End, Word, Quoted, Open, Close, Equals };
  struct Token {
    Kind kind = Kind::End;
    std::string text;
  };

  // Skips blanks and then yields one token: End at the end of the text, a one-character Open,
  // Close or Equals, a quoted text, or a word. A word runs until a blank or one of { } = ', so it
  // is never empty, and "ab'c'" gives the word "ab" followed by the quoted text "c". The only
  // failure is an unclosed quote.
  bool Next(Token& tok, std::string* error) {
    SkipBlanks();
    tok.text.clear();
    if (m_pos >= m_text.size()) {
      tok.kind = Kind::End;
      return true;
    }
    const char c = m_text[m_pos];
    if (c == '{' || c == '}' || c == '=') {
      tok.kind = c == '{' ? Kind::Open : c == '}' ? Kind::Close : Kind::Equals;
      ++m_pos;
      return true;
    }
    if (c == '\'') {
      ++m_pos;
      while (true) {
        if (m_pos >= m_text.size()) return Fail(error, "unclosed quoted text");
        const char q = m_text[m_pos++];
        // A doubled quote stands for one quote inside the text and does not end it, so 'O''Neil'
        // yields O'Neil.
        if (q == '\'') {
          if (m_pos < m_text.size() && m_text[m_pos] == '\'') {
            tok.text += '\'';
            ++m_pos;
            continue;
          }
          break;
        }
        tok.text += q;
      }
      tok.kind = Kind::Quoted;
      return true;
    }
    while (m_pos < m_text.size()) {
      const char w = m_text[m_pos];
      if (std::isspace(static_cast<unsigned char>(w)) || w == '{' || w == '}' || w == '=' || w == '\'') break;
      tok.text += w;
      ++m_pos;
    }
    tok.kind = Kind::Word;
    return true;
  }

  // Peek restores the position, so the following Next reads the same token again; tok's contents
  // are overwritten either way.
  bool Peek(Token& tok, std::string* error) {
    const std::size_t saved = m_pos;
    const bool ok = Next(tok, error);
    m_pos = saved;
    return ok;
  }

  // Counts the newlines from the start up to the current position, so a reported line is where the
  // lexer stopped, which is usually just after the token at fault.
  int Line() const {
    int line = 1;
    for (std::size_t i = 0; i < m_pos && i < m_text.size(); ++i)
      if (m_text[i] == '\n') ++line;
    return line;
  }

  // Always returns false, so callers can write "return lex.Fail(...)".
  bool Fail(std::string* error, const std::string& what) const {
    if (error) *error = "line " + std::to_string(Line()) + ": " + what;
    return false;
  }

 private:
  void SkipBlanks() {
    while (m_pos < m_text.size() && std::isspace(static_cast<unsigned char>(m_text[m_pos]))) ++m_pos;
  }
  std::string_view m_text;
  std::size_t m_pos = 0;
};

using Key = CRegistrarScript::Key;
using Value = CRegistrarScript::Value;
using KeyMode = CRegistrarScript::KeyMode;

std::optional<os::Hive> HiveOf(const std::string& word) {
  // Root names match in any ASCII letter case, for example "Hkcu" or "HKEY_LOCAL_MACHINE".
  const std::string w = os::ToLowerAscii(word);
  if (w == "hkcr" || w == "hkey_classes_root") return os::Hive::ClassesRoot;
  if (w == "hkcu" || w == "hkey_current_user") return os::Hive::CurrentUser;
  if (w == "hklm" || w == "hkey_local_machine") return os::Hive::LocalMachine;
  return std::nullopt;
}

// Appends to out and does not clear it. Odd lengths and non-hex characters are rejected, and empty
// text gives no bytes and succeeds. For example, "00ff" appends {0x00, 0xFF}.
bool ParseHexBytes(const std::string& text, std::vector<std::uint8_t>& out) {
  if (text.size() % 2) return false;
  for (std::size_t i = 0; i < text.size(); i += 2) {
    if (!std::isxdigit(static_cast<unsigned char>(text[i])) || !std::isxdigit(static_cast<unsigned char>(text[i + 1])))
      return false;
    out.push_back(static_cast<std::uint8_t>(std::stoul(text.substr(i, 2), nullptr, 16)));
  }
  return true;
}

// "s 'text'", "d 3" / "d '3'", "b '00ff'"
bool ParseTypedValue(Lexer& lex, const std::string& name, Value& out, std::string* error) {
  // The type must be a word, but the data may be a word or a quoted text, so "d 3" and "d '3'" are
  // read the same way.
  Lexer::Token type, data;
  if (!lex.Next(type, error)) return false;
  if (type.kind != Lexer::Kind::Word) return lex.Fail(error, "value type expected after '='");
  if (!lex.Next(data, error)) return false;
  if (data.kind != Lexer::Kind::Word && data.kind != Lexer::Kind::Quoted)
    return lex.Fail(error, "value expected after type " + type.text);
  out.name = name;
  out.value.name = name;
  const std::string t = os::ToLowerAscii(type.text);
  if (t == "s") {
    out.value.type = os::RegType::String;
    // String data is the text's UTF-8 bytes, with no terminator added here.
    out.value.data.assign(data.text.begin(), data.text.end());
  } else if (t == "d") {
    std::uint32_t number = 0;
    if (data.text.empty()) return lex.Fail(error, "empty number");
    // Hex needs at least one digit after "0x". A bare "0x" is read as decimal and fails on the
    // 'x'.
    const bool hex = data.text.size() > 2 && data.text[0] == '0' && (data.text[1] == 'x' || data.text[1] == 'X');
    const std::string digits = hex ? data.text.substr(2) : data.text;
    for (char c : digits) {
      // Letters count only in hex mode, and tolower maps 'a' to 'f' onto 10 to 15.
      const int v = std::isdigit(static_cast<unsigned char>(c))       ? c - '0'
                    : hex && std::isxdigit(static_cast<unsigned char>(c)) ? (std::tolower(c) - 'a' + 10)
                                                                        : -1;
      if (v < 0) return lex.Fail(error, "bad number '" + data.text + "'");
      // The value is computed in 64 bits so that overflow is caught before it wraps. For example,
      // "4294967296" fails at its last digit because 4294967290 + 6 exceeds 0xFFFFFFFF.
      const std::uint64_t next = static_cast<std::uint64_t>(number) * (hex ? 16 : 10) + static_cast<unsigned>(v);
      if (next > 0xFFFFFFFFull) return lex.Fail(error, "number out of range '" + data.text + "'");
      number = static_cast<std::uint32_t>(next);
    }
    out.value.type = os::RegType::Dword;
    // The bytes are stored least significant first, so 0x12345678 becomes 78 56 34 12.
    out.value.data = {static_cast<std::uint8_t>(number), static_cast<std::uint8_t>(number >> 8),
                      static_cast<std::uint8_t>(number >> 16), static_cast<std::uint8_t>(number >> 24)};
  } else if (t == "b") {
    out.value.type = os::RegType::Binary;
    if (!ParseHexBytes(data.text, out.value.data)) return lex.Fail(error, "bad hex bytes '" + data.text + "'");
  } else {
    return lex.Fail(error, "unknown value type '" + type.text + "'");
  }
  return true;
}

bool ParseKeyBody(Lexer& lex, std::vector<Value>& values, std::vector<Key>& keys, std::string* error);

// One key: [NoRemove|ForceRemove] name [= type value] [{ body }]
bool ParseKey(Lexer& lex, Lexer::Token first, Key& key, std::string* error) {
  // Only a bare word can be a modifier, so a key actually named NoRemove must be written quoted as
  // 'NoRemove'.
  if (first.kind == Lexer::Kind::Word) {
    const std::string w = os::ToLowerAscii(first.text);
    if (w == "noremove" || w == "forceremove") {
      key.mode = w == "noremove" ? KeyMode::NoRemove : KeyMode::ForceRemove;
      if (!lex.Next(first, error)) return false;
    }
  }
  if (first.kind != Lexer::Kind::Word && first.kind != Lexer::Kind::Quoted)
    return lex.Fail(error, "key name expected");
  // Join builds paths with '\', so a backslash in a name would silently create nested keys. An
  // empty name (from '') is rejected too.
  if (first.text.empty() || first.text.find('\\') != std::string::npos)
    return lex.Fail(error, "bad key name '" + first.text + "'");
  key.name = first.text;
  Lexer::Token tok;
  // The token after the name is only peeked at, because it may already belong to the next sibling
  // key or to the closing '}'.
  if (!lex.Peek(tok, error)) return false;
  if (tok.kind == Lexer::Kind::Equals) {
    // This cannot fail, since Peek just read the same token from the same position.
    lex.Next(tok, error);
    Value def;
    // An empty name makes this the key's default value.
    if (!ParseTypedValue(lex, "", def, error)) return false;
    key.values.push_back(std::move(def));
    if (!lex.Peek(tok, error)) return false;
  }
  if (tok.kind == Lexer::Kind::Open) {
    lex.Next(tok, error);
    if (!ParseKeyBody(lex, key.values, key.keys, error)) return false;
  }
  return true;
}

// Reads entries up to and including the matching '}'. A "val" word in any letter case starts a
// named value, and every other token starts a subkey, so a key called val must be quoted. Stray
// tokens such as '=' or '{' reach ParseKey and fail there with "key name expected".
bool ParseKeyBody(Lexer& lex, std::vector<Value>& values, std::vector<Key>& keys, std::string* error) {
  while (true) {
    Lexer::Token tok;
    if (!lex.Next(tok, error)) return false;
    if (tok.kind == Lexer::Kind::Close) return true;
    if (tok.kind == Lexer::Kind::End) return lex.Fail(error, "missing '}'");
    if (tok.kind == Lexer::Kind::Word && os::ToLowerAscii(tok.text) == "val") {
      Lexer::Token name, eq;
      if (!lex.Next(name, error)) return false;
      if (name.kind != Lexer::Kind::Word && name.kind != Lexer::Kind::Quoted)
        return lex.Fail(error, "value name expected");
      if (!lex.Next(eq, error)) return false;
      if (eq.kind != Lexer::Kind::Equals) return lex.Fail(error, "'=' expected after value " + name.text);
      Value v;
      if (!ParseTypedValue(lex, name.text, v, error)) return false;
      values.push_back(std::move(v));
      continue;
    }
    Key key;
    if (!ParseKey(lex, tok, key, error)) return false;
    keys.push_back(std::move(key));
  }
}

// ----- running -------------------------------------------------------------

struct Place {
  os::Hive hive;
  std::string path;  // without a trailing '\'
};

Place RootPlace(os::Hive hive, bool perUserClasses) {
  // Per-user class registration redirects HKCR keys under HKCU\Software\Classes; every other hive
  // starts at its root with an empty path.
  if (hive == os::Hive::ClassesRoot && perUserClasses) return {os::Hive::CurrentUser, "Software\\Classes"};
  return {hive, ""};
}

std::string Join(const std::string& parent, const std::string& name) {
  // An empty parent path means the hive's root, so no leading '\' is added.
  return parent.empty() ? name : parent + "\\" + name;
}

os::RegResult RegisterKey(os::Registry& registry, const Place& parent, const Key& key) {
  const std::string path = Join(parent.path, key.name);
  // A replaced key loses its old subtree first. A key that does not exist yet counts as success.
  if (key.mode == KeyMode::ForceRemove) {
    const os::RegResult r = registry.DeleteTree(parent.hive, path);
    if (r != os::RegResult::Ok && r != os::RegResult::NotFound) return r;
  }
  os::RegResult r = os::RegResult::Ok;
  auto handle = registry.CreateKey(parent.hive, path, os::kRegDefault, nullptr, &r);
  // A missing handle is never reported as Ok, even when CreateKey left r unchanged.
  if (!handle) return r == os::RegResult::Ok ? os::RegResult::Failed : r;
  // Values are set before the children are created, and the first failure stops the walk, leaving
  // what was already written in place.
  for (const Value& v : key.values) {
    r = handle->SetValue(v.value);
    if (r != os::RegResult::Ok) return r;
  }
  for (const Key& child : key.keys) {
    r = RegisterKey(registry, {parent.hive, path}, child);
    if (r != os::RegResult::Ok) return r;
  }
  return os::RegResult::Ok;
}

os::RegResult UnregisterKey(os::Registry& registry, const Place& parent, const Key& key) {
  const std::string path = Join(parent.path, key.name);
  // Deleting the whole tree also removes every child listed in the script, so the children are not
  // walked here.
  if (key.mode != KeyMode::NoRemove) {
    const os::RegResult r = registry.DeleteTree(parent.hive, path);
    return r == os::RegResult::NotFound ? os::RegResult::Ok : r;
  }
  // A kept key is only walked through; when it is missing there is nothing below it.
  os::RegResult r = os::RegResult::Ok;
  // The returned handle is only tested for existence and is then discarded.
  if (!registry.OpenKey(parent.hive, path, os::kRegDefault, &r))
    return r == os::RegResult::NotFound ? os::RegResult::Ok : r;
  for (const Key& child : key.keys) {
    r = UnregisterKey(registry, {parent.hive, path}, child);
    if (r != os::RegResult::Ok) return r;
  }
  return os::RegResult::Ok;
}

}  // namespace

// Finds each '%' and the next '%' after it. Empty names ("%%") give one '%', and names are looked
// up with exact case. Expansion runs before lexing, so it applies inside quoted texts as well. For
// example, with MODULE = C:\O'Neil\a.dll, "'%MODULE%'" becomes 'C:\O''Neil\a.dll', which the lexer
// turns back into one quote.
bool ExpandRegistrarText(std::string_view text, const CRegistrarScript::Replacements& replacements,
                         std::string& out, std::string* error) {
  out.clear();
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      out += text[i];
      continue;
    }
    const std::size_t end = text.find('%', i + 1);
    if (end == std::string_view::npos) {
      if (error) *error = "unclosed '%'";
      return false;
    }
    const std::string name(text.substr(i + 1, end - i - 1));
    if (name.empty()) {
      out += '%';
    } else {
      auto it = replacements.find(name);
      if (it == replacements.end()) {
        if (error) *error = "unknown replacement %" + name + "%";
        return false;
      }
      // Replacements stand inside quoted texts: a quote in a path (a
      // profile folder such as "O'Neil") must not end the text early.
      for (char c : it->second) {
        out += c;
        if (c == '\'') out += '\'';
      }
    }
    // Moving i to the closing '%' lets the loop's ++i step past it.
    i = end;
  }
  return true;
}

bool CRegistrarScript::Load(std::string_view stored, unsigned codePage, const Replacements& replacements,
                            std::string* error) {
  // Clearing m_roots first means a failed load leaves an empty script instead of the previous one.
  m_roots.clear();
  const std::optional<std::string> utf8 = os::CodePageToUtf8(stored, codePage);
  if (!utf8) {
    if (error) *error = "the script is not valid text of code page " + std::to_string(codePage);
    return false;
  }
  std::string text;
  // Replacement errors carry no line number, because no lexer exists yet.
  if (!ExpandRegistrarText(*utf8, replacements, text, error)) return false;

  Lexer lex(text);
  std::vector<Root> roots;
  while (true) {
    Lexer::Token tok;
    if (!lex.Next(tok, error)) return false;
    if (tok.kind == Lexer::Kind::End) break;
    // Only a bare word can name a root, so a quoted 'HKCR' is rejected.
    const std::optional<os::Hive> hive = tok.kind == Lexer::Kind::Word ? HiveOf(tok.text) : std::nullopt;
    if (!hive) return lex.Fail(error, "root key expected, found '" + tok.text + "'");
    Lexer::Token open;
    if (!lex.Next(open, error)) return false;
    if (open.kind != Lexer::Kind::Open) return lex.Fail(error, "'{' expected after " + tok.text);
    Root root;
    root.hive = *hive;
    std::vector<Value> rootValues;
    // The root body uses the same parser as any key, and values found there are rejected
    // afterwards. Such an error therefore reports the line after the closing '}'.
    if (!ParseKeyBody(lex, rootValues, root.keys, error)) return false;
    if (!rootValues.empty()) return lex.Fail(error, "a root key takes no values");
    roots.push_back(std::move(root));
  }
  m_roots = std::move(roots);
  return true;
}

os::RegResult CRegistrarScript::Register(os::Registry& registry, bool perUserClasses) const {
  // Roots and keys are applied in script order. A failure returns at once, leaving earlier keys
  // written.
  for (const Root& root : m_roots) {
    const Place place = RootPlace(root.hive, perUserClasses);
    for (const Key& key : root.keys) {
      const os::RegResult r = RegisterKey(registry, place, key);
      if (r != os::RegResult::Ok) return r;
    }
  }
  return os::RegResult::Ok;
}

os::RegResult CRegistrarScript::Unregister(os::Registry& registry, bool perUserClasses) const {
  // Keys are removed in script order, and a failure returns at once with earlier keys already
  // removed.
  for (const Root& root : m_roots) {
    const Place place = RootPlace(root.hive, perUserClasses);
    for (const Key& key : root.keys) {
      const os::RegResult r = UnregisterKey(registry, place, key);
      if (r != os::RegResult::Ok) return r;
    }
  }
  return os::RegResult::Ok;
}
