// VeloSetting.exe as the add-in starts it: refusals, the single instance that
// raises the running dialog, the exit codes, the notification to the add-in's
// window, and the account taken over from the running Orra client.

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <filesystem>
#include <json/json.h>
#include <sstream>

#include "Locations.h"
#include "MachineRoot.h"
#include "Process.h"
#include "Profile.h"
#include "SimMeetingServer.h"
#include "Time.h"
#include "UiTestSupport.h"
#include "AddinWindowStandIn.h"
#include "Window.h"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr const char* kAccount = "carol@example.com";
constexpr const char* kPassword = "pw-Carol3";
constexpr const char* kCaption = "Account Settings";

class SettingProgramTest : public ::testing::Test {
 protected:
  void SetUp() override {
    uitest::App();
    // English texts whatever the machine's locale.
    m_oldLang = std::getenv("LC_ALL") ? std::getenv("LC_ALL") : "";
    setenv("LC_ALL", "C", 1);
    setenv("VELO_MESSAGEBOX_RECORD", (m_root.path() + "boxes.jsonl").c_str(), 1);
    ASSERT_TRUE(m_server.Start());
    m_server.AddAccount(velosim::MakeAccount(kAccount, kPassword, 2002));
    m_dataFolder = os::Locations::Default().ProfileFolder() + "TesselOrraPlugins/";
    ASSERT_TRUE(m_server.WriteRequestInterfaces(m_dataFolder + "RequestInterfaces.ini"));
    ASSERT_TRUE(m_addin.Create());
  }
  void TearDown() override {
    for (std::uint32_t pid : m_started) {
      if (!m_processes.WaitForExit(pid, 0)) {
        m_processes.Terminate(pid);
        m_processes.WaitForExit(pid, 3000);
      }
    }
    m_addin.Destroy();
    unsetenv("VELO_MESSAGEBOX_RECORD");
    if (m_oldLang.empty())
      unsetenv("LC_ALL");
    else
      setenv("LC_ALL", m_oldLang.c_str(), 1);
  }

  std::uint32_t Start(const std::vector<std::string>& args, const std::string& program = "") {
    const auto r = m_processes.Start(program.empty() ? velotest::BinDir() + "VeloSetting.exe" : program, args);
    EXPECT_TRUE(r.started) << r.error;
    if (r.started) m_started.push_back(r.pid);
    return r.pid;
  }
  // Runs this process's event loop while waiting (the test window must answer).
  bool Pump(const std::function<bool()>& condition, std::chrono::milliseconds limit = 20s) {
    const std::uint64_t end = os::MonotonicMillis() + limit.count();
    while (!condition()) {
      if (os::MonotonicMillis() > end) return false;
      QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    }
    return true;
  }
  std::optional<int> ExitOf(std::uint32_t pid, std::chrono::milliseconds limit = 20s) {
    std::optional<int> code;
    Pump([&] { return (code = m_processes.WaitForExit(pid, 0)).has_value(); }, limit);
    return code;
  }
  os::WindowHandle Dialog() { return os::WindowSystem::Default().FindWindow("OutlookPlugin", kCaption); }
  std::string Logs() {
    std::string all;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(m_dataFolder + "VeloPluginsLog", ec))
      if (e.path().filename().string().rfind("Setting_", 0) == 0) all += velotest::Slurp(e.path().string());
    return all;
  }

  velotest::MachineRoot m_root;
  velosim::SimMeetingServer m_server;
  os::Processes& m_processes = os::Processes::Default();
  std::string m_dataFolder;
  std::string m_oldLang;
  settingtest::AddinWindowStandIn m_addin;
  std::vector<std::uint32_t> m_started;
};

TEST_F(SettingProgramTest, RefusedCommandLinesEndAtOnceWithZero) {
  struct Case {
    std::vector<std::string> args;
    const char* line;
  } cases[] = {
      {{}, "you only can run this program from Outlook plugins"},
      {{"__tsparam-outlook "}, "ERR: you only can run this program from Outlook plugins"},
      {{"--help"}, "ERR: you only can run this program from Outlook plugins"},
  };
  for (const auto& c : cases) {
    const std::uint32_t pid = Start(c.args);
    EXPECT_EQ(ExitOf(pid, 10s), std::optional<int>(0));
    EXPECT_NE(Logs().find(c.line), std::string::npos) << c.line;
    EXPECT_FALSE(Dialog());
  }
}

// Started as the add-in starts it; a second start raises the first and ends;
// the close box ends the first with 2 and tells the add-in.
TEST_F(SettingProgramTest, SecondStartRaisesTheFirstAndCancelEndsWithTwo) {
  const std::uint32_t first = Start({"__tsparam-outlook-noauto?5"});
  ASSERT_TRUE(Pump([&] { return bool(Dialog()); }));
  const std::uint32_t second = Start({"__tsparam-outlook-noauto?5"});
  EXPECT_EQ(ExitOf(second, 10s), std::optional<int>(0));
  ASSERT_TRUE(Pump([&] { return Logs().find("CMainDlg::OnSysCommand() restore and activate") != std::string::npos; }));
  EXPECT_TRUE(m_processes.IsAlive(first));
  EXPECT_NE(Logs().find("----disable autobind!"), std::string::npos);

  ASSERT_TRUE(os::WindowSystem::Default().PostMessage(Dialog(), os::kWmClose, 0, 0));
  EXPECT_EQ(ExitOf(first), std::optional<int>(2));
  ASSERT_TRUE(Pump([&] { return !m_addin.posted.empty(); }, 5s));
  EXPECT_EQ(m_addin.posted[0].msg, 0x7E9u);
  EXPECT_EQ(m_addin.posted[0].wParam, 5u);
  EXPECT_EQ(m_addin.posted[0].lParam, 0);
  // The mark went with the process: a new start opens a dialog again.
  const std::uint32_t third = Start({"__tsparam-outlook-noauto?1"});
  ASSERT_TRUE(Pump([&] { return bool(Dialog()); }));
  ASSERT_TRUE(os::WindowSystem::Default().PostMessage(Dialog(), os::kWmClose, 0, 0));
  EXPECT_EQ(ExitOf(third), std::optional<int>(2));
}

// No account stored, the client installed and running: the dialog asks it
// for its account, logs in with it and stores it.
TEST_F(SettingProgramTest, AccountTakenOverFromTheRunningClient) {
  const std::string folder = m_root.path() + "Program Files/Orra";
  os::StartOptions wait;
  wait.wait = true;
  const auto installed =
      m_processes.Start(velotest::BinDir() + "orra.exe", {"--install", folder, "--version", "3.0.0"}, wait);
  ASSERT_TRUE(installed.started && installed.exitCode == 0) << installed.error;
  Json::Value script;
  script["3"]["account"] = kAccount;
  script["3"]["password"] = kPassword;
  script["1"]["no_reply"] = true;
  script["1"]["stay_running_ms"] = 20000;
  velotest::Spit(folder + "/orra_script.json", script.toStyledString());
  // A client that runs already (busy with a request of its own).
  Start({R"({"appname": "Other", "type": 1, "request_id": "x_1"})"}, folder + "/orra.exe");
  ASSERT_TRUE(Pump([&] { return m_processes.IsRunning("orra.exe"); }));

  const std::uint32_t pid = Start({"__tsparam-outlook?1"});
  ASSERT_TRUE(Pump([&] {
    return os::Profile::Default().GetString("Account", "AccountName", "", m_dataFolder + "Setting.ini", 256) ==
           kAccount;
  }));
  ASSERT_TRUE(Pump([&] { return Logs().find("update setting dialog's infomation") != std::string::npos &&
                                m_server.CountOf(velosim::SimInterface::ConfSetting) >= 1; }));
  const std::string logs = Logs();
  EXPECT_NE(logs.find("OnInitDialog() not bind, Orra install and running, call Orra.exe to auto bind!"),
            std::string::npos);
  EXPECT_NE(logs.find("CMainDlg::ThreadCallbackFunc() arg=1"), std::string::npos);
  EXPECT_EQ(logs.find(kPassword), std::string::npos);
  EXPECT_EQ(m_server.CountOf(velosim::SimInterface::Login), 1u);
  ASSERT_TRUE(os::WindowSystem::Default().PostMessage(Dialog(), os::kWmClose, 0, 0));
  EXPECT_EQ(ExitOf(pid), std::optional<int>(2));
}

// Closing the program while its login is still waiting for the service ends
// it at once and cleanly.
TEST_F(SettingProgramTest, EndsCleanlyWithALoginInFlight) {
  velosim::SimFault slow;
  slow.delayMs = 8000;
  m_server.SetFault(velosim::SimInterface::Lookup, slow);
  os::Profile::Default().WriteString("Account", "AccountName", kAccount, m_dataFolder + "Setting.ini");
  os::Profile::Default().WriteString("Account", "ServerUrl", m_server.BaseUrl(), m_dataFolder + "Setting.ini");
  const std::uint32_t pid = Start({"__tsparam-outlook-noauto?1"});
  ASSERT_TRUE(Pump([&] { return bool(Dialog()) && Logs().find("start login") != std::string::npos; }));
  Pump([] { return false; }, 500ms);
  const std::uint64_t start = os::MonotonicMillis();
  ASSERT_TRUE(os::WindowSystem::Default().PostMessage(Dialog(), os::kWmClose, 0, 0));
  EXPECT_EQ(ExitOf(pid), std::optional<int>(2));
  EXPECT_LT(os::MonotonicMillis() - start, 6000u);
}

}  // namespace

// The buttons' commands reach the dialog as messages too: Save (1) checks the
// fields, a command with a notification code is not a click, Cancel (2) ends.
TEST_F(SettingProgramTest, SaveAndCancelCommandsArriveAsMessages) {
  const std::string boxes = m_root.path() + "boxes.jsonl";
  const std::uint32_t pid = Start({"__tsparam-outlook-noauto?5"});
  ASSERT_TRUE(Pump([&] { return bool(Dialog()); }));
  os::WindowSystem& windows = os::WindowSystem::Default();

  ASSERT_TRUE(windows.PostMessage(Dialog(), os::kWmCommand, 1, 0));
  ASSERT_TRUE(Pump([&] { return !velotest::Slurp(boxes).empty(); }));
  EXPECT_NE(velotest::Slurp(boxes).find("\"style\":48"), std::string::npos) << velotest::Slurp(boxes);  // the warning
  EXPECT_TRUE(m_processes.IsAlive(pid));

  ASSERT_TRUE(windows.PostMessage(Dialog(), os::kWmCommand, (1u << 16) | 2u, 0));
  Pump([] { return false; }, 500ms);
  EXPECT_TRUE(m_processes.IsAlive(pid));
  EXPECT_TRUE(m_addin.posted.empty());

  ASSERT_TRUE(windows.PostMessage(Dialog(), os::kWmCommand, 2, 0));
  EXPECT_EQ(ExitOf(pid), std::optional<int>(2));
  ASSERT_TRUE(Pump([&] { return !m_addin.posted.empty(); }, 5s));
  EXPECT_EQ(m_addin.posted[0].msg, 0x7E9u);
  EXPECT_EQ(m_addin.posted[0].wParam, 5u);
  EXPECT_EQ(m_addin.posted[0].lParam, 0);
}
