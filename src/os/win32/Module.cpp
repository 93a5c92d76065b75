// Libraries loaded at run time on Windows: LoadLibraryExW with the library's
// own folder searched for what it needs.

#include "Module.h"

#include <windows.h>

#include "Win32Detail.h"

namespace os {

namespace {

using detail::ForwardSlashes;
using detail::Narrow;
using detail::Wide;

std::string ModuleFileName(HMODULE module) {
  std::wstring buffer(MAX_PATH, L'\0');
  for (int attempt = 0; attempt < 6; ++attempt) {
    const DWORD n = ::GetModuleFileNameW(module, buffer.data(), static_cast<DWORD>(buffer.size()));
    if (n == 0) return {};
    if (n < buffer.size()) return ForwardSlashes(Narrow(std::wstring_view(buffer.data(), n)));
    buffer.resize(buffer.size() * 2);
  }
  return {};
}

class Win32Module : public Module {
 public:
  Win32Module(HMODULE module, std::string path) : m_module(module), m_path(std::move(path)) {}
  ~Win32Module() override { ::FreeLibrary(m_module); }
  Win32Module(const Win32Module&) = delete;
  Win32Module& operator=(const Win32Module&) = delete;

  void* Symbol(const std::string& name) const override {
    return reinterpret_cast<void*>(::GetProcAddress(m_module, name.c_str()));
  }
  const std::string& Path() const override { return m_path; }

 private:
  HMODULE m_module;
  std::string m_path;
};

}  // namespace

std::unique_ptr<Module> Module::Load(const std::string& path, std::string* error) {
  // Only a path: a bare name would be searched for along the system's path.
  if (path.find_first_of("/\\") == std::string::npos) {
    if (error) *error = "not a path: '" + path + "'";
    return nullptr;
  }
  std::string native = path;
  for (char& c : native)
    if (c == '/') c = '\\';
  // No error box for a file that is not a library.
  const UINT oldMode = ::SetErrorMode(SEM_FAILCRITICALERRORS | SEM_NOOPENFILEERRORBOX);
  HMODULE module = ::LoadLibraryExW(Wide(native).c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
  const DWORD e = ::GetLastError();
  ::SetErrorMode(oldMode);
  if (!module) {
    if (error) *error = detail::ErrorText(("LoadLibraryExW " + path).c_str(), e);
    return nullptr;
  }
  return std::make_unique<Win32Module>(module, path);
}

std::string Module::PathOfAddress(const void* address) {
  HMODULE module = nullptr;
  if (!::GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                            static_cast<LPCWSTR>(address), &module))
    return {};
  return ModuleFileName(module);
}

}  // namespace os
