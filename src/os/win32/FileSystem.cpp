// Files and folders on Windows: wide-character calls, share modes for the
// exclusive holds, replacement by rename (MoveFileExW), and owner-only
// access lists for secrets.

#include "FileSystem.h"

#include <windows.h>
#include <aclapi.h>
#include <sddl.h>

#include "Locations.h"
#include "Text.h"
#include "Win32Detail.h"

// <windows.h> turns these into the W functions' names.
#undef CreateDirectory
#undef DeleteFile
#undef CopyFile

namespace os {

namespace {

using detail::CurrentUserSid;
using detail::Narrow;
using detail::SidOfUser;
using detail::UniqueHandle;
using detail::Wide;

// Every share flag, so probes and reads neither block other holders nor get refused by their share
// modes.
constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

// Turns '/' into '\' before widening, so callers may write paths with either separator.
std::wstring W(const std::string& path) {
  std::string p = path;
  for (char& c : p)
    if (c == '/') c = '\\';
  return Wide(p);
}

// Drops trailing separators, e.g. "C:/data//" becomes "C:/data", so GetFileAttributesW and
// CreateDirectoryW see the entry itself. A lone "/" (size 1) and a drive root like "C:/" (size 3
// with ':' second) keep theirs.
std::string StripTrailing(const std::string& path) {
  std::string p = path;
  // "C:/" and "/" keep their separator.
  while (p.size() > 1 && (p.back() == '/' || p.back() == '\\') && !(p.size() == 3 && p[1] == ':')) p.pop_back();
  return p;
}

// Gives INVALID_FILE_ATTRIBUTES for a missing or unreachable entry; callers then read GetLastError
// for the reason.
DWORD Attributes(const std::string& path) { return ::GetFileAttributesW(W(StripTrailing(path)).c_str()); }

// Any reparse point counts, so symbolic links and junctions are both treated as links.
bool IsLink(DWORD attributes) {
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_REPARSE_POINT);
}

// Whether the entry's owner is `sid` (read without following a link).
bool OwnedBy(const std::string& path, const std::vector<BYTE>& sid) {
  // An empty SID, e.g. from a failed user lookup, never matches.
  if (sid.empty()) return false;
  // BACKUP_SEMANTICS lets a folder be opened, and OPEN_REPARSE_POINT opens a link itself rather
  // than its target; READ_CONTROL is all that reading the owner needs.
  UniqueHandle h(::CreateFileW(W(StripTrailing(path)).c_str(), READ_CONTROL, kShareAll, nullptr, OPEN_EXISTING,
                               FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
  if (!h) return false;
  PSID owner = nullptr;
  PSECURITY_DESCRIPTOR sd = nullptr;
  if (::GetSecurityInfo(h.get(), SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION, &owner, nullptr, nullptr, nullptr, &sd) !=
      ERROR_SUCCESS)
    return false;
  const bool same = owner && ::EqualSid(owner, const_cast<BYTE*>(sid.data()));
  ::LocalFree(sd);
  return same;
}

// Opens for writing without sharing, waiting a few seconds for another
// holder to let go.
HANDLE OpenExclusive(const std::wstring& path, DWORD access, DWORD disposition) {
  // Retries only on a sharing violation, 10 ms apart, for at most 501 tries (about five seconds);
  // any other failure returns INVALID_HANDLE_VALUE at once.
  for (int attempt = 0;; ++attempt) {
    HANDLE h = ::CreateFileW(path.c_str(), access, 0, nullptr, disposition, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h != INVALID_HANDLE_VALUE || ::GetLastError() != ERROR_SHARING_VIOLATION || attempt >= 500) return h;
    ::Sleep(10);
  }
}

bool WriteAll(HANDLE h, std::string_view data) {
  while (!data.empty()) {
    // WriteFile takes a DWORD length, so each call writes at most 1 GiB; a partial write loops on
    // the rest.
    const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(data.size(), 1u << 30));
    DWORD written = 0;
    // A write that reports zero bytes is treated as failure, so the loop cannot spin forever.
    if (!::WriteFile(h, data.data(), chunk, &written, nullptr) || written == 0) return false;
    data.remove_prefix(written);
  }
  return true;
}

bool IsInside(const std::string& folder, const std::string& base) {
  const std::string f = WithTrailingSeparator(folder), b = WithTrailingSeparator(base);
  return f.size() >= b.size() && EqualsNoCase(detail::ForwardSlashes(f.substr(0, b.size())), detail::ForwardSlashes(b));
}

// The folders from below `base` down to `folder`, in that order.
std::vector<std::string> StepsBelow(const std::string& base, const std::string& folder) {
  // E.g. base "C:/p" and folder "C:/p/x//y/" give "C:/p/x" then "C:/p/x/y"; empty pieces between
  // doubled separators are skipped. The base itself is never listed.
  std::vector<std::string> steps;
  const std::string b = WithTrailingSeparator(base);
  std::string rest = StripTrailing(folder).substr(std::min(b.size(), StripTrailing(folder).size()));
  std::string current = b;
  std::size_t i = 0;
  while (i < rest.size()) {
    std::size_t j = rest.find_first_of("/\\", i);
    if (j == std::string::npos) j = rest.size();
    if (j > i) {
      current += rest.substr(i, j - i);
      steps.push_back(current);
      current += '/';
    }
    i = j + 1;
  }
  return steps;
}

// Always returns false, so a caller can write `return Fail(why, ...)`.
bool Fail(std::string* why, const std::string& text) {
  if (why) *why = text;
  return false;
}

}  // namespace

bool FileExists(const std::string& path) { return Attributes(path) != INVALID_FILE_ATTRIBUTES; }

bool IsDirectory(const std::string& path) {
  const DWORD a = Attributes(path);
  return a != INVALID_FILE_ATTRIBUTES && (a & FILE_ATTRIBUTE_DIRECTORY);
}

bool CanReadWrite(const std::string& path) {
  UniqueHandle h(::CreateFileW(W(StripTrailing(path)).c_str(), GENERIC_READ | GENERIC_WRITE, kShareAll, nullptr,
                               OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
  return static_cast<bool>(h);
}

std::optional<std::uint64_t> FileSize(const std::string& path) {
  WIN32_FILE_ATTRIBUTE_DATA data;
  if (!::GetFileAttributesExW(W(StripTrailing(path)).c_str(), GetFileExInfoStandard, &data)) return std::nullopt;
  // Joins the two 32-bit halves: high 1 and low 5 give 4294967301.
  return (static_cast<std::uint64_t>(data.nFileSizeHigh) << 32) | data.nFileSizeLow;
}

std::optional<ChangeStamp> ChangeStampOf(const std::string& path) {
  UniqueHandle h(::CreateFileW(W(StripTrailing(path)).c_str(), FILE_READ_ATTRIBUTES, kShareAll, nullptr, OPEN_EXISTING,
                               FILE_FLAG_BACKUP_SEMANTICS, nullptr));
  BY_HANDLE_FILE_INFORMATION info;
  if (!h || !::GetFileInformationByHandle(h.get(), &info)) return std::nullopt;
  ChangeStamp s;
  // Volume serial and file index together identify the entry, so a file replaced by rename gets a
  // different stamp even with an equal time.
  s.device = info.dwVolumeSerialNumber;
  s.inode = (static_cast<std::uint64_t>(info.nFileIndexHigh) << 32) | info.nFileIndexLow;
  // A folder's write time changes when an entry is added, removed or renamed.
  const std::int64_t t = (static_cast<std::int64_t>(info.ftLastWriteTime.dwHighDateTime) << 32) |
                         info.ftLastWriteTime.dwLowDateTime;
  // FILETIME counts 100 ns ticks since 1601, so a tick count of 3 becomes 300 ns.
  s.changedNs = t * 100;
  return s;
}

bool CreateDirectory(const std::string& path, FileMode mode) {
  if (path.empty()) return false;
  const std::string p = StripTrailing(path);
  // Owner-only access is applied only when this call made the folder; an existing one is left as
  // it is.
  if (::CreateDirectoryW(W(p).c_str(), nullptr)) {
    if (mode == FileMode::OwnerOnly) SetOwnerOnly(p);
    return true;
  }
  // An existing folder counts as success, but an existing file at that path does not.
  return ::GetLastError() == ERROR_ALREADY_EXISTS && IsDirectory(p);
}

bool CreateDirectories(const std::string& path, FileMode mode) {
  if (path.empty()) return false;
  const std::string p = StripTrailing(path);
  if (IsDirectory(p)) return true;
  const std::string parent = StripTrailing(DirName(p));
  // Creates missing parents first, recursively, with the same mode; `parent != p` stops at a root
  // whose DirName is itself.
  if (!parent.empty() && parent != p && !IsDirectory(parent) && !CreateDirectories(parent, mode)) return false;
  return CreateDirectory(p, mode);
}

bool DeleteFile(const std::string& path) { return ::DeleteFileW(W(path).c_str()); }

bool RemoveTree(const std::string& path) {
  const std::string p = StripTrailing(path);
  const DWORD a = Attributes(p);
  // Nothing to remove counts as success, but only when the entry or its path is absent; other
  // lookup errors fail.
  if (a == INVALID_FILE_ATTRIBUTES) return ::GetLastError() == ERROR_FILE_NOT_FOUND || ::GetLastError() == ERROR_PATH_NOT_FOUND;
  // Read-only entries are cleared first, because deleting them would otherwise be refused.
  if (a & FILE_ATTRIBUTE_READONLY) ::SetFileAttributesW(W(p).c_str(), a & ~FILE_ATTRIBUTE_READONLY);
  if (!(a & FILE_ATTRIBUTE_DIRECTORY)) return ::DeleteFileW(W(p).c_str());
  // A linked folder goes as a link: what it points to stays.
  if (!(a & FILE_ATTRIBUTE_REPARSE_POINT)) {
    // Children go first, depth first; the first failure stops the walk and leaves the rest in
    // place.
    auto entries = ListDirectory(p);
    if (!entries) return false;
    for (const auto& e : *entries)
      if (!RemoveTree(p + "/" + e.name)) return false;
  }
  return ::RemoveDirectoryW(W(p).c_str());
}

bool RenameFile(const std::string& from, const std::string& to) {
  // Replaces an existing target, and WRITE_THROUGH makes the call return only once the move is
  // flushed to disk.
  return ::MoveFileExW(W(from).c_str(), W(to).c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH);
}

// FALSE lets the copy overwrite an existing target.
bool CopyFile(const std::string& from, const std::string& to) { return ::CopyFileW(W(from).c_str(), W(to).c_str(), FALSE); }

std::optional<std::vector<DirEntry>> ListDirectory(const std::string& path) {
  WIN32_FIND_DATAW data;
  // FindExInfoBasic skips the short 8.3 names.
  HANDLE find = ::FindFirstFileExW(W(StripTrailing(path) + "/*").c_str(), FindExInfoBasic, &data, FindExSearchNameMatch,
                                   nullptr, 0);
  // A missing or unreadable folder gives nullopt, while a folder holding nothing but "." and ".."
  // gives an empty list.
  if (find == INVALID_HANDLE_VALUE) return std::nullopt;
  std::vector<DirEntry> out;
  do {
    const std::wstring name = data.cFileName;
    if (name == L"." || name == L"..") continue;
    DirEntry e;
    e.name = Narrow(name);
    e.isDirectory = (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
    // Only files get a size; folders keep DirEntry's default.
    if (!e.isDirectory) e.size = (static_cast<std::uint64_t>(data.nFileSizeHigh) << 32) | data.nFileSizeLow;
    out.push_back(std::move(e));
  } while (::FindNextFileW(find, &data));
  ::FindClose(find);
  return out;
}

std::optional<std::string> ReadFile(const std::string& path, std::size_t maxBytes) {
  UniqueHandle h(::CreateFileW(W(path).c_str(), GENERIC_READ, kShareAll, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL,
                               nullptr));
  // Only disk files are read, because pipes and devices have no fixed size to check against
  // maxBytes.
  if (!h || ::GetFileType(h.get()) != FILE_TYPE_DISK) return std::nullopt;  // no pipes or devices
  LARGE_INTEGER size;
  // Files larger than maxBytes are refused before any byte is read.
  if (!::GetFileSizeEx(h.get(), &size) || static_cast<std::uint64_t>(size.QuadPart) > maxBytes) return std::nullopt;
  std::string out;
  char buffer[65536];
  for (;;) {
    DWORD n = 0;
    if (!::ReadFile(h.get(), buffer, sizeof buffer, &n, nullptr)) return std::nullopt;
    if (n == 0) break;
    if (out.size() + n > maxBytes) return std::nullopt;  // grew while read
    out.append(buffer, n);
  }
  return out;
}

bool WriteFileAtomic(const std::string& path, std::string_view data, FileMode mode, Durability durability) {
  const std::wstring target = W(path);
  std::wstring temp;
  UniqueHandle h;
  for (int attempt = 0; attempt < 100 && !h; ++attempt) {
    // Process id, tick count and attempt number make the name unlikely to clash; CREATE_NEW turns
    // any clash into ERROR_FILE_EXISTS and another try, up to 100.
    temp = target + L"." + std::to_wstring(::GetCurrentProcessId()) + L"-" + std::to_wstring(::GetTickCount64()) +
           L"-" + std::to_wstring(attempt) + L".tmp";
    h.reset(::CreateFileW(temp.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!h && ::GetLastError() != ERROR_FILE_EXISTS) return false;
  }
  if (!h) return false;
  // Durability::Runtime skips FlushFileBuffers; any other durability flushes the data before the
  // rename makes it visible.
  bool ok = WriteAll(h.get(), data) && (durability == Durability::Runtime || ::FlushFileBuffers(h.get()));
  // The temporary must be closed before SetOwnerOnly and the rename, since it was opened without
  // sharing.
  h.reset();
  // Permissions are set on the temporary, so the target is never visible with wider access.
  if (ok && mode == FileMode::OwnerOnly) ok = SetOwnerOnly(Narrow(temp));
  // A reader holding the old file (with delete sharing) does not stop the
  // rename; a moment's hold by another program is waited out.
  for (int attempt = 0; ok && attempt < 200; ++attempt) {
    // Up to 200 tries, 10 ms apart (about two seconds), and only while the error is a sharing
    // violation or access denied; any other failure deletes the temporary and returns false.
    if (::MoveFileExW(temp.c_str(), target.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) return true;
    const DWORD e = ::GetLastError();
    if (e != ERROR_SHARING_VIOLATION && e != ERROR_ACCESS_DENIED) break;
    ::Sleep(10);
  }
  ::DeleteFileW(temp.c_str());
  return false;
}

bool AppendToFile(const std::string& path, std::string_view data, FileMode mode, std::uint64_t* sizeAfter) {
  // Read-only is refused to everybody, as CanOpenForWriting says.
  if (IsReadOnlyFile(path)) return false;
  const std::wstring target = W(path);
  // OPEN_ALWAYS creates a missing file, and FILE_APPEND_DATA makes every write land at the end.
  // The hold is exclusive, so appends by two writers never interleave.
  UniqueHandle h(OpenExclusive(target, FILE_APPEND_DATA | READ_CONTROL | WRITE_DAC, OPEN_ALWAYS));
  if (!h) return false;
  // A new file of ours becomes private; an existing one is tightened.
  if (mode == FileMode::OwnerOnly) SetOwnerOnly(path);
  if (!WriteAll(h.get(), data)) return false;
  if (sizeAfter) {
    LARGE_INTEGER size;
    // The size is read through the same exclusive handle, so it includes this append and no other.
    if (!::GetFileSizeEx(h.get(), &size)) return false;
    *sizeAfter = static_cast<std::uint64_t>(size.QuadPart);
  }
  return true;
}

NewFileResult CreateNewFile(const std::string& path, std::string_view data, FileMode mode) {
  UniqueHandle h(::CreateFileW(W(path).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr));
  // Exists is reported only when CREATE_NEW found a file already there; any other open failure is
  // Failed.
  if (!h) return ::GetLastError() == ERROR_FILE_EXISTS ? NewFileResult::Exists : NewFileResult::Failed;
  if (mode == FileMode::OwnerOnly) SetOwnerOnly(path);
  return WriteAll(h.get(), data) ? NewFileResult::Created : NewFileResult::Failed;
}

bool IsReadOnlyFile(const std::string& path) {
  const DWORD a = Attributes(path);
  // Folders never count as read-only files, whatever their attribute says.
  return a != INVALID_FILE_ATTRIBUTES && !(a & FILE_ATTRIBUTE_DIRECTORY) && (a & FILE_ATTRIBUTE_READONLY);
}

bool CanOpenForWriting(const std::string& path) {
  // Read-only is refused to everybody, even where the open would pass (an
  // administrator's process under a POSIX kernel).
  if (IsReadOnlyFile(path)) return false;
  // Full sharing means another holder does not make the check fail; the handle is closed on
  // return.
  UniqueHandle h(::CreateFileW(W(path).c_str(), GENERIC_WRITE, kShareAll, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL,
                               nullptr));
  return static_cast<bool>(h);
}

bool SetOwnerOnly(const std::string& path) {
  const std::string p = StripTrailing(path);
  // Links are refused, so a link's target never has its access list replaced through it.
  if (IsLink(Attributes(p))) return false;
  const std::vector<BYTE> me = CurrentUserSid();
  // Only entries the caller already owns are tightened.
  if (!OwnedBy(p, me)) return false;
  // One entry: the owner, full control; inherited by what the folder holds.
  wchar_t* sidText = nullptr;
  if (!::ConvertSidToStringSidW(const_cast<BYTE*>(me.data()), &sidText)) return false;
  // "D:P" protects the list from the parent's entries; "OICI" passes it to files and folders
  // created inside; "FA" is full access for the caller's SID alone.
  const std::wstring sddl = L"D:P(A;OICI;FA;;;" + std::wstring(sidText) + L")";
  ::LocalFree(sidText);
  PSECURITY_DESCRIPTOR sd = nullptr;
  if (!::ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl.c_str(), SDDL_REVISION_1, &sd, nullptr)) return false;
  BOOL present = FALSE, defaulted = FALSE;
  PACL dacl = nullptr;
  ::GetSecurityDescriptorDacl(sd, &present, &dacl, &defaulted);
  std::wstring wpath = W(p);
  // PROTECTED_DACL_SECURITY_INFORMATION removes inherited entries, so the single owner entry is
  // the whole list.
  const DWORD e = ::SetNamedSecurityInfoW(wpath.data(), SE_FILE_OBJECT,
                                          DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION, nullptr,
                                          nullptr, dacl, nullptr);
  ::LocalFree(sd);
  return e == ERROR_SUCCESS;
}

bool CheckOwnEntry(const std::string& path, std::string* why) {
  const DWORD a = Attributes(path);
  // A missing entry passes; it will be created by the caller.
  if (a == INVALID_FILE_ATTRIBUTES) return true;
  if (IsLink(a)) return Fail(why, path + " is a link");
  if (!OwnedBy(path, CurrentUserSid())) return Fail(why, path + " belongs to another user");
  return true;
}

bool PrepareOwnerOnlyFolderBelow(const std::string& base, const std::string& folder, std::string* why) {
  // The base itself is neither created nor checked; only the folders below it are.
  if (!IsInside(folder, base)) return Fail(why, folder + " is not inside " + base);
  for (const std::string& step : StepsBelow(base, folder)) {
    const DWORD a = Attributes(step);
    if (a == INVALID_FILE_ATTRIBUTES) {
      // A missing step is created owner-only, and the walk moves on to the next one.
      if (!CreateDirectory(step, FileMode::OwnerOnly)) return Fail(why, detail::ErrorText(("creating " + step).c_str()));
      continue;
    }
    if (IsLink(a)) return Fail(why, step + " is a link");
    if (!(a & FILE_ATTRIBUTE_DIRECTORY)) return Fail(why, step + " is not a folder");
    if (!OwnedBy(step, CurrentUserSid())) return Fail(why, step + " belongs to another user");
  }
  // The final folder is made private even when it already existed.
  if (!SetOwnerOnly(folder)) return Fail(why, "cannot make " + folder + " private");
  return true;
}

bool PrepareOwnerOnlyFolder(const std::string& folder, std::string* why) {
  const std::string profile = Locations::Default().ProfileFolder();
  // Below the profile, every folder from under the profile down is checked or created. For
  // anything else, including the profile itself, the base is the folder's parent, so only the
  // folder is handled.
  if (!profile.empty() && IsInside(folder, profile) && !EqualsNoCase(WithTrailingSeparator(folder), profile))
    return PrepareOwnerOnlyFolderBelow(profile, folder, why);
  return PrepareOwnerOnlyFolderBelow(DirName(StripTrailing(folder)), folder, why);
}

bool IsPlainFolderOfUser(const std::string& folder, const std::string& user) {
  const std::string profile = Locations::Default().ProfileFolderOf(user);
  if (profile.empty() || !IsInside(folder, profile)) return false;
  const std::vector<BYTE> sid = SidOfUser(user);
  std::vector<std::string> steps = StepsBelow(profile, folder);
  // Unlike the Prepare functions, the profile folder itself must also pass.
  steps.insert(steps.begin(), profile);
  for (const std::string& step : steps) {
    const DWORD a = Attributes(step);
    // Every step must exist, be a real folder and be owned by the user's SID; an empty SID fails
    // on the first step.
    if (a == INVALID_FILE_ATTRIBUTES || IsLink(a) || !(a & FILE_ATTRIBUTE_DIRECTORY) || !OwnedBy(step, sid)) return false;
  }
  return true;
}

bool PrepareOwnerOnlyFile(const std::string& path, std::string* why) {
  if (!PrepareOwnerOnlyFolder(DirName(path), why)) return false;
  if (!CheckOwnEntry(path, why)) return false;
  // OPEN_ALWAYS creates an empty file if none exists and keeps the content of one that does.
  // OPEN_REPARSE_POINT opens a link in place rather than its target.
  UniqueHandle h(::CreateFileW(W(path).c_str(), GENERIC_WRITE, kShareAll, nullptr, OPEN_ALWAYS,
                               FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
  if (!h) return Fail(why, detail::ErrorText(("opening " + path).c_str()));
  // The handle is closed before SetOwnerOnly opens the path again.
  h.reset();
  if (!SetOwnerOnly(path)) return Fail(why, "cannot make " + path + " private");
  return true;
}

}  // namespace os
