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

// The mail client's side of the test: objects that answer by name only,
// some of them event sources (one connection point each).
class NamedObject final : public DispatchFromTable<ComObject<IDispatch, IConnectionPointContainer>> {
 public:
  explicit NamedObject(const IID* kind = nullptr, const IID* events = nullptr) : m_kind(kind) {
    if (events) {
      m_eventIid = *events;
      m_point = MakeComObject<ConnectionPoint>(*events, this);
    }
  }
  ~NamedObject() override {
    if (m_point) m_point->Detach();
  }
  std::size_t Receivers() const { return m_point ? m_point->Count() : 0; }
  int Asked(const std::string& name) const { return m_asked.count(name) ? m_asked.at(name) : 0; }

  // A member (property or method, any arguments) whose value is `object`.
  void Member(const std::string& name, IDispatch* object) {
    ComPtr<IDispatch> held(object);
    m_dispatch.Add(name, static_cast<DISPID>(100 + m_members++), [this, name, held](WORD, DISPPARAMS*, VARIANT* r) {
      ++m_asked[name];
      if (!r) return S_OK;
      VariantInit(r);
      r->vt = VT_DISPATCH;
      r->pdispVal = held.get();
      held->AddRef();
      return S_OK;
    });
  }
  void Text(const std::string& name, const char* text) {
    m_dispatch.Add(name, static_cast<DISPID>(100 + m_members++), [this, name, text](WORD, DISPPARAMS*, VARIANT* r) {
      ++m_asked[name];
      if (r) {
        VariantInit(r);
        VariantCopy(r, ComVariant::String(text).get());
      }
      return S_OK;
    });
  }
  // The objects its members hand out, released by the test's end.
  void Forget() { m_dispatch = DispatchTable(); }

  HRESULT STDMETHODCALLTYPE EnumConnectionPoints(IEnumConnectionPoints**) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE FindConnectionPoint(REFIID riid, IConnectionPoint** point) override {
    if (!point) return E_POINTER;
    *point = nullptr;
    if (!m_point || riid != m_eventIid) return CONNECT_E_NOCONNECTION;
    return m_point->QueryInterface(IID_IConnectionPoint, reinterpret_cast<void**>(point));
  }

 protected:
  // The object's own interface answered with its IDispatch: its vtable is
  // unknown to the add-in, which must call it by name.
  bool QueryExtra(REFIID riid, void** ppv) override {
    if (!m_kind || riid != *m_kind) return false;
    *ppv = static_cast<IDispatch*>(this);
    return true;
  }

 private:
  const IID* m_kind;
  IID m_eventIid{};
  ComPtr<ConnectionPoint> m_point;
  int m_members = 0;
  std::map<std::string, int> m_asked;
};

// An application with explorers, inspectors and a calendar whose items
// change, as far as the add-in reads them.
struct MailClient {
  MailClient() {
    application = MakeComObject<NamedObject>(&IID__Application, &IID_ApplicationEvents);
    inspectors = MakeComObject<NamedObject>(nullptr, &IID_InspectorsEvents);
    calendarItems = MakeComObject<NamedObject>(nullptr, &IID_ItemsEvents);
    auto explorers = MakeComObject<NamedObject>();
    auto nameSpace = MakeComObject<NamedObject>();
    auto folder = MakeComObject<NamedObject>();
    folder->Member("Items", calendarItems.get());
    nameSpace->Member("GetDefaultFolder", folder.get());
    application->Member("Explorers", explorers.get());
    application->Member("ActiveExplorer", MakeComObject<NamedObject>().get());
    application->Member("Inspectors", inspectors.get());
    application->Member("GetNamespace", nameSpace.get());
    application->Text("Version", "16.0.0.0");
  }
  ~MailClient() { application->Forget(); }
  ComPtr<NamedObject> application, inspectors, calendarItems;
};

// Registered machine-wide, the user's class keys copied into the machine's
// class root (see above), and all of it removed again.
class Registered {
 public:
  explicit Registered(const std::wstring& path) : m_path(path) {
    HMODULE module = LoadLibraryW(path.c_str());
    if (!module) return;
    auto install = reinterpret_cast<InstallFn>(reinterpret_cast<void*>(GetProcAddress(module, "DllInstall")));
    m_ok = install && install(TRUE, L"") == S_OK;
    FreeLibrary(module);
    for (const wchar_t* key : kCopied) {
      HKEY from = nullptr, to = nullptr;
      m_ok = m_ok && RegOpenKeyExW(HKEY_CURRENT_USER, (std::wstring(L"Software\\Classes\\") + key).c_str(), 0,
                                   KEY_READ, &from) == ERROR_SUCCESS;
      m_ok = m_ok && RegCreateKeyExW(HKEY_LOCAL_MACHINE, (std::wstring(L"Software\\Classes\\") + key).c_str(), 0,
                                     nullptr, 0, KEY_ALL_ACCESS, nullptr, &to, nullptr) == ERROR_SUCCESS;
      m_ok = m_ok && RegCopyTreeW(from, nullptr, to) == ERROR_SUCCESS;
      if (from) RegCloseKey(from);
      if (to) RegCloseKey(to);
    }
  }
  ~Registered() {
    for (const wchar_t* key : kCopied) RegDeleteTreeW(HKEY_LOCAL_MACHINE, (std::wstring(L"Software\\Classes\\") + key).c_str());
    if (HMODULE module = LoadLibraryW(m_path.c_str())) {
      if (auto install = reinterpret_cast<InstallFn>(reinterpret_cast<void*>(GetProcAddress(module, "DllInstall"))))
        install(FALSE, L"");
      FreeLibrary(module);
    }
  }
  bool ok() const { return m_ok; }

 private:
  static constexpr const wchar_t* kCopied[] = {kClsidKey, L"VeloPlugins.Connect", L"VeloPlugins.Connect.1"};
  std::wstring m_path;
  bool m_ok = false;
};

// The mail client's version as the add-in reads it, for the test's length.
class OutlookVersion {
 public:
  explicit OutlookVersion(const wchar_t* curVer) {
    m_created = !KeyPresent();
    RegSetKeyValueW(HKEY_LOCAL_MACHINE, kKey, nullptr, REG_SZ, curVer,
                    static_cast<DWORD>((wcslen(curVer) + 1) * sizeof(wchar_t)));
  }
  ~OutlookVersion() {
    if (m_created) RegDeleteTreeW(HKEY_LOCAL_MACHINE, L"Software\\Classes\\Outlook.Application");
  }

 private:
  static constexpr const wchar_t* kKey = L"Software\\Classes\\Outlook.Application\\CurVer";
  static bool KeyPresent() {
    HKEY key = nullptr;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, L"Software\\Classes\\Outlook.Application", 0, KEY_READ, &key) != ERROR_SUCCESS)
      return false;
    RegCloseKey(key);
    return true;
  }
  bool m_created = false;
};

// Activation by ProgID through the system, the add-in's interfaces, the
// ribbon picture by name, connection and disconnection, and the library
// freed by the system once its object is released, its window class gone.
void ActivateConnectAndUnload(const std::wstring& path) {
  Registered registered(path);
  ASSERT_TRUE(registered.ok()) << "registration";
  OutlookVersion version(L"Outlook.Application.16");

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
  EXPECT_EQ(ribbon->GetCustomUI(nullptr, nullptr), E_POINTER);

  {
    MailClient client;
    ASSERT_EQ(addin->OnConnection(client.application.get(), ext_cm_Startup, nullptr, nullptr), S_OK);
    EXPECT_EQ(client.application->Asked("Inspectors"), 1);
    EXPECT_EQ(client.inspectors->Receivers(), 1u) << "advised by the event sink";
    WNDCLASSEXW windowClass = {};
    windowClass.cbSize = sizeof windowClass;
    EXPECT_TRUE(GetClassInfoExW(loaded, L"OutlookPlugin", &windowClass)) << "the library's window class";

    // The ribbon callbacks by name, as the host calls them.
    LPOLESTR name = const_cast<LPOLESTR>(L"OnGetCreateConfImage");
    DISPID id = 0;
    ASSERT_EQ(dispatch->GetIDsOfNames(IID_NULL, &name, 1, 0, &id), S_OK);
    EXPECT_EQ(id, 1);
    ComVariant control = ComVariant::Dispatch(client.inspectors.get());
    DISPPARAMS params{control.get(), nullptr, 1, 0};
    ComVariant picture;
    ASSERT_EQ(dispatch->Invoke(id, IID_NULL, 0, DISPATCH_METHOD, &params, picture.get(), nullptr, nullptr), S_OK);
    ASSERT_EQ(picture.vt(), VT_DISPATCH);
    ComPtr<IPicture> pictureObject;
    ASSERT_EQ(picture.get()->pdispVal->QueryInterface(IID_IPicture, pictureObject.put_void()), S_OK);
    SHORT type = 0;
    EXPECT_EQ(pictureObject->get_Type(&type), S_OK);
    EXPECT_EQ(type, PICTYPE_ICON);

    ASSERT_EQ(addin->OnDisconnection(ext_dm_HostShutdown, nullptr), S_OK);
    EXPECT_EQ(client.inspectors->Receivers(), 0u);
    EXPECT_EQ(client.calendarItems->Receivers(), 0u);
    addin = nullptr;
    ribbon = nullptr;
    callbacks = nullptr;
    dispatch = nullptr;
    EXPECT_EQ(canUnloadNow(), S_FALSE) << "still one reference";
    object = nullptr;
    EXPECT_EQ(client.application->RefCount(), 1u) << "every reference to the application released";
  }
  EXPECT_EQ(canUnloadNow(), S_OK);

  for (int i = 0; i < 3 && GetModuleHandleW(path.c_str()); ++i) CoFreeUnusedLibrariesEx(0, 0);
  EXPECT_EQ(GetModuleHandleW(path.c_str()), nullptr) << "freed by the system";
  WNDCLASSEXW windowClass = {};
  windowClass.cbSize = sizeof windowClass;
  EXPECT_FALSE(GetClassInfoExW(loaded, L"OutlookPlugin", &windowClass)) << "its window class gone with it";
}

TEST_F(ComServer, ActivatedByProgIdConnectsAndUnloadsWhenReleased) { ActivateConnectAndUnload(ServerPath()); }

// The same with the add-in's own library.
TEST_F(ComServer, TheAddinLibraryIsActivatedConnectsAndUnloads) {
  const char* dir = std::getenv("VELO_BIN_DIR");
  std::string path = std::string(dir ? dir : ".") + "/VeloPlugins.dll";
  for (char& c : path)
    if (c == '/') c = '\\';
  ActivateConnectAndUnload(std::wstring(path.begin(), path.end()));
}

}  // namespace

#endif  // _WIN32
