/*
 * Writes and removes the add-in's registry entries in three steps: the AppID script, the class and
 * add-in script, and the type library's keys. RegisterVeloPlugins loads both scripts with the
 * module path and AppID substituted, then runs them and the type-library step in that order,
 * stopping at the first result that is not Ok. UnregisterVeloPlugins runs the same steps in
 * reverse order. On Windows the type library goes through oleaut32's registration calls; elsewhere
 * the same keys are written and deleted directly through os::Registry. Step turns each failing
 * result into a "what: reason" text in *error.
 */
#include "AddinRegistration.h"

#include "Registrar.h"

#include <cstdio>

#if defined(_WIN32)
#include "CallbackInterface.h"
#include "ComSupport.h"
#endif

namespace {

// The scripts are kept as the resources store them: ANSI text of the
// Simplified Chinese code page, so the add-in's name reaches the registry as
// Unicode through the conversion of that page and not of the user's locale.
constexpr unsigned kScriptCodePage = 936;

// Registrar script text in which LoadScripts replaces %APPID%; NoRemove marks the shared AppID key
// that unregistering leaves in place.
const std::string kAppIdScript = R"(HKCR
{
	NoRemove AppID
	{
		'%APPID%' = s 'VeloPlugins'
		'VeloPlugins.DLL'
		{
			val AppID = s '%APPID%'
		}
	}
}
)";

// "Orra-Outlook <plug-in>" with the two Chinese characters in code page 936.
#define VELO_ADDIN_TITLE "Orra-Outlook \xB2\xE5\xBC\xFE"

// Both roots are HKCU: the first block writes the ProgIDs, the class and the type-library entries
// under the user's classes, and the second registers the add-in under the mail client's Addins
// key. %MODULE% becomes the library's path. The title is spliced in between raw-string pieces by
// adjacent-literal concatenation, so its bytes stay code page 936 text.
const std::string kConnectScript = R"(HKCU
{
	NoRemove Software
	{
		NoRemove Classes
		{
			VeloPlugins.Connect.1 = s 'Connect Class'
			{
				CLSID = s '{F8880AF7-D574-4586-84DE-6D339EA35296}'
			}
			VeloPlugins.Connect = s 'Connect Class'
			{
				CLSID = s '{F8880AF7-D574-4586-84DE-6D339EA35296}'
				CurVer = s 'VeloPlugins.Connect.1'
			}
			NoRemove CLSID
			{
				ForceRemove '{F8880AF7-D574-4586-84DE-6D339EA35296}' = s 'Connect Class'
				{
					ProgID = s 'VeloPlugins.Connect.1'
					VersionIndependentProgID = s 'VeloPlugins.Connect'
					ForceRemove Programmable
					InprocServer32 = s '%MODULE%'
					{
						val ThreadingModel = s 'Apartment'
					}
					TypeLib = s '{33191EFD-7E69-4740-AA79-1A15A3F03434}'
				}
			}
			NoRemove TypeLib
			{
				ForceRemove '{33191EFD-7E69-4740-AA79-1A15A3F03434}' = s 'Connect Class'
				{
					1.0 = s '0'
					{
						0 = s '0'
						{
							win32 = s '%MODULE%'
						}
					}
				}
			}
		}
	}
}
HKCU
{
	NoRemove Software
	{
		NoRemove Microsoft
		{
			NoRemove Office
			{
				NoRemove Outlook
				{
					NoRemove Addins
					{
						VeloPlugins.Connect
						{
							val Description = s ')" VELO_ADDIN_TITLE R"('
							val FriendlyName = s ')" VELO_ADDIN_TITLE R"('
							val LoadBehavior = d 3
						}
					}
				}
			}
		}
	}
}
)";

#undef VELO_ADDIN_TITLE

// The standard automation marshaller serves every dual interface described
// by a registered type library.
constexpr const char* kAutomationProxyStub = "{00020424-0000-0000-C000-000000000046}";

// Per-user class keys live under Software\Classes of HKEY_CURRENT_USER, and machine ones sit
// directly at the class root. For example, "TypeLib\X" becomes "Software\Classes\TypeLib\X" only
// when perUser is set; ClassesHive picks the matching hive.
std::string ClassesPath(bool perUser, const std::string& below) {
  return perUser ? "Software\\Classes\\" + below : below;
}
os::Hive ClassesHive(bool perUser) { return perUser ? os::Hive::CurrentUser : os::Hive::ClassesRoot; }


// Both slash kinds count, and the trailing separator is kept: "C:\a\b.dll" gives "C:\a\", while a
// bare "b.dll" gives an empty string.
std::string FolderOf(const std::string& path) {
  const auto slash = path.find_last_of("/\\");
  return slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
}


#if defined(_WIN32)

// The system registers the type library embedded in the library: its
// version key and its dual interface with the automation marshaller.
// The per-user functions are looked up in oleaut32 itself (the compiler's
// headers do not declare them).
using RegisterForUserFn = HRESULT(WINAPI*)(ITypeLib*, OLECHAR*, OLECHAR*);
using UnregisterForUserFn = HRESULT(WINAPI*)(REFGUID, WORD, WORD, LCID, SYSKIND);

// Resolves an export by name from the already loaded oleaut32, without loading the module, and
// gives nullptr if the module or export is missing. The cast through void* converts the function
// pointer type.
template <class Fn>
Fn OleAutomation(const char* name) {
  HMODULE oleaut = GetModuleHandleW(L"oleaut32.dll");
  return oleaut ? reinterpret_cast<Fn>(reinterpret_cast<void*>(GetProcAddress(oleaut, name))) : nullptr;
}

// Converts UTF-8 to the wide text the OLE calls take, by way of Utf8ToOle's UTF-16; each char16_t
// unit is widened unchanged.
std::wstring WideOf(const std::string& utf8) {
  const std::u16string text = Utf8ToOle(utf8);
  return std::wstring(text.begin(), text.end());
}

// Both access errors map to AccessDenied, so callers can tell a permission failure from any other
// failure.
os::RegResult ResultOfHr(HRESULT hr) {
  if (SUCCEEDED(hr)) return os::RegResult::Ok;
  return hr == E_ACCESSDENIED || hr == TYPE_E_REGISTRYACCESS ? os::RegResult::AccessDenied : os::RegResult::Failed;
}

// Loads the type library from the module file without registering it (REGKIND_NONE), then
// registers it per user or machine-wide, with the module's folder as the help folder.
os::RegResult RegisterTypeLibrary(os::Registry&, const std::string& modulePath, bool perUser, std::string* why) {
  std::wstring path = WideOf(modulePath);
  std::wstring folder = WideOf(FolderOf(modulePath));
  ComPtr<ITypeLib> lib;
  HRESULT hr = LoadTypeLibEx(path.c_str(), REGKIND_NONE, lib.put());
  if (SUCCEEDED(hr)) {
    if (perUser) {
      auto forUser = OleAutomation<RegisterForUserFn>("RegisterTypeLibForUser");
      // A missing RegisterTypeLibForUser export is reported as ERROR_PROC_NOT_FOUND, which
      // ResultOfHr turns into Failed.
      hr = forUser ? forUser(lib.get(), path.data(), folder.data()) : HRESULT_FROM_WIN32(ERROR_PROC_NOT_FOUND);
    } else {
      hr = RegisterTypeLib(lib.get(), path.data(), folder.data());
    }
  }
  // The failing HRESULT is formatted as eight hex digits; for example, E_ACCESSDENIED gives "hr
  // 0x80070005", which RegisterVeloPlugins appends in parentheses.
  if (FAILED(hr) && why) {
    char text[64];
    std::snprintf(text, sizeof text, "hr 0x%08lX", static_cast<unsigned long>(hr));
    *why = text;
  }
  return ResultOfHr(hr);
}

os::RegResult UnregisterTypeLibrary(os::Registry& registry, bool perUser) {
  using namespace veloplugins;
  // The SYSKIND follows the pointer size, so a 64-bit build removes the win64 registration.
  const SYSKIND kind = sizeof(void*) == 8 ? SYS_WIN64 : SYS_WIN32;
  HRESULT hr;
  if (perUser) {
    auto forUser = OleAutomation<UnregisterForUserFn>("UnRegisterTypeLibForUser");
    hr = forUser ? forUser(LIBID_VeloPluginsLib, 1, 0, 0, kind) : HRESULT_FROM_WIN32(ERROR_PROC_NOT_FOUND);
  } else {
    hr = UnRegisterTypeLib(LIBID_VeloPluginsLib, 1, 0, 0, kind);
  }
  if (SUCCEEDED(hr)) return os::RegResult::Ok;
  // Nothing registered is nothing to remove.
  const std::string version = ClassesPath(perUser, std::string("TypeLib\\") + kLibId + "\\" + kTypeLibVersion);
  // A failed unregistration with no version key under TypeLib\{lib}\1.0 means nothing was
  // registered, so it counts as Ok; otherwise the mapped failure is returned.
  if (!registry.OpenKey(ClassesHive(perUser), version)) return os::RegResult::Ok;
  return ResultOfHr(hr);
}

#else

// This is the platform subkey name under the version's LCID key "0", chosen by pointer size.
const char* TypeLibPlatform() { return sizeof(void*) == 8 ? "win64" : "win32"; }

// Creates or opens the key and sets its default (unnamed) value. A null key that came with an Ok
// result is reported as Failed, so a missing key never reads as success.
os::RegResult SetDefault(os::Registry& registry, os::Hive hive, const std::string& path, const std::string& text) {
  os::RegResult r = os::RegResult::Ok;
  auto key = registry.CreateKey(hive, path, os::kRegDefault, nullptr, &r);
  if (!key) return r == os::RegResult::Ok ? os::RegResult::Failed : r;
  return key->SetString("", text);
}

// What registering the embedded type library writes: the library's version
// key and the description of its one dual interface.
os::RegResult RegisterTypeLibrary(os::Registry& registry, const std::string& modulePath, bool perUser,
                                  std::string*) {
  using namespace veloplugins;
  const os::Hive hive = ClassesHive(perUser);
  const std::string lib = ClassesPath(perUser, std::string("TypeLib\\") + kLibId + "\\" + kTypeLibVersion);
  const std::string itf = ClassesPath(perUser, std::string("Interface\\") + kIidCallbackInterface);
  // Each entry sets one key's default value, with parents listed before children. For a 64-bit
  // build the module path lands under TypeLib\{lib}\1.0\0\win64.
  const struct {
    std::string path, text;
  } keys[] = {
      {lib, kTypeLibHelpString},
      {lib + "\\FLAGS", "0"},
      {lib + "\\0\\" + TypeLibPlatform(), modulePath},
      {lib + "\\HELPDIR", FolderOf(modulePath)},
      {itf, "ICallbackInterface"},
      {itf + "\\ProxyStubClsid", kAutomationProxyStub},
      {itf + "\\ProxyStubClsid32", kAutomationProxyStub},
      {itf + "\\TypeLib", kLibId},
  };
  // Stops at the first failing key and leaves the keys already written in place.
  for (const auto& k : keys) {
    const os::RegResult r = SetDefault(registry, hive, k.path, k.text);
    if (r != os::RegResult::Ok) return r;
  }
  // The interface's TypeLib key was created by the loop above, so it is only opened here to add
  // the named Version value.
  auto typeLibKey = registry.OpenKey(hive, itf + "\\TypeLib");
  if (!typeLibKey) return os::RegResult::Failed;
  return typeLibKey->SetString("Version", kTypeLibVersion);
}

os::RegResult UnregisterTypeLibrary(os::Registry& registry, bool perUser) {
  using namespace veloplugins;
  const os::Hive hive = ClassesHive(perUser);
  const std::string libRoot = ClassesPath(perUser, std::string("TypeLib\\") + kLibId);
  const std::string itf = ClassesPath(perUser, std::string("Interface\\") + kIidCallbackInterface);
  // NotFound counts as success, so unregistering twice, or after a partial registration, still
  // returns Ok.
  for (const std::string& path : {itf, libRoot + "\\" + kTypeLibVersion}) {
    const os::RegResult r = registry.DeleteTree(hive, path);
    if (r != os::RegResult::Ok && r != os::RegResult::NotFound) return r;
  }
  // The library's key goes when no other version is left in it.
  if (auto key = registry.OpenKey(hive, libRoot)) {
    std::vector<std::string> subKeys;
    // Only a library key that can be enumerated and is empty gets deleted; keys of other versions
    // under it are kept.
    if (key->EnumSubKeys(subKeys) == os::RegResult::Ok && subKeys.empty()) {
      // Releases the open handle before deleting the tree it refers to.
      key.reset();
      const os::RegResult r = registry.DeleteTree(hive, libRoot);
      if (r != os::RegResult::Ok && r != os::RegResult::NotFound) return r;
    }
  }
  return os::RegResult::Ok;
}

#endif  // _WIN32

// Parses both scripts with the same substitutions. The first failure stops the call and fills
// *error with the script's resource number and the parser's reason.
bool LoadScripts(const std::string& modulePath, CRegistrarScript& appId, CRegistrarScript& connect,
                 std::string* error) {
  const CRegistrarScript::Replacements replacements = {{"APPID", veloplugins::kAppId}, {"MODULE", modulePath}};
  std::string why;
  if (!appId.Load(kAppIdScript, kScriptCodePage, replacements, &why)) {
    if (error) *error = "script 101: " + why;
    return false;
  }
  if (!connect.Load(kConnectScript, kScriptCodePage, replacements, &why)) {
    if (error) *error = "script 104: " + why;
    return false;
  }
  return true;
}

const char* ResultText(os::RegResult r) {
  switch (r) {
    case os::RegResult::Ok: return "ok";
    case os::RegResult::NotFound: return "not found";
    case os::RegResult::WrongType: return "wrong type";
    case os::RegResult::AccessDenied: return "access denied";
    case os::RegResult::Failed: return "failed";
  }
  // Reached only for a value outside the listed enumerators.
  return "failed";
}

// Passes the result through unchanged; on failure it overwrites *error, for example with "script
// 104: access denied".
os::RegResult Step(os::RegResult r, const char* what, std::string* error) {
  if (r != os::RegResult::Ok && error) *error = std::string(what) + ": " + ResultText(r);
  return r;
}

}  // namespace

const std::string& AppIdRegistrarScript() { return kAppIdScript; }
const std::string& ConnectRegistrarScript() { return kConnectScript; }

os::RegResult RegisterVeloPlugins(os::Registry& registry, const std::string& modulePath, bool perUser,
                                  std::string* error) {
  CRegistrarScript appId, connect;
  // Both scripts are parsed before anything is written, so a script that fails to parse fails the
  // call with the registry untouched.
  if (!LoadScripts(modulePath, appId, connect, error)) return os::RegResult::Failed;
  os::RegResult r = Step(appId.Register(registry, perUser), "script 101", error);
  if (r != os::RegResult::Ok) return r;
  // Script 104 names its root itself (the user's classes) whatever the flag.
  r = Step(connect.Register(registry, perUser), "script 104", error);
  if (r != os::RegResult::Ok) return r;
  std::string why;
  // Only the Windows path fills why; for example, an access failure becomes "type library: access
  // denied (hr 0x80070005)".
  r = Step(RegisterTypeLibrary(registry, modulePath, perUser, &why), "type library", error);
  if (r != os::RegResult::Ok && error && !why.empty()) *error += " (" + why + ")";
  return r;
}

os::RegResult UnregisterVeloPlugins(os::Registry& registry, const std::string& modulePath, bool perUser,
                                    std::string* error) {
  CRegistrarScript appId, connect;
  // The scripts are loaded here too, because unregistering walks the same substituted text.
  if (!LoadScripts(modulePath, appId, connect, error)) return os::RegResult::Failed;
  os::RegResult r = Step(UnregisterTypeLibrary(registry, perUser), "type library", error);
  if (r != os::RegResult::Ok) return r;
  r = Step(connect.Unregister(registry, perUser), "script 104", error);
  if (r != os::RegResult::Ok) return r;
  return Step(appId.Unregister(registry, perUser), "script 101", error);
}
