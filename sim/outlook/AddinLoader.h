#pragma once
// How the mail client finds and loads its add-ins: the add-in keys of the
// user and of the machine ("Software\Microsoft\Office\Outlook\Addins\<ProgID>"
// with "LoadBehavior" 3), the ProgID's class id and the class's
// "InprocServer32" library in the merged class root, the library's class
// object, the add-in object, and unloading when the library agrees.

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "ComSupport.h"
#include "Module.h"
#include "OutlookHost.h"
#include "Registry.h"

namespace simoutlook {

inline constexpr const char* kAddinsKey = "Software\\Microsoft\\Office\\Outlook\\Addins";
inline constexpr std::uint32_t kLoadAtStartup = 3;

struct AddinKey {
  std::string progId;
  os::Hive hive = os::Hive::CurrentUser;  // where the add-in key was found
  std::uint32_t loadBehavior = 0;
  std::string friendlyName, description;
};

// Every add-in key of the user, then of the machine (a ProgID registered in
// both is listed once, with the user's key).
std::vector<AddinKey> ScanAddinKeys(os::Registry& registry);

// ProgID -> "CLSID" -> "InprocServer32" in the merged class root. False with
// the reason in *error.
bool ResolveInprocServer(os::Registry& registry, const std::string& progId, std::string& clsid,
                         std::string& libraryPath, std::string* error);

// The library's exports as the mail client calls them.
using DllGetClassObjectFn = HRESULT(REFCLSID, REFIID, void**);
using DllCanUnloadNowFn = HRESULT();
using DllRegisterServerFn = HRESULT();
using DllInstallFn = HRESULT(int install, const OLECHAR* commandLine);  // BOOL, wide text

// A loaded add-in library and the add-in object made from it.
class LoadedAddin {
 public:
  // Loads the library and creates the object of class `clsid` through the
  // class object. nullptr with the reason in *error.
  static std::unique_ptr<LoadedAddin> Load(const std::string& libraryPath, const std::string& clsid,
                                           std::string* error);
  ~LoadedAddin();

  _IDTExtensibility2* Extensibility() const { return m_ext.get(); }
  IDispatch* Dispatch() const { return m_dispatch.get(); }
  // The object's ribbon interface, or null (add-ins without a ribbon).
  IRibbonExtensibility* Ribbon() const { return m_ribbon.get(); }
  const std::string& Path() const { return m_path; }

  // Drops the add-in object and asks the library whether it may go
  // (DllCanUnloadNow's result). With `freeWhenUnused` a library that answers
  // S_OK is unloaded at once, as the mail client's periodic clean-up does;
  // otherwise it stays mapped until the process ends.
  HRESULT Release(bool freeWhenUnused = false);
  // Whether Release unloaded the library.
  bool Freed() const { return m_bFreed; }

 private:
  std::unique_ptr<os::Module> m_module;
  std::string m_path;
  bool m_bFreed = false;
  ComPtr<_IDTExtensibility2> m_ext;
  ComPtr<IDispatch> m_dispatch;
  ComPtr<IRibbonExtensibility> m_ribbon;
};

// regsvr32's part: loads the library and registers or unregisters it
// through DllInstall(install, commandLine) when a command line is given
// ("user" registers for the current user), else through DllRegisterServer /
// DllUnregisterServer. Returns the library's result (E_FAIL when it cannot be
// loaded or lacks the export).
HRESULT RegisterLibrary(const std::string& libraryPath, bool install, const std::string* commandLine,
                        std::string* error);

}  // namespace simoutlook
