/*
 * Checks os::Registry against whatever store the build uses: values of each type written through
 * one handle are read back through another, key paths are tidied and matched without regard to
 * case, deletes behave, the 32-bit and 64-bit views stay apart, ClassesRoot merges the user's
 * classes over the machine's, and concurrent child processes lose no writes. The fixture deletes
 * the keys these tests make in both hives and both views, before and after each test. On Windows
 * the keys live in the system's registry and would otherwise persist from one run to the next.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "FileSystem.h"
#include "MachineRoot.h"
#include "Process.h"
#include "Registry.h"

namespace {

using os::Hive;
using os::RegResult;

class RegistryTest : public ::testing::Test {
 protected:
  // The keys the tests make go before and after each test: the Windows build
  // uses the system's registry, not a store inside the root.
  RegistryTest() { RemoveTestKeys(); }
  // Runs after the test body even when an ASSERT returned early, so a failed test leaves no keys
  // behind for the next one.
  ~RegistryTest() override { RemoveTestKeys(); }
  // Every pairing of two hives, two paths and two views is tried, eight calls in all. Return codes
  // are ignored, so a key that is absent in some hive or view is no failure.
  void RemoveTestKeys() {
    for (Hive hive : {Hive::CurrentUser, Hive::LocalMachine})
      for (const char* key : {"Software\\Velo", "Software\\Classes\\Velo.Addin"})
        for (unsigned view : {os::kReg64BitView, os::kReg32BitView}) reg.DeleteTree(hive, key, view);
  }

  // Members are built in declaration order, so root exists before reg is bound and before the
  // constructor body deletes keys. It is destroyed only after the destructor's cleanup has run.
  velotest::MachineRoot root{"alice", true};
  os::Registry& reg = os::Registry::Default();
};

TEST_F(RegistryTest, ValuesOfEveryTypeSurviveTheStore) {
  bool created = false;
  // created starts false, so the check below proves the key was new and was not merely opened.
  auto key = reg.CreateKey(Hive::CurrentUser, "Software\\Velo\\Plugins", os::kReg64BitView, &created);
  ASSERT_TRUE(key);
  EXPECT_TRUE(created);
  // A string holding multibyte bytes must come back byte for byte.
  EXPECT_EQ(key->SetString("Account", "\xE4\xBC\x9A user"), RegResult::Ok);
  EXPECT_EQ(key->SetDword("LoadBehavior", 3), RegResult::Ok);
  const std::vector<std::uint8_t> blob{0, 1, 0xFE, 0xFF};
  EXPECT_EQ(key->SetBinary("Blob", blob), RegResult::Ok);
  // Built from name, type and raw data. Eight bytes of data fit a Qword, and the read checks both
  // the type and the size of 8.
  EXPECT_EQ(key->SetValue({"Big", os::RegType::Qword, {1, 2, 3, 4, 5, 6, 7, 8}}), RegResult::Ok);

  // A second handle reads what the store holds.
  auto again = reg.OpenKey(Hive::CurrentUser, "software\\VELO\\plugins");
  // The path above was written in a different case from the one it was created with, and the query
  // names below vary in case too, so lookups ignore case.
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
  // The stored type is checked, not converted: a string read as a Dword, or a Dword read as a
  // string, gives WrongType.
  EXPECT_EQ(again->QueryDword("Account", d), RegResult::WrongType);
  EXPECT_EQ(again->QueryString("LoadBehavior", s), RegResult::WrongType);
  EXPECT_EQ(again->QueryString("Missing", s), RegResult::NotFound);

  // Names keep the case they were created with.
  EXPECT_EQ(again->SetString("ACCOUNT", "other"), RegResult::Ok);
  // The SetString to "ACCOUNT" replaced the existing value instead of adding a fifth one, and the
  // name kept its first spelling.
  std::vector<os::RegValue> values;
  ASSERT_EQ(again->EnumValues(values), RegResult::Ok);
  ASSERT_EQ(values.size(), 4u);
  EXPECT_EQ(values[0].name, "Account");
  // A second delete of the same name reports NotFound rather than Ok.
  EXPECT_EQ(again->DeleteValue("account"), RegResult::Ok);
  EXPECT_EQ(again->DeleteValue("account"), RegResult::NotFound);
}

TEST_F(RegistryTest, KeysWithUntidyPaths) {
  // Leading, doubled and trailing separators are accepted. The next call, with a tidy path in
  // another case, finds this same key.
  ASSERT_TRUE(reg.CreateKey(Hive::LocalMachine, "\\Software\\\\Velo\\Updater\\"));
  // created starts true, so a false result proves CreateKey cleared it.
  bool created = true;
  auto key = reg.CreateKey(Hive::LocalMachine, "SOFTWARE\\velo\\updater", 0, &created);
  ASSERT_TRUE(key);
  EXPECT_FALSE(created);
  ASSERT_TRUE(reg.CreateKey(Hive::LocalMachine, "Software\\Velo\\Service"));
  std::vector<std::string> subs;
  ASSERT_EQ(reg.OpenKey(Hive::LocalMachine, "Software\\Velo")->EnumSubKeys(subs), RegResult::Ok);
  // In the order the store keeps them (the system's is alphabetical).
  std::sort(subs.begin(), subs.end());
  EXPECT_EQ(subs, (std::vector<std::string>{"Service", "Updater"}));

  RegResult r = RegResult::Ok;
  EXPECT_FALSE(reg.OpenKey(Hive::LocalMachine, "Software\\Nope", 0, &r));
  EXPECT_EQ(r, RegResult::NotFound);
  // DeleteKey refuses a key that still has subkeys, while DeleteTree further down removes the key
  // and everything below it but leaves its parent.
  EXPECT_NE(reg.DeleteKey(Hive::LocalMachine, "Software\\Velo"), RegResult::Ok);  // has subkeys
  EXPECT_EQ(reg.DeleteKey(Hive::LocalMachine, "Software\\Velo\\Updater"), RegResult::Ok);
  // A handle whose key was deleted does not bring the key back: its writes report NotFound.
  EXPECT_EQ(key->SetString("x", "y"), RegResult::NotFound);  // deleted under the handle
  EXPECT_EQ(reg.DeleteTree(Hive::LocalMachine, "software\\velo"), RegResult::Ok);
  EXPECT_FALSE(reg.OpenKey(Hive::LocalMachine, "Software\\Velo\\Service"));
  EXPECT_TRUE(reg.OpenKey(Hive::LocalMachine, "Software"));
}

// 32-bit programs see the machine's software below a key of their own; the
// view flags reach either from any program.
TEST_F(RegistryTest, ViewsOfTheMachinesSoftwareAreApart) {
  if (!velotest::IsWindows()) GTEST_SKIP() << "the POSIX store has one view";
  // Each view gets a different string at the same path. Reading each one back below proves the two
  // views are separate keys.
  for (const auto& [view, bits] : {std::pair{os::kReg32BitView, "32"}, std::pair{os::kReg64BitView, "64"}}) {
    auto key = reg.CreateKey(Hive::LocalMachine, "Software\\Velo\\View", view);
    ASSERT_TRUE(key) << bits;
    ASSERT_EQ(key->SetString("Bits", bits), RegResult::Ok);
  }
  for (const auto& [view, bits] : {std::pair{os::kReg32BitView, "32"}, std::pair{os::kReg64BitView, "64"}}) {
    std::string s;
    auto key = reg.OpenKey(Hive::LocalMachine, "Software\\Velo\\View", view);
    ASSERT_TRUE(key) << bits;
    EXPECT_EQ(key->QueryString("Bits", s), RegResult::Ok);
    EXPECT_EQ(s, bits);
  }
  EXPECT_EQ(reg.DeleteTree(Hive::LocalMachine, "Software\\Velo\\View", os::kReg32BitView), RegResult::Ok);
  EXPECT_FALSE(reg.OpenKey(Hive::LocalMachine, "Software\\Velo\\View", os::kReg32BitView));
  EXPECT_TRUE(reg.OpenKey(Hive::LocalMachine, "Software\\Velo\\View", os::kReg64BitView)) << "the other view keeps its key";
}

TEST_F(RegistryTest, ClassesRootMergesUserOverMachine) {
  // The empty value name is the key's default value.
  ASSERT_EQ(reg.CreateKey(Hive::LocalMachine, "Software\\Classes\\Velo.Addin")->SetString("", "machine"), RegResult::Ok);
  ASSERT_EQ(reg.CreateKey(Hive::LocalMachine, "Software\\Classes\\Velo.Addin")->SetString("OnlyMachine", "m"), RegResult::Ok);
  std::string s;
  auto cr = reg.OpenKey(Hive::ClassesRoot, "Velo.Addin");
  ASSERT_TRUE(cr);
  EXPECT_EQ(cr->QueryString("", s), RegResult::Ok);
  EXPECT_EQ(s, "machine");
  // Without a user key, writes go to the machine's.
  ASSERT_EQ(cr->SetString("Written", "1"), RegResult::Ok);
  // With no user key present, the write made through ClassesRoot landed in the machine key.
  EXPECT_EQ(reg.OpenKey(Hive::LocalMachine, "Software\\Classes\\Velo.Addin")->QueryString("Written", s), RegResult::Ok);

  if (velotest::UnderWine()) GTEST_SKIP() << "Wine's HKEY_CLASSES_ROOT does not merge the user's classes";
  // Once a user key exists, its values shadow the machine's values of the same name. Names that
  // only the machine key has still show through.
  ASSERT_EQ(reg.CreateKey(Hive::CurrentUser, "Software\\Classes\\Velo.Addin")->SetString("", "user"), RegResult::Ok);
  EXPECT_EQ(cr->QueryString("", s), RegResult::Ok);
  EXPECT_EQ(s, "user");
  EXPECT_EQ(cr->QueryString("OnlyMachine", s), RegResult::Ok);
  EXPECT_EQ(s, "m");
  // Now that a user key exists, writes go to it and not to the machine key.
  ASSERT_EQ(cr->SetString("Later", "2"), RegResult::Ok);
  EXPECT_EQ(reg.OpenKey(Hive::CurrentUser, "Software\\Classes\\Velo.Addin")->QueryString("Later", s), RegResult::Ok);
  EXPECT_EQ(reg.OpenKey(Hive::LocalMachine, "Software\\Classes\\Velo.Addin")->QueryString("Later", s), RegResult::NotFound);
  // The merged listing holds each name once, even though both keys have a default value.
  std::vector<os::RegValue> values;
  ASSERT_EQ(cr->EnumValues(values), RegResult::Ok);
  EXPECT_EQ(values.size(), 4u);  // "", Later, OnlyMachine, Written
}

TEST_F(RegistryTest, ConcurrentProcessesLoseNothing) {
  // Four children write 15 values each, so the shared key must end with 4 × 15 = 60 distinct
  // values.
  constexpr int kWriters = 4, kValues = 15;
  const std::string child = velotest::TestBinDir() + "os/child_registry";
  auto& procs = os::Processes::Default();
  std::vector<std::uint32_t> pids;
  for (int w = 0; w < kWriters; ++w) {
    // Each child gets its writer index and the number of values to write.
    auto started = procs.Start(child, {std::to_string(w), std::to_string(kValues)});
    ASSERT_TRUE(started.started) << started.error;
    pids.push_back(started.pid);
  }
  for (auto pid : pids) {
    // Waits up to 60000 ms. A child that has not exited is terminated so that it does not outlive
    // the test, and then the assert fails.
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
      // d starts at 99, outside 0..14, so a query that reports Ok without filling d still fails
      // the check.
      std::uint32_t d = 99;
      EXPECT_EQ(own->QueryDword("v" + std::to_string(i), d), RegResult::Ok);
      EXPECT_EQ(d, static_cast<std::uint32_t>(i));
    }
  }
}

}  // namespace
