#pragma once
// The library's module: its lock count (live objects and LockServer calls),
// the class object of "Connect", the per-user registration flag and the
// registration itself.

#include <string>

#include "ComBase.h"

class CVeloPluginsModule {
 public:
  static CVeloPluginsModule& Get();

  void Lock();
  void Unlock();
  long LockCount() const;

  void SetPerUser();
  bool PerUser() const;

  // The file this library was loaded from.
  static std::string ModulePath();
#if defined(_WIN32)
  // The library's own module (its resources): the handle the loader gave
  // the library, else the module that holds this code.
  static HMODULE Handle();
  // Set once by the library's entry point at load.
  static void SetHandle(HMODULE module);
#endif

  HRESULT RegisterServer();
  HRESULT UnregisterServer();

  // The class object for `clsid` (only "Connect"), asked for `riid`.
  HRESULT GetClassObject(REFCLSID clsid, REFIID riid, void** ppv);
  // S_OK when nothing holds the module and no worker thread of it runs.
  HRESULT CanUnloadNow() const;

 private:
  CVeloPluginsModule() = default;
};

// Held by every live object the library hands out.
void VeloPluginsModuleLock();
void VeloPluginsModuleUnlock();

// Makes a new object of the class "Connect" and asks it for `riid`; the
// library that links the module defines it (CConnect in VeloPlugins.dll).
HRESULT CreateConnectObject(REFIID riid, void** ppv);
