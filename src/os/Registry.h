#pragma once
// The registry: hives of keys with '\' paths and typed values, persistent and
// shared by every process of the machine. Several processes may write at once
// without losing an update.
//
// HKEY_CLASSES_ROOT is the merged view of HKEY_CURRENT_USER\Software\Classes
// and HKEY_LOCAL_MACHINE\Software\Classes: reads see the user's key first,
// writes go to the user's key when it exists there, else to the machine's.
// Key and value names compare case-insensitively and keep the case they were
// created with.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace os {

enum class Hive { CurrentUser, LocalMachine, ClassesRoot };

enum class RegType : std::uint32_t { String = 1, ExpandString = 2, Binary = 3, Dword = 4, MultiString = 7, Qword = 11 };

enum class RegResult {
  Ok,
  NotFound,       // key or value missing
  WrongType,      // value exists with another type
  AccessDenied,   // the store cannot be written by this user
  Failed,         // the store is damaged or cannot be read
};

struct RegValue {
  std::string name;
  RegType type = RegType::String;
  std::vector<std::uint8_t> data;  // String: UTF-8 without NUL; Dword: 4 bytes little-endian
};

// Flags accepted for compatibility; the store has one view.
enum RegFlags : unsigned { kRegDefault = 0, kReg64BitView = 1, kReg32BitView = 2 };

class RegistryKey {
 public:
  virtual ~RegistryKey() = default;

  // The typed reads and writes go through QueryValue and SetValue.
  virtual RegResult QueryString(const std::string& name, std::string& out) const;
  virtual RegResult QueryDword(const std::string& name, std::uint32_t& out) const;
  virtual RegResult QueryBinary(const std::string& name, std::vector<std::uint8_t>& out) const;
  virtual RegResult QueryValue(const std::string& name, RegValue& out) const = 0;

  virtual RegResult SetString(const std::string& name, const std::string& value);
  virtual RegResult SetDword(const std::string& name, std::uint32_t value);
  virtual RegResult SetBinary(const std::string& name, const std::vector<std::uint8_t>& value);
  virtual RegResult SetValue(const RegValue& value) = 0;
  virtual RegResult DeleteValue(const std::string& name) = 0;

  virtual RegResult EnumSubKeys(std::vector<std::string>& out) const = 0;
  virtual RegResult EnumValues(std::vector<RegValue>& out) const = 0;

  virtual Hive hive() const = 0;
  virtual const std::string& path() const = 0;
};

class Registry {
 public:
  virtual ~Registry() = default;

  // Opens an existing key. `result` (optional) tells why it failed.
  virtual std::unique_ptr<RegistryKey> OpenKey(Hive hive, const std::string& path,
                                               unsigned flags = kRegDefault,
                                               RegResult* result = nullptr) = 0;
  // Opens the key, creating it and its missing parents. `created` tells
  // whether it was new.
  virtual std::unique_ptr<RegistryKey> CreateKey(Hive hive, const std::string& path,
                                                 unsigned flags = kRegDefault,
                                                 bool* created = nullptr,
                                                 RegResult* result = nullptr) = 0;
  // Deletes a key without subkeys.
  virtual RegResult DeleteKey(Hive hive, const std::string& path, unsigned flags = kRegDefault) = 0;
  // Deletes a key with everything below it.
  virtual RegResult DeleteTree(Hive hive, const std::string& path, unsigned flags = kRegDefault) = 0;

  static Registry& Default();
};

}  // namespace os
