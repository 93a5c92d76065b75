// The library's exported entry points; exports.map (VeloPlugins.def on
// Windows) keeps every other symbol inside the library.

#include "ComBase.h"
#include "VeloPluginsModule.h"

#if defined(_WIN32)
#include "Window.h"
#endif

#if defined(_WIN32)
// The system's declarations of these entry points are __stdcall.
#define VELO_EXPORT extern "C"
#define VELO_ENTRY STDMETHODCALLTYPE
#else
#define VELO_EXPORT extern "C" __attribute__((visibility("default")))
#define VELO_ENTRY
#endif

namespace {

// "user" without regard to case, and nothing after it.
bool IsUserCommandLine(const OLECHAR* text) {
  static const char16_t kUser[] = u"user";
  if (!text) return false;
  for (int i = 0; i < 5; ++i) {
    char16_t c = static_cast<char16_t>(text[i]);
    if (c >= u'A' && c <= u'Z') c = static_cast<char16_t>(c - u'A' + u'a');
    if (c != kUser[i]) return false;
  }
  return true;
}

}  // namespace

#if defined(_WIN32)
// Runs under the loader's lock: it only notes the library's handle and, when
// the library is freed (not at the end of the process), unregisters the window
// classes it registered, whose procedure would otherwise outlive its code.
// Everything of the add-in's own starts with the first object.
extern "C" BOOL WINAPI DllMain(HINSTANCE instance, DWORD reason, LPVOID reserved) {
  if (reason == DLL_PROCESS_ATTACH) {
    CVeloPluginsModule::SetHandle(instance);
  } else if (reason == DLL_PROCESS_DETACH && reserved == nullptr) {
    os::WindowSystem::Default().UnregisterWindowClasses();
  }
  return TRUE;
}
#endif

VELO_EXPORT HRESULT VELO_ENTRY DllGetClassObject(REFCLSID rclsid, REFIID riid, void** ppv) {
  return CVeloPluginsModule::Get().GetClassObject(rclsid, riid, ppv);
}

VELO_EXPORT HRESULT VELO_ENTRY DllCanUnloadNow() { return CVeloPluginsModule::Get().CanUnloadNow(); }

VELO_EXPORT HRESULT VELO_ENTRY DllRegisterServer() { return CVeloPluginsModule::Get().RegisterServer(); }

VELO_EXPORT HRESULT VELO_ENTRY DllUnregisterServer() { return CVeloPluginsModule::Get().UnregisterServer(); }

// BOOL bInstall, LPCWSTR pszCmdLine
VELO_EXPORT HRESULT VELO_ENTRY DllInstall(int bInstall, const OLECHAR* pszCmdLine) {
  CVeloPluginsModule& module = CVeloPluginsModule::Get();
  if (IsUserCommandLine(pszCmdLine)) module.SetPerUser();
  if (!bInstall) return module.UnregisterServer();
  const HRESULT hr = module.RegisterServer();
  if (FAILED(hr)) module.UnregisterServer();  // a failed registration leaves nothing behind
  return hr;
}
