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
#include "Process.h"
#include "Registry.h"

namespace {

using os::Hive;
using os::RegResult;

class RegistryTest : public ::testing::Test {
 protected:
  velotest::MachineRoot root{"alice", true};
  os::Registry& reg = os::Registry::Default();
};

TEST_F(RegistryTest, ValuesOfEveryTypeSurviveTheStore) {
  bool created = false;
  auto key = reg.CreateKey(Hive::CurrentUser, "Software\\Velo\\Plugins", os::kReg64BitView, &created);
  ASSERT_TRUE(key);
  EXPECT_TRUE(created);
  EXPECT_EQ(key->SetString("Account", "\xE4\xBC\x9A user"), RegResult::Ok);
  EXPECT_EQ(key->SetDword("LoadBehavior", 3), RegResult::Ok);
  const std::vector<std::uint8_t> blob{0, 1, 0xFE, 0xFF};
  EXPECT_EQ(key->SetBinary("Blob", blob), RegResult::Ok);
  EXPECT_EQ(key->SetValue({"Big", os::RegType::Qword, {1, 2, 3, 4, 5, 6, 7, 8}}), RegResult::Ok);

  // A second handle reads what the store holds.
  auto again = reg.OpenKey(Hive::CurrentUser, "software\\VELO\\plugins");
  ASSERT_TRUE(again);
  std::string s;
  std::uint32_t d = 0;
  std::vector<std::uint8_t> b;
  os::RegValue v;
  EXPECT_EQ(again->QueryString("account", s), RegResult::Ok);
  EXPECT_EQ(s, "\xE4\xBC\x9A user");
  EXPECT_EQ(again->QueryDword("LOADBEHAVIOR", d), RegResult::Ok);
  EXPECT_EQ(d, 3u);
  EXPECT_EQ(again->QueryBinary("Blob", b), RegResult::Ok);
  EXPECT_EQ(b, blob);
  EXPECT_EQ(again->QueryValue("Big", v), RegResult::Ok);
  EXPECT_EQ(v.type, os::RegType::Qword);
  EXPECT_EQ(v.data.size(), 8u);
  EXPECT_EQ(again->QueryDword("Account", d), RegResult::WrongType);
  EXPECT_EQ(again->QueryString("LoadBehavior", s), RegResult::WrongType);
  EXPECT_EQ(again->QueryString("Missing", s), RegResult::NotFound);

  // Names keep the case they were created with.
  EXPECT_EQ(again->SetString("ACCOUNT", "other"), RegResult::Ok);
  std::vector<os::RegValue> values;
  ASSERT_EQ(again->EnumValues(values), RegResult::Ok);
  ASSERT_EQ(values.size(), 4u);
  EXPECT_EQ(values[0].name, "Account");
  EXPECT_EQ(again->DeleteValue("account"), RegResult::Ok);
  EXPECT_EQ(again->DeleteValue("account"), RegResult::NotFound);
}

TEST_F(RegistryTest, KeysWithUntidyPaths) {
  ASSERT_TRUE(reg.CreateKey(Hive::LocalMachine, "\\Software\\\\Velo\\Updater\\"));
  bool created = true;
  auto key = reg.CreateKey(Hive::LocalMachine, "SOFTWARE\\velo\\updater", 0, &created);
  ASSERT_TRUE(key);
  EXPECT_FALSE(created);
  ASSERT_TRUE(reg.CreateKey(Hive::LocalMachine, "Software\\Velo\\Service"));
  std::vector<std::string> subs;
  ASSERT_EQ(reg.OpenKey(Hive::LocalMachine, "Software\\Velo")->EnumSubKeys(subs), RegResult::Ok);
  EXPECT_EQ(subs, (std::vector<std::string>{"Updater", "Service"}));

  RegResult r = RegResult::Ok;
  EXPECT_FALSE(reg.OpenKey(Hive::LocalMachine, "Software\\Nope", 0, &r));
  EXPECT_EQ(r, RegResult::NotFound);
  EXPECT_NE(reg.DeleteKey(Hive::LocalMachine, "Software\\Velo"), RegResult::Ok);  // has subkeys
  EXPECT_EQ(reg.DeleteKey(Hive::LocalMachine, "Software\\Velo\\Updater"), RegResult::Ok);
  EXPECT_EQ(key->SetString("x", "y"), RegResult::NotFound);  // deleted under the handle
  EXPECT_EQ(reg.DeleteTree(Hive::LocalMachine, "software\\velo"), RegResult::Ok);
  EXPECT_FALSE(reg.OpenKey(Hive::LocalMachine, "Software\\Velo\\Service"));
  EXPECT_TRUE(reg.OpenKey(Hive::LocalMachine, "Software"));
}

TEST_F(RegistryTest, CurrentUserFollowsTheActingUser) {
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

TEST_F(RegistryTest, ClassesRootMergesUserOverMachine) {
  ASSERT_EQ(reg.CreateKey(Hive::LocalMachine, "Software\\Classes\\Velo.Addin")->SetString("", "machine"), RegResult::Ok);
  ASSERT_EQ(reg.CreateKey(Hive::LocalMachine, "Software\\Classes\\Velo.Addin")->SetString("OnlyMachine", "m"), RegResult::Ok);
  std::string s;
  auto cr = reg.OpenKey(Hive::ClassesRoot, "Velo.Addin");
  ASSERT_TRUE(cr);
  EXPECT_EQ(cr->QueryString("", s), RegResult::Ok);
  EXPECT_EQ(s, "machine");
  // Without a user key, writes go to the machine's.
  ASSERT_EQ(cr->SetString("Written", "1"), RegResult::Ok);
  EXPECT_EQ(reg.OpenKey(Hive::LocalMachine, "Software\\Classes\\Velo.Addin")->QueryString("Written", s), RegResult::Ok);

  ASSERT_EQ(reg.CreateKey(Hive::CurrentUser, "Software\\Classes\\Velo.Addin")->SetString("", "user"), RegResult::Ok);
  EXPECT_EQ(cr->QueryString("", s), RegResult::Ok);
  EXPECT_EQ(s, "user");
  EXPECT_EQ(cr->QueryString("OnlyMachine", s), RegResult::Ok);
  EXPECT_EQ(s, "m");
  ASSERT_EQ(cr->SetString("Later", "2"), RegResult::Ok);
  EXPECT_EQ(reg.OpenKey(Hive::CurrentUser, "Software\\Classes\\Velo.Addin")->QueryString("Later", s), RegResult::Ok);
  EXPECT_EQ(reg.OpenKey(Hive::LocalMachine, "Software\\Classes\\Velo.Addin")->QueryString("Later", s), RegResult::NotFound);
  std::vector<os::RegValue> values;
  ASSERT_EQ(cr->EnumValues(values), RegResult::Ok);
  EXPECT_EQ(values.size(), 4u);  // "", Later, OnlyMachine, Written
}

TEST_F(RegistryTest, DamagedStoreFailsAndIsKept) {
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
TEST_F(RegistryTest, DeepOrOddStoresFailCleanly) {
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

TEST_F(RegistryTest, AHeldStoreLockFailsAWriteInsteadOfBlockingIt) {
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

TEST_F(RegistryTest, ConcurrentProcessesLoseNothing) {
  constexpr int kWriters = 4, kValues = 15;
  const std::string child = velotest::TestBinDir() + "os/child_registry";
  auto& procs = os::Processes::Default();
  std::vector<std::uint32_t> pids;
  for (int w = 0; w < kWriters; ++w) {
    auto started = procs.Start(child, {std::to_string(w), std::to_string(kValues)});
    ASSERT_TRUE(started.started) << started.error;
    pids.push_back(started.pid);
  }
  for (auto pid : pids) {
    auto code = procs.WaitForExit(pid, 60000);
    if (!code) procs.Terminate(pid);
    ASSERT_TRUE(code);
    EXPECT_EQ(*code, 0);
  }
  auto shared = reg.OpenKey(Hive::LocalMachine, "Software\\Velo\\Shared");
  ASSERT_TRUE(shared);
  std::vector<os::RegValue> values;
  ASSERT_EQ(shared->EnumValues(values), RegResult::Ok);
  EXPECT_EQ(values.size(), static_cast<std::size_t>(kWriters * kValues));
  for (int w = 0; w < kWriters; ++w) {
    auto own = reg.OpenKey(Hive::CurrentUser, "Software\\Velo\\Writer" + std::to_string(w));
    ASSERT_TRUE(own);
    for (int i = 0; i < kValues; ++i) {
      std::uint32_t d = 99;
      EXPECT_EQ(own->QueryDword("v" + std::to_string(i), d), RegResult::Ok);
      EXPECT_EQ(d, static_cast<std::uint32_t>(i));
    }
  }
}

}  // namespace
