/*
 * Loads the fixture library built for these tests through os::Module, calls two of its exports
 * through typed function pointers, and checks that paths which are not loadable libraries give
 * nullptr with a non-empty error message.
 */
#include "Module.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "MachineRoot.h"

namespace {

// The fixture's file name comes from the build ("lib...so", "lib...dll").
std::string FixturePath() {
  const char* dir = std::getenv("VELO_TEST_BIN_DIR");
  // VELO_MODULE_FIXTURE_NAME is a string literal joined to "/os/" at compile time. The folder
  // falls back to "." when the variable is unset.
  return std::string(dir ? dir : ".") + "/os/" VELO_MODULE_FIXTURE_NAME;
}

TEST(Module, LoadsALibraryAndCallsItsExports) {
  std::string error;
  auto module = os::Module::Load(FixturePath(), &error);
  ASSERT_TRUE(module) << error;
  EXPECT_EQ(module->Path(), FixturePath());
  auto add = module->Function<int(int, int)>("VeloFixtureAdd");
  auto calls = module->Function<int()>("VeloFixtureCalls");
  ASSERT_NE(add, nullptr);
  ASSERT_NE(calls, nullptr);
  EXPECT_EQ(add(2, 40), 42);
  EXPECT_EQ(add(-1, 1), 0);
  // Both calls reached the same loaded copy, whose counter now stands at 2.
  EXPECT_EQ(calls(), 2);
  EXPECT_EQ(module->Symbol("NoSuchExport"), nullptr);
}

TEST(Module, RefusesWhatIsNotALoadableLibrary) {
  velotest::MachineRoot root;  // for a temporary folder
  velotest::Spit(root.path() + "VeloPlugins.dll", "just text\n");
  struct Case {
    std::string path;
    const char* why;
  } cases[] = {
      {"", "empty path"},
      {VELO_MODULE_FIXTURE_NAME, "bare name, searched along the loader's path"},
      {root.path() + "nonexistent/VeloPlugins.dll", "missing file"},
      {root.path() + "VeloPlugins.dll", "not a library"},
  };
  for (const auto& c : cases) {
    std::string error;
    EXPECT_EQ(os::Module::Load(c.path, &error), nullptr) << c.why;
    EXPECT_FALSE(error.empty()) << c.why;
  }
}

}  // namespace
