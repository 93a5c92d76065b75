/*
 * Reads the mail client's add-in registration from the registry and turns a ProgID into a live
 * add-in object. ScanAddinKeys walks the user hive and then the machine hive, keeping the first
 * key found for each ProgID. ResolveInprocServer maps a ProgID to a class id and a library path,
 * and LoadedAddin::Load maps that library, gets its class factory and creates the object, keeping
 * its extensibility, dispatch and ribbon interfaces. Release and the destructor drop those
 * interfaces before touching the library. A library that Release does not free, and every library
 * RegisterLibrary loads successfully, is handed to KeptModules and stays mapped.
 */
#include "AddinLoader.h"

#include "Text.h"

#include <mutex>
#include <new>

namespace simoutlook {

namespace {

// Libraries that stay mapped until the process ends. The list itself is
// never destroyed: destroying it would unload them during the process's
// exit, leaving their process-wide objects behind.
class KeptModules {
 public:
  // The list is placement-constructed in static byte storage on the first call, so no destructor
  // is ever registered for it. The mutex serialises concurrent pushes from different threads.
  static void Keep(std::unique_ptr<os::Module> module) {
    static KeptModules* kept = ::new (Storage()) KeptModules;
    std::lock_guard<std::mutex> guard(kept->m_lock);
    kept->m_modules.push_back(std::move(module));
  }

 private:
  static void* Storage() {
    // Sized and aligned for KeptModules so the placement new in Keep is valid; a plain byte array
    // has nothing to destroy at exit.
    alignas(KeptModules) static unsigned char storage[sizeof(KeptModules)];
    return storage;
  }
  std::mutex m_lock;
  std::vector<std::unique_ptr<os::Module>> m_modules;
};

// Reads the value with the empty name from the key. The result is an empty string when the key
// does not open.
std::string DefaultText(os::Registry& registry, os::Hive hive, const std::string& path) {
  std::string text;
  if (auto key = registry.OpenKey(hive, path)) key->QueryString("", text);
  return text;
}

// Appends one entry per subkey of the add-ins key in this hive. A ProgID already in `out`,
// compared without case, is skipped. Because the user hive is scanned first, a machine key
// "my.addin" is dropped when the user has "My.Addin".
void ScanHive(os::Registry& registry, os::Hive hive, std::vector<AddinKey>& out) {
  auto addins = registry.OpenKey(hive, kAddinsKey);
  if (!addins) return;
  std::vector<std::string> names;
  addins->EnumSubKeys(names);
  for (const std::string& name : names) {
    bool known = false;
    for (const AddinKey& k : out) known = known || os::EqualsNoCase(k.progId, name);
    if (known) continue;
    auto key = registry.OpenKey(hive, std::string(kAddinsKey) + "\\" + name);
    if (!key) continue;
    AddinKey entry;
    entry.progId = name;
    entry.hive = hive;
    // The entry is appended whether or not these three values are present.
    key->QueryDword("LoadBehavior", entry.loadBehavior);
    key->QueryString("FriendlyName", entry.friendlyName);
    key->QueryString("Description", entry.description);
    out.push_back(std::move(entry));
  }
}

}  // namespace

// The order of the two scans decides which hive wins for a ProgID registered in both.
std::vector<AddinKey> ScanAddinKeys(os::Registry& registry) {
  std::vector<AddinKey> out;
  ScanHive(registry, os::Hive::CurrentUser, out);
  ScanHive(registry, os::Hive::LocalMachine, out);
  return out;
}

// Two default-value lookups in the class root. First "<progId>\CLSID" must parse as a GUID, then
// "CLSID\<that text>\InprocServer32" must be non-empty. `clsid` keeps the text read even when the
// function returns false.
bool ResolveInprocServer(os::Registry& registry, const std::string& progId, std::string& clsid,
                         std::string& libraryPath, std::string* error) {
  clsid = DefaultText(registry, os::Hive::ClassesRoot, progId + "\\CLSID");
  // Parsed only to validate it; the text form is what is stored and used to build the next key
  // path.
  GUID parsed{};
  if (!GuidFromString(clsid, parsed)) {
    if (error) *error = "no class id for " + progId;
    return false;
  }
  libraryPath = DefaultText(registry, os::Hive::ClassesRoot, "CLSID\\" + clsid + "\\InprocServer32");
  if (libraryPath.empty()) {
    if (error) *error = "no InprocServer32 for " + clsid;
    return false;
  }
  return true;
}

std::unique_ptr<LoadedAddin> LoadedAddin::Load(const std::string& libraryPath, const std::string& clsid,
                                               std::string* error) {
  GUID classId{};
  if (!GuidFromString(clsid, classId)) {
    if (error) *error = "bad class id " + clsid;
    return nullptr;
  }
  // The object exists before the library is loaded, so every failure return below runs
  // ~LoadedAddin, which hands any mapped module to KeptModules instead of unloading it.
  std::unique_ptr<LoadedAddin> addin(new LoadedAddin);
  addin->m_module = os::Module::Load(libraryPath, error);
  if (!addin->m_module) return nullptr;
  // The recorded path is what the module reports, not `libraryPath` as passed.
  addin->m_path = addin->m_module->Path();
  auto* getClassObject = addin->m_module->Function<DllGetClassObjectFn>("DllGetClassObject");
  if (!getClassObject) {
    if (error) *error = "DllGetClassObject is not exported by " + libraryPath;
    return nullptr;
  }
  IClassFactory* factory = nullptr;
  HRESULT hr = getClassObject(classId, IID_IClassFactory, reinterpret_cast<void**>(&factory));
  if (FAILED(hr) || !factory) {
    if (error) *error = "DllGetClassObject failed: " + std::to_string(hr);
    return nullptr;
  }
  IUnknown* object = nullptr;
  hr = factory->CreateInstance(nullptr, IID_IUnknown, reinterpret_cast<void**>(&object));
  // The factory is needed for this single object only, so it is released whether or not
  // CreateInstance succeeded.
  factory->Release();
  if (FAILED(hr) || !object) {
    if (error) *error = "CreateInstance failed: " + std::to_string(hr);
    return nullptr;
  }
  ComPtr<IUnknown> unknown = ComPtr<IUnknown>::Attach(object);
  addin->m_ext = ComQuery<_IDTExtensibility2>(unknown.get());
  addin->m_dispatch = ComQuery<IDispatch>(unknown.get());
  addin->m_ribbon = ComQuery<IRibbonExtensibility>(unknown.get());
  // Only the extensibility interface is required; dispatch and ribbon may stay null. They are
  // reset on failure so that the object's references are gone before the destructor keeps the
  // module.
  if (!addin->m_ext) {
    if (error) *error = "the object is not an add-in (_IDTExtensibility2 missing)";
    addin->m_dispatch.Reset();
    addin->m_ribbon.Reset();
    return nullptr;
  }
  return addin;
}

// The interfaces go first so that the library's own count of live objects can reach zero before
// DllCanUnloadNow is asked. Without that export `hr` stays S_OK, so with `freeWhenUnused` the
// library is freed anyway. A second call finds no module and returns S_OK.
HRESULT LoadedAddin::Release(bool freeWhenUnused) {
  m_ribbon.Reset();
  m_dispatch.Reset();
  m_ext.Reset();
  HRESULT hr = S_OK;
  if (auto* canUnload = m_module ? m_module->Function<DllCanUnloadNowFn>("DllCanUnloadNow") : nullptr)
    hr = canUnload();
  if (freeWhenUnused && hr == S_OK && m_module) {
    // The library said nothing of it is in use: whatever the host still
    // holds of it (pictures, sinks) now points into unmapped memory.
    m_module.reset();
    m_bFreed = true;
  }
  return hr;
}

// The interfaces are reset while the library is still mapped, since releasing them runs the
// library's code.
LoadedAddin::~LoadedAddin() {
  m_ribbon.Reset();
  m_dispatch.Reset();
  m_ext.Reset();
  // The library stays mapped until the process ends, whatever it answered:
  // its process-wide objects (log, platform) are meant to live that long, and
  // the mail client, too, frees unused libraries only now and then.
  if (m_module) KeptModules::Keep(std::move(m_module));
}

// A non-null `commandLine` selects DllInstall with `install` as 1 or 0 and the text converted to
// wide characters. Otherwise `install` picks DllRegisterServer or DllUnregisterServer.
HRESULT RegisterLibrary(const std::string& libraryPath, bool install, const std::string* commandLine,
                        std::string* error) {
  std::unique_ptr<os::Module> module = os::Module::Load(libraryPath, error);
  // `error` is filled by Module::Load.
  if (!module) return E_FAIL;
  HRESULT hr = E_FAIL;
  if (commandLine) {
    auto* dllInstall = module->Function<DllInstallFn>("DllInstall");
    if (!dllInstall) {
      if (error) *error = "DllInstall is not exported";
      return E_FAIL;
    }
    const std::u16string wide = Utf8ToOle(*commandLine);
    hr = dllInstall(install ? 1 : 0, wide.c_str());
  } else {
    auto* fn = module->Function<DllRegisterServerFn>(install ? "DllRegisterServer" : "DllUnregisterServer");
    if (!fn) {
      if (error) *error = std::string(install ? "DllRegisterServer" : "DllUnregisterServer") + " is not exported";
      return E_FAIL;
    }
    hr = fn();
  }
  // Kept mapped until the process ends, as above.
  KeptModules::Keep(std::move(module));
  // On the missing-export paths above, `module` is destroyed by its unique_ptr instead of being
  // kept.
  return hr;
}

}  // namespace simoutlook
