#include "Module.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

namespace {

std::string FixturePath() {
  const char* dir = std::getenv("VELO_TEST_BIN_DIR");
  return std::string(dir ? dir : ".") + "/os/libvelo_module_fixture.so";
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
  EXPECT_EQ(calls(), 2);
  EXPECT_EQ(module->Symbol("NoSuchExport"), nullptr);
}

TEST(Module, RefusesWhatIsNotALoadableLibrary) {
  struct Case {
    std::string path;
    const char* why;
  } cases[] = {
      {"", "empty path"},
      {"libvelo_module_fixture.so", "bare name, searched along the loader's path"},
      {"/nonexistent/VeloPlugins.dll", "missing file"},
      {"/etc/hostname", "not a library"},
  };
  for (const auto& c : cases) {
    std::string error;
    EXPECT_EQ(os::Module::Load(c.path, &error), nullptr) << c.why;
    EXPECT_FALSE(error.empty()) << c.why;
  }
}

}  // namespace
