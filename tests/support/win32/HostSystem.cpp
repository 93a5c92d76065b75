// HostProgram's system side on Windows: the host is the Linux system under
// Wine. Wine starts a Unix program through CreateProcessW but hands back no
// process handle and no standard handles for it, so the launcher's loopback
// connection is the only tie between the two.

#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

#include "HostProgram.h"
#include "win32/Win32Detail.h"

#undef CreateProcess

namespace velotest {

using os::detail::Narrow;
using os::detail::Wide;

namespace {

// Wine's own path conversions (kernel32 exports of Wine only).
using UnixNameFn = char*(__cdecl*)(const wchar_t*);
using DosNameFn = wchar_t*(__cdecl*)(const char*);

// Looks an export up by name in kernel32. The result is null when the export is absent, as it is
// outside Wine. Going through void* turns GetProcAddress's generic pointer into the typed one.
template <typename Fn>
Fn WineFunction(const char* name) {
  const HMODULE kernel = GetModuleHandleW(L"kernel32.dll");
  return kernel ? reinterpret_cast<Fn>(reinterpret_cast<void*>(GetProcAddress(kernel, name))) : nullptr;
}

bool StartWinsock() {
  // The static local runs WSAStartup once per process, and its result is kept. A failed start is
  // therefore reported on every later call without retrying.
  static const bool started = [] {
    WSADATA data;
    return WSAStartup(MAKEWORD(2, 2), &data) == 0;
  }();
  return started;
}

// One argument as the C runtime's splitting reads it back (Wine splits a
// Unix program's command line by the same rules).
std::string QuoteArgument(const std::string& arg) {
  // Arguments without whitespace or quotes pass unchanged. An empty argument becomes "" so it is
  // not dropped.
  if (!arg.empty() && arg.find_first_of(" \t\n\v\"") == std::string::npos) return arg;
  std::string out = "\"";
  std::size_t backslashes = 0;
  for (char c : arg) {
    if (c == '\\') {
      ++backslashes;
      continue;
    }
    // Backslashes are literal except before a quote. Before a quote, each one is doubled and one
    // more escapes the quote. For x\"y this gives x, then 2·1+1 = 3 backslashes, then the quote
    // and y.
    if (c == '"') out.append(backslashes * 2 + 1, '\\');
    else out.append(backslashes, '\\');
    backslashes = 0;
    out += c;
  }
  out.append(backslashes * 2, '\\');
  return out + "\"";
}

}  // namespace

bool CanStartHostPrograms(std::string* why) {
  // The Wine-only export is used as the test for running under Wine.
  if (!WineFunction<DosNameFn>("wine_get_dos_file_name")) {
    if (why) *why = "host programs are reached only under Wine";
    return false;
  }
  if (HostBinDir().empty()) {
    if (why) *why = "VELO_HOST_BIN_DIR is not set (ctest sets it from the windows preset's cache)";
    return false;
  }
  return true;
}

std::string HostPath(const std::string& localPath) {
  const auto fn = WineFunction<UnixNameFn>("wine_get_unix_file_name");
  if (!fn) return "";
  std::wstring wide = Wide(localPath);
  // Wine's conversion expects a DOS-style path, so forward slashes become backslashes first.
  std::replace(wide.begin(), wide.end(), L'/', L'\\');
  char* unixName = fn(wide.c_str());
  if (!unixName) return "";
  std::string result = unixName;
  // Wine allocates the returned name on the process heap, so it is released with HeapFree after
  // copying.
  HeapFree(GetProcessHeap(), 0, unixName);
  return result;
}

std::string LocalPathOfHost(const std::string& hostPath) {
  const auto fn = WineFunction<DosNameFn>("wine_get_dos_file_name");
  if (!fn) return "";
  wchar_t* dosName = fn(hostPath.c_str());
  if (!dosName) return "";
  // The result uses forward slashes, the same style as the local paths the tests build.
  std::string result = os::detail::ForwardSlashes(Narrow(dosName));
  HeapFree(GetProcessHeap(), 0, dosName);
  return result;
}

bool HostProcessAlive(long hostPid) {
  // The host's /proc is read through Wine's drive mapping. An empty result means the path could
  // not be mapped, and the process is then reported as not alive.
  const std::string stat = LocalPathOfHost("/proc/" + std::to_string(hostPid) + "/stat");
  if (stat.empty()) return false;
  std::ifstream in(std::filesystem::path(Wide(stat)));
  std::string text;
  if (!std::getline(in, text)) return false;
  const auto paren = text.rfind(')');
  return paren != std::string::npos && paren + 2 < text.size() && text[paren + 2] != 'Z';
}

namespace hostdetail {

Socket ListenLoopback(std::uint16_t* port, std::string* error) {
  if (!StartWinsock()) {
    if (error) *error = "Winsock did not start";
    return kNoSocket;
  }
  // Sockets are created inheritable by default, which is why the inherit flag is cleared below.
  SOCKET s = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int len = sizeof addr;
  if (s == INVALID_SOCKET || bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || listen(s, 4) != 0 ||
      getsockname(s, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    if (error) *error = os::detail::ErrorText("loopback listener", static_cast<std::uint32_t>(WSAGetLastError()));
    if (s != INVALID_SOCKET) closesocket(s);
    return kNoSocket;
  }
  // The launcher runs outside this process: nothing of ours for it to inherit.
  SetHandleInformation(reinterpret_cast<HANDLE>(s), HANDLE_FLAG_INHERIT, 0);
  *port = ntohs(addr.sin_port);
  return static_cast<Socket>(s);
}

Socket AcceptWithin(Socket listener, int ms) {
  fd_set readable;
  FD_ZERO(&readable);
  FD_SET(static_cast<SOCKET>(listener), &readable);
  // The millisecond timeout is split into seconds and microseconds: 2500 becomes {2, 500000}.
  // Winsock ignores select's first argument.
  timeval limit{ms / 1000, (ms % 1000) * 1000};
  if (select(0, &readable, nullptr, nullptr, &limit) <= 0) return kNoSocket;
  const SOCKET s = accept(static_cast<SOCKET>(listener), nullptr, nullptr);
  return s == INVALID_SOCKET ? kNoSocket : static_cast<Socket>(s);
}

int ReceiveWithin(Socket s, char* buffer, int size, int ms) {
  fd_set readable;
  FD_ZERO(&readable);
  FD_SET(static_cast<SOCKET>(s), &readable);
  timeval limit{ms / 1000, (ms % 1000) * 1000};
  const int r = select(0, &readable, nullptr, nullptr, &limit);
  // The return codes match the POSIX side: -2 for timeout, -1 for error, otherwise the byte count,
  // where 0 means closed.
  if (r == 0) return -2;
  if (r < 0) return -1;
  const int n = recv(static_cast<SOCKET>(s), buffer, size, 0);
  return n < 0 ? -1 : n;
}

void ShutdownSend(Socket s) { shutdown(static_cast<SOCKET>(s), SD_SEND); }

void CloseSocket(Socket s) {
  if (s != kNoSocket) closesocket(static_cast<SOCKET>(s));
}

bool StartLauncher(const std::string& hostPath, const std::vector<std::string>& args, std::intptr_t* launcher,
                   std::string* error) {
  // CreateProcessW needs a drive path to the program, which Wine maps back to the Unix file.
  const std::string program = LocalPathOfHost(hostPath);
  if (program.empty()) {
    if (error) *error = "no drive path for " + hostPath;
    return false;
  }
  // The command line begins with the host path as argv[0], and every argument is quoted so Wine's
  // splitting restores it exactly.
  std::string line = QuoteArgument(hostPath);
  for (const auto& a : args) line += " " + QuoteArgument(a);
  std::wstring wideLine = Wide(line);
  // make_preferred turns the forward slashes into backslashes.
  std::wstring wideProgram = std::filesystem::path(Wide(program)).make_preferred().native();
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION info{};
  if (!CreateProcessW(wideProgram.c_str(), wideLine.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup,
                      &info)) {
    if (error) *error = os::detail::ErrorText(("starting " + hostPath).c_str());
    return false;
  }
  // Wine returns no handles for a Unix program; a Windows one would have them.
  if (info.hThread) CloseHandle(info.hThread);
  if (info.hProcess) CloseHandle(info.hProcess);
  *launcher = 0;
  return true;
}

void ReapLauncher(std::intptr_t) {}

}  // namespace hostdetail
}  // namespace velotest
