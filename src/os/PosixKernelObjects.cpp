// Named events and mutexes on POSIX.
//
// Layout. Every object is one file of one page in its namespace folder:
//   Global\name            machine-wide folder: <runtime>/objects/o.<name>
//                          inside a machine root, /dev/shm/velo-o.<name>
//                          outside one
//   Local\name, name       <runtime>/local-objects/<user>/o.<name>
// (a name too long for a file name is stored under h.<hash>; the full name is
// kept inside the object and checked on open). The machine-wide folder must
// belong to root (or to the machine root's owner), may be writable by others
// only with the sticky rule and is never a link: otherwise it is refused, for
// whoever controls it could remove or replace every user's objects. Objects
// are made there only for Global names: a user's own and anonymous objects
// never touch it. An object file belongs to its creator: mode 0600 (creator
// and administrators) or 0666 (every user), and the sticky rule keeps others
// from removing or replacing it.
//
// Lifetime. Every handle holds a shared record lock (open-file-description
// lock) on byte 1 of its object's file; the kernel drops it when the handle
// is closed or the process ends, however it ends. Create, open and the last
// close serialise on an exclusive lock of byte 0 of the same file, waited for
// a bounded time: there is no lock shared by a whole namespace that another
// user could hold, and only those who may open an object can delay its
// opening. Under the byte-0 lock, getting an exclusive lock on byte 1 means
// nobody holds the object, so whatever the file contains is left over from
// holders that are gone and the object does not exist (open: NotFound;
// create: fresh state). The last handle to close removes the file for
// tidiness; a crash leaves it behind, which the rule above already treats as
// absent.
//
// State. An object whose file nobody but root (or, inside a machine root,
// the root's owner) can write is its creator's and administrators' only: its
// page is mapped into every holder and all state changes are single atomic
// operations on it, so a process killed at any point leaves it consistent
// and no lock inside the page can be left held. Any other object's file can
// be shortened by some other user (every user may write an EveryUser object;
// an ordinary user owns the objects it made): a mapped page beyond the end
// of the file kills its holders with SIGBUS. Such an object ("guarded") is
// never read or written through memory: its state is read with pread and
// written back with pwrite under an exclusive record lock of byte 2 (waited
// for a bounded time, dropped by the kernel when a holder dies), and a
// shortened or overwritten file reads as a damaged object (Failed) instead.
// The page is still mapped, read-only, but only to name the futex word to the
// kernel, which reports a page beyond the end as an error, never as a signal.
// Whether an object is guarded depends on its file alone, so that all its
// holders use one discipline.
//   event: `signaled`; an auto-reset wait consumes it with compare-and-swap.
//   mutex: `owner` is the owning thread (tid and the thread's start time, so
//          that a reused tid is not taken for the owner) and `recursion` the
//          owner's count, written by the owner only. A waiter that finds the
//          owner thread gone takes the mutex over and reports Abandoned.
//
// Names taken first. A Global name can be created by any user, so another
// user could make the name a service is about to create and so hold the
// service's object. When an administrator creates a machine-wide object and
// finds one made by an ordinary user (neither root, nor the machine root's
// owner, nor itself; inside a machine root, by name, not an administrator),
// it does not open it: it removes that name and creates its own object. The
// other user's holders keep an object without a name that nobody else sees.
// Where the name cannot be removed the create is refused (AccessDenied).
// Likewise a create that finds a damaged object (shortened or overwritten)
// replaces it where it may remove the name.
//
// Waking. Every change bumps the object's `seq` word and wakes its futex
// waiters; a wait on one object sleeps there. A wait on several objects of a
// user's own namespace sleeps on that namespace's wake word (".wake"), which
// every change of its objects bumps; other sets (machine-wide objects,
// anonymous ones, a mix) sleep on this process's own word and look again
// every slice. Waiter counts let an uncontended Set skip the wake system call.
// Nothing tells a waiter that an owner died, so while a wanted mutex is owned
// by another thread the sleep is cut into 100 ms slices to look again; the
// same goes for a guarded object, whose waiter count another user could
// spoil.

#include "KernelObjects.h"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstddef>
#include <cstring>
#include <functional>
#include <map>
#include <mutex>
#include <optional>

#include <fcntl.h>
#include <linux/futex.h>
#include <pthread.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include "FileSystem.h"
#include "Identity.h"
#include "Locations.h"
#include "Text.h"
#include "Time.h"
#include "posix/TextDetail.h"

namespace os {

namespace {

constexpr std::uint32_t kObjectMagic = 0x4F4B4556u;  // "VEKO"
constexpr std::uint32_t kLayoutVersion = 2;
constexpr std::uint32_t kKindEvent = 1;
constexpr std::uint32_t kKindMutex = 2;
constexpr std::size_t kPageSize = 4096;
constexpr std::size_t kMaxNameChars = 260;      // UTF-16 units, prefix included
constexpr std::size_t kMaxPlainFileName = 200;  // bytes of a name kept readable in the file name
constexpr std::size_t kMaxStoredName = 1024;    // bytes; 260 UTF-16 units take at most 780
constexpr std::size_t kMaxWaitObjects = 64;
constexpr std::uint32_t kMaxRecursion = 0x7FFFFFFFu;
constexpr std::size_t kMaxCreatorName = 256;
constexpr auto kOwnerCheckPeriod = std::chrono::milliseconds(100);
// Bytes of an object's file that carry the record locks (see Lifetime).
constexpr off_t kGateByte = 0;
constexpr off_t kHolderByte = 1;
constexpr off_t kStateByte = 2;  // guarded objects: held while the state is read and written back
// How long create and open wait for an object's gate; the last close waits less.
constexpr std::uint64_t kGateWaitMs = 5000;
constexpr std::uint64_t kCloseGateWaitMs = 200;
// How long a guarded object's state lock is waited for: it is held for one
// read and one write, so only a hung or hostile holder keeps it longer.
constexpr std::uint64_t kStateWaitMs = 2000;

// One object's page. Plain fields, accessed through std::atomic_ref.
struct SharedObject {
  std::uint32_t magic;
  std::uint32_t version;
  std::uint32_t kind;
  std::uint32_t manualReset;
  std::uint32_t seq;        // futex word: bumped on every change
  std::uint32_t waiters;    // threads sleeping on seq; may over-count after a crash
  std::uint32_t signaled;   // events
  std::uint32_t recursion;  // mutexes: the owner's count
  std::uint64_t owner;      // mutexes: 0 or an OwnerToken
  std::uint32_t nameLength;
  char name[kMaxStoredName];
  std::uint32_t everyUser;      // 1: every user may open it
  std::uint32_t creatorLength;  // the creating user's name (users inside a machine root are names)
  char creator[kMaxCreatorName];
};
static_assert(sizeof(SharedObject) <= kPageSize);
// The part of the page that changes while the object lives.
constexpr std::size_t kLiveBytes = offsetof(SharedObject, nameLength);
static_assert(std::atomic_ref<std::uint32_t>::is_always_lock_free);
static_assert(std::atomic_ref<std::uint64_t>::is_always_lock_free);

struct SharedWake {
  std::uint32_t seq;
  std::uint32_t waiters;
};

std::atomic_ref<std::uint32_t> Atomic(std::uint32_t& v) { return std::atomic_ref<std::uint32_t>(v); }
std::atomic_ref<std::uint64_t> Atomic(std::uint64_t& v) { return std::atomic_ref<std::uint64_t>(v); }

// ---- futex ---------------------------------------------------------------

void FutexWait(std::uint32_t* word, std::uint32_t expected, std::optional<std::chrono::nanoseconds> timeout) {
  struct timespec ts {};
  struct timespec* pts = nullptr;
  if (timeout) {
    const auto ns = std::max<std::int64_t>(timeout->count(), 0);
    ts.tv_sec = static_cast<time_t>(ns / 1000000000);
    ts.tv_nsec = static_cast<long>(ns % 1000000000);
    pts = &ts;
  }
  // Not FUTEX_PRIVATE: the word is shared between processes. EINTR, EAGAIN
  // and ETIMEDOUT all send the caller back to look at the state.
  ::syscall(SYS_futex, word, FUTEX_WAIT, expected, pts, nullptr, 0);
}

void FutexWakeAll(std::uint32_t* word) { ::syscall(SYS_futex, word, FUTEX_WAKE, INT_MAX, nullptr, nullptr, 0); }

// ---- threads as mutex owners ----------------------------------------------

struct ThreadStat {
  char state = '?';
  std::uint64_t startTime = 0;
};

// State and start time (clock ticks since boot) of any thread, from /proc.
std::optional<ThreadStat> ReadThreadStat(pid_t tid) {
  const std::string path = "/proc/" + std::to_string(tid) + "/stat";
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  char buf[1024];
  const ssize_t n = ::read(fd, buf, sizeof buf - 1);
  ::close(fd);
  if (n <= 0) return std::nullopt;
  buf[n] = '\0';
  // "tid (comm) state ppid ...": comm may hold anything, so start after the last ')'.
  const char* p = std::strrchr(buf, ')');
  if (!p) return std::nullopt;
  ++p;
  ThreadStat st;
  // Fields after comm: 3 state ... 22 starttime.
  for (int field = 3; field <= 22; ++field) {
    while (*p == ' ') ++p;
    if (!*p) return std::nullopt;
    if (field == 3) st.state = *p;
    if (field == 22) st.startTime = std::strtoull(p, nullptr, 10);
    while (*p && *p != ' ') ++p;
  }
  return st;
}

// Start time of a thread that could not read its own (no /proc, no free
// descriptor): only the tid is then compared.
constexpr std::uint32_t kUnknownStart = 0xFFFFFFFFu;

std::uint64_t MakeOwnerToken(pid_t tid, std::optional<std::uint64_t> startTime) {
  const std::uint32_t start = startTime ? static_cast<std::uint32_t>(*startTime) : kUnknownStart;
  return (static_cast<std::uint64_t>(static_cast<std::uint32_t>(tid)) << 32) | start;
}

// Bumped in a forked child, whose thread keeps the parent thread's cached token.
std::atomic<unsigned> g_forkGeneration{0};
void OnForkChild() { g_forkGeneration.fetch_add(1, std::memory_order_relaxed); }

// The calling thread as a mutex owner; never 0. Cached per thread: looking up
// the tid is a system call.
std::uint64_t CurrentOwnerToken() {
  static const bool s_atfork = ::pthread_atfork(nullptr, nullptr, OnForkChild) == 0;
  (void)s_atfork;
  thread_local std::uint64_t t_token = 0;
  thread_local unsigned t_generation = 0;
  const unsigned generation = g_forkGeneration.load(std::memory_order_relaxed);
  if (t_token == 0 || t_generation != generation) {
    const pid_t tid = ::gettid();
    const auto st = ReadThreadStat(tid);
    t_token = MakeOwnerToken(tid, st ? std::optional<std::uint64_t>(st->startTime) : std::nullopt);
    t_generation = generation;
  }
  return t_token;
}

bool OwnerAlive(std::uint64_t token) {
  const pid_t tid = static_cast<pid_t>(token >> 32);
  if (const auto st = ReadThreadStat(tid)) {
    if (st->state == 'Z' || st->state == 'X' || st->state == 'x') return false;
    const auto start = static_cast<std::uint32_t>(token);
    return start == kUnknownStart || static_cast<std::uint32_t>(st->startTime) == start;
  }
  // Not readable: gone, or hidden from us (hidepid). Only "no such process" is proof.
  return !(::kill(tid, 0) == -1 && errno == ESRCH);
}

// ---- names and folders ----------------------------------------------------

struct ParsedName {
  bool global = false;
  std::string base;  // without the namespace prefix
};

std::optional<ParsedName> ParseName(const std::string& name) {
  // A byte that is not UTF-8 counts as one unit, so the stored name always
  // fits the object's page.
  if (Utf16Length(name) > kMaxNameChars || name.find('\0') != std::string::npos) return std::nullopt;
  ParsedName parsed;
  static const std::string kGlobal = "Global\\", kLocal = "Local\\";
  if (name.compare(0, kGlobal.size(), kGlobal) == 0) {
    parsed.global = true;
    parsed.base = name.substr(kGlobal.size());
  } else if (name.compare(0, kLocal.size(), kLocal) == 0) {
    parsed.base = name.substr(kLocal.size());
  } else {
    parsed.base = name;
  }
  if (parsed.base.empty() || parsed.base.find_first_of("\\/") != std::string::npos) return std::nullopt;
  return parsed;
}

std::string FileNameFor(const std::string& base) {
  if (base.size() <= kMaxPlainFileName) return "o." + base;
  std::uint64_t h = 14695981039346656037ull;  // FNV-1a
  for (unsigned char c : base) {
    h ^= c;
    h *= 1099511628211ull;
  }
  static const char kHex[] = "0123456789abcdef";
  std::string name = "h.";
  for (int shift = 60; shift >= 0; shift -= 4) name += kHex[(h >> shift) & 0xF];
  return name;
}

// Creates one folder; a folder made here gets exactly `mode` (umask aside).
bool EnsureFolder(const std::string& path, mode_t mode) {
  std::string p = path;
  while (p.size() > 1 && p.back() == '/') p.pop_back();
  if (::mkdir(p.c_str(), mode) == 0) return ::chmod(p.c_str(), mode) == 0;
  struct stat st {};
  return errno == EEXIST && ::lstat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Creates a folder and its missing parents.
bool EnsureFolders(const std::string& path, mode_t mode) {
  for (std::size_t pos = path.find('/', 1); pos != std::string::npos; pos = path.find('/', pos + 1)) {
    if (!EnsureFolder(path.substr(0, pos + 1), mode)) return false;
  }
  return EnsureFolder(path, mode);
}

bool InMachineRoot() { return !Locations::Default().MachineRoot().empty(); }

// Where a namespace keeps its objects: files `prefix` + name in `folder`.
struct Namespace {
  std::string folder;  // empty: not available
  std::string prefix;
  std::string wakePath;  // empty: waits on several objects use this process's word
  bool machineWide = false;
  uid_t trustedOwner = 0;  // besides root, whose objects here nobody else can write
};

// A folder every user creates objects in must not be anybody's but root's
// (or, inside a machine root, the root's owner's), must not let others remove
// what is not theirs, and must not be a link that leads elsewhere.
bool TrustedSharedFolder(const std::string& folder, uid_t alsoTrusted) {
  std::string p = folder;
  while (p.size() > 1 && p.back() == '/') p.pop_back();
  struct stat st {};
  if (::lstat(p.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return false;
  if (st.st_uid != 0 && st.st_uid != alsoTrusted) return false;
  return (st.st_mode & (S_IWGRP | S_IWOTH)) == 0 || (st.st_mode & S_ISVTX) != 0;
}

Namespace GlobalNamespace() {
  Namespace ns;
  ns.machineWide = true;
  if (InMachineRoot()) {
    const std::string root = Locations::Default().MachineRoot();
    struct stat rootStat {};
    if (::stat(root.c_str(), &rootStat) != 0) return ns;
    const std::string run = WithTrailingSeparator(Locations::Default().RuntimeFolder());
    const std::string folder = run + "objects/";
    // World-writable and sticky, like /tmp: every user may create objects here.
    if (!EnsureFolders(run, 0755) || !EnsureFolder(folder, 01777)) return ns;
    if (TrustedSharedFolder(folder, rootStat.st_uid)) ns.folder = folder;
    ns.trustedOwner = rootStat.st_uid;
    return ns;
  }
  // The system's own shared-memory folder: root's, sticky, there before any
  // user. Our objects carry a prefix there.
  for (const char* folder : {"/dev/shm/", "/tmp/"}) {
    struct stat st {};
    if (::lstat(folder, &st) != 0) continue;
    if (TrustedSharedFolder(folder, 0)) {
      ns.folder = folder;
      ns.prefix = "velo-";
    }
    break;
  }
  return ns;
}

// The calling user's namespace; its folder is that user's only.
Namespace LocalNamespace() {
  Namespace ns;
  const std::string user = Identity::Default().CurrentUserName();
  if (user.empty() || user == "." || user == ".." || user.find('/') != std::string::npos) return ns;
  const std::string runtime = Locations::Default().RuntimeFolder();
  if (runtime.empty()) return ns;  // no folder of ours to keep them in
  const std::string run = WithTrailingSeparator(runtime);
  if (!EnsureFolders(run, InMachineRoot() ? 0755 : 0700)) return ns;
  // Inside a machine root users are names sharing one runtime folder.
  const std::string users = run + "local-objects/";
  const std::string mine = users + user + "/";
  if (!EnsureFolder(users, InMachineRoot() ? 01777 : 0700) || !EnsureFolder(mine, 0700)) return ns;
  struct stat st {};
  if (::lstat(mine.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid()) return ns;
  ns.folder = mine;
  ns.wakePath = mine + ".wake";
  ns.trustedOwner = ::geteuid();  // the folder is ours alone
  return ns;
}

// Takes (or, with F_UNLCK, drops) a record lock on one byte of the file. The
// lock belongs to the open file, as an flock does: it goes when the last
// descriptor of that open file is closed, a killed process included. Waits at
// most `waitMs` for a lock held elsewhere.
bool LockByte(int fd, short type, off_t byte, std::uint64_t waitMs) {
  struct flock fl {};
  fl.l_type = type;
  fl.l_whence = SEEK_SET;
  fl.l_start = byte;
  fl.l_len = 1;
  const std::uint64_t deadline = MonotonicMillis() + waitMs;
  std::uint32_t pause = 1;
  while (::fcntl(fd, F_OFD_SETLK, &fl) != 0) {
    if (errno != EAGAIN && errno != EACCES && errno != EINTR) return false;
    if (MonotonicMillis() >= deadline) return false;
    SleepMillis(pause);
    pause = std::min<std::uint32_t>(pause * 2, 20);
  }
  return true;
}

// True when `fd` is still the file at `path` (not removed or replaced since
// it was opened).
bool StillAt(int fd, const std::string& path) {
  struct stat mine {}, there {};
  return ::fstat(fd, &mine) == 0 && ::lstat(path.c_str(), &there) == 0 && mine.st_dev == there.st_dev &&
         mine.st_ino == there.st_ino;
}

// ---- the wake word of waits on several objects -----------------------------

class WakeRegion {
 public:
  // Maps the wake file of a user's own namespace; nullptr when impossible.
  static std::shared_ptr<WakeRegion> Open(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0600);
    if (fd < 0) return nullptr;
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) ||
        (st.st_size < static_cast<off_t>(kPageSize) && ::ftruncate(fd, kPageSize) != 0)) {
      ::close(fd);
      return nullptr;
    }
    void* p = ::mmap(nullptr, kPageSize, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    ::close(fd);
    if (p == MAP_FAILED) return nullptr;
    auto region = std::make_shared<WakeRegion>();
    region->m_mapped = p;
    region->m_wake = static_cast<SharedWake*>(p);
    return region;
  }

  // A word for this process only.
  static std::shared_ptr<WakeRegion> Private() {
    auto region = std::make_shared<WakeRegion>();
    region->m_own = std::make_unique<SharedWake>();
    region->m_wake = region->m_own.get();
    return region;
  }

  WakeRegion() = default;
  ~WakeRegion() {
    if (m_mapped) ::munmap(m_mapped, kPageSize);
  }
  WakeRegion(const WakeRegion&) = delete;
  WakeRegion& operator=(const WakeRegion&) = delete;

  SharedWake& wake() { return *m_wake; }
  bool shared() const { return m_mapped != nullptr; }

  void Bump() {
    Atomic(m_wake->seq).fetch_add(1);
    if (Atomic(m_wake->waiters).load() != 0) FutexWakeAll(&m_wake->seq);
  }

 private:
  void* m_mapped = nullptr;
  std::unique_ptr<SharedWake> m_own;
  SharedWake* m_wake = nullptr;
};

// One region per wake file (a test may switch machine roots or users); the
// process's own word for everything else.
std::shared_ptr<WakeRegion> WakeFor(const std::string& wakePath) {
  static std::mutex s_lock;
  static std::map<std::string, std::weak_ptr<WakeRegion>> s_regions;
  std::lock_guard<std::mutex> guard(s_lock);
  if (!wakePath.empty()) {
    if (auto region = s_regions[wakePath].lock()) return region;
    if (auto region = WakeRegion::Open(wakePath)) {
      s_regions[wakePath] = region;
      return region;
    }
  }
  static std::shared_ptr<WakeRegion> s_private = WakeRegion::Private();
  return s_private;
}

// ---- one object --------------------------------------------------------------

class ObjectCore {
 public:
  // A named object on `fd` (which holds the holder lock). `mapped` is its
  // page: the state itself, or, for a guarded object, only the futex word's
  // address (mapped read-only, never read here).
  ObjectCore(std::string name, std::uint32_t kind, int fd, void* mapped, std::string path, bool guarded,
             std::shared_ptr<WakeRegion> wake)
      : m_name(std::move(name)),
        m_kind(kind),
        m_fd(fd),
        m_mapped(mapped),
        m_path(std::move(path)),
        m_guarded(guarded),
        m_wake(std::move(wake)) {
    if (guarded) {
      m_own = std::make_unique<SharedObject>();
      m_state = m_own.get();
    } else {
      m_state = static_cast<SharedObject*>(mapped);
    }
  }

  // An object private to this process.
  ObjectCore(std::uint32_t kind, bool manualReset, bool initialState, std::shared_ptr<WakeRegion> wake)
      : m_kind(kind), m_own(std::make_unique<SharedObject>()), m_wake(std::move(wake)) {
    m_state = m_own.get();
    m_state->magic = kObjectMagic;
    m_state->version = kLayoutVersion;
    m_state->kind = kind;
    m_state->manualReset = manualReset ? 1 : 0;
    m_state->signaled = initialState ? 1 : 0;
  }

  ~ObjectCore() {
    if (m_mapped) ::munmap(m_mapped, kPageSize);
    if (m_fd < 0) return;
    if (::getpid() != m_pid) {
      // A forked child shares the parent's open file and its lock: leave both alone.
      ::close(m_fd);
      return;
    }
    // The last holder removes the file. Under the gate nobody can open the
    // object meanwhile; if others still hold it the exclusive try fails. A
    // gate that cannot be had soon leaves the file, which counts as absent.
    if (LockByte(m_fd, F_WRLCK, kGateByte, kCloseGateWaitMs) && LockByte(m_fd, F_WRLCK, kHolderByte, 0) &&
        StillAt(m_fd, m_path))
      ::unlink(m_path.c_str());
    ::close(m_fd);  // drops every lock of ours
  }

  ObjectCore(const ObjectCore&) = delete;
  ObjectCore& operator=(const ObjectCore&) = delete;

  const std::string& name() const { return m_name; }
  WakeRegion& wakeRegion() { return *m_wake; }
  const WakeRegion* wakeId() const { return m_wake.get(); }
  // Others may change the waiter count, so sleeps are cut into slices.
  bool spoilable() const { return m_guarded; }

  // Runs `change` on the object's state as one step that no other holder's
  // change interleaves with. False when the state cannot be had: a guarded
  // object's file that someone shortened or overwrote, or its lock held too
  // long.
  template <class Change>
  bool Access(Change&& change) {
    if (!m_guarded) {
      change(*m_state);
      return true;
    }
    // The record lock is the open file's: threads sharing this handle are kept apart here.
    std::lock_guard<std::mutex> thread(m_threadLock);
    if (!LockByte(m_fd, F_WRLCK, kStateByte, kStateWaitMs)) return false;
    struct Unlock {
      int fd;
      ~Unlock() { LockByte(fd, F_UNLCK, kStateByte, 0); }
    } unlock{m_fd};
    SharedObject& s = *m_state;
    if (::pread(m_fd, &s, kLiveBytes, 0) != static_cast<ssize_t>(kLiveBytes) || s.magic != kObjectMagic ||
        s.version != kLayoutVersion || s.kind != m_kind)
      return false;
    unsigned char before[kLiveBytes];
    std::memcpy(before, &s, kLiveBytes);
    change(s);
    return std::memcmp(before, &s, kLiveBytes) == 0 ||
           ::pwrite(m_fd, &s, kLiveBytes, 0) == static_cast<ssize_t>(kLiveBytes);
  }

  // The futex word of this object (never dereferenced for a guarded one).
  std::uint32_t* SeqWord() {
    return m_guarded ? reinterpret_cast<std::uint32_t*>(static_cast<char*>(m_mapped) + offsetof(SharedObject, seq))
                     : &m_state->seq;
  }

  // Takes the object if it can be had now: Signaled or Abandoned when taken,
  // Timeout when not. `ownedElsewhere` is set when a live thread owns a mutex.
  // `me` is the caller's owner token, looked up here when still 0.
  WaitResult TryTake(std::uint64_t& me, bool& ownedElsewhere) {
    if (m_kind == kKindMutex && me == 0) me = CurrentOwnerToken();  // only mutexes need it
    WaitResult r = WaitResult::Failed;
    if (!Access([&](SharedObject& s) { r = TakeIn(s, me, ownedElsewhere); })) return WaitResult::Failed;
    return r;
  }

  // Marks a change inside Access; true when someone sleeps on the word.
  static bool Bump(SharedObject& s) {
    Atomic(s.seq).fetch_add(1);
    return Atomic(s.waiters).load() != 0;
  }

  // Wakes whoever waits on this object, after a change that Bump marked.
  void Wake(bool sleepers) {
    if (sleepers) FutexWakeAll(SeqWord());
    m_wake->Bump();
  }

 private:
  static WaitResult TakeIn(SharedObject& s, std::uint64_t me, bool& ownedElsewhere) {
    if (s.kind == kKindEvent) {
      if (s.manualReset) return Atomic(s.signaled).load() ? WaitResult::Signaled : WaitResult::Timeout;
      std::uint32_t expected = 1;
      return Atomic(s.signaled).compare_exchange_strong(expected, 0) ? WaitResult::Signaled : WaitResult::Timeout;
    }
    auto owner = Atomic(s.owner);
    std::uint64_t current = owner.load();
    if (current == me) {
      const std::uint32_t count = Atomic(s.recursion).load();
      if (count >= kMaxRecursion) return WaitResult::Failed;
      Atomic(s.recursion).store(count + 1);
      return WaitResult::Signaled;
    }
    if (current == 0) {
      if (!owner.compare_exchange_strong(current, me)) return WaitResult::Timeout;
      Atomic(s.recursion).store(1);
      return WaitResult::Signaled;
    }
    if (OwnerAlive(current)) {
      ownedElsewhere = true;
      return WaitResult::Timeout;
    }
    if (!owner.compare_exchange_strong(current, me)) return WaitResult::Timeout;
    Atomic(s.recursion).store(1);
    return WaitResult::Abandoned;
  }

  std::string m_name;
  std::uint32_t m_kind = 0;
  int m_fd = -1;
  void* m_mapped = nullptr;
  std::unique_ptr<SharedObject> m_own;  // private objects; a guarded object's last read state
  SharedObject* m_state = nullptr;
  std::string m_path;
  bool m_guarded = false;
  std::mutex m_threadLock;
  pid_t m_pid = ::getpid();
  std::shared_ptr<WakeRegion> m_wake;
};

// Waits until one of `objects` can be taken; lowest index first.
WaitAnyResult WaitOn(ObjectCore* const* objects, std::size_t count, std::uint32_t timeoutMs) {
  using Clock = std::chrono::steady_clock;  // CLOCK_MONOTONIC, as futex time-outs
  std::uint64_t me = 0;
  const bool infinite = timeoutMs == kInfinite;
  const auto deadline = Clock::now() + std::chrono::milliseconds(infinite ? 0 : timeoutMs);

  // One object: its own word. Several: the shared wake word, which every
  // object's change bumps; objects with different words (another machine root)
  // cannot all be slept on, nor can a word private to this process (the shared
  // one could not be mapped) see other processes' changes, so then look again
  // every slice.
  ObjectCore* single = count == 1 ? objects[0] : nullptr;
  SharedWake* several = nullptr;
  bool mixed = false;
  if (!single) {
    several = &objects[0]->wakeRegion().wake();
    mixed = !objects[0]->wakeRegion().shared();
    for (std::size_t i = 1; i < count; ++i) mixed = mixed || objects[i]->wakeId() != objects[0]->wakeId();
  }
  for (std::size_t i = 0; i < count; ++i) mixed = mixed || objects[i]->spoilable();
  std::uint32_t* word = single ? single->SeqWord() : &several->seq;

  // The waiter count of the word slept on; false when the object is damaged.
  auto count_waiter = [&](int delta) {
    if (several) {
      Atomic(several->waiters).fetch_add(static_cast<std::uint32_t>(delta));
      return true;
    }
    return single->Access([&](SharedObject& s) { Atomic(s.waiters).fetch_add(static_cast<std::uint32_t>(delta)); });
  };
  auto read_word = [&](std::uint32_t& seen) {
    if (several) {
      seen = Atomic(several->seq).load();
      return true;
    }
    return single->Access([&](SharedObject& s) { seen = Atomic(s.seq).load(); });
  };

  const bool willSleep = timeoutMs != 0;
  // Counted before the state is looked at, so that a change made after the
  // look either moves the word (the sleep returns at once) or sees the count.
  if (willSleep && !count_waiter(1)) return {WaitResult::Failed, 0};
  struct Uncount {
    std::function<bool(int)> f;
    bool on;
    ~Uncount() {
      if (on) f(-1);
    }
  } uncount{count_waiter, willSleep};

  for (;;) {
    std::uint32_t seen = 0;
    if (!read_word(seen)) return {WaitResult::Failed, 0};
    bool ownedElsewhere = false;
    for (std::size_t i = 0; i < count; ++i) {
      const WaitResult r = objects[i]->TryTake(me, ownedElsewhere);
      if (r != WaitResult::Timeout) return {r, i};
    }
    if (!willSleep) return {WaitResult::Timeout, 0};
    std::optional<std::chrono::nanoseconds> sleep;
    if (!infinite) {
      const auto now = Clock::now();
      if (now >= deadline) return {WaitResult::Timeout, 0};
      sleep = deadline - now;
    }
    if (ownedElsewhere || mixed) {
      if (!sleep || *sleep > kOwnerCheckPeriod) sleep = kOwnerCheckPeriod;
    }
    FutexWait(word, seen, sleep);
  }
}

// ---- handles ---------------------------------------------------------------

class PosixObject {
 public:
  virtual ~PosixObject() = default;
  virtual ObjectCore& Core() = 0;
};

class PosixEvent : public NamedEvent, public PosixObject {
 public:
  explicit PosixEvent(std::unique_ptr<ObjectCore> core) : m_core(std::move(core)) {}

  WaitResult Wait(std::uint32_t timeoutMs) override {
    ObjectCore* core = m_core.get();
    return WaitOn(&core, 1, timeoutMs).result;
  }
  const std::string& name() const override { return m_core->name(); }
  bool Set() override {
    bool changed = false, sleepers = false;
    if (!m_core->Access([&](SharedObject& s) {
          // Already set: nobody can be waiting for this change.
          changed = Atomic(s.signaled).exchange(1) == 0;
          if (changed) sleepers = ObjectCore::Bump(s);
        }))
      return false;
    if (changed) m_core->Wake(sleepers);
    return true;
  }
  bool Reset() override {
    return m_core->Access([](SharedObject& s) { Atomic(s.signaled).store(0); });
  }
  bool IsSet() const override {
    bool set = false;
    return m_core->Access([&](SharedObject& s) { set = Atomic(s.signaled).load() != 0; }) && set;
  }
  ObjectCore& Core() override { return *m_core; }

 private:
  std::unique_ptr<ObjectCore> m_core;
};

class PosixMutex : public NamedMutex, public PosixObject {
 public:
  explicit PosixMutex(std::unique_ptr<ObjectCore> core) : m_core(std::move(core)) {}

  WaitResult Wait(std::uint32_t timeoutMs) override {
    ObjectCore* core = m_core.get();
    return WaitOn(&core, 1, timeoutMs).result;
  }
  const std::string& name() const override { return m_core->name(); }
  bool Release() override {
    const std::uint64_t me = CurrentOwnerToken();
    bool released = false, freed = false, sleepers = false;
    if (!m_core->Access([&](SharedObject& s) {
          if (Atomic(s.owner).load() != me) return;
          released = true;
          const std::uint32_t count = Atomic(s.recursion).load();
          if (count > 1) {
            Atomic(s.recursion).store(count - 1);
            return;
          }
          Atomic(s.recursion).store(0);
          Atomic(s.owner).store(0);
          freed = true;
          sleepers = ObjectCore::Bump(s);
        }))
      return false;
    if (freed) m_core->Wake(sleepers);
    return released;
  }
  ObjectCore& Core() override { return *m_core; }

 private:
  std::unique_ptr<ObjectCore> m_core;
};

struct Creation {
  bool create = false;
  bool manualReset = false;
  bool initialState = false;  // event: signalled; mutex: owned by the caller
  ObjectSecurity security = ObjectSecurity::CreatorAndAdministrators;
};

std::string CreatorOf(const SharedObject& s) {
  return std::string(s.creator, std::min<std::uint32_t>(s.creatorLength, kMaxCreatorName));
}

// Whether the calling user may open an existing machine-wide object. The
// file's mode already keeps other real users out; inside a machine root,
// where users are names of one real user, the creator's name decides.
bool MayOpen(const SharedObject& s) {
  if (s.everyUser != 0) return true;
  Identity& identity = Identity::Default();
  return EqualsNoCase(CreatorOf(s), identity.CurrentUserName()) || identity.IsAdministrator();
}

// Whether an existing machine-wide object was made by root, an administrator
// or the caller (see "Names taken first"). `stored` is its page, when it has one.
bool MadeByTrustedCreator(const struct stat& st, const Namespace& ns, const SharedObject* stored) {
  if (st.st_uid != 0 && st.st_uid != ns.trustedOwner && st.st_uid != ::geteuid()) return false;
  if (!InMachineRoot() || !stored) return true;
  Identity& identity = Identity::Default();
  const std::string creator = CreatorOf(*stored);
  return EqualsNoCase(creator, identity.CurrentUserName()) || identity.IsUserAdministrator(creator);
}

std::unique_ptr<ObjectCore> OpenObject(const std::string& name, std::uint32_t kind, const Creation& how,
                                       OpenResult& result) {
  result = OpenResult::Failed;
  const auto parsed = ParseName(name);
  if (!parsed) {
    result = OpenResult::InvalidName;
    return nullptr;
  }
  const Namespace ns = parsed->global ? GlobalNamespace() : LocalNamespace();
  if (ns.folder.empty()) return nullptr;
  // A user's own objects are that user's only, whatever was asked.
  const bool everyUser = ns.machineWide && how.security == ObjectSecurity::EveryUser;
  const mode_t mode = everyUser ? 0666 : 0600;
  const std::string path = ns.folder + ns.prefix + FileNameFor(parsed->base);
  const std::string creator = Identity::Default().CurrentUserName();
  const bool replaceUntrusted = how.create && ns.machineWide && Identity::Default().IsAdministrator();

  for (int attempt = 0; attempt < 8; ++attempt) {
    detail::UniqueFd fd(::open(path.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
    if (!fd) {
      if (errno == EACCES) {
        result = OpenResult::AccessDenied;
        return nullptr;
      }
      if (errno != ENOENT) return nullptr;  // a link, among others
      if (!how.create) {
        result = OpenResult::NotFound;
        return nullptr;
      }
      fd = detail::UniqueFd(::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, mode));
      if (!fd) {
        if (errno == EEXIST) continue;  // someone else was quicker
        if (errno == EACCES) result = OpenResult::AccessDenied;
        return nullptr;
      }
      if (::fchmod(fd.get(), mode) != 0) return nullptr;
    }
    if (!LockByte(fd.get(), F_WRLCK, kGateByte, kGateWaitMs)) return nullptr;
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return nullptr;
    // Removed or replaced between our open and our gate: look again.
    if (!StillAt(fd.get(), path)) continue;
    // A second name of the file could let a remover of that name pull it away.
    if (st.st_nlink != 1) return nullptr;

    SharedObject stored {};
    const bool hasPage = ::pread(fd.get(), &stored, sizeof stored, 0) == static_cast<ssize_t>(sizeof stored);
    if (replaceUntrusted && !MadeByTrustedCreator(st, ns, hasPage ? &stored : nullptr)) {
      // Someone else took the name first: ours replaces it.
      if (::unlink(path.c_str()) == 0) continue;
      result = OpenResult::AccessDenied;
      return nullptr;
    }

    bool fresh = false;
    if (LockByte(fd.get(), F_WRLCK, kHolderByte, 0)) {
      // Nobody holds the object: the file is new or left over.
      if (!how.create) {
        ::unlink(path.c_str());
        result = OpenResult::NotFound;
        return nullptr;
      }
      if (st.st_size != 0) {
        // A fresh file gets our mode and ownership...
        if (::unlink(path.c_str()) == 0) continue;
        // ...unless it is not ours to remove: clear it in place.
        if (::ftruncate(fd.get(), 0) != 0) return nullptr;
      }
      if (::ftruncate(fd.get(), kPageSize) != 0 || ::fstat(fd.get(), &st) != 0) return nullptr;
      stored = SharedObject{};
      stored.magic = kObjectMagic;
      stored.version = kLayoutVersion;
      stored.kind = kind;
      stored.manualReset = how.manualReset ? 1 : 0;
      stored.signaled = kind == kKindEvent && how.initialState ? 1 : 0;
      if (kind == kKindMutex && how.initialState) {
        stored.owner = CurrentOwnerToken();
        stored.recursion = 1;
      }
      stored.nameLength = static_cast<std::uint32_t>(parsed->base.size());
      std::memcpy(stored.name, parsed->base.data(), parsed->base.size());
      stored.everyUser = everyUser ? 1 : 0;
      stored.creatorLength = static_cast<std::uint32_t>(std::min(creator.size(), kMaxCreatorName));
      std::memcpy(stored.creator, creator.data(), stored.creatorLength);
      if (::pwrite(fd.get(), &stored, sizeof stored, 0) != static_cast<ssize_t>(sizeof stored)) return nullptr;
      fresh = true;
    } else {
      // A page shortened or overwritten by someone who may write it (see
      // State) serves nobody: a create makes a new object in its place where
      // it may remove the name.
      const bool damaged = !hasPage || st.st_size < static_cast<off_t>(kPageSize) || stored.magic != kObjectMagic ||
                           stored.version != kLayoutVersion;
      if (damaged && how.create && ::unlink(path.c_str()) == 0) continue;
      // Another kind under the same name, or another name under the same hash.
      const bool same = !damaged && stored.kind == kind && stored.nameLength == parsed->base.size() &&
                        std::memcmp(stored.name, parsed->base.data(), parsed->base.size()) == 0;
      if (!same || !MayOpen(stored)) {
        if (same) result = OpenResult::AccessDenied;
        return nullptr;
      }
    }
    // Mapped for direct use only when nobody but a trusted user can change
    // the file's size (see State); the decision rests on the file alone.
    const bool othersMayWrite = (st.st_mode & (S_IWGRP | S_IWOTH)) != 0;
    const bool guarded = othersMayWrite || (st.st_uid != 0 && st.st_uid != ns.trustedOwner);
    void* mapped = ::mmap(nullptr, kPageSize, guarded ? PROT_READ : PROT_READ | PROT_WRITE, MAP_SHARED, fd.get(), 0);
    if (mapped == MAP_FAILED) return nullptr;
    // Hold the object for as long as this handle lives (a creator's probe
    // lock turns into the shared one).
    if (!LockByte(fd.get(), F_RDLCK, kHolderByte, 0)) {
      ::munmap(mapped, kPageSize);
      return nullptr;
    }
    result = fresh ? OpenResult::Created : OpenResult::Opened;
    const int raw = fd.release();
    auto core = std::make_unique<ObjectCore>(name, kind, raw, mapped, path, guarded, WakeFor(ns.wakePath));
    // The gate is dropped as the descriptor is kept: the holder lock stays.
    LockByte(raw, F_UNLCK, kGateByte, 0);
    return core;
  }
  return nullptr;
}

// ---- the factory -----------------------------------------------------------

class PosixKernelObjects : public KernelObjects {
 public:
  std::unique_ptr<NamedEvent> CreateEvent(const std::string& name, bool manualReset, bool initialState,
                                          OpenResult* result, ObjectSecurity security) override {
    return MakeEvent(name, {true, manualReset, initialState, security}, result);
  }

  std::unique_ptr<NamedEvent> OpenEvent(const std::string& name, OpenResult* result) override {
    return MakeEvent(name, {}, result);
  }

  std::unique_ptr<NamedEvent> CreateAnonymousEvent(bool manualReset, bool initialState) override {
    return std::make_unique<PosixEvent>(
        std::make_unique<ObjectCore>(kKindEvent, manualReset, initialState, WakeFor(std::string())));
  }

  std::unique_ptr<NamedMutex> CreateMutex(const std::string& name, bool initialOwner, OpenResult* result,
                                          ObjectSecurity security) override {
    return MakeMutex(name, {true, false, initialOwner, security}, result);
  }

  std::unique_ptr<NamedMutex> OpenMutex(const std::string& name, OpenResult* result) override {
    return MakeMutex(name, {}, result);
  }

  WaitAnyResult WaitAny(const std::vector<Waitable*>& objects, std::uint32_t timeoutMs) override {
    if (objects.empty() || objects.size() > kMaxWaitObjects) return {};
    std::vector<ObjectCore*> cores;
    cores.reserve(objects.size());
    for (Waitable* w : objects) {
      auto* p = dynamic_cast<PosixObject*>(w);
      if (!p) return {};
      cores.push_back(&p->Core());
    }
    return WaitOn(cores.data(), cores.size(), timeoutMs);
  }

 private:
  static std::unique_ptr<NamedEvent> MakeEvent(const std::string& name, const Creation& how, OpenResult* result) {
    OpenResult r;
    auto core = OpenObject(name, kKindEvent, how, r);
    if (result) *result = r;
    return core ? std::make_unique<PosixEvent>(std::move(core)) : nullptr;
  }

  static std::unique_ptr<NamedMutex> MakeMutex(const std::string& name, const Creation& how, OpenResult* result) {
    OpenResult r;
    auto core = OpenObject(name, kKindMutex, how, r);
    if (result) *result = r;
    return core ? std::make_unique<PosixMutex>(std::move(core)) : nullptr;
  }
};

}  // namespace

KernelObjects& KernelObjects::Default() {
  static PosixKernelObjects objects;
  return objects;
}

}  // namespace os
