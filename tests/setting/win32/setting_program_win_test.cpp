// VeloSetting.exe as a Windows program under Wine: refusals, the dialog
// driven by messages (Save with empty fields, Cancel, Escape, the close box),
// the notice to the add-in's window, the single instance that restores the
// running dialog, and the picture of the dialog.

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>

#include "AddinWindowStandIn.h"
#include "MachineRoot.h"
#include "MessageLoop.h"
#include "Process.h"

#include <windows.h>
#undef CreateWindow
#undef FindWindow
#undef PostMessage

namespace {

using namespace std::chrono_literals;

// The dialog's caption in English (the program is started with the English mode).
constexpr const wchar_t* kCaption = L"Account Settings";
// Started with this line, the program shows its dialog with English texts, which kCaption and the
// button text checked below rely on; the 5 after '?' is the same value the add-in notice is
// expected to carry in wParam.
constexpr const char* kEnglishMode = "__tsparam-outlook-en?5";

class SettingProgramWindowsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The path reaches the program through VELO_MESSAGEBOX_RECORD, set before any Start so every
    // child inherits it; CountBoxes reads this file.
    m_boxes = m_root.path() + "boxes.jsonl";
    velotest::SetEnv("VELO_MESSAGEBOX_RECORD", m_boxes);
    ASSERT_TRUE(m_addin.Create());
  }
  void TearDown() override {
    // Any program a test left running is ended here, so it cannot be the running instance that
    // makes the next test's start exit with 0.
    for (std::uint32_t pid : m_started) {
      if (!m_processes.WaitForExit(pid, 0)) {
        m_processes.Terminate(pid);
        m_processes.WaitForExit(pid, 3000);
      }
    }
    m_addin.Destroy();
    // Clearing both variables keeps one test's record file and screenshot folder from reaching
    // programs started by the next test.
    velotest::SetEnv("VELO_MESSAGEBOX_RECORD", std::nullopt);
    velotest::SetEnv("VELO_SCREENSHOT_DIR", std::nullopt);
  }

  std::uint32_t Start(const std::vector<std::string>& args) {
    const auto r = m_processes.Start(velotest::BinDir() + "VeloSetting.exe", args);
    EXPECT_TRUE(r.started) << r.error;
    // Only started pids are recorded, so TearDown never waits on or terminates the pid of a failed
    // start.
    if (r.started) m_started.push_back(r.pid);
    return r.pid;
  }
  // Pumps this thread's messages (the add-in stand-in's) while waiting.
  bool Pump(const std::function<bool()>& condition, std::chrono::milliseconds limit = 20s) {
    // This is true only when the loop ends because condition held; a timeout gives another LoopEnd
    // value, and so false.
    return os::RunMessageLoopUntil(condition, static_cast<std::uint32_t>(limit.count())) == os::LoopEnd::Done;
  }
  std::optional<int> ExitOf(std::uint32_t pid) {
    std::optional<int> code;
    // Polling with a zero timeout keeps messages pumping; an empty result means the program was
    // still running when Pump's 20 s limit passed.
    Pump([&] { return (code = m_processes.WaitForExit(pid, 0)).has_value(); });
    return code;
  }
  // The visible dialog of a running settings program (the system's dialog class).
  HWND Dialog() {
    // The loop waits up to 20 s for a visible window of class "#32770" with the English caption; a
    // window that exists but is still hidden keeps it going, and nullptr comes back on timeout.
    HWND found = nullptr;
    Pump([&] {
      found = ::FindWindowW(L"#32770", kCaption);
      return found != nullptr && ::IsWindowVisible(found);
    });
    return found;
  }
  int CountBoxes(const std::string& text) {
    const std::string boxes = velotest::Slurp(m_boxes);
    int count = 0;
    // Every occurrence is counted, overlapping ones included, by searching again one character
    // past each match; two warning boxes give 2 for "\"style\":48".
    for (std::size_t at = boxes.find(text); at != std::string::npos; at = boxes.find(text, at + 1)) ++count;
    return count;
  }

  velotest::MachineRoot m_root;
  os::Processes& m_processes = os::Processes::Default();
  settingtest::AddinWindowStandIn m_addin;
  std::vector<std::uint32_t> m_started;
  std::string m_boxes;
};

// Each of these lines must end the program with 0, with no dialog shown and no notice posted.
TEST_F(SettingProgramWindowsTest, RefusedCommandLinesEndAtOnceWithZero) {
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{}, {"--help"}, {"__tsparam-outlook "}, {"bogus?5"}}) {
    const std::uint32_t pid = Start(args);
    EXPECT_EQ(ExitOf(pid), std::optional<int>(0)) << (args.empty() ? "(none)" : args[0]);
  }
  // This is checked once after the loop, because by then every started program has already exited.
  EXPECT_EQ(::FindWindowW(L"#32770", kCaption), nullptr);
  EXPECT_TRUE(m_addin.posted.empty());
}

TEST_F(SettingProgramWindowsTest, EndingTheDialogNotifiesTheAddinAndEndsWithTwo) {
  struct Case {
    const char* what;
    std::function<void(HWND)> act;
  };
  const Case cases[] = {
      {"Cancel command", [](HWND d) { ::PostMessageW(d, WM_COMMAND, MAKEWPARAM(IDCANCEL, 0), 0); }},
      // Escape reaches the dialog through the program's keyboard handling.
      {"Escape", [](HWND d) { ::PostMessageW(::GetDlgItem(d, 206), WM_KEYDOWN, VK_ESCAPE, 0); }},
      {"close box", [](HWND d) { ::PostMessageW(d, WM_SYSCOMMAND, SC_CLOSE, 0); }},
  };
  for (const Case& c : cases) {
    // Cleared for each case so that posted[0] is this case's notice and not one left over from the
    // previous program.
    m_addin.posted.clear();
    const std::uint32_t pid = Start({kEnglishMode});
    HWND dialog = Dialog();
    ASSERT_NE(dialog, nullptr) << c.what;
    c.act(dialog);
    EXPECT_EQ(ExitOf(pid), std::optional<int>(2)) << c.what;
    ASSERT_TRUE(Pump([&] { return !m_addin.posted.empty(); }, 5s)) << c.what;
    EXPECT_EQ(m_addin.posted[0].msg, 0x7E9u) << c.what;
    EXPECT_EQ(m_addin.posted[0].wParam, 5u) << c.what;
    EXPECT_EQ(m_addin.posted[0].lParam, 0) << c.what;
  }
}

TEST_F(SettingProgramWindowsTest, SaveWithEmptyFieldsWarnsAndKeepsTheDialog) {
  const std::uint32_t pid = Start({kEnglishMode});
  HWND dialog = Dialog();
  ASSERT_NE(dialog, nullptr);
  // Template 129's controls, with their texts from the language file.
  for (int id : {1, 206, 210, 201, 202, 203, 1006, 212, 213, 214, 209, 1002, 1003, 1004})
    EXPECT_NE(::GetDlgItem(dialog, id), nullptr) << id;
  wchar_t save[64] = {};
  ::GetDlgItemTextW(dialog, IDOK, save, 64);
  EXPECT_STREQ(save, L"SAVE");

  ::SendMessageW(::GetDlgItem(dialog, 206), WM_SETTEXT, 0, reinterpret_cast<LPARAM>(L""));
  ::SendMessageW(::GetDlgItem(dialog, 210), WM_SETTEXT, 0, reinterpret_cast<LPARAM>(L""));
  ::PostMessageW(dialog, WM_COMMAND, MAKEWPARAM(IDOK, BN_CLICKED), 0);
  // Both fields are emptied first so the account check fails; the program records one box and
  // stays open.
  EXPECT_TRUE(Pump([&] { return CountBoxes("Please input meeting account.") == 1; }, 10s)) << velotest::Slurp(m_boxes);

  ::SendMessageW(::GetDlgItem(dialog, 206), WM_SETTEXT, 0, reinterpret_cast<LPARAM>(L"carol@example.com"));
  ::PostMessageW(dialog, WM_COMMAND, MAKEWPARAM(IDOK, BN_CLICKED), 0);
  // With the account filled in, only the password check fails; a count of 1 for each text shows
  // that each Save produced exactly one box.
  EXPECT_TRUE(Pump([&] { return CountBoxes("Please input your password.") == 1; }, 10s)) << velotest::Slurp(m_boxes);
  // Both with the warning icon.
  EXPECT_EQ(CountBoxes("\"style\":48"), 2) << velotest::Slurp(m_boxes);

  // Still open; no notice yet.
  EXPECT_FALSE(m_processes.WaitForExit(pid, 0).has_value());
  // A refused Save posts nothing to the add-in.
  EXPECT_TRUE(m_addin.posted.empty());
  ::PostMessageW(dialog, WM_COMMAND, MAKEWPARAM(IDCANCEL, 0), 0);
  EXPECT_EQ(ExitOf(pid), std::optional<int>(2));
}

TEST_F(SettingProgramWindowsTest, SecondStartRestoresTheRunningDialogAndEndsWithZero) {
  const std::uint32_t first = Start({kEnglishMode});
  HWND dialog = Dialog();
  ASSERT_NE(dialog, nullptr);
  ::PostMessageW(dialog, WM_SYSCOMMAND, SC_MINIMIZE, 0);
  // Minimizing first gives the second start something to undo, so IsIconic turning false shows the
  // restore.
  ASSERT_TRUE(Pump([&] { return ::IsIconic(dialog) != FALSE; }, 5s));

  // A different argument line is used here, so the single-instance behaviour does not depend on
  // the two lines matching.
  const std::uint32_t second = Start({"__tsparam-outlook-noauto?1"});
  EXPECT_EQ(ExitOf(second), std::optional<int>(0));
  EXPECT_TRUE(Pump([&] { return ::IsIconic(dialog) == FALSE; }, 5s)) << "the first dialog is restored";
  EXPECT_FALSE(m_processes.WaitForExit(first, 0).has_value());
  EXPECT_TRUE(m_addin.posted.empty()) << "the second program notifies nobody";
  ::PostMessageW(dialog, WM_COMMAND, MAKEWPARAM(IDCANCEL, 0), 0);
  EXPECT_EQ(ExitOf(first), std::optional<int>(2));
}

// With VELO_SCREENSHOT_DIR set, the program writes a picture whose name contains
// "-VeloSetting.exe-Settings"; a file over 1000 bytes counts, and the error_code overloads let a
// missing folder or file simply keep the loop polling.
TEST_F(SettingProgramWindowsTest, DialogIsPictured) {
  const std::string folder = m_root.path() + "shots";
  velotest::SetEnv("VELO_SCREENSHOT_DIR", folder);
  const std::uint32_t pid = Start({kEnglishMode});
  HWND dialog = Dialog();
  ASSERT_NE(dialog, nullptr);
  bool pictured = false;
  Pump([&] {
    std::error_code ignored;
    for (const auto& entry : std::filesystem::directory_iterator(folder, ignored))
      if (entry.path().filename().string().find("-VeloSetting.exe-Settings") != std::string::npos &&
          entry.file_size(ignored) > 1000)
        pictured = true;
    return pictured;
  }, 10s);
  EXPECT_TRUE(pictured);
  ::PostMessageW(dialog, WM_COMMAND, MAKEWPARAM(IDCANCEL, 0), 0);
  EXPECT_EQ(ExitOf(pid), std::optional<int>(2));
}

}  // namespace
