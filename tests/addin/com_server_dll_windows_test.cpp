// The in-process server as the system sees it (Windows): a library built on
// the add-in's entry points, module, registration and resources (with a small
// object in place of the add-in's own, tests/addin/comserver) registered
// through its exports, activated by its ProgID through the system's COM
// library, connected to an application that answers by name, and unloaded.
//
// Registered machine-wide: Wine's COM reads classes only from the machine's
// class root. The class keys, which the add-in always writes to the user's
// classes, are copied there for the activation, as the merged class root of
// Windows would show them.

#if defined(_WIN32)

#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "CallbackInterface.h"
#include "ComSupport.h"
#include "OutlookHost.h"

namespace {

using InstallFn = HRESULT(STDAPICALLTYPE*)(BOOL, LPCWSTR);
using EntryFn = HRESULT(STDAPICALLTYPE*)();

constexpr const wchar_t* kClsidKey = L"CLSID\\{F8880AF7-D574-4586-84DE-6D339EA35296}";
constexpr const wchar_t* kAddinKey = L"Software\\Microsoft\\Office\\Outlook\\Addins\\VeloPlugins.Connect";

std::wstring ServerPath() {
  const char* dir = std::getenv("VELO_TEST_BIN_DIR");
  std::string path = std::string(dir ? dir : ".") + "/addin/VeloPluginsTestServer.dll";
  for (char& c : path)
    if (c == '/') c = '\\';
  return std::wstring(path.begin(), path.end());
}

// Every key and value below root\path: "key" -> "", "key|name" -> type and bytes.
void Walk(HKEY key, const std::wstring& name, std::map<std::wstring, std::wstring>& out) {
  out[name] = L"";
  static wchar_t valueName[16384];
  static std::vector<BYTE> data(1 << 16);
  for (DWORD i = 0;; ++i) {
    DWORD nameLen = 16384, type = 0, size = static_cast<DWORD>(data.size());
    if (RegEnumValueW(key, i, valueName, &nameLen, nullptr, &type, data.data(), &size) != ERROR_SUCCESS) break;
    std::wostringstream text;
    text << type << L":";
    for (DWORD b = 0; b < size; ++b) text << std::hex << data[b] << L",";
    out[name + L"|" + valueName] = text.str();
  }
  std::vector<std::wstring> subKeys;
  for (DWORD i = 0;; ++i) {
    wchar_t sub[256];
    DWORD len = 256;
    if (RegEnumKeyExW(key, i, sub, &len, nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS) break;
    subKeys.emplace_back(sub);
  }
  for (const std::wstring& sub : subKeys) {
    HKEY child = nullptr;
    if (RegOpenKeyExW(key, sub.c_str(), 0, KEY_READ, &child) != ERROR_SUCCESS) continue;
    Walk(child, name + L"\\" + sub, out);
    RegCloseKey(child);
  }
}

std::map<std::wstring, std::wstring> Snapshot() {
  std::map<std::wstring, std::wstring> all;
  const struct {
    HKEY root;
    const wchar_t* name;
    const wchar_t* path;
  } roots[] = {{HKEY_CURRENT_USER, L"HKCU", L"Software"}, {HKEY_LOCAL_MACHINE, L"HKLM", L"Software\\Classes"}};
  for (const auto& r : roots) {
    HKEY key = nullptr;
    if (RegOpenKeyExW(r.root, r.path, 0, KEY_READ, &key) != ERROR_SUCCESS) continue;
    Walk(key, std::wstring(r.name) + L"\\" + r.path, all);
    RegCloseKey(key);
  }
  return all;
}

std::string Differences(const std::map<std::wstring, std::wstring>& before,
                        const std::map<std::wstring, std::wstring>& after) {
  std::string text;
  auto narrow = [](const std::wstring& w) { return std::string(w.begin(), w.end()); };
  for (const auto& [k, v] : before) {
    auto it = after.find(k);
    if (it == after.end()) text += "removed " + narrow(k) + "\n";
    else if (it->second != v) text += "changed " + narrow(k) + "\n";
  }
  for (const auto& [k, v] : after)
    if (!before.count(k)) text += "added " + narrow(k) + "\n";
  return text;
}

std::wstring ReadText(HKEY root, const std::wstring& path, const wchar_t* name) {
  wchar_t buffer[1024] = {};
  DWORD size = sizeof buffer - sizeof(wchar_t);
  if (RegGetValueW(root, path.c_str(), name, RRF_RT_REG_SZ, nullptr, buffer, &size) != ERROR_SUCCESS) return L"";
  return buffer;
}


// The server loaded by the test itself (its own reference, apart from COM's).
class Server {
 public:
  Server() : m_module(LoadLibraryW(ServerPath().c_str())) {}
  ~Server() {
    if (m_module) FreeLibrary(m_module);
  }
  explicit operator bool() const { return m_module != nullptr; }
  HRESULT Install(bool install, const wchar_t* commandLine) {
    auto fn = reinterpret_cast<InstallFn>(reinterpret_cast<void*>(GetProcAddress(m_module, "DllInstall")));
    return fn ? fn(install, commandLine) : E_FAIL;
  }
  HRESULT GetClassObject(REFCLSID clsid, REFIID iid, void** out) {
    using Fn = HRESULT(STDAPICALLTYPE*)(REFCLSID, REFIID, void**);
    auto fn = reinterpret_cast<Fn>(reinterpret_cast<void*>(GetProcAddress(m_module, "DllGetClassObject")));
    return fn ? fn(clsid, iid, out) : E_FAIL;
  }
  HRESULT Call(const char* entry) {
    auto fn = reinterpret_cast<EntryFn>(reinterpret_cast<void*>(GetProcAddress(m_module, entry)));
    return fn ? fn() : E_FAIL;
  }

 private:
  HMODULE m_module;
};

class ComServer : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(SUCCEEDED(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED))); }
  void TearDown() override {
    // Whatever a failed step left behind goes, both ways.
    for (const wchar_t* line : {L"user", L""}) {
      Server server;
      if (server) server.Install(false, line);
    }
    CoUninitialize();
  }
};

// Registration through each entry, then unregistration: the registry is as it
// was, apart from the shared parents the scripts keep (made by a first round).
TEST_F(ComServer, RegistrationAndUnregistrationLeaveTheRegistryAsItWas) {
  const std::wstring path = ServerPath();
  for (const wchar_t* line : {L"", L"user"}) {
    Server first;
    ASSERT_TRUE(first) << "the test server library does not load";
    ASSERT_EQ(first.Install(true, line), S_OK);
    ASSERT_EQ(first.Install(false, line), S_OK);
  }
  const auto before = Snapshot();
  for (const wchar_t* kept : {L"HKCU\\Software\\Microsoft\\Office\\Outlook\\Addins", L"HKCU\\Software\\Classes\\CLSID",
                              L"HKCU\\Software\\Classes\\AppID", L"HKLM\\Software\\Classes\\AppID"})
    EXPECT_TRUE(before.count(kept)) << "a kept parent";
  const struct {
    const char* how;
    const wchar_t* commandLine;  // nullptr: DllRegisterServer / DllUnregisterServer
    bool perUser;
  } cases[] = {{"DllRegisterServer", nullptr, false},
               {"DllInstall machine", L"", false},
               {"DllInstall users (not the user flag)", L"users", false},
               {"DllInstall user", L"user", true},
               {"DllInstall USER", L"USER", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.how);
    // A fresh load each time: the per-user flag lasts as long as the library.
    Server server;
    ASSERT_TRUE(server);
    ASSERT_EQ(c.commandLine ? server.Install(true, c.commandLine) : server.Call("DllRegisterServer"), S_OK);

    EXPECT_EQ(ReadText(HKEY_CURRENT_USER, std::wstring(L"Software\\Classes\\") + kClsidKey + L"\\InprocServer32", nullptr),
              path);
    EXPECT_EQ(ReadText(HKEY_CURRENT_USER, std::wstring(L"Software\\Classes\\") + kClsidKey + L"\\InprocServer32",
                       L"ThreadingModel"),
              L"Apartment");
    DWORD loadBehavior = 0, size = sizeof loadBehavior;
    EXPECT_EQ(RegGetValueW(HKEY_CURRENT_USER, kAddinKey, L"LoadBehavior", RRF_RT_REG_DWORD, nullptr, &loadBehavior,
                           &size),
              ERROR_SUCCESS);
    EXPECT_EQ(loadBehavior, 3u);
    const std::wstring appId = L"AppID\\{E3806C49-A86A-4632-941D-E9416DE2D661}";
    EXPECT_EQ(ReadText(HKEY_CURRENT_USER, L"Software\\Classes\\" + appId, nullptr), c.perUser ? L"VeloPlugins" : L"");
    EXPECT_EQ(ReadText(HKEY_LOCAL_MACHINE, L"Software\\Classes\\" + appId, nullptr), c.perUser ? L"" : L"VeloPlugins");
    // The system finds the type library in the library itself.
    BSTR found = nullptr;
    ASSERT_EQ(QueryPathOfRegTypeLib(LIBID_VeloPluginsLib, 1, 0, 0, &found), S_OK);
    EXPECT_EQ(ComBstr::Attach(found).Text(), std::u16string(path.begin(), path.end()));

    ASSERT_EQ(c.commandLine ? server.Install(false, c.commandLine) : server.Call("DllUnregisterServer"), S_OK);
    EXPECT_EQ(Differences(before, Snapshot()), "");
  }
}

// The class object: only "Connect" has one; the library stays in use while
// the object it made lives or a client holds the server locked.
TEST_F(ComServer, ClassObjectMakesConnectAndHoldsTheLibraryWhileInUse) {
  Server server;
  ASSERT_TRUE(server);
  ComPtr<IClassFactory> factory;
  const struct {
    const char* what;
    const CLSID* clsid;
    bool out;
    HRESULT expected;
  } cases[] = {{"no out pointer", &CLSID_Connect, false, E_POINTER},
               {"the type library's other coclass", &CLSID_CallbackInterface, true, CLASS_E_CLASSNOTAVAILABLE},
               {"an unknown class", &LIBID_VeloPluginsLib, true, CLASS_E_CLASSNOTAVAILABLE}};
  for (const auto& c : cases) {
    void* out = reinterpret_cast<void*>(1);
    EXPECT_EQ(server.GetClassObject(*c.clsid, IID_IClassFactory, c.out ? &out : nullptr), c.expected) << c.what;
    if (c.out) {
      EXPECT_EQ(out, nullptr) << c.what;
    }
  }
  ASSERT_EQ(server.GetClassObject(CLSID_Connect, IID_IClassFactory, factory.put_void()), S_OK);
  EXPECT_EQ(server.Call("DllCanUnloadNow"), S_OK) << "the class object alone does not hold the library";

  ComPtr<IUnknown> object;
  IUnknown* outer = reinterpret_cast<IUnknown*>(factory.get());
  EXPECT_EQ(factory->CreateInstance(outer, IID_IUnknown, object.put_void()), CLASS_E_NOAGGREGATION);
  EXPECT_EQ(factory->CreateInstance(nullptr, IID_IClassFactory, object.put_void()), E_NOINTERFACE);
  EXPECT_EQ(server.Call("DllCanUnloadNow"), S_OK) << "an object refused is gone";
  ASSERT_EQ(factory->CreateInstance(nullptr, IID__IDTExtensibility2, object.put_void()), S_OK);
  EXPECT_EQ(server.Call("DllCanUnloadNow"), S_FALSE);
  object = nullptr;
  EXPECT_EQ(server.Call("DllCanUnloadNow"), S_OK);

  ASSERT_EQ(factory->LockServer(TRUE), S_OK);
  EXPECT_EQ(server.Call("DllCanUnloadNow"), S_FALSE);
  ASSERT_EQ(factory->LockServer(FALSE), S_OK);
  EXPECT_EQ(server.Call("DllCanUnloadNow"), S_OK);
}

// The mail client's side of the test: an application that answers by name
// and whose Inspectors collection fires events to whoever advises.
class Inspectors final : public ComObject<IDispatch, IConnectionPointContainer> {
 public:
  Inspectors() : m_point(MakeComObject<ConnectionPoint>(IID_InspectorsEvents, this)) {}
  ~Inspectors() override { m_point->Detach(); }
  std::size_t Receivers() const { return m_point->Count(); }

  HRESULT STDMETHODCALLTYPE GetTypeInfoCount(UINT* n) override { return n ? (*n = 0, S_OK) : E_POINTER; }
  HRESULT STDMETHODCALLTYPE GetTypeInfo(UINT, LCID, ITypeInfo**) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE GetIDsOfNames(REFIID, LPOLESTR*, UINT, LCID, DISPID*) override {
    return DISP_E_UNKNOWNNAME;
  }
  HRESULT STDMETHODCALLTYPE Invoke(DISPID, REFIID, LCID, WORD, DISPPARAMS*, VARIANT*, EXCEPINFO*, UINT*) override {
    return DISP_E_MEMBERNOTFOUND;
  }
  HRESULT STDMETHODCALLTYPE EnumConnectionPoints(IEnumConnectionPoints**) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE FindConnectionPoint(REFIID riid, IConnectionPoint** point) override {
    if (!point) return E_POINTER;
    *point = nullptr;
    if (riid != IID_InspectorsEvents) return CONNECT_E_NOCONNECTION;
    return m_point->QueryInterface(IID_IConnectionPoint, reinterpret_cast<void**>(point));
  }

 private:
  ComPtr<ConnectionPoint> m_point;
};

class Application final : public DispatchFromTable<ComObject<IDispatch>> {
 public:
  Application() : m_inspectors(MakeComObject<Inspectors>()) {
    m_dispatch.Add("Inspectors", 1, [this](WORD flags, DISPPARAMS*, VARIANT* result) {
      if (!(flags & DISPATCH_PROPERTYGET) || !result) return DISP_E_MEMBERNOTFOUND;
      ++inspectorsAsked;
      VariantInit(result);
      result->vt = VT_DISPATCH;
      result->pdispVal = static_cast<IDispatch*>(m_inspectors.get());
      result->pdispVal->AddRef();
      return S_OK;
    });
  }
  Inspectors& inspectors() { return *m_inspectors.get(); }
  int inspectorsAsked = 0;

 protected:
  // The application's own interface answered with its IDispatch: its vtable
  // is unknown to the add-in, which must call it by name.
  bool QueryExtra(REFIID riid, void** ppv) override {
    if (riid != IID__Application) return false;
    *ppv = static_cast<IDispatch*>(this);
    return true;
  }

 private:
  ComPtr<Inspectors> m_inspectors;
};

TEST_F(ComServer, ActivatedByProgIdConnectsAndUnloadsWhenReleased) {
  const std::wstring path = ServerPath();
  {
    Server server;
    ASSERT_TRUE(server);
    ASSERT_EQ(server.Install(true, L""), S_OK);
  }
  // The user's class keys into the machine's class root (see above).
  const std::wstring copied[] = {kClsidKey, L"VeloPlugins.Connect", L"VeloPlugins.Connect.1"};
  for (const std::wstring& key : copied) {
    HKEY from = nullptr, to = nullptr;
    ASSERT_EQ(RegOpenKeyExW(HKEY_CURRENT_USER, (L"Software\\Classes\\" + key).c_str(), 0, KEY_READ, &from),
              ERROR_SUCCESS);
    ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, (L"Software\\Classes\\" + key).c_str(), 0, nullptr, 0, KEY_ALL_ACCESS,
                              nullptr, &to, nullptr),
              ERROR_SUCCESS);
    EXPECT_EQ(RegCopyTreeW(from, nullptr, to), ERROR_SUCCESS);
    RegCloseKey(from);
    RegCloseKey(to);
  }

  CLSID clsid{};
  ASSERT_EQ(CLSIDFromProgID(L"VeloPlugins.Connect", &clsid), S_OK);
  EXPECT_EQ(clsid, CLSID_Connect);
  ComPtr<IUnknown> object;
  ASSERT_EQ(CoCreateInstance(clsid, nullptr, CLSCTX_INPROC_SERVER, IID_IUnknown, object.put_void()), S_OK);
  HMODULE loaded = GetModuleHandleW(path.c_str());
  ASSERT_NE(loaded, nullptr) << "activated from the registered library";
  auto canUnloadNow = reinterpret_cast<EntryFn>(reinterpret_cast<void*>(GetProcAddress(loaded, "DllCanUnloadNow")));
  ASSERT_NE(canUnloadNow, nullptr);
  EXPECT_EQ(canUnloadNow(), S_FALSE) << "an object is alive";

  auto addin = object.As<_IDTExtensibility2>();
  auto ribbon = object.As<IRibbonExtensibility>();
  auto callbacks = object.As<ICallbackInterface>();
  auto dispatch = object.As<IDispatch>();
  ASSERT_TRUE(addin && ribbon && callbacks && dispatch);
  EXPECT_FALSE(object.As<IClassFactory>());

  // The ribbon callbacks by name, as the host calls them.
  LPOLESTR name = const_cast<LPOLESTR>(L"OnGetCreateConfImage");
  DISPID id = 0;
  ASSERT_EQ(dispatch->GetIDsOfNames(IID_NULL, &name, 1, 0, &id), S_OK);
  EXPECT_EQ(id, 1);
  ComVariant control = ComVariant::Dispatch(dispatch.get());
  DISPPARAMS params{control.get(), nullptr, 1, 0};
  ComVariant picture;
  ASSERT_EQ(dispatch->Invoke(id, IID_NULL, 0, DISPATCH_METHOD, &params, picture.get(), nullptr, nullptr), S_OK);
  ASSERT_EQ(picture.vt(), VT_DISPATCH);
  ComPtr<IPicture> pictureObject;
  ASSERT_EQ(picture.get()->pdispVal->QueryInterface(IID_IPicture, pictureObject.put_void()), S_OK);
  SHORT type = 0;
  EXPECT_EQ(pictureObject->get_Type(&type), S_OK);
  EXPECT_EQ(type, PICTYPE_ICON);
  pictureObject = nullptr;
  picture.Clear();

  ComPtr<Application> application = MakeComObject<Application>();
  EXPECT_EQ(addin->OnConnection(nullptr, ext_cm_Startup, nullptr, nullptr), E_POINTER);
  ASSERT_EQ(addin->OnConnection(application.get(), ext_cm_Startup, nullptr, nullptr), S_OK);
  EXPECT_EQ(application->inspectorsAsked, 1);
  EXPECT_EQ(application->inspectors().Receivers(), 1u) << "advised by the event sink";
  WNDCLASSEXW windowClass = {};
  windowClass.cbSize = sizeof windowClass;
  EXPECT_TRUE(GetClassInfoExW(loaded, L"OutlookPlugin", &windowClass)) << "the library's window class";
  ASSERT_EQ(addin->OnDisconnection(ext_dm_HostShutdown, nullptr), S_OK);
  EXPECT_EQ(application->inspectors().Receivers(), 0u);

  addin = nullptr;
  ribbon = nullptr;
  callbacks = nullptr;
  dispatch = nullptr;
  control.Clear();
  EXPECT_EQ(canUnloadNow(), S_FALSE) << "still one reference";
  object = nullptr;
  EXPECT_EQ(canUnloadNow(), S_OK);
  EXPECT_EQ(application->RefCount(), 1u) << "every reference to the application released";

  // The system frees the library now that it may go, and the window class
  // it registered goes with it.
  for (int i = 0; i < 3 && GetModuleHandleW(path.c_str()); ++i) CoFreeUnusedLibrariesEx(0, 0);
  EXPECT_EQ(GetModuleHandleW(path.c_str()), nullptr);
  EXPECT_FALSE(GetClassInfoExW(loaded, L"OutlookPlugin", &windowClass));

  for (const std::wstring& key : copied) RegDeleteTreeW(HKEY_LOCAL_MACHINE, (L"Software\\Classes\\" + key).c_str());
}

}  // namespace

#endif  // _WIN32
