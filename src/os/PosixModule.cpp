// Shared libraries on POSIX: dlopen with every symbol resolved at load time,
// so a library with a missing dependency fails here and not at its first call.

#include "Module.h"

#include <dlfcn.h>
#include <limits.h>
#include <stdlib.h>

#include <mutex>

namespace os {

namespace {

// dlerror's text is per thread but not reentrant across calls; keep the
// load-and-read pair together.
std::mutex g_dlMutex;

class PosixModule final : public Module {
 public:
  PosixModule(void* handle, std::string path) : m_handle(handle), m_path(std::move(path)) {}
  ~PosixModule() override { ::dlclose(m_handle); }
  PosixModule(const PosixModule&) = delete;
  PosixModule& operator=(const PosixModule&) = delete;

  void* Symbol(const std::string& name) const override {
    std::lock_guard<std::mutex> lock(g_dlMutex);
    return ::dlsym(m_handle, name.c_str());
  }
  const std::string& Path() const override { return m_path; }

 private:
  void* m_handle;
  std::string m_path;
};

}  // namespace

std::unique_ptr<Module> Module::Load(const std::string& path, std::string* error) {
  if (path.empty() || path.find('\0') != std::string::npos) {
    if (error) *error = "invalid library path";
    return nullptr;
  }
  // A bare name would be searched along the loader's path: only explicit
  // paths are loaded.
  if (path.find('/') == std::string::npos) {
    if (error) *error = "not a path: " + path;
    return nullptr;
  }
  std::lock_guard<std::mutex> lock(g_dlMutex);
  ::dlerror();
  void* handle = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!handle) {
    const char* why = ::dlerror();
    if (error) *error = why ? why : "cannot load " + path;
    return nullptr;
  }
  return std::make_unique<PosixModule>(handle, path);
}

std::string Module::PathOfAddress(const void* address) {
  Dl_info info{};
  if (!address || ::dladdr(address, &info) == 0 || !info.dli_fname) return {};
  std::string path = info.dli_fname;
  // The main program may be named as it was started; make it absolute.
  if (!path.empty() && path.front() != '/') {
    char resolved[4096];
    if (::realpath(path.c_str(), resolved)) path = resolved;
  }
  return path;
}

}  // namespace os
