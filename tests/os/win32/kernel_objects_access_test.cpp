// Windows only: the access lists that machine-wide events and mutexes get.
// Under Wine there is one user, so a second user's open cannot be tried;
// the lists the system keeps are read back instead.

#include <gtest/gtest.h>

#include <random>
#include <string>

#include "KernelObjects.h"
#include "MachineRoot.h"
#include "win32/Win32Detail.h"

namespace {

// Who counts as "every user" and what they may then do.
const char* const kEveryUserSids[] = {"S-1-1-0", "S-1-5-11", "S-1-5-32-545", "S-1-5-4"};  // WD AU BU IU
const char* const kSystem = "S-1-5-18";
const char* const kAdministrators = "S-1-5-32-544";
constexpr std::uint32_t kSynchronize = 0x00100000;
constexpr std::uint32_t kModifyState = 0x0002;
// Rights that change the object's security or remove its name.
constexpr std::uint32_t kChangeRights = 0x00010000 /* DELETE */ | 0x00040000 /* WRITE_DAC */ |
                                        0x00080000 /* WRITE_OWNER */ | 0x10000000 /* GENERIC_ALL */ |
                                        0x40000000 /* GENERIC_WRITE */;

bool IsEveryUser(const std::string& sid) {
  for (const char* s : kEveryUserSids)
    if (sid == s) return true;
  return false;
}

std::string UniqueName(const std::string& base) {
  std::random_device random;
  return "Global\\velo-" + base + "-" + std::to_string(random());
}

TEST(KernelObjectsAccess, EveryUserObjectsMayBeSetByAllAndChangedOnlyByTheirOwners) {
  auto& k = os::KernelObjects::Default();
  struct Case {
    const char* what;
    bool event;
    os::ObjectSecurity security;
  };
  const Case cases[] = {
      {"every-user event", true, os::ObjectSecurity::EveryUser},
      {"every-user mutex", false, os::ObjectSecurity::EveryUser},
      {"default event", true, os::ObjectSecurity::CreatorAndAdministrators},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string name = UniqueName("access");
    os::OpenResult r = os::OpenResult::Failed;
    std::unique_ptr<os::Waitable> object;
    if (c.event) object = k.CreateEvent(name, true, false, &r, c.security);
    else object = k.CreateMutex(name, false, &r, c.security);
    ASSERT_TRUE(object);
    ASSERT_EQ(r, os::OpenResult::Created);

    const os::detail::AccessList list = os::detail::AccessListOfNamedObject(name);
    ASSERT_TRUE(list.readable);
    // No list at all would let every user do everything, its removal included.
    ASSERT_TRUE(list.present);
    EXPECT_FALSE(list.inherits);
    bool everyUserMaySet = false;
    bool systemMayUse = false;
    for (const auto& e : list.entries) {
      if (!e.allowed) continue;
      if (IsEveryUser(e.sid)) {
        EXPECT_EQ(e.mask & kChangeRights, 0u) << e.sid << " may change or remove it";
        everyUserMaySet |= (e.mask & (kSynchronize | kModifyState)) == (kSynchronize | kModifyState);
      }
      systemMayUse |= e.sid == kSystem;
      if (e.sid != kSystem && e.sid != kAdministrators && !IsEveryUser(e.sid)) {
        // The creator's own entry: it keeps full control of what it made
        // (stored as the generic right or as the object's specific ones).
        EXPECT_NE(e.mask & (0x00040000 | 0x10000000), 0u) << e.sid << " " << std::hex << e.mask;
      }
    }
    EXPECT_TRUE(systemMayUse);
    EXPECT_EQ(everyUserMaySet, c.security == os::ObjectSecurity::EveryUser);

    // Every user's handle sets and waits: ours, opened by name, does too.
    if (c.event) {
      auto opened = k.OpenEvent(name, &r);
      ASSERT_TRUE(opened);
      EXPECT_TRUE(opened->Set());
      EXPECT_EQ(object->Wait(0), os::WaitResult::Signaled);
    }
  }
}

TEST(KernelObjectsAccess, ObjectsOfTheUsersOwnNamespaceKeepTheSystemsDefault) {
  auto& k = os::KernelObjects::Default();
  const std::string name = "velo-local-" + std::to_string(std::random_device()());
  auto event = k.CreateEvent(name, true, false, nullptr, os::ObjectSecurity::EveryUser);
  ASSERT_TRUE(event);
  const os::detail::AccessList list = os::detail::AccessListOfNamedObject(name);
  ASSERT_TRUE(list.readable);
  for (const auto& e : list.entries)
    EXPECT_FALSE(e.allowed && IsEveryUser(e.sid) && (e.mask & kModifyState)) << e.sid;
}

}  // namespace
