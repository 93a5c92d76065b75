// Named events and mutexes across real processes (tests/os/child_kernel). Processes are started and killed with POSIX calls
// here: killing a holder outright is the behaviour under test.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "KernelObjects.h"
#include "MachineRoot.h"
#include "OtherThread.h"

extern char** environ;

namespace {

using os::OpenResult;
using os::WaitResult;
using namespace std::chrono_literals;

constexpr int kLineTimeoutMs = 10000;

// A child_kernel process with its standard output on a pipe. Killed and
// reaped at the end of the test whatever happened.
class Child {
 public:
  explicit Child(const std::vector<std::string>& commands, const std::string& user = {}) {
    const std::string program = velotest::TestBinDir() + "os/child_kernel";
    std::vector<std::string> args{program};
    args.insert(args.end(), commands.begin(), commands.end());
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) {
      if (!user.empty() && std::strncmp(*e, "VELO_USER=", 10) == 0) continue;
      env.emplace_back(*e);
    }
    if (!user.empty()) env.push_back("VELO_USER=" + user);

    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
    std::vector<char*> argv, envp;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    if (::posix_spawn(&m_pid, program.c_str(), &actions, nullptr, argv.data(), envp.data()) != 0) m_pid = -1;
    posix_spawn_file_actions_destroy(&actions);
    ::close(fds[1]);
    m_fd = fds[0];
  }

  ~Child() {
    Kill();
    Reap();
    if (m_fd >= 0) ::close(m_fd);
  }

  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  bool started() const { return m_pid > 0; }

  // The next line the child prints; empty on time-out or end of output.
  std::string ReadLine() {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kLineTimeoutMs);
    for (;;) {
      if (auto nl = m_buffer.find('\n'); nl != std::string::npos) {
        std::string line = m_buffer.substr(0, nl);
        m_buffer.erase(0, nl + 1);
        return line;
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0 || m_fd < 0) return {};
      pollfd p{m_fd, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
      char buf[256];
      const ssize_t n = ::read(m_fd, buf, sizeof buf);
      if (n <= 0) return {};
      m_buffer.append(buf, static_cast<std::size_t>(n));
    }
  }

  // The next lines, in order.
  std::vector<std::string> ReadLines(std::size_t count) {
    std::vector<std::string> lines;
    for (std::size_t i = 0; i < count; ++i) lines.push_back(ReadLine());
    return lines;
  }

  // SIGKILL without reaping: the child stays a zombie until Reap.
  void Kill() {
    if (m_pid > 0 && !m_reaped) ::kill(m_pid, SIGKILL);
  }
  void Reap() {
    if (m_pid > 0 && !m_reaped) {
      ::waitpid(m_pid, nullptr, 0);
      m_reaped = true;
    }
  }

 private:
  pid_t m_pid = -1;
  int m_fd = -1;
  bool m_reaped = false;
  std::string m_buffer;
};

using ostest::OnOtherThread;

class KernelObjectsAcrossProcesses : public ::testing::Test {
 protected:
  velotest::MachineRoot root;
  os::KernelObjects& k = os::KernelObjects::Default();
};

// ---- across processes -----------------------------------------------------------

TEST_F(KernelObjectsAcrossProcesses, EventsSignalAcrossProcesses) {
  auto ping = k.CreateEvent("Global\\ping", false, false);
  auto pong = k.CreateEvent("Global\\pong", false, false);
  auto idle = k.CreateEvent("idle", false, false);
  ASSERT_TRUE(ping && pong && idle);
  Child child({"open-event", "Global\\ping", "open-event", "Global\\pong", "say", "ready",  //
               "wait", "Global\\ping", "10000", "set", "Global\\pong",                     //
               "wait", "Global\\ping", "10000", "set", "Global\\pong"});
  ASSERT_TRUE(child.started());
  EXPECT_EQ(child.ReadLines(3), (std::vector<std::string>{"opened", "opened", "ready"}));

  ping->Set();
  EXPECT_EQ(pong->Wait(kLineTimeoutMs), WaitResult::Signaled);
  EXPECT_EQ(child.ReadLines(2), (std::vector<std::string>{"signaled", "set"}));

  // The same through a wait on several objects.
  ping->Set();
  const auto r = k.WaitAny({idle.get(), pong.get()}, kLineTimeoutMs);
  EXPECT_EQ(r.result, WaitResult::Signaled);
  EXPECT_EQ(r.index, 1u);
  EXPECT_EQ(child.ReadLines(2), (std::vector<std::string>{"signaled", "set"}));
}

TEST_F(KernelObjectsAcrossProcesses, WaitAnyWithoutTheSharedWakeWordStillSeesOtherProcesses) {
  // The machine-wide wake word cannot be had (its file is taken by a folder):
  // a wait on several objects must still notice another process's Set.
  ASSERT_EQ(::mkdir((root.path() + "run").c_str(), 0755), 0);
  ASSERT_EQ(::mkdir((root.path() + "run/objects").c_str(), 01777), 0);
  ASSERT_EQ(::mkdir((root.path() + "run/objects/.wake").c_str(), 0755), 0);
  auto idle = k.CreateEvent("Global\\nowake-idle", false, false);
  auto go = k.CreateEvent("Global\\nowake-go", true, false);
  ASSERT_TRUE(idle && go);
  // Once the wait below sleeps (after the child's own 300 ms wait), the child
  // signals `go` for two seconds: a waiter that is never woken misses it.
  Child child({"open-event", "Global\\nowake-go", "open-event", "Global\\nowake-idle", "say", "ready",
               "wait", "Global\\nowake-idle", "300", "set", "Global\\nowake-go",
               "wait", "Global\\nowake-idle", "2000", "reset", "Global\\nowake-go", "sleep"});
  ASSERT_TRUE(child.started());
  EXPECT_EQ(child.ReadLines(3), (std::vector<std::string>{"opened", "opened", "ready"}));
  const auto r = k.WaitAny({idle.get(), go.get()}, kLineTimeoutMs);
  EXPECT_EQ(r.result, WaitResult::Signaled);
  EXPECT_EQ(r.index, 1u);
}

TEST_F(KernelObjectsAcrossProcesses, MutexHeldByAnotherProcessIsReleasedOrAbandoned) {
  enum class End { Release, KillBeforeWait, KillDuringWait };
  struct Case {
    const char* label;
    End end;
    WaitResult expected;
  } cases[] = {
      {"released", End::Release, WaitResult::Signaled},
      {"killed before the wait", End::KillBeforeWait, WaitResult::Abandoned},
      {"killed during the wait", End::KillDuringWait, WaitResult::Abandoned},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    auto go = k.CreateEvent("Global\\go", false, false);
    auto idle = k.CreateEvent("Global\\idle", false, false);
    ASSERT_TRUE(go && idle);
    Child child({"create-mutex", "Global\\held", "own", "open-event", "Global\\go", "say", "ready",  //
                 "wait", "Global\\go", "10000", "release", "Global\\held", "sleep"});
    ASSERT_TRUE(child.started());
    ASSERT_EQ(child.ReadLines(3), (std::vector<std::string>{"created", "opened", "ready"}));

    OpenResult r;
    auto held = k.CreateMutex("Global\\held", true, &r);
    ASSERT_TRUE(held);
    EXPECT_EQ(r, OpenResult::Opened);
    EXPECT_EQ(held->Wait(0), WaitResult::Timeout);

    std::thread ender;
    WaitResult got = WaitResult::Failed;
    switch (c.end) {
      case End::Release:
        go->Set();
        got = held->Wait(kLineTimeoutMs);
        EXPECT_EQ(child.ReadLines(2), (std::vector<std::string>{"signaled", "released"}));
        break;
      case End::KillBeforeWait:
        child.Kill();  // not reaped: the owner is a zombie during the wait
        got = held->Wait(kLineTimeoutMs);
        break;
      case End::KillDuringWait: {
        ender = std::thread([&] {
          std::this_thread::sleep_for(150ms);
          child.Kill();
          child.Reap();
        });
        const auto any = k.WaitAny({idle.get(), held.get()}, kLineTimeoutMs);
        got = any.result;
        EXPECT_EQ(any.index, 1u);
        ender.join();
        break;
      }
    }
    EXPECT_EQ(got, c.expected);
    EXPECT_TRUE(held->Release()) << "the waiter owns the mutex";
    EXPECT_FALSE(held->Release());
  }
}

TEST_F(KernelObjectsAcrossProcesses, ObjectsEndWithTheirLastHoldingProcess) {
  Child child({"create-event", "Global\\doomed", "manual", "set", "create-mutex", "doomed-mutex", "own",  //
               "create-event", "Global\\closed", "auto", "unset", "close", "Global\\closed", "say", "ready",
               "sleep"});
  ASSERT_TRUE(child.started());
  ASSERT_EQ(child.ReadLines(5), (std::vector<std::string>{"created", "created", "created", "closed", "ready"}));

  OpenResult r;
  EXPECT_EQ(k.OpenEvent("Global\\closed", &r), nullptr) << "closed by its only holder";
  EXPECT_EQ(r, OpenResult::NotFound);
  {
    auto seen = k.OpenEvent("Global\\doomed", &r);
    ASSERT_TRUE(seen);
    EXPECT_EQ(r, OpenResult::Opened);
    EXPECT_TRUE(seen->IsSet());
    EXPECT_TRUE(k.OpenMutex("doomed-mutex", &r));
  }

  child.Kill();
  child.Reap();
  EXPECT_EQ(k.OpenEvent("Global\\doomed", &r), nullptr);
  EXPECT_EQ(r, OpenResult::NotFound);
  EXPECT_EQ(k.OpenMutex("doomed-mutex", &r), nullptr);
  EXPECT_EQ(r, OpenResult::NotFound);

  auto again = k.CreateEvent("Global\\doomed", true, false, &r);
  ASSERT_TRUE(again);
  EXPECT_EQ(r, OpenResult::Created);
  EXPECT_FALSE(again->IsSet()) << "fresh state, not the dead holder's";
  auto mutex = k.CreateMutex("doomed-mutex", false, &r);
  ASSERT_TRUE(mutex);
  EXPECT_EQ(r, OpenResult::Created);
  EXPECT_EQ(mutex->Wait(0), WaitResult::Signaled) << "a new mutex is free, not abandoned";
}

TEST_F(KernelObjectsAcrossProcesses, AForkedChildIsNeitherTheOwnerNorTheLastHolder) {
  auto event = k.CreateEvent("Global\\forked", true, false);
  auto mutex = k.CreateMutex("forked-mutex", true);
  ASSERT_TRUE(event && mutex);
  const pid_t pid = ::fork();
  if (pid == 0) {
    // The child's thread inherits the parent thread's memory, not its ownership.
    const bool ok = mutex->Wait(0) == WaitResult::Timeout && !mutex->Release();
    event.reset();  // its copies close without ending the parent's objects
    mutex.reset();
    ::_exit(ok ? 0 : 1);
  }
  ASSERT_GT(pid, 0);
  int status = -1;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  OpenResult r;
  EXPECT_TRUE(k.OpenEvent("Global\\forked", &r));
  EXPECT_EQ(r, OpenResult::Opened);
  EXPECT_TRUE(k.OpenMutex("forked-mutex", &r));
  EXPECT_EQ(r, OpenResult::Opened);
  EXPECT_TRUE(mutex->Release());
}

TEST_F(KernelObjectsAcrossProcesses, LocalNamesBelongToOneUserGlobalNamesToWhomTheCreatorSays) {
  auto global = k.CreateEvent("Global\\for-all", true, false, nullptr, os::ObjectSecurity::EveryUser);
  auto mine = k.CreateEvent("Global\\for-me-and-admins", true, false);
  auto local = k.CreateEvent("Local\\for-me", true, false);
  ASSERT_TRUE(global && mine && local);

  Child other({"open-event", "Global\\for-all", "set", "Global\\for-all", "open-event", "Global\\for-me-and-admins",
               "open-event", "Local\\for-me", "open-event", "for-me", "create-event", "for-me", "manual", "unset"},
              "someone-else");
  ASSERT_TRUE(other.started());
  EXPECT_EQ(other.ReadLines(6),
            (std::vector<std::string>{"opened", "set", "denied", "notfound", "notfound", "created"}));
  EXPECT_TRUE(global->IsSet());

  Child same({"open-event", "for-me", "set", "for-me", "open-event", "Global\\for-me-and-admins"}, root.user());
  ASSERT_TRUE(same.started());
  EXPECT_EQ(same.ReadLines(3), (std::vector<std::string>{"opened", "set", "opened"}));
  EXPECT_TRUE(local->IsSet());

  root.SetAdministrators({"an-admin"});
  Child admin({"open-event", "Global\\for-me-and-admins"}, "an-admin");
  ASSERT_TRUE(admin.started());
  EXPECT_EQ(admin.ReadLines(1), (std::vector<std::string>{"opened"}));
}

// Whoever controls the machine-wide folder could remove or replace every
// user's objects: a folder that is not root's (or the machine root's owner's),
// is writable by others without the sticky rule, or is a link is refused.
// A user's own and anonymous objects never need it.
TEST_F(KernelObjectsAcrossProcesses, AnUntrustedMachineWideFolderIsRefused) {
  const std::string run = root.path() + "run";
  const std::string objects = run + "/objects";
  const std::string elsewhere = root.path() + "elsewhere";
  ASSERT_EQ(::mkdir(run.c_str(), 0755), 0);
  ASSERT_EQ(::mkdir(elsewhere.c_str(), 01777), 0);
  struct Case {
    const char* label;
    std::function<bool()> make;
  };
  const std::vector<Case> cases = {
      {"writable without the sticky rule", [&] { return ::mkdir(objects.c_str(), 0777) == 0 && ::chmod(objects.c_str(), 0777) == 0; }},
      {"a link", [&] { return ::symlink(elsewhere.c_str(), objects.c_str()) == 0; }},
      {"another user's", [&] {
         return ::geteuid() == 0 && ::mkdir(objects.c_str(), 01777) == 0 && ::chown(objects.c_str(), 65534, 65534) == 0;
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    ::rmdir(objects.c_str());
    ::unlink(objects.c_str());
    if (!c.make()) continue;  // "another user's" needs root
    OpenResult r = OpenResult::Created;
    EXPECT_FALSE(k.CreateEvent("Global\\refused", true, false, &r));
    EXPECT_EQ(r, OpenResult::Failed);
    EXPECT_FALSE(k.CreateMutex("Global\\refused-mutex", false, &r));
    EXPECT_TRUE(k.CreateEvent("Local\\still-fine", true, false));
    EXPECT_TRUE(k.CreateAnonymousEvent(true, false));
  }
  EXPECT_NE(::access((elsewhere + "/o.refused").c_str(), F_OK), 0);

  // Local and anonymous objects alone never create the machine-wide folder.
  ::rmdir(objects.c_str());
  ::unlink(objects.c_str());
  auto local = k.CreateEvent("Local\\alone", true, false);
  auto anonymous = k.CreateAnonymousEvent(false, false);
  ASSERT_TRUE(local && anonymous);
  EXPECT_EQ(k.WaitAny({local.get(), anonymous.get()}, 0).result, WaitResult::Timeout);
  struct stat st {};
  EXPECT_NE(::lstat(objects.c_str(), &st), 0);
}

TEST_F(KernelObjectsAcrossProcesses, GlobalNamesWorkAcrossRealUsers) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run a child as another user";
  ::chmod(root.path().c_str(), 0755);  // let the other user reach the runtime folder
  auto fromRoot = k.CreateEvent("Global\\cross-user", true, false, nullptr, os::ObjectSecurity::EveryUser);
  auto guard = k.CreateMutex("Global\\cross-user-mutex", false, nullptr, os::ObjectSecurity::EveryUser);
  ASSERT_TRUE(fromRoot && guard);
  ASSERT_EQ(guard->Wait(0), WaitResult::Signaled);

  Child child({"as-uid", "65534", "open-event", "Global\\cross-user", "set", "Global\\cross-user",
               "create-event", "Global\\from-user", "manual", "set", "open-mutex", "Global\\cross-user-mutex",
               "wait", "Global\\cross-user-mutex", "0", "say", "ready", "sleep"});
  ASSERT_TRUE(child.started());
  EXPECT_EQ(child.ReadLines(7),
            (std::vector<std::string>{"as-uid", "opened", "set", "created", "opened", "timeout", "ready"}));
  EXPECT_TRUE(fromRoot->IsSet());
  OpenResult r;
  auto fromUser = k.OpenEvent("Global\\from-user", &r);
  ASSERT_TRUE(fromUser);
  EXPECT_EQ(r, OpenResult::Opened);
  EXPECT_TRUE(fromUser->IsSet());
}

// Another real user may open only what its creator allows, can neither
// remove nor replace another user's object, and cannot stop others' creates
// and opens by holding a lock.
TEST_F(KernelObjectsAcrossProcesses, AnotherRealUserCannotTakeOverMachineWideObjects) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run a child as another user";
  ::chmod(root.path().c_str(), 0755);  // let the other user reach the runtime folder
  auto privateEvent = k.CreateEvent("Global\\root-only", true, false);
  auto privateMutex = k.CreateMutex("Global\\root-only-mutex", true);
  auto shared = k.CreateEvent("Global\\gated", true, false, nullptr, os::ObjectSecurity::EveryUser);
  ASSERT_TRUE(privateEvent && privateMutex && shared);
  const std::string objects = root.path() + "run/objects/";

  Child child({"as-uid", "65534", "open-event", "Global\\root-only", "open-mutex", "Global\\root-only-mutex",
               "create-mutex", "Global\\root-only-mutex", "free", "unlink", objects + "o.root-only-mutex",
               "unlink", objects + "o.gated", "lock-file", objects + ".lock", "lock-file", objects + "o.gated",
               "say", "ready", "sleep"});
  ASSERT_TRUE(child.started());
  EXPECT_EQ(child.ReadLines(9), (std::vector<std::string>{"as-uid", "denied", "denied", "denied", "refused",
                                                          "refused", "locked", "locked", "ready"}));
  // The mutex is still the one root holds.
  EXPECT_EQ(OnOtherThread([&] {
              auto again = k.OpenMutex("Global\\root-only-mutex");
              return again ? again->Wait(0) : WaitResult::Failed;
            }),
            WaitResult::Timeout);
  // Other objects are created at once; the gated one is given up after a bounded wait.
  OpenResult r;
  EXPECT_TRUE(k.CreateEvent("Global\\not-gated", true, false, &r));
  EXPECT_EQ(r, OpenResult::Created);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(k.OpenEvent("Global\\gated", &r));
  EXPECT_EQ(r, OpenResult::Failed);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 20s);
  EXPECT_TRUE(shared->Set());
}

// An object whose file another user may write can be shortened by that user
// at any moment: its holders neither crash (a mapped page past the end of a
// file is a SIGBUS) nor take the damage for a state; they report a failure.
TEST_F(KernelObjectsAcrossProcesses, ObjectsShortenedByAnotherUserFailWithoutCrashingTheirHolders) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run a child as another user";
  ::chmod(root.path().c_str(), 0755);  // let the other user reach the runtime folder
  root.SetAdministrators({root.user()});
  const std::string objects = root.path() + "run/objects/";
  auto event = k.CreateEvent("Global\\for-all", false, false, nullptr, os::ObjectSecurity::EveryUser);
  auto mutex = k.CreateMutex("Global\\for-all-mutex", false, nullptr, os::ObjectSecurity::EveryUser);
  auto rootOnly = k.CreateEvent("Global\\root-only", true, true);
  ASSERT_TRUE(event && mutex && rootOnly);
  ASSERT_TRUE(event->Set());
  // The other user's own object, opened here with administrator rights.
  Child maker({"as-uid", "65534", "create-event", "Global\\users", "manual", "set", "say", "ready", "sleep"});
  ASSERT_TRUE(maker.started());
  ASSERT_EQ(maker.ReadLines(3), (std::vector<std::string>{"as-uid", "created", "ready"}));
  auto users = k.OpenEvent("Global\\users");
  ASSERT_TRUE(users);
  EXPECT_TRUE(users->IsSet());

  Child child({"as-uid", "65534", "truncate", objects + "o.for-all", "truncate", objects + "o.for-all-mutex",
               "truncate", objects + "o.users", "truncate", objects + "o.root-only"});
  ASSERT_TRUE(child.started());
  EXPECT_EQ(child.ReadLines(5),
            (std::vector<std::string>{"as-uid", "truncated", "truncated", "truncated", "refused"}));

  EXPECT_FALSE(event->IsSet());
  EXPECT_FALSE(event->Set());
  EXPECT_FALSE(event->Reset());
  EXPECT_EQ(event->Wait(0), WaitResult::Failed);
  EXPECT_EQ(event->Wait(200), WaitResult::Failed);
  EXPECT_EQ(mutex->Wait(200), WaitResult::Failed);
  EXPECT_FALSE(mutex->Release());
  EXPECT_FALSE(users->IsSet());
  EXPECT_EQ(k.WaitAny({users.get(), rootOnly.get()}, 0).result, WaitResult::Failed);
  EXPECT_TRUE(rootOnly->IsSet());
  EXPECT_EQ(rootOnly->Wait(0), WaitResult::Signaled);

  // A create makes a working object in the damaged one's place.
  OpenResult r = OpenResult::Failed;
  auto renewed = k.CreateEvent("Global\\for-all", false, false, &r, os::ObjectSecurity::EveryUser);
  ASSERT_TRUE(renewed);
  EXPECT_EQ(r, OpenResult::Created);
  EXPECT_TRUE(renewed->Set());
  EXPECT_EQ(renewed->Wait(0), WaitResult::Signaled);
  EXPECT_FALSE(event->IsSet());  // the old handle stays with the damaged one
}

// Every user may create a Global name, so another user may make the name a
// service is about to create. An administrator's create does not open such an
// object: it takes the name over, and every later open reaches its object.
TEST_F(KernelObjectsAcrossProcesses, AnAdministratorsCreateReplacesANameAnotherUserTookFirst) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run a child as another user";
  ::chmod(root.path().c_str(), 0755);  // let the other user reach the runtime folder
  root.SetAdministrators({root.user()});
  auto folderMaker = k.CreateEvent("Global\\first", true, false);  // the machine-wide folder is root's to make
  ASSERT_TRUE(folderMaker);
  Child squatter({"as-uid", "65534", "create-shared-event", "Global\\service-event", "manual", "unset",
                  "create-shared-mutex", "Global\\service-mutex", "own", "say", "ready", "wait",
                  "Global\\service-event", "3000", "say", "done"});
  ASSERT_TRUE(squatter.started());
  ASSERT_EQ(squatter.ReadLines(4), (std::vector<std::string>{"as-uid", "created", "created", "ready"}));

  OpenResult r = OpenResult::Failed;
  auto event = k.CreateEvent("Global\\service-event", true, false, &r, os::ObjectSecurity::EveryUser);
  ASSERT_TRUE(event);
  EXPECT_EQ(r, OpenResult::Created);
  auto mutex = k.CreateMutex("Global\\service-mutex", false, &r);
  ASSERT_TRUE(mutex);
  EXPECT_EQ(r, OpenResult::Created);
  EXPECT_EQ(mutex->Wait(0), WaitResult::Signaled);  // not the one the squatter owns
  struct stat st {};
  ASSERT_EQ(::stat((root.path() + "run/objects/o.service-event").c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 0u);

  // Another user's process now opens and sets the administrator's event; the
  // squatter's own object is no longer reachable by name and stays unset.
  Child user({"as-uid", "65534", "open-event", "Global\\service-event", "set", "Global\\service-event"});
  ASSERT_TRUE(user.started());
  EXPECT_EQ(user.ReadLines(3), (std::vector<std::string>{"as-uid", "opened", "set"}));
  EXPECT_EQ(event->Wait(5000), WaitResult::Signaled);
  EXPECT_EQ(squatter.ReadLine(), "timeout");

  // An ordinary user's create still opens the object it finds.
  root.SetAdministrators({});
  auto again = k.CreateEvent("Global\\service-event", true, false, &r, os::ObjectSecurity::EveryUser);
  ASSERT_TRUE(again);
  EXPECT_EQ(r, OpenResult::Opened);
}

}  // namespace
