// The add-in library as a mail client on Windows meets it, timed with the
// performance counter (run under Wine by scripts/bench-windows):
//
//   AddinLoad        activation by ProgID through the system's COM library
//                    (the library loaded from its registration) and
//                    OnConnection with an application that answers by name;
//                    the library is freed by the system between rounds, so
//                    every round is a mail client's start (also given apart:
//                    the activation, library load included, and
//                    OnConnection).
//   RibbonClick      "Schedule Meeting" through the ribbon's IDispatch until
//                    orra.exe is started (client installed and recent, account
//                    bound), beside
//   BareStartClient  CreateProcessW of the same orra.exe, and
//   ShellStartClient ShellExecuteExW "runas" of it: the click's own way of
//                    starting the client for a member of the administrators,
//                    which Wine's user is.
//
// The started clients are waited for outside the timed part. Each line gives
// median and minimum in milliseconds; the click's line its ratio to the bare
// start. The library is registered machine-wide for the run (Wine's COM reads
// only the machine's classes) and unregistered again at the end.
//
// usage: bench_addin_windows.exe [--rounds N]

#if !defined(_WIN32)
#error "a Windows program"
#endif

#include <windows.h>
#include <shellapi.h>
#include <tlhelp32.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "CallbackInterface.h"
#include "ComSupport.h"
#include "OutlookHost.h"
#include "PluginsPlatform.h"

namespace {

using InstallFn = HRESULT(STDAPICALLTYPE*)(BOOL, LPCWSTR);

constexpr const wchar_t* kClsidKey = L"CLSID\\{F8880AF7-D574-4586-84DE-6D339EA35296}";

std::wstring OwnFolder() {
  wchar_t buffer[MAX_PATH * 4];
  const DWORD n = GetModuleFileNameW(nullptr, buffer, MAX_PATH * 4);
  std::wstring path(buffer, n);
  return path.substr(0, path.find_last_of(L"\\/") + 1);
}

double Now() {
  static const double frequency = [] {
    LARGE_INTEGER f;
    QueryPerformanceFrequency(&f);
    return static_cast<double>(f.QuadPart);
  }();
  LARGE_INTEGER c;
  QueryPerformanceCounter(&c);
  return static_cast<double>(c.QuadPart) * 1000.0 / frequency;
}

struct Stats {
  double median = 0, min = 0;
};

Stats Summarise(std::vector<double> ms) {
  Stats s;
  if (ms.empty()) return s;
  std::sort(ms.begin(), ms.end());
  s.min = ms.front();
  s.median = ms.size() % 2 ? ms[ms.size() / 2] : (ms[ms.size() / 2 - 1] + ms[ms.size() / 2]) / 2;
  return s;
}

void Print(const char* name, const Stats& s, std::size_t rounds) {
  std::printf("%-18s median %9.3f ms   min %9.3f ms   (%zu rounds)\n", name, s.median, s.min, rounds);
}

// The mail client's objects: they answer by name only, some are event sources.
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
  void Member(const std::string& name, IDispatch* object) {
    ComPtr<IDispatch> held(object);
    m_dispatch.Add(name, static_cast<DISPID>(100 + m_members++), [held](WORD, DISPPARAMS*, VARIANT* r) {
      if (!r) return S_OK;
      VariantInit(r);
      r->vt = VT_DISPATCH;
      r->pdispVal = held.get();
      held->AddRef();
      return S_OK;
    });
  }
  void Text(const std::string& name, std::string text) {
    m_dispatch.Add(name, static_cast<DISPID>(100 + m_members++), [text](WORD, DISPPARAMS*, VARIANT* r) {
      if (r) {
        VariantInit(r);
        VariantCopy(r, ComVariant::String(text).get());
      }
      return S_OK;
    });
  }
  void Forget() { m_dispatch = DispatchTable(); }

  HRESULT STDMETHODCALLTYPE EnumConnectionPoints(IEnumConnectionPoints**) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE FindConnectionPoint(REFIID riid, IConnectionPoint** point) override {
    if (!point) return E_POINTER;
    *point = nullptr;
    if (!m_point || riid != m_eventIid) return CONNECT_E_NOCONNECTION;
    return m_point->QueryInterface(IID_IConnectionPoint, reinterpret_cast<void**>(point));
  }

 protected:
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
};

struct MailClient {
  MailClient() {
    application = MakeComObject<NamedObject>(&IID__Application, &IID_ApplicationEvents);
    auto inspectors = MakeComObject<NamedObject>(nullptr, &IID_InspectorsEvents);
    auto calendarItems = MakeComObject<NamedObject>(nullptr, &IID_ItemsEvents);
    auto nameSpace = MakeComObject<NamedObject>();
    auto folder = MakeComObject<NamedObject>();
    folder->Member("Items", calendarItems.get());
    nameSpace->Member("GetDefaultFolder", folder.get());
    application->Member("Explorers", MakeComObject<NamedObject>().get());
    application->Member("ActiveExplorer", MakeComObject<NamedObject>().get());
    application->Member("Inspectors", inspectors.get());
    application->Member("GetNamespace", nameSpace.get());
    application->Text("Version", "16.0.0.0");
  }
  ~MailClient() { application->Forget(); }
  ComPtr<NamedObject> application;
};

// Registered machine-wide for the run: the user's class keys the library
// writes copied into the machine's class root, and the mail client's version.
class Registration {
 public:
  explicit Registration(const std::wstring& path) : m_path(path) {
    m_ok = Install(true);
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
    HKEY existing = nullptr;
    m_versionCreated = RegOpenKeyExW(HKEY_LOCAL_MACHINE, L"Software\\Classes\\Outlook.Application", 0, KEY_READ,
                                     &existing) != ERROR_SUCCESS;
    if (existing) RegCloseKey(existing);
    const wchar_t curVer[] = L"Outlook.Application.16";
    m_ok = m_ok && RegSetKeyValueW(HKEY_LOCAL_MACHINE, L"Software\\Classes\\Outlook.Application\\CurVer", nullptr,
                                   REG_SZ, curVer, sizeof curVer) == ERROR_SUCCESS;
  }
  ~Registration() {
    for (const wchar_t* key : kCopied)
      RegDeleteTreeW(HKEY_LOCAL_MACHINE, (std::wstring(L"Software\\Classes\\") + key).c_str());
    if (m_versionCreated) RegDeleteTreeW(HKEY_LOCAL_MACHINE, L"Software\\Classes\\Outlook.Application");
    Install(false);
  }
  bool ok() const { return m_ok; }

 private:
  bool Install(bool install) {
    HMODULE module = LoadLibraryW(m_path.c_str());
    if (!module) return false;
    auto fn = reinterpret_cast<InstallFn>(reinterpret_cast<void*>(GetProcAddress(module, "DllInstall")));
    const bool ok = fn && fn(install, L"") == S_OK;
    FreeLibrary(module);
    return ok;
  }
  static constexpr const wchar_t* kCopied[] = {kClsidKey, L"VeloPlugins.Connect", L"VeloPlugins.Connect.1"};
  std::wstring m_path;
  bool m_ok = false;
  bool m_versionCreated = false;  // the mail client's version key was ours to remove
};

// The add-in as the mail client holds it after its start.
struct Connected {
  // Activation by ProgID, then OnConnection; `activated` is the counter's
  // reading between the two.
  bool Connect(MailClient& client, double* activated = nullptr) {
    CLSID clsid{};
    if (CLSIDFromProgID(L"VeloPlugins.Connect", &clsid) != S_OK) return false;
    if (CoCreateInstance(clsid, nullptr, CLSCTX_INPROC_SERVER, IID__IDTExtensibility2, addin.put_void()) != S_OK)
      return false;
    if (activated) *activated = Now();
    return addin->OnConnection(client.application.get(), ext_cm_Startup, nullptr, nullptr) == S_OK;
  }
  // Disconnected, released and the library freed by the system.
  void Disconnect() {
    if (addin) addin->OnDisconnection(ext_dm_HostShutdown, nullptr);
    addin = nullptr;
    for (int i = 0; i < 3; ++i) CoFreeUnusedLibrariesEx(0, 0);
  }
  ComPtr<_IDTExtensibility2> addin;
};

bool RunAndWait(const std::wstring& program, const std::wstring& arguments, DWORD* exitCode = nullptr) {
  std::wstring line = L"\"" + program + L"\" " + arguments;
  STARTUPINFOW si = {};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi = {};
  if (!CreateProcessW(program.c_str(), line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi))
    return false;
  CloseHandle(pi.hThread);
  const bool ended = WaitForSingleObject(pi.hProcess, 20000) == WAIT_OBJECT_0;
  if (!ended) TerminateProcess(pi.hProcess, 1);
  if (exitCode) GetExitCodeProcess(pi.hProcess, exitCode);
  CloseHandle(pi.hProcess);
  return ended;
}

// Waits (untimed, bounded) until no orra.exe is left.
void WaitClientsGone() {
  for (int attempt = 0; attempt < 100; ++attempt) {
    HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
    if (snapshot == INVALID_HANDLE_VALUE) return;
    std::vector<DWORD> clients;
    PROCESSENTRY32W entry = {};
    entry.dwSize = sizeof entry;
    for (BOOL more = Process32FirstW(snapshot, &entry); more; more = Process32NextW(snapshot, &entry))
      if (_wcsicmp(entry.szExeFile, L"orra.exe") == 0) clients.push_back(entry.th32ProcessID);
    CloseHandle(snapshot);
    if (clients.empty()) return;
    for (DWORD pid : clients) {
      if (HANDLE h = OpenProcess(SYNCHRONIZE, FALSE, pid)) {
        WaitForSingleObject(h, 10000);
        CloseHandle(h);
      }
    }
  }
}

std::size_t LineCount(const std::wstring& path) {
  std::ifstream in(path.c_str());
  std::size_t n = 0;
  for (std::string line; std::getline(in, line);) n += !line.empty();
  return n;
}

// Waits (untimed, bounded) until the client recorded `count` requests.
bool WaitRequests(const std::wstring& file, std::size_t count) {
  for (int i = 0; i < 1000; ++i) {
    if (LineCount(file) >= count) return true;
    Sleep(10);
  }
  return false;
}

int BenchAddinLoad(int rounds, const std::wstring& library) {
  std::vector<double> total, activation, connection;
  int stayedLoaded = 0;
  for (int i = 0; i < rounds; ++i) {
    MailClient client;
    Connected connected;
    double t1 = 0;
    const double t0 = Now();
    const bool ok = connected.Connect(client, &t1);
    const double t2 = Now();
    connected.Disconnect();
    if (!ok) {
      std::fprintf(stderr, "AddinLoad: activation or OnConnection failed\n");
      return 1;
    }
    stayedLoaded += GetModuleHandleW(library.c_str()) != nullptr;
    total.push_back(t2 - t0);
    activation.push_back(t1 - t0);
    connection.push_back(t2 - t1);
  }
  Print("AddinLoad", Summarise(total), total.size());
  Print("  Activation", Summarise(activation), activation.size());
  Print("  OnConnection", Summarise(connection), connection.size());
  if (stayedLoaded)
    std::printf("  (the library stayed loaded after %d of %d rounds: those rounds did not load it)\n", stayedLoaded,
                rounds);
  return 0;
}

int BenchClick(int rounds, const std::wstring& orra) {
  // The client installed (answering nothing: each started client ends at
  // once) and an account bound, before the add-in connects.
  wchar_t temp[MAX_PATH];
  GetTempPathW(MAX_PATH, temp);
  const std::wstring folder = std::wstring(temp) + L"velo-bench-orra";
  DWORD code = 1;
  if (!RunAndWait(orra, L"--install \"" + folder + L"\" --version 2.2.4.80 --script \"{\\\"default\\\": {\\\"no_reply\\\": true}}\"",
                  &code) || code != 0) {
    std::fprintf(stderr, "RibbonClick: cannot install the client stand-in\n");
    return 1;
  }
  {
    CPluginsPlatform platform;
    platform.Init(nullptr);
    platform.SaveAccount("alice@example.com", "s3cret");
  }
  const std::wstring requests = folder + L"\\requests.jsonl";
  DeleteFileW(requests.c_str());

  MailClient client;
  Connected connected;
  if (!connected.Connect(client)) {
    std::fprintf(stderr, "RibbonClick: activation or OnConnection failed\n");
    return 1;
  }
  auto ribbon = connected.addin.As<IDispatch>();
  auto control = MakeComObject<NamedObject>();
  control->Text("Id", "CustomButton1");
  control->Text("Tag", "");
  std::vector<double> click;
  int status = 0;
  for (int i = 0; i < rounds && ribbon; ++i) {
    ComVariant argument = ComVariant::Dispatch(control.get());
    DISPPARAMS params{argument.get(), nullptr, 1, 0};
    const double t0 = Now();
    const HRESULT hr = ribbon->Invoke(2, IID_NULL, 0, DISPATCH_METHOD, &params, nullptr, nullptr, nullptr);
    const double t1 = Now();
    if (hr != S_OK || !WaitRequests(requests, static_cast<std::size_t>(i) + 1)) {
      std::fprintf(stderr, "RibbonClick: the click did not start the client (0x%08lx)\n", static_cast<unsigned long>(hr));
      status = 1;
      break;
    }
    WaitClientsGone();
    click.push_back(t1 - t0);
  }
  ribbon = nullptr;
  control->Forget();
  connected.Disconnect();

  // The same program started bare, with an argument it rejects at once.
  std::vector<double> bare;
  for (int i = 0; i < rounds; ++i) {
    std::wstring line = L"\"" + orra + L"\" --install";
    STARTUPINFOW si = {};
    si.cb = sizeof si;
    PROCESS_INFORMATION pi = {};
    const double t0 = Now();
    const BOOL started = CreateProcessW(orra.c_str(), line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi);
    const double t1 = Now();
    if (!started) {
      std::fprintf(stderr, "BareStartClient: cannot start %ls (%lu)\n", orra.c_str(), GetLastError());
      return 1;
    }
    CloseHandle(pi.hThread);
    WaitForSingleObject(pi.hProcess, 10000);
    CloseHandle(pi.hProcess);
    bare.push_back(t1 - t0);
  }
  // The same through the shell with elevation asked, as the click starts it
  // for a member of the administrators (Wine's user is one).
  std::vector<double> shell;
  for (int i = 0; i < rounds; ++i) {
    SHELLEXECUTEINFOW info = {};
    info.cbSize = sizeof info;
    info.fMask = SEE_MASK_NOCLOSEPROCESS | SEE_MASK_NOASYNC | SEE_MASK_FLAG_NO_UI;
    info.lpVerb = L"runas";
    info.lpFile = orra.c_str();
    info.lpParameters = L"--install";
    info.nShow = SW_HIDE;
    const double t0 = Now();
    const BOOL started = ShellExecuteExW(&info);
    const double t1 = Now();
    if (!started || !info.hProcess) {
      std::fprintf(stderr, "ShellStartClient: cannot start %ls (%lu)\n", orra.c_str(), GetLastError());
      return 1;
    }
    WaitForSingleObject(info.hProcess, 10000);
    CloseHandle(info.hProcess);
    shell.push_back(t1 - t0);
  }
  const Stats c = Summarise(click), b = Summarise(bare), e = Summarise(shell);
  if (!click.empty()) Print("RibbonClick", c, click.size());
  Print("BareStartClient", b, bare.size());
  Print("ShellStartClient", e, shell.size());
  if (!click.empty() && b.median > 0 && e.median > 0) {
    std::printf("RibbonClick / BareStartClient = %.2fx (median; goal <= 1.5x)\n", c.median / b.median);
    std::printf("RibbonClick / ShellStartClient = %.2fx (median)\n", c.median / e.median);
  }
  return status;
}

}  // namespace

int main(int argc, char** argv) {
  int rounds = 20;
  for (int i = 1; i < argc; ++i) {
    if (std::string(argv[i]) == "--rounds" && i + 1 < argc) {
      rounds = std::atoi(argv[++i]);
    } else {
      std::fprintf(stderr, "usage: bench_addin_windows.exe [--rounds N]\n");
      return 2;
    }
  }
  if (rounds < 1) {
    std::fprintf(stderr, "--rounds needs a positive number\n");
    return 2;
  }
  if (FAILED(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED))) return 1;
  int status = 0;
  {
    const std::wstring bin = OwnFolder() + L"..\\bin\\";
    Registration registration(bin + L"VeloPlugins.dll");
    if (!registration.ok()) {
      std::fprintf(stderr, "cannot register %ls\n", (bin + L"VeloPlugins.dll").c_str());
      status = 1;
    } else {
      status = BenchAddinLoad(rounds, bin + L"VeloPlugins.dll");
      status |= BenchClick(rounds, bin + L"orra.exe");
    }
  }
  CoUninitialize();
  return status;
}
