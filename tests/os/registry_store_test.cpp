// The POSIX registry store: one file per hive inside the machine root, its
// lock, damaged or odd files, and the hive of the user a thread acts as.

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include "FileSystem.h"
#include "Identity.h"
#include "MachineRoot.h"
#include "Registry.h"

namespace {

using os::Hive;
using os::RegResult;

class RegistryStoreTest : public ::testing::Test {
 protected:
  velotest::MachineRoot root{"alice", true};
  os::Registry& reg = os::Registry::Default();
};

TEST_F(RegistryStoreTest, CurrentUserFollowsTheActingUser) {
  ASSERT_EQ(reg.CreateKey(Hive::CurrentUser, "Software\\Velo")->SetString("Who", "alice"), RegResult::Ok);
  {
    auto as = os::Identity::Default().ActAs("bob");
    ASSERT_TRUE(as);
    EXPECT_FALSE(reg.OpenKey(Hive::CurrentUser, "Software\\Velo"));
    ASSERT_EQ(reg.CreateKey(Hive::CurrentUser, "Software\\Velo")->SetString("Who", "bob"), RegResult::Ok);
  }
  std::string who;
  ASSERT_EQ(reg.OpenKey(Hive::CurrentUser, "Software\\Velo")->QueryString("Who", who), RegResult::Ok);
  EXPECT_EQ(who, "alice");
  EXPECT_TRUE(os::FileExists(root.path() + "registry/users/alice.json"));
  EXPECT_TRUE(os::FileExists(root.path() + "registry/users/bob.json"));
}

TEST_F(RegistryStoreTest, DamagedStoreFailsAndIsKept) {
  const std::string file = root.path() + "registry/HKLM.json";
  const std::string damaged = "{\"name\": \"\", \"keys\": [";
  velotest::Spit(file, damaged);
  RegResult r = RegResult::Ok;
  EXPECT_FALSE(reg.OpenKey(Hive::LocalMachine, "Software", 0, &r));
  EXPECT_EQ(r, RegResult::Failed);
  EXPECT_FALSE(reg.CreateKey(Hive::LocalMachine, "Software", 0, nullptr, &r));
  EXPECT_EQ(r, RegResult::Failed);
  EXPECT_EQ(reg.DeleteTree(Hive::LocalMachine, "Software"), RegResult::Failed);
  EXPECT_EQ(velotest::Slurp(file), damaged);
  // The user's hive is a separate store and still works.
  EXPECT_TRUE(reg.CreateKey(Hive::CurrentUser, "Software"));
  const std::string user = root.path() + "registry/users/alice.json";
  velotest::Spit(user, "[1, 2]");
  EXPECT_FALSE(reg.OpenKey(Hive::CurrentUser, "Software", 0, &r));
  EXPECT_EQ(r, RegResult::Failed);
  EXPECT_EQ(velotest::Slurp(user), "[1, 2]");
}

// Stores nested far deeper than any key path, or merely odd, fail like any
// damaged store: never an abort, never overwritten.
TEST_F(RegistryStoreTest, DeepOrOddStoresFailCleanly) {
  const std::string file = root.path() + "registry/HKLM.json";
  const std::vector<std::string> stores = {
      std::string(5000, '[') + std::string(5000, ']'),
      "{\"name\":\"\",\"values\":[],\"keys\":" + std::string(5000, '[') + std::string(5000, ']') + "}",
      "{\"name\":\"\",\"values\":[],\"keys\":[]} trailing",
  };
  for (const auto& store : stores) {
    SCOPED_TRACE(store.substr(0, 60));
    velotest::Spit(file, store);
    RegResult r = RegResult::Ok;
    EXPECT_FALSE(reg.CreateKey(Hive::LocalMachine, "Software", 0, nullptr, &r));
    EXPECT_EQ(r, RegResult::Failed);
    EXPECT_EQ(velotest::Slurp(file), store);
  }
  // A value of a type no number holds reads as a failure.
  velotest::Spit(file, "{\"name\":\"\",\"values\":[],\"keys\":[{\"name\":\"S\",\"keys\":[],"
                       "\"values\":[{\"name\":\"v\",\"type\":1e300,\"data\":\"x\"}]}]}");
  auto key = reg.OpenKey(Hive::LocalMachine, "S");
  ASSERT_TRUE(key);
  os::RegValue value;
  EXPECT_EQ(key->QueryValue("v", value), RegResult::Failed);
  // A key path deeper than the store can hold is refused, and the store still reads.
  ::unlink(file.c_str());
  std::string deep = "Software";
  for (int i = 0; i < 200; ++i) deep += "\\k";
  RegResult r = RegResult::Ok;
  EXPECT_FALSE(reg.CreateKey(Hive::LocalMachine, deep, 0, nullptr, &r));
  EXPECT_EQ(r, RegResult::Failed);
  EXPECT_TRUE(reg.CreateKey(Hive::LocalMachine, "Software\\Fine"));
}

TEST_F(RegistryStoreTest, AHeldStoreLockFailsAWriteInsteadOfBlockingIt) {
  auto key = reg.CreateKey(Hive::LocalMachine, "Software\\Velo");
  ASSERT_TRUE(key);
  // Whoever may read the machine hive may hold its lock, as a hung writer does.
  const int fd = ::open((root.path() + "registry/HKLM.lock").c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::flock(fd, LOCK_SH), 0);
  auto write = std::async(std::launch::async, [&] { return key->SetDword("Later", 1); });
  const bool ended = write.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
  ::close(fd);  // lets a blocked write go on, so that the test ends either way
  ASSERT_TRUE(ended) << "the write waited for the lock without bound";
  EXPECT_EQ(write.get(), RegResult::Failed);
  std::uint32_t d = 0;
  EXPECT_EQ(key->QueryDword("Later", d), RegResult::NotFound);
  EXPECT_EQ(key->SetDword("Later", 1), RegResult::Ok);
}

}  // namespace
