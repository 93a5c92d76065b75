// A process for the named kernel object tests. It runs the commands of its
// argument list in order and prints one line per command:
//
//   create-event NAME manual|auto set|unset   created | opened | invalid | notfound | denied | failed
//   open-event NAME                           (same)
//   create-mutex NAME own|free                (same)
//   create-shared-event, create-shared-mutex  as above, openable by every user
//   open-mutex NAME                           (same)
//   set NAME | reset NAME                     set | reset
//   wait NAME MS                              signaled | abandoned | timeout | failed
//   release NAME                              released | not-owner
//   close NAME                                closed
//   say TEXT                                  TEXT
//   as-uid UID                                as-uid (drops to that user and group id)
//   unlink PATH                               unlinked | refused
//   truncate PATH                             truncated | refused (shortens the file to nothing)
//   lock-file PATH                            locked | failed (creates it; holds an flock and the
//                                             record lock of its first byte, as openers take them)
//   sleep                                     nothing: waits to be killed (ends by itself after 60 s)

#include <chrono>
#include <cstdio>
#include <iostream>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include "KernelObjects.h"

namespace {

std::string Text(os::OpenResult r) {
  switch (r) {
    case os::OpenResult::Created: return "created";
    case os::OpenResult::Opened: return "opened";
    case os::OpenResult::NotFound: return "notfound";
    case os::OpenResult::InvalidName: return "invalid";
    case os::OpenResult::AccessDenied: return "denied";
    case os::OpenResult::Failed: return "failed";
  }
  return "?";
}

std::string Text(os::WaitResult r) {
  switch (r) {
    case os::WaitResult::Signaled: return "signaled";
    case os::WaitResult::Abandoned: return "abandoned";
    case os::WaitResult::Timeout: return "timeout";
    case os::WaitResult::Failed: return "failed";
  }
  return "?";
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  auto& k = os::KernelObjects::Default();
  std::map<std::string, std::unique_ptr<os::NamedEvent>> events;
  std::map<std::string, std::unique_ptr<os::NamedMutex>> mutexes;
  auto need = [&](std::size_t i, std::size_t n) {
    if (i + n >= args.size() + 1) {
      std::cout << "bad arguments" << std::endl;
      std::exit(2);
    }
  };

  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& cmd = args[i];
    os::OpenResult r = os::OpenResult::Failed;
    const auto security = cmd.find("-shared-") != std::string::npos ? os::ObjectSecurity::EveryUser
                                                                     : os::ObjectSecurity::CreatorAndAdministrators;
    if (cmd == "create-event" || cmd == "create-shared-event") {
      need(i, 4);
      const std::string name = args[i + 1];
      auto e = k.CreateEvent(name, args[i + 2] == "manual", args[i + 3] == "set", &r, security);
      if (e) events[name] = std::move(e);
      std::cout << Text(r) << std::endl;
      i += 3;
    } else if (cmd == "open-event") {
      need(i, 2);
      auto e = k.OpenEvent(args[i + 1], &r);
      if (e) events[args[i + 1]] = std::move(e);
      std::cout << Text(r) << std::endl;
      i += 1;
    } else if (cmd == "create-mutex" || cmd == "create-shared-mutex") {
      need(i, 3);
      auto m = k.CreateMutex(args[i + 1], args[i + 2] == "own", &r, security);
      if (m) mutexes[args[i + 1]] = std::move(m);
      std::cout << Text(r) << std::endl;
      i += 2;
    } else if (cmd == "open-mutex") {
      need(i, 2);
      auto m = k.OpenMutex(args[i + 1], &r);
      if (m) mutexes[args[i + 1]] = std::move(m);
      std::cout << Text(r) << std::endl;
      i += 1;
    } else if (cmd == "set" || cmd == "reset") {
      need(i, 2);
      auto it = events.find(args[i + 1]);
      const bool ok = it != events.end() && (cmd == "set" ? it->second->Set() : it->second->Reset());
      std::cout << (ok ? cmd : "failed") << std::endl;
      i += 1;
    } else if (cmd == "wait") {
      need(i, 3);
      const std::string& name = args[i + 1];
      const auto ms = static_cast<std::uint32_t>(std::stoul(args[i + 2]));
      os::Waitable* w = nullptr;
      if (auto it = events.find(name); it != events.end()) w = it->second.get();
      if (auto it = mutexes.find(name); it != mutexes.end()) w = it->second.get();
      std::cout << (w ? Text(w->Wait(ms)) : "failed") << std::endl;
      i += 2;
    } else if (cmd == "release") {
      need(i, 2);
      auto it = mutexes.find(args[i + 1]);
      std::cout << (it != mutexes.end() && it->second->Release() ? "released" : "not-owner") << std::endl;
      i += 1;
    } else if (cmd == "close") {
      need(i, 2);
      events.erase(args[i + 1]);
      mutexes.erase(args[i + 1]);
      std::cout << "closed" << std::endl;
      i += 1;
    } else if (cmd == "say") {
      need(i, 2);
      std::cout << args[i + 1] << std::endl;
      i += 1;
    } else if (cmd == "as-uid") {
      need(i, 2);
      const auto id = static_cast<uid_t>(std::stoul(args[i + 1]));
      if (::setgid(id) != 0 || ::setuid(id) != 0) {
        std::cout << "failed" << std::endl;
        return 1;
      }
      std::cout << "as-uid" << std::endl;
      i += 1;
    } else if (cmd == "unlink") {
      need(i, 2);
      std::cout << (::unlink(args[i + 1].c_str()) == 0 ? "unlinked" : "refused") << std::endl;
      i += 1;
    } else if (cmd == "truncate") {
      need(i, 2);
      std::cout << (::truncate(args[i + 1].c_str(), 0) == 0 ? "truncated" : "refused") << std::endl;
      i += 1;
    } else if (cmd == "lock-file") {
      need(i, 2);
      // Kept open (and locked) until the process ends.
      const int fd = ::open(args[i + 1].c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
      struct flock first {};
      first.l_type = F_WRLCK;
      first.l_whence = SEEK_SET;
      first.l_len = 1;
      const bool ok = fd >= 0 && ::flock(fd, LOCK_EX | LOCK_NB) == 0 && ::fcntl(fd, F_OFD_SETLK, &first) == 0;
      std::cout << (ok ? "locked" : "failed") << std::endl;
      i += 1;
    } else if (cmd == "sleep") {
      std::this_thread::sleep_for(std::chrono::seconds(60));
      return 3;
    } else {
      std::cout << "unknown command " << cmd << std::endl;
      return 2;
    }
  }
  return 0;
}
