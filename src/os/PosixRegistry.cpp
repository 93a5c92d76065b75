// The registry on POSIX: one JSON store file per hive. Every operation takes
// an flock on the hive's sidecar "<hive>.lock" (shared to read, exclusive to
// write), reads the store and, for a change, writes a temporary file and
// renames it over the store, so several processes can write at once without
// losing an update. A store that cannot be parsed is never overwritten.

#include "Registry.h"

#include <cerrno>
#include <functional>
#include <json/json.h>
#include <memory>
#include <sstream>
#include <unistd.h>

#include "FileSystem.h"
#include "Identity.h"
#include "Json.h"
#include "Locations.h"
#include "Text.h"
#include "posix/TextDetail.h"
#include "posix/UserDetail.h"

namespace os {

namespace {

// A key is an object in its parent's "keys" array: two levels of the store's
// text per level of the key path. Keys deeper than this are refused, so that
// the store always reads back.
constexpr std::size_t kMaxKeyDepth = 120;
constexpr unsigned kMaxStoreDepth = 2 * kMaxKeyDepth + 8;

// ----- the store file of one hive -------------------------------------------

struct HiveFile {
  std::string path;      // <folder>/<name>.json
  std::string lockPath;  // <folder>/<name>.lock
  bool writable = true;
  FileMode mode = FileMode::Shared;
};

std::optional<HiveFile> MachineHive() {
  HiveFile h;
  const bool ownRoot = !detail::MachineRootPath().empty();
  // Outside a machine root the machine hive lives in a system folder that
  // only root may change; everybody else reads it.
  const std::string folder = (ownRoot || ::geteuid() == 0) ? Locations::Default().RegistryFolder()
                                                           : std::string("/var/lib/velo/registry/");
  h.path = folder + "HKLM.json";
  h.lockPath = folder + "HKLM.lock";
  h.writable = ownRoot || ::geteuid() == 0;
  return h;
}

std::optional<HiveFile> UserHive() {
  const std::string user = Identity::Default().CurrentUserName();
  if (user.empty() || user.find('/') != std::string::npos || user.front() == '.') return std::nullopt;
  std::string folder = Locations::Default().RegistryFolder();
  // Outside a machine root a thread acting as another user uses that user's
  // own store, the one the user's processes see.
  if (detail::MachineRootPath().empty() && user != Identity::Default().ProcessUserName()) {
    const std::string data = Locations::Default().UserDataFolder();
    folder = data.empty() ? data : data + "registry/";
  }
  if (folder.empty()) return std::nullopt;  // no folder of that user's to keep it in
  folder += "users/";
  HiveFile h;
  h.path = folder + user + ".json";
  h.lockPath = folder + user + ".lock";
  h.mode = FileMode::OwnerOnly;  // a user's settings may hold secrets
  return h;
}

Json::Value EmptyNode(const std::string& name) {
  Json::Value node(Json::objectValue);
  node["name"] = name;
  node["values"] = Json::Value(Json::arrayValue);
  node["keys"] = Json::Value(Json::arrayValue);
  return node;
}

bool ValidNode(const Json::Value& node) {
  return node.isObject() && node["name"].isString() && node["values"].isArray() && node["keys"].isArray();
}

RegResult Parse(const std::string& text, Json::Value& root) {
  if (text.find_first_not_of(" \t\r\n") == std::string::npos) {
    root = EmptyNode("");
    return RegResult::Ok;
  }
  // Any text, however damaged or deep, is only a failure: never an abort.
  JsonLimits limits;
  limits.strict = true;
  limits.maxDepth = kMaxStoreDepth;
  if (!ParseJson(text, root, nullptr, limits) || !ValidNode(root)) return RegResult::Failed;
  return RegResult::Ok;
}

std::string Serialize(const Json::Value& root) {
  Json::StreamWriterBuilder builder;
  builder["indentation"] = "  ";
  builder["emitUTF8"] = true;
  return Json::writeString(builder, root) + "\n";
}

RegResult ReadHive(const std::optional<HiveFile>& hive, Json::Value& root) {
  if (!hive) return RegResult::Failed;
  if (!FileExists(hive->path)) {
    root = EmptyNode("");
    return RegResult::Ok;
  }
  // Without a lock file we may not create (a read-only store), read anyway:
  // the store is only ever replaced whole, by rename.
  detail::UniqueFd lock = detail::LockFile(hive->lockPath, false);
  auto text = ReadFile(hive->path);
  if (!text) return errno == EACCES ? RegResult::AccessDenied : RegResult::Failed;
  return Parse(*text, root);
}

// Runs `change` on the hive under the exclusive lock; `changed` tells whether
// the store must be written.
RegResult ModifyHive(const std::optional<HiveFile>& hive,
                     const std::function<RegResult(Json::Value& root, bool& changed)>& change) {
  if (!hive) return RegResult::Failed;
  if (!hive->writable) return RegResult::AccessDenied;
  // The store's own folder gets the hive's mode; the folders above it stay
  // readable so that everybody can read the machine hive.
  const std::string folder = DirName(hive->path);
  if (!IsDirectory(folder) &&
      !(CreateDirectories(DirName(folder.substr(0, folder.size() - 1))) && CreateDirectory(folder, hive->mode)))
    return errno == EACCES ? RegResult::AccessDenied : RegResult::Failed;
  detail::UniqueFd lock = detail::LockFile(hive->lockPath, true);
  if (!lock) return errno == EACCES ? RegResult::AccessDenied : RegResult::Failed;
  Json::Value root;
  if (FileExists(hive->path)) {
    auto text = ReadFile(hive->path);
    if (!text) return errno == EACCES ? RegResult::AccessDenied : RegResult::Failed;
    const RegResult parsed = Parse(*text, root);
    if (parsed != RegResult::Ok) return parsed;
  } else {
    root = EmptyNode("");
  }
  bool changed = false;
  const RegResult r = change(root, changed);
  if (r != RegResult::Ok || !changed) return r;
  if (!WriteFileAtomic(hive->path, Serialize(root), hive->mode))
    return errno == EACCES ? RegResult::AccessDenied : RegResult::Failed;
  return RegResult::Ok;
}

// ----- keys and values inside a hive ----------------------------------------

std::vector<std::string> SplitPath(const std::string& path) {
  std::vector<std::string> parts;
  std::string part;
  for (char c : path) {
    if (c == '\\') {
      if (!part.empty()) parts.push_back(std::move(part));
      part.clear();
    } else {
      part.push_back(c);
    }
  }
  if (!part.empty()) parts.push_back(std::move(part));
  return parts;
}

std::string JoinPath(const std::vector<std::string>& parts) {
  std::string out;
  for (const auto& p : parts) {
    if (!out.empty()) out += '\\';
    out += p;
  }
  return out;
}

int FindByName(const Json::Value& list, const std::string& name) {
  for (Json::ArrayIndex i = 0; i < list.size(); ++i)
    if (list[i].isObject() && list[i]["name"].isString() && EqualsNoCase(list[i]["name"].asString(), name))
      return static_cast<int>(i);
  return -1;
}

const Json::Value* FindKey(const Json::Value& root, const std::vector<std::string>& parts) {
  const Json::Value* node = &root;
  for (const auto& p : parts) {
    if (!ValidNode(*node)) return nullptr;
    const int i = FindByName((*node)["keys"], p);
    if (i < 0) return nullptr;
    node = &(*node)["keys"][static_cast<Json::ArrayIndex>(i)];
  }
  return ValidNode(*node) ? node : nullptr;
}

Json::Value* FindKey(Json::Value& root, const std::vector<std::string>& parts) {
  return const_cast<Json::Value*>(FindKey(static_cast<const Json::Value&>(root), parts));
}

std::string ToHex(const std::vector<std::uint8_t>& data) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (auto b : data) {
    out.push_back(digits[b >> 4]);
    out.push_back(digits[b & 15]);
  }
  return out;
}

bool FromHex(const std::string& hex, std::vector<std::uint8_t>& out) {
  if (hex.size() % 2) return false;
  auto nibble = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  out.clear();
  for (std::size_t i = 0; i < hex.size(); i += 2) {
    const int hi = nibble(hex[i]), lo = nibble(hex[i + 1]);
    if (hi < 0 || lo < 0) return false;
    out.push_back(static_cast<std::uint8_t>(hi * 16 + lo));
  }
  return true;
}

bool IsTextType(RegType t) { return t == RegType::String || t == RegType::ExpandString; }

// Text values are stored readable; DWORDs as numbers; everything else as hex.
Json::Value EncodeValue(const RegValue& v) {
  Json::Value j(Json::objectValue);
  j["name"] = v.name;
  j["type"] = static_cast<Json::UInt>(v.type);
  const std::string text(v.data.begin(), v.data.end());
  if (IsTextType(v.type) && Utf8ToUtf16(text)) {
    j["data"] = text;
  } else if (v.type == RegType::Dword && v.data.size() == 4) {
    j["data"] = static_cast<Json::UInt>(v.data[0] | (v.data[1] << 8) | (v.data[2] << 16) |
                                        (static_cast<std::uint32_t>(v.data[3]) << 24));
  } else {
    j["hex"] = ToHex(v.data);
  }
  return j;
}

bool DecodeValue(const Json::Value& j, RegValue& v) {
  if (!j.isObject() || !j["name"].isString() || !j["type"].isUInt()) return false;
  v.name = j["name"].asString();
  v.type = static_cast<RegType>(j["type"].asUInt());
  v.data.clear();
  if (j["hex"].isString()) return FromHex(j["hex"].asString(), v.data);
  if (j["data"].isString()) {
    const std::string s = j["data"].asString();
    v.data.assign(s.begin(), s.end());
    return true;
  }
  if (j["data"].isUInt()) {
    const std::uint32_t d = j["data"].asUInt();
    for (int i = 0; i < 4; ++i) v.data.push_back(static_cast<std::uint8_t>(d >> (8 * i)));
    return true;
  }
  return false;
}

// ----- hives as callers see them ---------------------------------------------

// Where a key of a caller's hive is stored.
struct Target {
  std::optional<HiveFile> file;
  std::vector<std::string> parts;
};

const char* const kClasses[] = {"Software", "Classes"};

std::vector<std::string> ClassesPath(const std::vector<std::string>& parts) {
  std::vector<std::string> out{kClasses[0], kClasses[1]};
  out.insert(out.end(), parts.begin(), parts.end());
  return out;
}

// The stores to look in, in order: the user's then the machine's classes
// for HKEY_CLASSES_ROOT, else the hive's own store.
std::vector<Target> Targets(Hive hive, const std::vector<std::string>& parts) {
  switch (hive) {
    case Hive::CurrentUser: return {{UserHive(), parts}};
    case Hive::LocalMachine: return {{MachineHive(), parts}};
    case Hive::ClassesRoot: return {{UserHive(), ClassesPath(parts)}, {MachineHive(), ClassesPath(parts)}};
  }
  return {};
}

// Whether the key exists in the target; Failed/AccessDenied when unreadable.
RegResult KeyExists(const Target& t) {
  Json::Value root;
  const RegResult r = ReadHive(t.file, root);
  if (r != RegResult::Ok) return r;
  return FindKey(root, t.parts) ? RegResult::Ok : RegResult::NotFound;
}

// The target a change of an existing key goes to (see Targets()).
RegResult WriteTarget(Hive hive, const std::vector<std::string>& parts, Target& out) {
  RegResult last = RegResult::NotFound;
  for (auto& t : Targets(hive, parts)) {
    const RegResult r = KeyExists(t);
    if (r == RegResult::Ok) {
      out = std::move(t);
      return RegResult::Ok;
    }
    if (r != RegResult::NotFound) last = r;
  }
  return last;
}

class PosixRegistryKey : public RegistryKey {
 public:
  PosixRegistryKey(Hive hive, std::vector<std::string> parts) : m_hive(hive), m_parts(std::move(parts)), m_path(JoinPath(m_parts)) {}

  RegResult QueryValue(const std::string& name, RegValue& out) const override {
    RegResult result = RegResult::NotFound;
    bool keySeen = false;
    for (const auto& t : Targets(m_hive, m_parts)) {
      Json::Value root;
      const RegResult r = ReadHive(t.file, root);
      if (r != RegResult::Ok) {
        result = r;
        continue;
      }
      const Json::Value* key = FindKey(root, t.parts);
      if (!key) continue;
      keySeen = true;
      const int i = FindByName((*key)["values"], name);
      if (i < 0) continue;
      if (!DecodeValue((*key)["values"][static_cast<Json::ArrayIndex>(i)], out)) return RegResult::Failed;
      return RegResult::Ok;
    }
    return keySeen ? RegResult::NotFound : result;
  }

  RegResult SetValue(const RegValue& value) override {
    return Change([&](Json::Value& key, bool& changed) {
      Json::Value& values = key["values"];
      const int i = FindByName(values, value.name);
      Json::Value encoded = EncodeValue(value);
      if (i >= 0) {
        // The value keeps the case it was created with.
        encoded["name"] = values[static_cast<Json::ArrayIndex>(i)]["name"];
        values[static_cast<Json::ArrayIndex>(i)] = encoded;
      } else {
        values.append(encoded);
      }
      changed = true;
      return RegResult::Ok;
    });
  }

  RegResult DeleteValue(const std::string& name) override {
    return Change([&](Json::Value& key, bool& changed) {
      Json::Value& values = key["values"];
      const int i = FindByName(values, name);
      if (i < 0) return RegResult::NotFound;
      Json::Value removed;
      values.removeIndex(static_cast<Json::ArrayIndex>(i), &removed);
      changed = true;
      return RegResult::Ok;
    });
  }

  RegResult EnumSubKeys(std::vector<std::string>& out) const override {
    out.clear();
    return Collect([&](const Json::Value& key) {
      for (const auto& sub : key["keys"]) {
        if (!ValidNode(sub)) return false;
        const std::string n = sub["name"].asString();
        bool dup = false;
        for (const auto& o : out) dup = dup || EqualsNoCase(o, n);
        if (!dup) out.push_back(n);
      }
      return true;
    });
  }

  RegResult EnumValues(std::vector<RegValue>& out) const override {
    out.clear();
    return Collect([&](const Json::Value& key) {
      for (const auto& j : key["values"]) {
        RegValue v;
        if (!DecodeValue(j, v)) return false;
        bool dup = false;
        for (const auto& o : out) dup = dup || EqualsNoCase(o.name, v.name);
        if (!dup) out.push_back(std::move(v));
      }
      return true;
    });
  }

  Hive hive() const override { return m_hive; }
  const std::string& path() const override { return m_path; }

 private:
  // Calls `visit` for the key in every store that has it (the user's first).
  RegResult Collect(const std::function<bool(const Json::Value&)>& visit) const {
    bool seen = false;
    RegResult failure = RegResult::NotFound;
    for (const auto& t : Targets(m_hive, m_parts)) {
      Json::Value root;
      const RegResult r = ReadHive(t.file, root);
      if (r != RegResult::Ok) {
        failure = r;
        continue;
      }
      if (const Json::Value* key = FindKey(root, t.parts)) {
        seen = true;
        if (!visit(*key)) return RegResult::Failed;
      }
    }
    return seen ? RegResult::Ok : failure;
  }

  RegResult Change(const std::function<RegResult(Json::Value& key, bool& changed)>& change) {
    Target t;
    const RegResult found = WriteTarget(m_hive, m_parts, t);
    if (found != RegResult::Ok) return found;
    return ModifyHive(t.file, [&](Json::Value& root, bool& changed) {
      Json::Value* key = FindKey(root, t.parts);
      if (!key) return RegResult::NotFound;  // deleted meanwhile
      return change(*key, changed);
    });
  }

  Hive m_hive;
  std::vector<std::string> m_parts;
  std::string m_path;
};

class PosixRegistry : public Registry {
 public:
  std::unique_ptr<RegistryKey> OpenKey(Hive hive, const std::string& path, unsigned /*flags: one view*/,
                                       RegResult* result) override {
    const auto parts = SplitPath(path);
    Target t;
    const RegResult r = WriteTarget(hive, parts, t);
    if (result) *result = r;
    if (r != RegResult::Ok) return nullptr;
    return std::make_unique<PosixRegistryKey>(hive, parts);
  }

  std::unique_ptr<RegistryKey> CreateKey(Hive hive, const std::string& path, unsigned /*flags*/, bool* created,
                                         RegResult* result) override {
    if (created) *created = false;
    const auto parts = SplitPath(path);
    if (parts.size() > kMaxKeyDepth) {
      if (result) *result = RegResult::Failed;
      return nullptr;
    }
    Target t;
    RegResult r = WriteTarget(hive, parts, t);
    if (r == RegResult::NotFound) {
      // A new key goes to the hive's own store (the machine's for classes).
      t = Targets(hive, parts).back();
      bool made = false;
      r = ModifyHive(t.file, [&](Json::Value& root, bool& changed) {
        Json::Value* node = &root;
        for (const auto& p : t.parts) {
          Json::Value& keys = (*node)["keys"];
          int i = FindByName(keys, p);
          if (i < 0) {
            keys.append(EmptyNode(p));
            i = static_cast<int>(keys.size()) - 1;
            made = changed = true;
          }
          node = &keys[static_cast<Json::ArrayIndex>(i)];
          if (!ValidNode(*node)) return RegResult::Failed;
        }
        return RegResult::Ok;
      });
      if (created) *created = made;
    }
    if (result) *result = r;
    if (r != RegResult::Ok) return nullptr;
    return std::make_unique<PosixRegistryKey>(hive, parts);
  }

  RegResult DeleteKey(Hive hive, const std::string& path, unsigned /*flags*/) override {
    return Remove(hive, path, false);
  }

  RegResult DeleteTree(Hive hive, const std::string& path, unsigned /*flags*/) override {
    return Remove(hive, path, true);
  }

 private:
  static RegResult Remove(Hive hive, const std::string& path, bool tree) {
    const auto parts = SplitPath(path);
    if (parts.empty()) return RegResult::AccessDenied;  // a hive itself cannot go
    Target t;
    const RegResult found = WriteTarget(hive, parts, t);
    if (found != RegResult::Ok) return found;
    return ModifyHive(t.file, [&](Json::Value& root, bool& changed) {
      std::vector<std::string> parentParts(t.parts.begin(), t.parts.end() - 1);
      Json::Value* parent = FindKey(root, parentParts);
      if (!parent) return RegResult::NotFound;
      Json::Value& keys = (*parent)["keys"];
      const int i = FindByName(keys, t.parts.back());
      if (i < 0) return RegResult::NotFound;
      // A key with subkeys goes only with the whole tree.
      if (!tree && !keys[static_cast<Json::ArrayIndex>(i)]["keys"].empty()) return RegResult::AccessDenied;
      Json::Value removed;
      keys.removeIndex(static_cast<Json::ArrayIndex>(i), &removed);
      changed = true;
      return RegResult::Ok;
    });
  }
};

}  // namespace

Registry& Registry::Default() {
  static PosixRegistry registry;
  return registry;
}

}  // namespace os
