/*
 * Keeps the library's process-wide state behind the CVeloPluginsModule singleton and answers the
 * exported entry points from it. That state is two atomics: a count of locks held by live objects
 * and LockServer calls, and the per-user registration flag. GetClassObject hands out one shared
 * factory for Connect, whose CreateInstance passes the work to CreateConnectObject. Register and
 * unregister pass the library's own file path and the per-user flag to the registration code and
 * turn its result into an HRESULT. CanUnloadNow reports the library free only when the lock count
 * and the count of running worker threads are both zero.
 */
#include "VeloPluginsModule.h"

#include <new>

#include <atomic>
#include <mutex>

#include "AddinRegistration.h"
#include "CallbackInterface.h"
#include "ComSupport.h"
#include "Module.h"
#include "PluginLog.h"
#include "ThreadBase.h"

namespace {

std::atomic<long> g_nLocks{0};
std::atomic<bool> g_bPerUser{false};

// The class object of "Connect": apartment model, made once and kept.
class CConnectFactory final : public ComObject<IClassFactory> {
 public:
  // Clears *ppv before any check that can fail, so a caller sees null on every error path; a
  // non-null outer object is refused because aggregation is not supported.
  HRESULT STDMETHODCALLTYPE CreateInstance(IUnknown* outer, REFIID riid, void** ppv) override {
    if (!ppv) return E_POINTER;
    *ppv = nullptr;
    if (outer) return CLASS_E_NOAGGREGATION;
    // Nothing thrown while the object is made reaches the mail client.
    return ComBoundary([&] { return CreateConnectObject(riid, ppv); });
  }
  // Every non-zero call adds one lock and every zero call removes one, so CanUnloadNow keeps
  // reporting S_FALSE until each lock has had its matching unlock.
  HRESULT STDMETHODCALLTYPE LockServer(int lock) override {
    if (lock) VeloPluginsModuleLock();
    else VeloPluginsModuleUnlock();
    return S_OK;
  }
};

// Logs the error text under the name in `what` for any failure; AccessDenied is the only result
// given its own code, and every other failure becomes E_FAIL.
HRESULT ResultOf(os::RegResult r, const std::string& error, const char* what) {
  if (r == os::RegResult::Ok) return S_OK;
  LOG_ERROR("%s fail: %s", what, error.c_str());
  return r == os::RegResult::AccessDenied ? E_ACCESSDENIED : E_FAIL;
}

}  // namespace

void VeloPluginsModuleLock() { ++g_nLocks; }
void VeloPluginsModuleUnlock() { --g_nLocks; }

// A function-local static, so the single instance is built on first use by whichever entry point
// comes first.
CVeloPluginsModule& CVeloPluginsModule::Get() {
  static CVeloPluginsModule module;
  return module;
}

void CVeloPluginsModule::Lock() { VeloPluginsModuleLock(); }
void CVeloPluginsModule::Unlock() { VeloPluginsModuleUnlock(); }
long CVeloPluginsModule::LockCount() const { return g_nLocks.load(); }
void CVeloPluginsModule::SetPerUser() { g_bPerUser = true; }
bool CVeloPluginsModule::PerUser() const { return g_bPerUser.load(); }

std::string CVeloPluginsModule::ModulePath() {
  // This static lives inside the library's own image, so the module that holds its address is this
  // library's file and not the host executable.
  static const char anchor = 0;
  std::string path = os::Module::PathOfAddress(&anchor);
#if defined(_WIN32)
  // The registry holds the path as the system spells it (the os layer
  // hands paths out with forward slashes).
  for (char& c : path)
    if (c == '/') c = '\\';
#endif
  return path;
}

#if defined(_WIN32)
namespace {
std::atomic<HMODULE> g_module{nullptr};
}  // namespace

void CVeloPluginsModule::SetHandle(HMODULE module) { g_module = module; }

// Prefers the handle noted at load; before that, it asks the system for the module holding
// g_module's address without adding a reference, so the caller must not free the handle it gets.
HMODULE CVeloPluginsModule::Handle() {
  if (HMODULE module = g_module.load()) return module;
  HMODULE module = nullptr;
  GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                     reinterpret_cast<LPCWSTR>(&g_module), &module);
  return module;
}
#endif

HRESULT CVeloPluginsModule::RegisterServer() {
  std::string error;
  const os::RegResult r = RegisterVeloPlugins(os::Registry::Default(), ModulePath(), PerUser(), &error);
  return ResultOf(r, error, "DllRegisterServer");
}

HRESULT CVeloPluginsModule::UnregisterServer() {
  std::string error;
  const os::RegResult r = UnregisterVeloPlugins(os::Registry::Default(), ModulePath(), PerUser(), &error);
  return ResultOf(r, error, "DllUnregisterServer");
}

HRESULT CVeloPluginsModule::GetClassObject(REFCLSID clsid, REFIID riid, void** ppv) {
  if (!ppv) return E_POINTER;
  *ppv = nullptr;
  if (clsid != CLSID_Connect) return CLASS_E_CLASSNOTAVAILABLE;
  // The mutex makes concurrent first callers agree on one factory, and every later call reuses
  // that same object.
  static std::mutex lock;
  static ComPtr<IClassFactory> factory;
  std::lock_guard<std::mutex> guard(lock);
  if (!factory) factory = ComPtr<IClassFactory>(MakeComObject<CConnectFactory>().get());
  return factory->QueryInterface(riid, ppv);
}

HRESULT CVeloPluginsModule::CanUnloadNow() const {
  // A worker (login, heartbeat) still running the library's code holds it as
  // a live object does.
  return LockCount() == 0 && CThreadBase::RunningThreadCount() == 0 ? S_OK : S_FALSE;
}
