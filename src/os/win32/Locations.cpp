// Machine locations on Windows: the system's known folders. The machine root
// and the folders that only the POSIX side needs (runtime, registry store,
// services, machine settings) have no meaning here and stay empty.

#include "Locations.h"

#include <windows.h>
#include <knownfolders.h>
#include <sddl.h>
#include <shlobj.h>

#include "FileSystem.h"
#include "Registry.h"
#include "Text.h"
#include "Win32Detail.h"

namespace os {

namespace {

using detail::ForwardSlashes;
using detail::Narrow;
using detail::Wide;

std::string KnownFolder(REFKNOWNFOLDERID id) {
  wchar_t* path = nullptr;
  // The folder of the user this thread acts as (its token, when it has one).
  HANDLE token = nullptr;
  ::OpenThreadToken(::GetCurrentThread(), TOKEN_QUERY | TOKEN_IMPERSONATE, TRUE, &token);
  const detail::UniqueHandle owned(token);
  const HRESULT hr = ::SHGetKnownFolderPath(id, KF_FLAG_DONT_VERIFY, token, &path);
  std::string out;
  if (SUCCEEDED(hr) && path) out = WithTrailingSeparator(ForwardSlashes(Narrow(path)));
  ::CoTaskMemFree(path);
  return out;
}

// The profile folder of a named user, from the system's list of profiles.
std::string ProfileOfUser(const std::string& user) {
  std::vector<std::uint8_t> sid = detail::SidOfUser(user);
  if (sid.empty()) return {};
  wchar_t* sidText = nullptr;
  if (!::ConvertSidToStringSidW(sid.data(), &sidText)) return {};
  const std::string key = "SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\\ProfileList\\" + Narrow(sidText);
  ::LocalFree(sidText);
  auto k = Registry::Default().OpenKey(Hive::LocalMachine, key, kReg64BitView);
  std::string path;
  if (!k || k->QueryString("ProfileImagePath", path) != RegResult::Ok || path.empty()) return {};
  // The stored path may name variables (%SystemDrive%).
  wchar_t expanded[MAX_PATH * 2];
  const DWORD n = ::ExpandEnvironmentStringsW(Wide(path).c_str(), expanded, MAX_PATH * 2);
  if (n && n <= MAX_PATH * 2) path = Narrow(expanded);
  return WithTrailingSeparator(ForwardSlashes(path));
}

std::string CurrentUserName() {
  wchar_t name[256];
  DWORD len = 256;
  return ::GetUserNameW(name, &len) ? Narrow(name) : std::string();
}

class Win32Locations : public Locations {
 public:
  std::string MachineRoot() const override { return {}; }
  std::string ProfileFolder() const override { return KnownFolder(FOLDERID_Profile); }
  std::string UserDataFolder() const override { return KnownFolder(FOLDERID_RoamingAppData); }
  std::string ProfileFolderOf(const std::string& user) const override {
    if (EqualsNoCase(user, CurrentUserName())) return ProfileFolder();
    return ProfileOfUser(user);
  }
  std::string ProgramFilesFolder() const override { return KnownFolder(FOLDERID_ProgramFiles); }
  std::string ProgramFilesX86Folder() const override { return KnownFolder(FOLDERID_ProgramFilesX86); }
  std::string RuntimeFolder() const override { return {}; }
  std::string RegistryFolder() const override { return {}; }
  std::string ServicesFolder() const override { return {}; }
  std::string MachineSettingsFolder() const override { return {}; }
  std::string ProgramFolder() const override {
    std::wstring buffer(MAX_PATH, L'\0');
    for (int attempt = 0; attempt < 6; ++attempt) {
      const DWORD n = ::GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
      if (n == 0) return {};
      if (n < buffer.size()) return DirName(ForwardSlashes(Narrow(std::wstring_view(buffer.data(), n))));
      buffer.resize(buffer.size() * 2);
    }
    return {};
  }

};

}  // namespace

Locations& Locations::Default() {
  static Win32Locations locations;
  return locations;
}

}  // namespace os
