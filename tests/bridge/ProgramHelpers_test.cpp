/*
 * Tests the program-start helpers mostly against RecordingProcesses, which records each start
 * request, opened address and running-image list instead of touching the system; one test starts
 * the real child_args program to see how arguments arrive. TakeLog is called before each action to
 * drop earlier log text, so the later find sees only what the call under test wrote. MachineRoot
 * sets up a test machine whose administrator list decides whether starts are elevated. The
 * conversion tests check round trips between UTF-16, UTF-8 and the locale's code page, and that
 * empty or malformed input yields no value.
 */
#include "ProgramHelpers.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "BridgeTestSupport.h"
#include "MachineRoot.h"
#include "Process.h"
#include "Time.h"

namespace {

using bridgetest::RecordingProcesses;
using bridgetest::TakeLog;

TEST(RunApplication, PassesTheArgumentVectorAndOptionsAsGiven) {
  velotest::MachineRoot root("tester", /*administrator=*/false);
  RecordingProcesses processes;
  // The first argument holds newlines, quotes and a blank, the second is empty and the third has a
  // space; each must reach the recorder as one whole element, with none split, quoted or dropped.
  const std::vector<std::string> args = {"{\n   \"a\" : \"b c\"\n}\n", "", "x y"};
  TakeLog();
  // kShowHide becomes options.hidden true and the false flag becomes wait false; a start the
  // recorder accepts returns 1.
  EXPECT_EQ(RunApplication("/opt/Orra/orra.exe", args, "/tmp/work", false, kShowHide, processes), 1);
  // A bare program name, an empty working folder, wait true and kShowNormal; checked below as
  // hidden false and wait true.
  EXPECT_EQ(RunApplication("VeloSetting", {"__tsparam-outlook-noauto?5"}, "", true, kShowNormal, processes), 1);

  ASSERT_EQ(processes.calls.size(), 2u);
  EXPECT_EQ(processes.calls[0].program, "/opt/Orra/orra.exe");
  EXPECT_EQ(processes.calls[0].args, args);
  EXPECT_EQ(processes.calls[0].options.workingFolder, "/tmp/work");
  EXPECT_TRUE(processes.calls[0].options.hidden);
  EXPECT_FALSE(processes.calls[0].options.wait);
  // Who is an administrator is the POSIX machine root's list (Wine's one
  // user is one).
  if (!velotest::IsWindows()) EXPECT_FALSE(processes.calls[0].options.elevated) << "not an administrator";
  EXPECT_FALSE(processes.calls[1].options.hidden);
  EXPECT_TRUE(processes.calls[1].options.wait);
  // Both starts succeeded, so no failure line may appear in the log.
  EXPECT_EQ(TakeLog().find("Application run fail"), std::string::npos);
}

TEST(RunApplication, AdministratorsStartElevated) {
  VELO_SKIP_WITHOUT_MACHINE_ROOT();  // its list of administrators
  // A fresh machine root per pass, so elevation is seen to follow the administrator flag both
  // ways.
  for (bool admin : {false, true}) {
    velotest::MachineRoot root("tester", admin);
    RecordingProcesses processes;
    TakeLog();
    ASSERT_EQ(RunApplication("/bin/prog", {}, "", false, kShowNormal, processes), 1);
    EXPECT_EQ(processes.calls.at(0).options.elevated, admin);
    // The membership check is logged as 1 or 0 after the tab that follows the entry's closing
    // bracket, ending in CRLF like every log line these tests search for.
    EXPECT_NE(TakeLog().find(std::string("]\tIsMemberOfAdministratorsGroup(): ") + (admin ? "1" : "0") + "\r\n"),
              std::string::npos);
  }
}

TEST(RunApplication, FailureIsLoggedWithTheArgumentsJoinedByBlanks) {
  velotest::MachineRoot root;
  RecordingProcesses processes;
  // Every start now reports failure, so RunApplication returns 0 and writes its failure line.
  processes.startSucceeds = false;
  TakeLog();
  EXPECT_EQ(RunApplication("/missing/prog", {"-i", "installoutlook"}, "", false, kShowHide, processes), 0);
  // The program comes first, then ", ", then the arguments joined by single blanks.
  EXPECT_NE(TakeLog().find("]\tApplication run fail: /missing/prog, -i installoutlook\r\n"), std::string::npos);

  const std::string masked = "{\"password\" : \"******\"}";
  // The optional last argument replaces the arguments in the failure line, so the password text is
  // never written; the check below makes sure it appears nowhere in the log.
  EXPECT_EQ(RunApplication("/missing/prog", {"{\"password\" : \"secret\"}"}, "", false, kShowHide, processes,
                           &masked),
            0);
  const std::string log = TakeLog();
  EXPECT_NE(log.find("]\tApplication run fail: /missing/prog, " + masked + "\r\n"), std::string::npos);
  EXPECT_EQ(log.find("secret"), std::string::npos);

  // An empty program name also returns 0.
  EXPECT_EQ(RunApplication("", {}, "", false, kShowHide, processes), 0) << "no program";
}

TEST(RunApplication, RealProgramGetsEachArgumentWhole) {
  VELO_SKIP_WITHOUT_MACHINE_ROOT();  // the stand-in program reports into it
  velotest::MachineRoot root;
  // The JSON carries a single quote, dollar, backquote and escaped double quote, characters a
  // shell would act on; the child must receive them byte for byte.
  const std::string json = "{\n   \"appname\" : \"Velo Plugins\",\n   \"password\" : \"a'b$c`d\\\"\"\n}\n";
  // The overload without a recorder starts the real program; wait true means the child has renamed
  // its output into place before this returns.
  ASSERT_EQ(RunApplication(velotest::TestBinDir() + "bridge/child_args", {json, "two words"}, "", true, kShowHide),
            1);
  const std::string out = velotest::Slurp(root.path() + "child_args.out");
  // child_args writes the argument count, NUL, the hidden-start value, NUL, then each argument and
  // NUL; here 2 arguments and hidden value "1", so the first four bytes are "2\0" "1\0", and the
  // length-4 constructor keeps the embedded NULs.
  EXPECT_EQ(out, std::string("2\0" "1\0", 4) + json + '\0' + "two words" + '\0');
}

TEST(OpenUrl, LogsAndHandsTheAddressToTheDesktop) {
  RecordingProcesses processes;
  TakeLog();
  EXPECT_TRUE(OpenUrl("https://download.example/orra?x=1&y=2", kShowNormal, processes));
  EXPECT_EQ(processes.urls, std::vector<std::string>{"https://download.example/orra?x=1&y=2"});
  // The log prefix is followed directly by the address, with no separator.
  EXPECT_NE(TakeLog().find("]\tOpnURL:https://download.example/orra?x=1&y=2\r\n"), std::string::npos);
}

TEST(IsProcessRunning, ComparesImageNamesExactly) {
  RecordingProcesses processes;
  // Names differing only by case, suffix or prefix must not count as the exact image name.
  processes.running = {"Orra.exe", "orra.exe.bak", "xorra.exe"};
  EXPECT_FALSE(IsProcessRunning("orra.exe", processes));
  processes.running.push_back("orra.exe");
  EXPECT_TRUE(IsProcessRunning("orra.exe", processes));
  // Only the case differs, so no match even after the exact name was added.
  EXPECT_FALSE(IsProcessRunning("ORRA.EXE", processes));
}

TEST(IsVistaOrLater, TheElevationModelAlwaysApplies) { EXPECT_TRUE(IsVistaOrLater()); }

TEST(TextConversions, EmptyOrMalformedGivesNothing) {
  EXPECT_FALSE(UnicodeToUtf8(u""));
  EXPECT_FALSE(Utf8ToUnicode(""));
  EXPECT_FALSE(UnicodeToAnsi(u""));
  EXPECT_FALSE(AnsiToUnicode(""));
  // 0xD800 alone is a high surrogate with no low half, invalid UTF-16, so the conversion yields no
  // value.
  EXPECT_FALSE(UnicodeToUtf8(std::u16string(1, char16_t(0xD800)))) << "lone surrogate";
  // 0xC3 opens a two-byte sequence whose second byte is missing.
  EXPECT_FALSE(Utf8ToUnicode("\xC3")) << "cut sequence";

  // Covers one-, two-, three- and four-byte UTF-8 forms; the last character lies outside the BMP
  // and is a surrogate pair in UTF-16.
  const std::u16string wide = u"Caf\u00E9 \u4F1A\u8BAE \U0001F600";
  const std::string utf8 = "Caf\xC3\xA9 \xE4\xBC\x9A\xE8\xAE\xAE \xF0\x9F\x98\x80";
  EXPECT_EQ(UnicodeToUtf8(wide), utf8);
  EXPECT_EQ(Utf8ToUnicode(utf8), wide);
  if (velotest::IsWindows()) return;  // the ANSI code page follows the locale on POSIX only
  {
    // Under the C locale the ANSI conversion must give exactly the UTF-8 bytes, as the two checks
    // assert.
    bridgetest::ScopedEnv locale("LC_ALL", "C");  // taken as UTF-8
    EXPECT_EQ(UnicodeToAnsi(wide), utf8);
    EXPECT_EQ(AnsiToUnicode(utf8), wide);
  }
  {
    // A multi-byte locale whose code page is not UTF-8, so the ANSI bytes for the same text differ
    // from the UTF-8 ones.
    bridgetest::ScopedEnv locale("LC_ALL", "zh_CN.GB18030");
    EXPECT_EQ(UnicodeToAnsi(u"\u4F1A\u8BAE"), "\xBB\xE1\xD2\xE9");
    EXPECT_EQ(AnsiToUnicode("\xBB\xE1\xD2\xE9"), u"\u4F1A\u8BAE");
  }
}

}  // namespace
