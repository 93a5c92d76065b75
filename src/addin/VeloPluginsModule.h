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

  HRESULT RegisterServer();
  HRESULT UnregisterServer();

  // The class object for `clsid` (only "Connect"), asked for `riid`.
  HRESULT GetClassObject(REFCLSID clsid, REFIID riid, void** ppv);
  // S_OK when nothing holds the module and no worker thread of it runs.
  HRESULT CanUnloadNow() const;

 private:
  CVeloPluginsModule() = default;
};

// Held by every live CConnect.
void VeloPluginsModuleLock();
void VeloPluginsModuleUnlock();
