// The settings program's command line: every rule of the mode and the
// operation number.

#include <gtest/gtest.h>

#include "SettingCommandLine.h"

namespace {

// Each tail is checked against the expected acceptance and fields: the number after the first '?'
// becomes opType ("?2?7" gives 2, "?-3" gives -3), a '?' with no digits ("?" or "?x") gives 0, no
// '?' leaves -1, and a trailing blank refuses the line.
TEST(SettingCommandLineTest, ModesAndOperationNumbers) {
  struct Case {
    const char* tail;
    bool accepted;
    int opType;
    // Expected false only for the "-noauto" tails.
    bool autoBind;
    // Expected 1 for "-cn", 2 for "-en", 0 otherwise; "-de" is refused.
    int language;
  } cases[] = {
      {"", false, -1, true, 0},
      {"__tsparam-outlook", true, -1, true, 0},
      {"__TSPARAM-OUTLOOK", true, -1, true, 0},
      {"__tsparam-outlook ", false, -1, true, 0},
      {"__tsparam-outlook?5", true, 5, true, 0},
      {"__tsparam-outlook?", true, 0, true, 0},
      {"__tsparam-outlook?x", true, 0, true, 0},
      {"__tsparam-outlook?2?7", true, 2, true, 0},
      {"__tsparam-outlook?-3", true, -3, true, 0},
      {"__tsparam-outlook-noauto?3", true, 3, false, 0},
      {"__tsparam-outlook-noauto?1", true, 1, false, 0},
      {"__tsparam-outlook-en", true, -1, true, 2},
      {"__tsparam-outlook-cn?5", true, 5, true, 1},
      {"__tsparam-outlook-de", false, -1, true, 0},
      {"outlook", false, -1, true, 0},
  };
  for (const auto& c : cases) {
    const SettingCommandLine line = ParseSettingCommandLine(c.tail);
    EXPECT_EQ(line.accepted, c.accepted) << "[" << c.tail << "]";
    // Refused lines are checked only for acceptance; their other fields are not compared.
    if (!c.accepted) continue;
    EXPECT_EQ(line.opType, c.opType) << c.tail;
    EXPECT_EQ(line.autoBind, c.autoBind) << c.tail;
    EXPECT_EQ(line.forcedLanguage, c.language) << c.tail;
  }
}

TEST(SettingCommandLineTest, SplitArgumentsAreJoinedByBlanks) {
  // Arguments are joined with one blank between them and none at the end; an empty list gives "".
  EXPECT_EQ(JoinCommandLine({"__tsparam-outlook-noauto?5"}), "__tsparam-outlook-noauto?5");
  EXPECT_EQ(JoinCommandLine({"__tsparam-outlook", "?5"}), "__tsparam-outlook ?5");
  EXPECT_EQ(JoinCommandLine({}), "");
  // Split over two arguments the mode carries a blank and is refused, as
  // the same command line would be.
  EXPECT_FALSE(ParseSettingCommandLine(JoinCommandLine({"__tsparam-outlook", "?5"})).accepted);
}

}  // namespace
