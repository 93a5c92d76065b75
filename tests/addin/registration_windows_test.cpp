// The library's registration written into the system's registry and read back
// by the system itself (Windows only): the type library found through its
// keys by the system's loader, the mail client's add-in key as the mail
// client reads it, and nothing of the add-in's own left after
// unregistration. The test program stands in for the library: it carries the
// same resources, type library included.
//
// Registered machine-wide, as Wine's COM reads classes only from there; the
// per-user class root is shown only on a real Windows machine.

#if defined(_WIN32)

#include <gtest/gtest.h>

#include <string>

#include "AddinRegistration.h"
#include "CallbackInterface.h"
#include "ComSupport.h"
#include "Registry.h"

namespace {

std::wstring ModulePath() {
  std::wstring path(32768, L'\0');
  path.resize(GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size())));
  return path;
}

std::string Utf8(const std::wstring& text) {
  return BstrToUtf8(ComBstr(std::u16string_view(U16Text(text.c_str()), text.size())).get());
}

// A text value as the system reads it; "" with `found` false when missing.
std::wstring ReadText(HKEY root, const wchar_t* path, const wchar_t* name, bool* found = nullptr) {
  wchar_t buffer[512] = {};
  DWORD size = sizeof buffer - sizeof(wchar_t);
  DWORD type = 0;
  const LSTATUS s = RegGetValueW(root, path, name, RRF_RT_REG_SZ, &type, buffer, &size);
  if (found) *found = s == ERROR_SUCCESS;
  return s == ERROR_SUCCESS ? std::wstring(buffer) : std::wstring();
}

bool KeyExists(HKEY root, const wchar_t* path) {
  HKEY key = nullptr;
  if (RegOpenKeyExW(root, path, 0, KEY_READ, &key) != ERROR_SUCCESS) return false;
  RegCloseKey(key);
  return true;
}

class Registration : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(SUCCEEDED(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED)));
    m_path = Utf8(ModulePath());
  }
  void TearDown() override {
    // Whatever a failed step left behind goes.
    UnregisterVeloPlugins(os::Registry::Default(), m_path, false);
    CoUninitialize();
  }
  std::string m_path;
};

TEST_F(Registration, SystemFindsTheTypeLibraryAndTheAddinKeyUntilUnregistered) {
  os::Registry& registry = os::Registry::Default();
  std::string error;
  ASSERT_EQ(RegisterVeloPlugins(registry, m_path, false, &error), os::RegResult::Ok) << error;

  // The system's loader finds the library through the keys.
  ComPtr<ITypeLib> lib;
  ASSERT_EQ(LoadRegTypeLib(LIBID_VeloPluginsLib, 1, 0, 0, lib.put()), S_OK);
  ComPtr<ITypeInfo> info;
  EXPECT_EQ(lib->GetTypeInfoOfGuid(IID_ICallbackInterface, info.put()), S_OK);
  BSTR registeredPath = nullptr;
  ASSERT_EQ(QueryPathOfRegTypeLib(LIBID_VeloPluginsLib, 1, 0, 0, &registeredPath), S_OK);
  EXPECT_EQ(ComBstr::Attach(registeredPath).Utf8(), m_path);

  // The class as the scripts write it, under the user's classes.
  const std::wstring clsidKey = L"Software\\Classes\\CLSID\\{F8880AF7-D574-4586-84DE-6D339EA35296}";
  EXPECT_EQ(Utf8(ReadText(HKEY_CURRENT_USER, (clsidKey + L"\\InprocServer32").c_str(), nullptr)), m_path);
  EXPECT_EQ(ReadText(HKEY_CURRENT_USER, (clsidKey + L"\\InprocServer32").c_str(), L"ThreadingModel"), L"Apartment");
  EXPECT_EQ(ReadText(HKEY_CURRENT_USER, L"Software\\Classes\\VeloPlugins.Connect\\CLSID", nullptr),
            L"{F8880AF7-D574-4586-84DE-6D339EA35296}");
  // The AppID under the machine's class root.
  EXPECT_EQ(ReadText(HKEY_CLASSES_ROOT, L"AppID\\{E3806C49-A86A-4632-941D-E9416DE2D661}", nullptr), L"VeloPlugins");

  // The mail client's add-in key, its texts turned into Unicode from the
  // scripts' code page.
  const wchar_t* addin = L"Software\\Microsoft\\Office\\Outlook\\Addins\\VeloPlugins.Connect";
  DWORD loadBehavior = 0, size = sizeof loadBehavior;
  ASSERT_EQ(RegGetValueW(HKEY_CURRENT_USER, addin, L"LoadBehavior", RRF_RT_REG_DWORD, nullptr, &loadBehavior, &size),
            ERROR_SUCCESS);
  EXPECT_EQ(loadBehavior, 3u);
  EXPECT_EQ(ReadText(HKEY_CURRENT_USER, addin, L"FriendlyName"), L"Orra-Outlook \u63D2\u4EF6");
  EXPECT_EQ(ReadText(HKEY_CURRENT_USER, addin, L"Description"), L"Orra-Outlook \u63D2\u4EF6");

  ASSERT_EQ(UnregisterVeloPlugins(registry, m_path, false, &error), os::RegResult::Ok) << error;
  lib = nullptr;
  EXPECT_TRUE(FAILED(LoadRegTypeLib(LIBID_VeloPluginsLib, 1, 0, 0, lib.put())));
  EXPECT_FALSE(KeyExists(HKEY_CURRENT_USER, clsidKey.c_str()));
  EXPECT_FALSE(KeyExists(HKEY_CURRENT_USER, addin));
  EXPECT_FALSE(KeyExists(HKEY_CLASSES_ROOT, L"Interface\\{9A50D31A-4239-43BE-8C7E-45EA281FAB37}"));
  // The shared parents stay.
  EXPECT_TRUE(KeyExists(HKEY_CURRENT_USER, L"Software\\Microsoft\\Office\\Outlook\\Addins"));
  EXPECT_TRUE(KeyExists(HKEY_CURRENT_USER, L"Software\\Classes\\CLSID"));
}

TEST(RegistrationResources, ScriptsInTheResourcesAreTheOnesRegistered) {
  HMODULE module = GetModuleHandleW(nullptr);
  const struct {
    int id;
    const std::string& script;
  } cases[] = {{101, AppIdRegistrarScript()}, {104, ConnectRegistrarScript()}};
  for (const auto& c : cases) {
    HRSRC found = FindResourceW(module, MAKEINTRESOURCEW(c.id), L"REGISTRY");
    ASSERT_NE(found, nullptr) << c.id;
    const char* bytes = static_cast<const char*>(LockResource(LoadResource(module, found)));
    EXPECT_EQ(std::string(bytes, SizeofResource(module, found)), c.script) << c.id;
  }
}

}  // namespace

#endif  // _WIN32
