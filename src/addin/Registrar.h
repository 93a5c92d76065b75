#pragma once
// Registry scripts of the add-in library: a small text format that lists the
// keys and values a component writes when it registers and removes when it
// unregisters.
//
//   HKCR                                  root: HKCR, HKCU, HKLM (or the long names)
//   {
//     NoRemove AppID                      kept: never removed on unregistration
//     {
//       ForceRemove '{...}' = s 'Text'    replaced: removed with everything below before it is written
//       {
//         val Name = s 'text'             named values: s string, d number, b hex bytes
//         Sub = s '%MODULE%'              a subkey with its default value
//       }
//     }
//   }
//
// Names are bare words or quoted with '' ('' inside a quoted text stands for
// one quote). "%NAME%" is replaced before the script is read, its quotes
// doubled (replacements stand inside quoted texts); "%%" is a single percent
// sign.
//
// Registration creates every key and sets its values; unregistration removes
// every key that is not kept, with everything below it, and leaves kept keys
// (and what the script does not name) alone.

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "Registry.h"

class CRegistrarScript {
 public:
  using Replacements = std::map<std::string, std::string>;  // "MODULE" -> the library's path

  // Reads a script stored in the given code page (936 for the add-in's
  // scripts, 65001 for UTF-8). False with the reason in *error.
  bool Load(std::string_view stored, unsigned codePage, const Replacements& replacements, std::string* error);

  // With `perUserClasses` the root HKCR stands for HKCU\Software\Classes.
  // Both stop at the first failure and return it.
  os::RegResult Register(os::Registry& registry, bool perUserClasses) const;
  os::RegResult Unregister(os::Registry& registry, bool perUserClasses) const;

  // What the script was read into (tests, diagnostics).
  enum class KeyMode { Normal, NoRemove, ForceRemove };
  struct Value {
    std::string name;  // empty: the key's default value
    os::RegValue value;
  };
  struct Key {
    std::string name;
    KeyMode mode = KeyMode::Normal;
    std::vector<Value> values;
    std::vector<Key> keys;
  };
  struct Root {
    os::Hive hive = os::Hive::ClassesRoot;
    std::vector<Key> keys;
  };
  const std::vector<Root>& roots() const { return m_roots; }

 private:
  std::vector<Root> m_roots;
};

// Replaces "%NAME%" with the given texts, quotes doubled; "%%" gives "%".
// False for an unknown name or an unclosed '%'.
bool ExpandRegistrarText(std::string_view text, const CRegistrarScript::Replacements& replacements,
                         std::string& out, std::string* error);
