// Files and folders on POSIX.

#include "FileSystem.h"
#include "FileStream.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstring>
#include <cstdlib>
#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/fsuid.h>
#include <sys/stat.h>
#include <unistd.h>

#include "Locations.h"
#include "Time.h"
#include "posix/TextDetail.h"
#include "posix/UserDetail.h"

namespace os {

namespace detail {

UniqueFd::~UniqueFd() {
  if (m_fd >= 0) ::close(m_fd);
}

UniqueFd& UniqueFd::operator=(UniqueFd&& o) noexcept {
  if (this != &o) {
    if (m_fd >= 0) ::close(m_fd);
    m_fd = o.m_fd;
    o.m_fd = -1;
  }
  return *this;
}

// A lock is waited for at most this long: a holder that hangs, or another
// user holding the lock of a store everybody may read, must not stop the
// caller for ever.
constexpr std::uint64_t kLockWaitMs = 5000;

static bool Flock(int fd, int op) {
  const std::uint64_t deadline = MonotonicMillis() + kLockWaitMs;
  std::uint32_t pause = 1;
  while (::flock(fd, op | LOCK_NB) != 0) {
    if (errno != EWOULDBLOCK && errno != EINTR) return false;
    if (MonotonicMillis() >= deadline) return false;
    SleepMillis(pause);
    pause = std::min<std::uint32_t>(pause * 2, 20);
  }
  return true;
}

UniqueFd LockFile(const std::string& path, bool exclusive) {
  UniqueFd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666));
  if (!fd) fd = UniqueFd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return {};
  if (!Flock(fd.get(), exclusive ? LOCK_EX : LOCK_SH)) return {};
  return fd;
}

UniqueFd LockFolder(const std::string& folder) {
  UniqueFd fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd) return {};
  if (!Flock(fd.get(), LOCK_EX)) return {};
  return fd;
}

bool WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

bool ReadAll(int fd, std::string& out, std::size_t maxBytes) {
  char buf[65536];
  while (true) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (n == 0) return true;
    if (static_cast<std::size_t>(n) > maxBytes - std::min(maxBytes, out.size())) {
      errno = EFBIG;
      return false;
    }
    out.append(buf, static_cast<std::size_t>(n));
  }
}

UniqueFd OpenRegularForReading(const std::string& path) {
  // Without blocking: opening a FIFO would otherwise wait for a writer.
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
  if (!fd) return {};
  struct stat st;
  if (::fstat(fd.get(), &st) != 0) return {};
  if (!S_ISREG(st.st_mode)) {
    errno = S_ISDIR(st.st_mode) ? EISDIR : EINVAL;
    return {};
  }
  // Reads of a regular file never wait; clear the flag for tidiness.
  ::fcntl(fd.get(), F_SETFL, ::fcntl(fd.get(), F_GETFL) & ~O_NONBLOCK);
  return fd;
}

}  // namespace detail

using detail::UniqueFd;

namespace {

std::string StripTrailing(const std::string& path) {
  std::string p = path;
  while (p.size() > 1 && p.back() == '/') p.pop_back();
  return p;
}

mode_t FolderMode(FileMode mode) { return mode == FileMode::OwnerOnly ? 0700 : 0755; }

}  // namespace

bool FileExists(const std::string& path) {
  struct stat st;
  return !path.empty() && ::stat(path.c_str(), &st) == 0;
}

bool IsDirectory(const std::string& path) {
  struct stat st;
  return !path.empty() && ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool CanReadWrite(const std::string& path) {
  return !path.empty() && ::access(path.c_str(), R_OK | W_OK) == 0;
}

std::optional<std::uint64_t> FileSize(const std::string& path) {
  struct stat st;
  if (path.empty() || ::stat(path.c_str(), &st) != 0 || S_ISDIR(st.st_mode)) return std::nullopt;
  return static_cast<std::uint64_t>(st.st_size);
}

std::optional<ChangeStamp> ChangeStampOf(const std::string& path) {
  struct stat st;
  if (path.empty() || ::stat(path.c_str(), &st) != 0) return std::nullopt;
  ChangeStamp stamp;
  stamp.device = static_cast<std::uint64_t>(st.st_dev);
  stamp.inode = static_cast<std::uint64_t>(st.st_ino);
  stamp.changedNs = static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
  return stamp;
}

bool CreateDirectory(const std::string& path, FileMode mode) {
  if (path.empty()) return false;
  const std::string p = StripTrailing(path);
  if (::mkdir(p.c_str(), FolderMode(mode)) == 0) {
    // The umask must not widen or narrow what the caller asked for.
    ::chmod(p.c_str(), FolderMode(mode));
    return true;
  }
  return errno == EEXIST && IsDirectory(p);
}

bool CreateDirectories(const std::string& path, FileMode mode) {
  if (path.empty()) return false;
  const std::string p = StripTrailing(path);
  if (IsDirectory(p)) return true;
  for (std::size_t pos = 1; pos <= p.size(); ++pos) {
    if (pos == p.size() || p[pos] == '/') {
      const std::string part = p.substr(0, pos);
      if (!IsDirectory(part) && !CreateDirectory(part, mode)) return false;
    }
  }
  return IsDirectory(p);
}

bool DeleteFile(const std::string& path) {
  return !path.empty() && ::unlink(path.c_str()) == 0;
}

bool RemoveTree(const std::string& path) {
  if (path.empty()) return false;
  const std::string p = StripTrailing(path);
  struct stat st;
  if (::lstat(p.c_str(), &st) != 0) return errno == ENOENT;
  if (!S_ISDIR(st.st_mode)) return ::unlink(p.c_str()) == 0;
  bool ok = true;
  if (auto entries = ListDirectory(p)) {
    for (const auto& e : *entries) ok = RemoveTree(p + "/" + e.name) && ok;
  }
  return ::rmdir(p.c_str()) == 0 && ok;
}

bool RenameFile(const std::string& from, const std::string& to) {
  return !from.empty() && !to.empty() && ::rename(from.c_str(), to.c_str()) == 0;
}

bool CopyFile(const std::string& from, const std::string& to) {
  UniqueFd in = detail::OpenRegularForReading(from);
  if (!in) return false;
  struct stat st;
  if (::fstat(in.get(), &st) != 0) return false;
  std::string data;
  if (!detail::ReadAll(in.get(), data, SIZE_MAX)) return false;
  UniqueFd out(::open(to.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, st.st_mode & 07777));
  if (!out) return false;
  return detail::WriteAll(out.get(), data);
}

std::optional<std::vector<DirEntry>> ListDirectory(const std::string& path) {
  DIR* dir = ::opendir(path.c_str());
  if (!dir) return std::nullopt;
  std::vector<DirEntry> out;
  const std::string base = WithTrailingSeparator(path);
  while (struct dirent* d = ::readdir(dir)) {
    const std::string name = d->d_name;
    if (name == "." || name == "..") continue;
    DirEntry e;
    e.name = name;
    struct stat st;
    if (::stat((base + name).c_str(), &st) == 0) {
      e.isDirectory = S_ISDIR(st.st_mode);
      if (!e.isDirectory) e.size = static_cast<std::uint64_t>(st.st_size);
    }
    out.push_back(std::move(e));
  }
  ::closedir(dir);
  return out;
}

std::optional<std::string> ReadFile(const std::string& path, std::size_t maxBytes) {
  UniqueFd fd = detail::OpenRegularForReading(path);
  if (!fd) return std::nullopt;
  std::string data;
  if (!detail::ReadAll(fd.get(), data, maxBytes)) return std::nullopt;
  return data;
}

bool WriteFileAtomic(const std::string& path, std::string_view data, FileMode mode, Durability durability) {
  if (path.empty() || path.back() == '/') return false;
  mode_t bits = mode == FileMode::OwnerOnly ? 0600 : 0644;
  struct stat st;
  const bool existed = ::stat(path.c_str(), &st) == 0;
  if (mode == FileMode::Shared && existed) bits = st.st_mode & 07777;
  const std::string folder = DirName(path);
  std::string tmpl = folder.empty() ? std::string("./") : folder;
  tmpl.append(".").append(BaseName(path)).append(".XXXXXX");
  UniqueFd fd(::mkostemp(tmpl.data(), O_CLOEXEC));
  if (!fd) return false;
  // A file replaced by a privileged process (a service writing a user's
  // settings) stays its owner's; without the privilege this is a no-op.
  if (existed) (void)!::fchown(fd.get(), st.st_uid, st.st_gid);
  const bool ok = ::fchmod(fd.get(), bits) == 0 && detail::WriteAll(fd.get(), data) &&
                  (durability == Durability::Runtime || ::fsync(fd.get()) == 0);
  fd = UniqueFd();
  if (!ok || ::rename(tmpl.c_str(), path.c_str()) != 0) {
    ::unlink(tmpl.c_str());
    return false;
  }
  return true;
}

bool IsReadOnlyFile(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  return (st.st_mode & (S_IWUSR | S_IWGRP | S_IWOTH)) == 0;
}

bool AppendToFile(const std::string& path, std::string_view data, FileMode mode, std::uint64_t* sizeAfter) {
  if (IsReadOnlyFile(path)) return false;
  const bool ownerOnly = mode == FileMode::OwnerOnly;
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | (ownerOnly ? O_NOFOLLOW : 0),
                     ownerOnly ? 0600 : 0644));
  if (!fd) return false;
  if (ownerOnly) {
    struct stat st;
    if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
    if ((st.st_mode & 077) != 0 && ::fchmod(fd.get(), 0600) != 0) return false;
  }
  // Nobody else writes while we hold it; a second writer fails rather than waits.
  if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) return false;
  if (!detail::WriteAll(fd.get(), data)) return false;
  if (sizeAfter) {
    // Appending leaves the offset at the end: that is the size, no second look.
    const off_t end = ::lseek(fd.get(), 0, SEEK_CUR);
    if (end < 0) return false;
    *sizeAfter = static_cast<std::uint64_t>(end);
  }
  return true;
}

NewFileResult CreateNewFile(const std::string& path, std::string_view data, FileMode mode) {
  const mode_t bits = mode == FileMode::OwnerOnly ? 0600 : 0644;
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_APPEND | O_CLOEXEC, bits));
  if (!fd) return errno == EEXIST ? NewFileResult::Exists : NewFileResult::Failed;
  ::fchmod(fd.get(), bits);  // whatever the umask
  if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) return NewFileResult::Failed;
  return detail::WriteAll(fd.get(), data) ? NewFileResult::Created : NewFileResult::Failed;
}

bool CanOpenForWriting(const std::string& path) {
  if (IsReadOnlyFile(path)) return false;
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CLOEXEC));
  if (!fd) return false;
  // A file held without sharing (see AppendToFile) cannot be opened now.
  return ::flock(fd.get(), LOCK_SH | LOCK_NB) == 0;
}

namespace {

// The user whose rights the calling thread's file operations use (a thread
// acting as another user has that user's).
uid_t FileUser() { return static_cast<uid_t>(::setfsuid(static_cast<uid_t>(-1))); }

bool Refuse(std::string* why, const std::string& text) {
  if (why) *why = text;
  return false;
}

// Tightens an open file or folder of the calling user through its descriptor,
// so that a name swapped meanwhile cannot redirect the change.
bool TightenOpened(int fd, const std::string& path, std::string* why) {
  struct stat st;
  if (::fstat(fd, &st) != 0) return Refuse(why, path + ": " + std::strerror(errno));
  if (!S_ISDIR(st.st_mode) && !S_ISREG(st.st_mode)) return Refuse(why, path + " is neither a file nor a folder");
  if (st.st_uid != FileUser())
    return Refuse(why, path + " belongs to another user (uid " + std::to_string(st.st_uid) + ")");
  const mode_t want = S_ISDIR(st.st_mode) ? 0700 : 0600;
  if ((st.st_mode & 07777) != want && ::fchmod(fd, want) != 0)
    return Refuse(why, path + ": cannot restrict it to its owner: " + std::strerror(errno));
  return true;
}

UniqueFd OpenNoFollow(const std::string& path, int flags, std::string* why) {
  UniqueFd fd(::open(path.c_str(), flags | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK | O_NOCTTY, 0600));
  if (!fd) Refuse(why, path + (errno == ELOOP ? std::string(" is a link") : ": " + std::string(std::strerror(errno))));
  return fd;
}

}  // namespace

bool SetOwnerOnly(const std::string& path) {
  if (path.empty()) return false;
  struct stat st;
  if (::lstat(StripTrailing(path).c_str(), &st) != 0) return false;
  UniqueFd fd = OpenNoFollow(StripTrailing(path), S_ISDIR(st.st_mode) ? (O_RDONLY | O_DIRECTORY) : O_RDONLY, nullptr);
  return fd && TightenOpened(fd.get(), path, nullptr);
}

namespace {

// Opens `folder` step by step below `base`, each step relative to the one
// above and without following a link, so that neither a link on the way nor
// a name swapped meanwhile leads the caller elsewhere. `base` is trusted as
// it is (the profile folder, or the folder right above). `create`: a missing
// step is made owner-only. `owner`: every step below the base, and the last
// one in any case, must belong to that user.
UniqueFd OpenFolderSteps(const std::string& base, const std::string& folder, bool create,
                         std::optional<uid_t> owner, std::string* why) {
  const std::string top = WithTrailingSeparator(base);
  const std::string target = WithTrailingSeparator(folder);
  if (target.compare(0, top.size(), top) != 0) {
    Refuse(why, folder + " is not inside " + top);
    return {};
  }
  UniqueFd at(::open(StripTrailing(top).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!at) {
    Refuse(why, top + ": " + std::strerror(errno));
    return {};
  }
  std::string path = StripTrailing(top);
  for (std::size_t from = top.size(); from < target.size();) {
    const std::size_t end = target.find('/', from);
    const std::string name = target.substr(from, end - from);
    from = end + 1;
    path += "/" + name;
    if (name.empty() || name == "." || name == "..") {
      Refuse(why, path + ": not a plain folder name");
      return {};
    }
    if (create && ::mkdirat(at.get(), name.c_str(), 0700) == 0) ::fchmodat(at.get(), name.c_str(), 0700, 0);
    UniqueFd next(::openat(at.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!next) {
      Refuse(why, path + (errno == ELOOP || errno == ENOTDIR ? std::string(" is a link or not a folder")
                                                             : ": " + std::string(std::strerror(errno))));
      return {};
    }
    struct stat st;
    if (owner && (::fstat(next.get(), &st) != 0 || st.st_uid != *owner)) {
      Refuse(why, path + " belongs to another user (uid " + std::to_string(st.st_uid) + ")");
      return {};
    }
    at = std::move(next);
  }
  return at;
}

// Where a walk down to `folder` may start: the calling user's profile folder
// when the folder lies inside it (its data folders are walked, not trusted),
// else the folder right above.
std::string TrustedBaseOf(const std::string& folder, const std::string& profile) {
  const std::string target = WithTrailingSeparator(folder);
  if (!profile.empty() && target.size() > profile.size() && target.compare(0, profile.size(), profile) == 0)
    return profile;
  return DirName(StripTrailing(folder));
}

}  // namespace

bool PrepareOwnerOnlyFolderBelow(const std::string& base, const std::string& folder, std::string* why) {
  if (folder.empty() || base.empty()) return Refuse(why, "no folder");
  // The base and what is above it are ordinary folders (the profile folder and above).
  if (!CreateDirectories(base)) return Refuse(why, base + ": " + std::strerror(errno));
  UniqueFd fd = OpenFolderSteps(base, folder, true, FileUser(), why);
  return fd && TightenOpened(fd.get(), StripTrailing(folder), why);
}

bool PrepareOwnerOnlyFolder(const std::string& folder, std::string* why) {
  if (folder.empty()) return Refuse(why, "no folder");
  return PrepareOwnerOnlyFolderBelow(TrustedBaseOf(folder, Locations::Default().ProfileFolder()), folder, why);
}

bool IsPlainFolderOfUser(const std::string& folder, const std::string& user) {
  if (user.empty() || folder.empty()) return false;
  const std::string profile = Locations::Default().ProfileFolderOf(user);
  if (profile.empty()) return false;
  // Inside a machine root users are names of one real user: only links count.
  std::optional<uid_t> owner;
  if (detail::MachineRootPath().empty()) {
    const auto ids = detail::IdsOf(user);
    if (!ids) return false;
    owner = ids->uid;
  }
  return static_cast<bool>(OpenFolderSteps(profile, folder, false, owner, nullptr));
}

bool CheckOwnEntry(const std::string& path, std::string* why) {
  struct stat st;
  const std::string p = StripTrailing(path);
  if (::lstat(p.c_str(), &st) != 0) return errno == ENOENT || Refuse(why, p + ": " + std::strerror(errno));
  if (S_ISLNK(st.st_mode)) return Refuse(why, p + " is a link");
  if (!S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode)) return Refuse(why, p + " is neither a file nor a folder");
  if (st.st_uid != FileUser())
    return Refuse(why, path + " belongs to another user (uid " + std::to_string(st.st_uid) + ")");
  return true;
}

bool PrepareOwnerOnlyFile(const std::string& path, std::string* why) {
  if (path.empty() || path.back() == '/') return Refuse(why, "no file name");
  const std::string folder = DirName(path);
  if (!folder.empty() && !PrepareOwnerOnlyFolder(folder, why)) return false;
  UniqueFd fd = OpenNoFollow(path, O_RDWR | O_CREAT, why);
  return fd && TightenOpened(fd.get(), path, why);
}

UniqueFile OpenFile(const std::string& path, const char* mode) {
  // Not inherited by programs this one starts.
  const std::string m = std::string(mode ? mode : "r") + "e";
  return UniqueFile(std::fopen(path.c_str(), m.c_str()));
}

bool IsAbsolutePath(std::string_view path) { return !path.empty() && path.front() == '/'; }

}  // namespace os
