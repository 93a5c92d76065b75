#pragma once
// Spawn attributes that every program we start gets: no blocked signals and
// default handlers (whatever the starting thread had set), and optionally a
// session of its own so that it outlives a terminal or its starter's group.

#include <signal.h>
#include <spawn.h>

namespace os::detail {

class CleanSpawnAttributes {
 public:
  explicit CleanSpawnAttributes(bool ownSession) {
    posix_spawnattr_init(&m_attr);
    sigset_t none, all;
    sigemptyset(&none);
    sigfillset(&all);
    posix_spawnattr_setsigmask(&m_attr, &none);
    posix_spawnattr_setsigdefault(&m_attr, &all);
    posix_spawnattr_setflags(&m_attr, static_cast<short>(POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF |
                                                         (ownSession ? POSIX_SPAWN_SETSID : 0)));
  }
  ~CleanSpawnAttributes() { posix_spawnattr_destroy(&m_attr); }
  CleanSpawnAttributes(const CleanSpawnAttributes&) = delete;
  CleanSpawnAttributes& operator=(const CleanSpawnAttributes&) = delete;

  const posix_spawnattr_t* get() const { return &m_attr; }

 private:
  posix_spawnattr_t m_attr;
};

}  // namespace os::detail
