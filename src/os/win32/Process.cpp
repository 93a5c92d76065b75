// Processes on Windows: CreateProcessW with a command line quoted so that the
// program's own splitting gives back the argument vector, the system's
// process list, and the shell for addresses and elevation.

#include "Process.h"

#include <windows.h>
#include <shellapi.h>
#include <tlhelp32.h>
#include <userenv.h>

#include <cstdlib>
#include <map>
#include <mutex>

#include "Text.h"
#include "Win32Detail.h"

namespace os {

namespace {

using detail::ErrorText;
using detail::Narrow;
using detail::UniqueHandle;
using detail::Wide;

// One argument as the C runtime's splitting (and SplitCommandLine) reads it
// back: quoted when it is empty or holds a blank or a quote; backslashes
// doubled only before a quote, the closing one included.
std::string QuoteArgument(const std::string& arg) {
  if (!arg.empty() && arg.find_first_of(" \t\n\v\"") == std::string::npos) return arg;
  std::string out = "\"";
  for (std::size_t i = 0;; ++i) {
    std::size_t backslashes = 0;
    while (i < arg.size() && arg[i] == '\\') {
      ++backslashes;
      ++i;
    }
    if (i == arg.size()) {
      out.append(backslashes * 2, '\\');
      break;
    }
    if (arg[i] == '"') {
      out.append(backslashes * 2 + 1, '\\');
      out.push_back('"');
    } else {
      out.append(backslashes, '\\');
      out.push_back(arg[i]);
    }
  }
  out.push_back('"');
  return out;
}

std::string CommandLine(const std::string& program, const std::vector<std::string>& args) {
  std::string line = QuoteArgument(program);
  for (const auto& a : args) line += " " + QuoteArgument(a);
  return line;
}

std::string JoinArguments(const std::vector<std::string>& args) {
  std::string line;
  for (const auto& a : args) line += (line.empty() ? "" : " ") + QuoteArgument(a);
  return line;
}

std::string Backslashes(std::string path) {
  for (char& c : path)
    if (c == '/') c = '\\';
  return path;
}

// The user that runs a process, "DOMAIN\name" reduced to the name; empty when
// the process cannot be asked.
std::string UserOf(DWORD pid) {
  UniqueHandle process(::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid));
  if (!process) return {};
  HANDLE token = nullptr;
  if (!::OpenProcessToken(process.get(), TOKEN_QUERY, &token)) return {};
  UniqueHandle owned(token);
  return detail::NameOfSid(detail::SidOfToken(token));
}

class Win32Processes : public Processes {
 public:
  StartResult Start(const std::string& program, const std::vector<std::string>& args,
                    const StartOptions& options) override {
    StartResult result;
    if (program.empty()) {
      result.error = "no program given";
      return result;
    }
    if (options.elevated) return StartElevated(program, args, options);
    std::wstring line = Wide(CommandLine(Backslashes(program), args));
    const std::wstring folder = Wide(Backslashes(options.workingFolder));
    STARTUPINFOW si = {};
    si.cb = sizeof(si);
    DWORD flags = CREATE_UNICODE_ENVIRONMENT;
    if (options.hidden) {
      si.dwFlags = STARTF_USESHOWWINDOW;
      si.wShowWindow = SW_HIDE;
      flags |= CREATE_NO_WINDOW;
    }
    PROCESS_INFORMATION pi = {};
    // The program comes from the quoted first word of the command line: a
    // path is taken as it is, a bare name is looked up (the caller's folder,
    // the current folder, the system folders, PATH), ".exe" added when the
    // name has no extension.
    if (UniqueHandle user = ActingUsersPrimaryToken()) {
      // A thread acting as another user starts the program as that user, in
      // that user's session and desktop, with that user's environment.
      if (!StartAsUser(user.get(), line, flags, folder, si, pi, result)) return result;
    } else if (!::CreateProcessW(nullptr, line.data(), nullptr, nullptr, FALSE, flags,
                                 nullptr, folder.empty() ? nullptr : folder.c_str(), &si, &pi)) {
      result.systemError = static_cast<int>(::GetLastError());
      result.error = ErrorText("CreateProcessW", static_cast<std::uint32_t>(result.systemError));
      return result;
    }
    UniqueHandle thread(pi.hThread);
    UniqueHandle process(pi.hProcess);
    result.started = true;
    result.pid = pi.dwProcessId;
    if (options.wait) {
      ::WaitForSingleObject(process.get(), INFINITE);
      DWORD code = 0;
      if (::GetExitCodeProcess(process.get(), &code)) result.exitCode = static_cast<int>(code);
      return result;
    }
    Keep(pi.dwProcessId, std::move(process));
    return result;
  }

  std::vector<ProcessEntry> List() override {
    std::vector<ProcessEntry> out;
    UniqueHandle snapshot(::CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0));
    if (!snapshot) return out;
    PROCESSENTRY32W entry = {};
    entry.dwSize = sizeof(entry);
    for (BOOL more = ::Process32FirstW(snapshot.get(), &entry); more; more = ::Process32NextW(snapshot.get(), &entry)) {
      if (entry.th32ProcessID == 0) continue;  // the idle process
      out.push_back(ProcessEntry{entry.th32ProcessID, Narrow(entry.szExeFile), UserOf(entry.th32ProcessID)});
    }
    return out;
  }

  bool IsRunning(const std::string& imageName, bool caseSensitive) override {
    UniqueHandle snapshot(::CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0));
    if (!snapshot) return false;
    PROCESSENTRY32W entry = {};
    entry.dwSize = sizeof(entry);
    for (BOOL more = ::Process32FirstW(snapshot.get(), &entry); more; more = ::Process32NextW(snapshot.get(), &entry)) {
      const std::string name = Narrow(entry.szExeFile);
      if (caseSensitive ? name == imageName : EqualsNoCase(name, imageName)) return true;
    }
    return false;
  }

  bool IsAlive(std::uint32_t pid) override {
    if (pid == 0) return false;
    UniqueHandle process(::OpenProcess(SYNCHRONIZE, FALSE, pid));
    if (!process) return ::GetLastError() == ERROR_ACCESS_DENIED;  // exists, another user's
    return ::WaitForSingleObject(process.get(), 0) == WAIT_TIMEOUT;
  }

  std::optional<int> WaitForExit(std::uint32_t pid, std::uint32_t timeoutMs) override {
    UniqueHandle process;
    {
      std::lock_guard<std::mutex> lock(m_mutex);
      auto it = m_children.find(pid);
      if (it != m_children.end()) {
        HANDLE dup = nullptr;
        if (::DuplicateHandle(::GetCurrentProcess(), it->second.get(), ::GetCurrentProcess(), &dup, 0, FALSE,
                              DUPLICATE_SAME_ACCESS))
          process.reset(dup);
      }
    }
    if (!process) process.reset(::OpenProcess(SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid));
    if (!process) return -1;  // gone, and not ours to ask
    if (::WaitForSingleObject(process.get(), timeoutMs) != WAIT_OBJECT_0) return std::nullopt;
    DWORD code = 0;
    if (!::GetExitCodeProcess(process.get(), &code)) return -1;
    std::lock_guard<std::mutex> lock(m_mutex);
    m_children.erase(pid);
    return static_cast<int>(code);
  }

  bool Terminate(std::uint32_t pid) override {
    if (pid == 0) return false;
    UniqueHandle process(::OpenProcess(PROCESS_TERMINATE, FALSE, pid));
    return process && ::TerminateProcess(process.get(), 1);
  }

  bool OpenUrl(const std::string& url) override {
    if (url.empty()) return false;
    // Tests and the demo name a handler program; users get the shell's.
    if (const char* handler = std::getenv("VELO_URL_HANDLER"); handler && *handler) {
      StartOptions options;
      options.hidden = true;
      return Start(handler, {url}, options).started;
    }
    const std::wstring target = Wide(url);
    SHELLEXECUTEINFOW info = {};
    info.cbSize = sizeof(info);
    info.fMask = SEE_MASK_NOASYNC | SEE_MASK_FLAG_NO_UI;
    info.lpVerb = L"open";
    info.lpFile = target.c_str();
    info.nShow = SW_SHOWNORMAL;
    return ::ShellExecuteExW(&info);
  }

 private:
  // "Run as administrator": the shell asks the system for the elevation.
  StartResult StartElevated(const std::string& program, const std::vector<std::string>& args,
                            const StartOptions& options) {
    StartResult result;
    const std::wstring file = Wide(Backslashes(program));
    const std::wstring parameters = Wide(JoinArguments(args));
    const std::wstring folder = Wide(Backslashes(options.workingFolder));
    SHELLEXECUTEINFOW info = {};
    info.cbSize = sizeof(info);
    info.fMask = SEE_MASK_NOCLOSEPROCESS | SEE_MASK_NOASYNC | SEE_MASK_FLAG_NO_UI;
    info.lpVerb = L"runas";
    info.lpFile = file.c_str();
    info.lpParameters = parameters.c_str();
    info.lpDirectory = folder.empty() ? nullptr : folder.c_str();
    info.nShow = options.hidden ? SW_HIDE : SW_SHOWNORMAL;
    if (!::ShellExecuteExW(&info)) {
      result.error = ErrorText("ShellExecuteExW");
      return result;
    }
    UniqueHandle process(info.hProcess);
    result.started = true;
    result.pid = process ? ::GetProcessId(process.get()) : 0;
    if (options.wait && process) {
      ::WaitForSingleObject(process.get(), INFINITE);
      DWORD code = 0;
      if (::GetExitCodeProcess(process.get(), &code)) result.exitCode = static_cast<int>(code);
    } else if (process) {
      Keep(result.pid, std::move(process));
    }
    return result;
  }

  // A primary token of the user the calling thread acts as, when that is not
  // the process's own user; empty otherwise.
  static UniqueHandle ActingUsersPrimaryToken() {
    HANDLE thread = nullptr;
    if (!::OpenThreadToken(::GetCurrentThread(), TOKEN_QUERY | TOKEN_DUPLICATE, TRUE, &thread)) return {};
    UniqueHandle acting(thread);
    HANDLE process = nullptr;
    if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &process)) return {};
    UniqueHandle own(process);
    if (detail::SidOfToken(acting.get()) == detail::SidOfToken(own.get())) return {};
    HANDLE primary = nullptr;
    if (!::DuplicateTokenEx(acting.get(), TOKEN_QUERY | TOKEN_DUPLICATE | TOKEN_ASSIGN_PRIMARY | TOKEN_ADJUST_DEFAULT |
                                              TOKEN_ADJUST_SESSIONID,
                            nullptr, SecurityImpersonation, TokenPrimary, &primary))
      return {};
    return UniqueHandle(primary);
  }

  static bool StartAsUser(HANDLE user, std::wstring& line, DWORD flags, const std::wstring& folder, STARTUPINFOW& si,
                          PROCESS_INFORMATION& pi, StartResult& result) {
    void* environment = nullptr;
    if (!::CreateEnvironmentBlock(&environment, user, FALSE)) environment = nullptr;
    wchar_t desktop[] = L"winsta0\\default";
    si.lpDesktop = desktop;
    // Assigning a primary token is the process's privilege, not the acting
    // user's: the call is made with the thread's impersonation set aside.
    HANDLE acting = nullptr;
    ::OpenThreadToken(::GetCurrentThread(), TOKEN_IMPERSONATE, TRUE, &acting);
    UniqueHandle restore(acting);
    ::SetThreadToken(nullptr, nullptr);
    const BOOL ok = ::CreateProcessAsUserW(user, nullptr, line.data(), nullptr, nullptr, FALSE,
                                           flags | CREATE_UNICODE_ENVIRONMENT, environment,
                                           folder.empty() ? nullptr : folder.c_str(), &si, &pi);
    const DWORD error = ::GetLastError();
    ::SetThreadToken(nullptr, restore.get());
    if (environment) ::DestroyEnvironmentBlock(environment);
    si.lpDesktop = nullptr;
    if (ok) return true;
    result.systemError = static_cast<int>(error);
    result.error = ErrorText("CreateProcessAsUserW", error);
    return false;
  }

  // The handle keeps a child's exit code readable after it has ended, until
  // WaitForExit takes it. Many children nobody waits for do not pile up:
  // past a few dozen, the ended ones go.
  void Keep(std::uint32_t pid, UniqueHandle process) {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_children.size() >= 64) {
      for (auto it = m_children.begin(); it != m_children.end();) {
        if (::WaitForSingleObject(it->second.get(), 0) == WAIT_OBJECT_0) it = m_children.erase(it);
        else ++it;
      }
    }
    m_children[pid] = std::move(process);
  }

  std::mutex m_mutex;
  std::map<std::uint32_t, UniqueHandle> m_children;
};

}  // namespace

Processes& Processes::Default() {
  static Win32Processes processes;
  return processes;
}

// Other users need the debug privilege or administrator rights to read a
// process's memory, command line included.
bool CommandLinesReadableByOthers() { return false; }

}  // namespace os
