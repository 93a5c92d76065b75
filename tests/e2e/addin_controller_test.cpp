// The add-in's meeting operation controller, click by click, through the real
// client bridge to the Orra client stand-in (orra.exe, really started) and
// the real platform against the meeting-service stand-in. The reply window
// receives the client's copy data; the settings program and the desktop's
// address handler are played by child_setting.

#include <gtest/gtest.h>
#include <json/json.h>

#include <QApplication>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "FileSystem.h"
#include "KernelObjects.h"
#include "Locations.h"
#include "MachineRoot.h"
#include "SystemRun.h"
#include "MeetingController.h"
#include "UiMessageBox.h"
#include "OrraDialog.h"
#include "OutlookModel.h"
#include "PlatformTestLog.h"
#include "PluginsPlatform.h"
#include "ProgramHelpers.h"
#include "Process.h"
#include "SimMeetingServer.h"
#include "TestApplication.h"
#include "Time.h"
#include "Window.h"

namespace {

namespace fs = std::filesystem;
using platformtest::LogCapture;
using simoutlook::SimRibbonControl;
using simoutlook::SimRibbonUI;

// The account, password and user id given to the meeting-service simulator; Login and Bind use the
// same pair, so the server accepts them.
constexpr const char* kAccount = "alice";
constexpr const char* kPassword = "pw-1";
constexpr std::int32_t kUserId = 1001;

void App() { velotest::TestApplication(); }

// Runs the Qt event loop in 10 ms slices with 2 ms sleeps until done() holds or ms elapse on the
// monotonic clock, returning false on timeout; the reply window only receives the client's copy
// data while events are processed, so waits must pump rather than sleep.
bool Pump(const std::function<bool()>& done, std::uint32_t ms = 15000) {
  const std::uint64_t end = os::MonotonicMillis() + ms;
  while (!done()) {
    if (os::MonotonicMillis() >= end) return false;
    QApplication::processEvents(QEventLoop::AllEvents, 10);
    os::SleepMillis(2);
  }
  return true;
}

using velotest::JsonLines;

// One machine: root, meeting service, platform, controller and reply window.
class World {
 public:
  // The order matters: the log folder and application first, then the server with its account and
  // the request-interface file the platform reads at Init, then the platform, then the controller
  // built on it, then the window built on both, and only then are window and restart event handed
  // to the controller.
  World() {
    platformtest::LogFolder();
    App();
    // orra.exe processes of an earlier test are gone before this one looks.
    velotest::WaitUntil([] { return !IsProcessRunning("orra.exe"); }, std::chrono::milliseconds(10000));
    EXPECT_TRUE(server.Start());
    velosim::SimAccount account = velosim::MakeAccount(kAccount, kPassword, kUserId);
    server.AddAccount(account);
    data = os::Locations::Default().ProfileFolder() + "TesselOrraPlugins/";
    EXPECT_TRUE(server.WriteRequestInterfaces(data + "RequestInterfaces.ini"));
    platform = std::make_unique<CPluginsPlatform>();
    platform->Init(nullptr);
    // Both heartbeat intervals are set to 60000 ms, long beside the 15-second pumps of these
    // tests.
    platform->GetHeartBeat().SetIntervals({60000, 60000});

    // The settings program and the address handler.
    records = root.path() + "started.jsonl";
    setting = platform->GetInstallPath() + "bin/VeloSetting.exe";
    fs::create_directories(fs::path(setting).parent_path());
    // child_setting replaces the settings program, and VELO_URL_HANDLER sends opened addresses to
    // it as well, so both settings starts and download-page opens land as records in the file
    // VELO_TEST_RECORD_FILE names.
    fs::copy_file(velotest::TestBinDir() + "/e2e/child_setting", setting, fs::copy_options::overwrite_existing);
    setenv("VELO_TEST_RECORD_FILE", records.c_str(), 1);
    setenv("VELO_URL_HANDLER", setting.c_str(), 1);
    // Cleared so the test settings program keeps its default behaviour; single tests set them
    // before clicking.
    unsetenv("VELO_TEST_SETTING_LOGIN");
    unsetenv("VELO_TEST_SETTING_RESULT");
    // Every message box is recorded and answered OK at once, so no test blocks on a dialog and
    // tests can count boxes.
    ui::SetMessageBoxHook([this](const ui::MessageBoxRequest& r) {
      boxes.push_back(r);
      return ui::kIdOk;
    });

    // The callback counts download dialogs instead of showing one.
    controller = std::make_unique<CMeetingController>(*platform, [this] { ++downloadDialogs; });
    controller->SetSignalUpdateService([this] { ++serviceSignals; });
    controller->SetRibbonUI(ribbon.get());
    os::WindowSystem::Default().RegisterWindowClass(CCOrraDialog::kClassName);
    window = std::make_unique<CCOrraDialog>(*platform, *controller);
    EXPECT_TRUE(window->Create());
    controller->SetReplyWindow(window.get());
    // Created unset; a test that opens the same name and sets it makes the controller refuse every
    // button with the restart box.
    restart = os::KernelObjects::Default().CreateEvent("Global\\Orra_OutlookRestart", true, false);
    controller->SetRestartEvent(restart.get());
  }

  // Client processes started by RunClient are terminated and waited for first, then the window,
  // controller and platform go in reverse order of creation; the hook and variables are cleared so
  // the next World starts clean.
  ~World() {
    for (std::uint32_t pid : running) os::Processes::Default().Terminate(pid);
    for (std::uint32_t pid : running) os::Processes::Default().WaitForExit(pid, 5000);
    window.reset();
    controller.reset();
    platform.reset();
    ui::SetMessageBoxHook(nullptr);
    unsetenv("VELO_TEST_RECORD_FILE");
    unsetenv("VELO_URL_HANDLER");
  }

  // The client stand-in, answering as `script` says (per request type).
  void InstallClient(const std::string& version = "2.2.4.80", const std::string& script = "{}") {
    // Runs the test client with --install and waits for it to end; it lays out a client of the
    // given version under the root, whose answer to each request type comes from script.
    client = root.path() + "Orra";
    os::StartOptions wait;
    wait.wait = true;
    const auto r = os::Processes::Default().Start(velotest::BinDir() + "/orra.exe",
                                                  {"--install", client, "--version", version, "--script", script},
                                                  wait);
    ASSERT_TRUE(r.started && r.exitCode == 0);
  }
  // A client process that runs and answers nothing (request type 9).
  void RunClient() {
    // Started without waiting, with a type 9 request; the pid is kept so the destructor can end
    // it.
    const auto r = os::Processes::Default().Start(client + "/orra.exe", {R"({"type":9})"}, {});
    ASSERT_TRUE(r.started);
    running.push_back(r.pid);
    ASSERT_TRUE(velotest::WaitUntil([] { return IsProcessRunning("orra.exe"); }));
  }
  // Logs in: the account is bound and the heartbeat runs.
  void Login() {
    ASSERT_EQ(platform->SaveAccountAndLogin(kAccount, kPassword), 1);
    ASSERT_TRUE(velotest::WaitUntil([this] { return platform->GetHeartBeat().IsSessionEnabled(); }));
    platform->WaitLoginEnd();
  }
  void Bind() { platform->SaveAccount(kAccount, kPassword); }

  // Requests the client received, by type (the running-client starter excluded).
  std::vector<Json::Value> Requests() const {
    // Each requests.jsonl record holds the received text under "raw"; it is parsed again and type
    // 9 requests from RunClient are dropped, so tests see only the controller's requests.
    std::vector<Json::Value> out;
    for (const Json::Value& r : JsonLines(client + "/requests.jsonl")) {
      Json::Value request;
      if (Json::Reader().parse(r["raw"].asString(), request) && request["type"].asInt() != 9) out.push_back(request);
    }
    return out;
  }
  std::vector<std::string> Started() const {
    std::vector<std::string> out;
    // The first argument of each start: the settings parameter or the opened address, or empty for
    // a start with none.
    for (const Json::Value& r : JsonLines(records)) out.push_back(r["args"].size() ? r["args"][0].asString() : "");
    return out;
  }
  // Pumps until the client's reply was handled (the finish step logged).
  bool WaitFinish(const LogCapture& log, std::size_t count = 1) {
    // Counts finish lines rather than testing for one, because a flow such as settings-then-create
    // passes the finish step twice.
    return Pump([&] { return log.Count("OnOperateFinish() m_nCurrentOperation=") >= count; });
  }
  bool WaitStarted(std::size_t count) {
    return Pump([&] { return Started().size() >= count; });
  }

  velotest::MachineRoot root;
  velosim::SimMeetingServer server;
  // client defaults to a path that does not exist, so Requests() before InstallClient reads no
  // real folder.
  std::string data, records, setting, client = "/nonexistent";
  std::unique_ptr<CPluginsPlatform> platform;
  std::unique_ptr<CMeetingController> controller;
  std::unique_ptr<CCOrraDialog> window;
  std::unique_ptr<os::NamedEvent> restart;
  // The ribbon passed to the controller counts invalidations; the control's id CustomButton1 is
  // the create button's id in the host tests too.
  ComPtr<SimRibbonUI> ribbon = MakeComObject<SimRibbonUI>();
  ComPtr<SimRibbonControl> control = MakeComObject<SimRibbonControl>("CustomButton1");
  std::vector<ui::MessageBoxRequest> boxes;
  std::vector<std::uint32_t> running;
  int downloadDialogs = 0;
  int serviceSignals = 0;
};

// DownloadPage opens the download address, Settings1 and Settings5 start the settings program with
// parameter ?1 or ?5, DownloadDialog fires the callback, and Create3 and Create4 send a create
// request with bindflag 1 or 0.
enum class Outcome { DownloadPage, Settings1, DownloadDialog, Settings5, Create3, Create4 };

struct CreateRow {
  const char* name;
  // In order: client installed, client older than current, session enabled, account bound, client
  // process running.
  bool installed, old, session, bound, running;
  Outcome outcome;
};

TEST(AddinControllerE2E, CreateButtonDecisionTable) {
  // Worked row "running only": a current client, no login, no account, client running, so
  // OnCreateConf sets OP_CREATE_AUTOBIND and sends type 1 with bindflag 0; the client binds
  // nothing, so the settings program follows with ?5.
  const CreateRow rows[] = {
      {"no client, session", false, false, true, true, false, Outcome::DownloadPage},
      {"no client, no session, bound", false, false, false, true, false, Outcome::Settings1},
      {"no client, no session, not bound", false, false, false, false, false, Outcome::Settings1},
      {"old client", true, true, false, false, true, Outcome::DownloadDialog},
      {"nothing ready", true, false, false, false, false, Outcome::Settings5},
      {"bound only", true, false, false, true, false, Outcome::Create3},
      {"bound, session, running", true, false, true, true, true, Outcome::Create3},
      {"running only", true, false, false, false, true, Outcome::Create4},
      {"session only", true, false, true, false, false, Outcome::Create4},
  };
  for (const CreateRow& row : rows) {
    SCOPED_TRACE(row.name);
    World w;
    if (row.installed) w.InstallClient(row.old ? "2.2.4.79" : "2.2.4.80");
    if (row.session) w.Login();
    // Login binds the account, so an unbound row clears it afterwards; a bound row without a
    // session only saves it.
    if (!row.bound) w.platform->SaveAccount("", "");
    if (row.bound && !row.session) w.Bind();
    if (row.running) w.RunClient();
    // These guards confirm the setup matches the row before the click, so a failure below concerns
    // the controller.
    ASSERT_EQ(w.platform->GetHeartBeat().IsSessionEnabled(), row.session);
    ASSERT_EQ(w.platform->IsAccountBound(), row.bound);

    LogCapture log;
    EXPECT_EQ(w.controller->OnCreateConf(w.control.get()), S_OK);
    switch (row.outcome) {
      case Outcome::DownloadPage:
        ASSERT_TRUE(w.WaitStarted(1));
        EXPECT_EQ(w.Started()[0], w.platform->GetDownloadUrl());
        // The controller's log text must match verbatim, including its mixed case.
        EXPECT_TRUE(log.Has("OnCreateConf() orraNoInst,bind and sessionEnable,open orra downUrl["));
        EXPECT_EQ(w.controller->m_nCurrentOperation, OP_NONE);
        break;
      case Outcome::Settings1:
      case Outcome::Settings5: {
        const char* param = row.outcome == Outcome::Settings1 ? "__tsparam-outlook-noauto?1" : "__tsparam-outlook-noauto?5";
        ASSERT_TRUE(w.WaitStarted(1));
        EXPECT_EQ(w.Started()[0], param);
        // The logged line for a successful start carries the program path and the parameter in
        // brackets.
        EXPECT_TRUE(log.Has(std::string("文件启动成功：") + w.setting + ",strParam[" + param + "]"));
        break;
      }
      case Outcome::DownloadDialog:
        EXPECT_EQ(w.downloadDialogs, 1);
        break;
      case Outcome::Create3:
      case Outcome::Create4: {
        const bool bound = row.outcome == Outcome::Create3;
        EXPECT_EQ(w.controller->m_nCurrentOperation, bound ? OP_CREATE : OP_CREATE_AUTOBIND);
        EXPECT_TRUE(log.Has(bound ? "OnCreateConf() orrainst,bind" : "OnCreateConf() orrainst,orrarun,nobind"));
        // Waits until the client's reply went through the window to the finish step.
        ASSERT_TRUE(w.WaitFinish(log));
        const auto requests = w.Requests();
        ASSERT_EQ(requests.size(), 1u);
        EXPECT_EQ(requests[0]["type"].asInt(), 1);
        EXPECT_EQ(requests[0]["bindflag"].asInt(), bound ? 1 : 0);
        EXPECT_EQ(requests[0]["appname"].asString(), "VeloPlugins");
        if (bound) {
          EXPECT_EQ(w.controller->m_nCurrentOperation, OP_NONE);
          EXPECT_TRUE(log.Has("OnOperateFinish() create conference! "));
        } else {
          // The client bound no account: the settings program follows, the operation stays.
          ASSERT_TRUE(w.WaitStarted(1));
          EXPECT_EQ(w.Started()[0], "__tsparam-outlook-noauto?5");
          EXPECT_EQ(w.controller->m_nCurrentOperation, OP_CREATE_AUTOBIND);
          EXPECT_TRUE(log.Has("OnOperateFinish() auto bind failed! goto setting dialog! "));
        }
        break;
      }
    }
    // Only the create outcomes may reach the client; on failure the raw request file and the log
    // are printed.
    if (row.outcome != Outcome::Create3 && row.outcome != Outcome::Create4) {
      EXPECT_TRUE(w.Requests().empty()) << velotest::Slurp(w.client + "/requests.jsonl") << log.Text();
    }
    if (row.outcome != Outcome::DownloadDialog) {
      EXPECT_EQ(w.downloadDialogs, 0);
    }
    // No row shows a message box.
    EXPECT_TRUE(w.boxes.empty());
  }
}

TEST(AddinControllerE2E, DownloadAddressMustBeAWebAddress) {
  // Neither a blank address nor a file address may be opened; both log the empty-address failure
  // and leave no operation.
  for (const std::string url : {"", "file:///bin/sh"}) {
    World w;
    velosim::SimAccount account = velosim::MakeAccount(kAccount, kPassword, kUserId);
    account.packageDownloadUrl = url.empty() ? " " : url;  // a blank reads as no address after login
    w.server.AddAccount(account);
    w.Login();
    LogCapture log;
    w.controller->OnCreateConf(w.control.get());
    EXPECT_TRUE(log.Has("OnCreateConf() orra not install, already bind, but GetDownloadUrl is empty! FAILED to open orra "
                        "download page!"))
        << url;
    // A fixed wait, since the assertion is that nothing starts and there is no event to wait for.
    os::SleepMillis(300);
    EXPECT_TRUE(w.Started().empty()) << url;
    EXPECT_EQ(w.controller->m_nCurrentOperation, OP_NONE);
  }
}

TEST(AddinControllerE2E, SettingsProgramBindsThenTheCreateRequestFollows) {
  World w;
  w.InstallClient();
  // The test settings program logs in with this account and password, separated by a newline.
  setenv("VELO_TEST_SETTING_LOGIN", (std::string(kAccount) + "\n" + kPassword).c_str(), 1);
  LogCapture log;
  w.controller->OnCreateConf(w.control.get());
  EXPECT_TRUE(log.Has("OnCreateConf() orraInst,orraNoRun,nobind(disp set dlg first)"));
  // The settings program logs in and posts settings-finished (5, success).
  ASSERT_TRUE(w.WaitFinish(log, 2));
  EXPECT_TRUE(log.Has("CCOrraDialog::OnSettingFinish() wParam[0x5],lparam[0x1]"));
  EXPECT_TRUE(log.Has("OnOperateFinish() session not enable,read new param from ini,and start heartbeat! "));
  EXPECT_TRUE(log.Has("OnOperateFinish() continue to create conference! "));
  // The update-service signal fires once, when the settings program's login enables the session.
  EXPECT_EQ(w.serviceSignals, 1);
  EXPECT_EQ(w.platform->GetAccountName(), kAccount);
  EXPECT_TRUE(w.platform->GetHeartBeat().IsSessionEnabled());
  const auto requests = w.Requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0]["type"].asInt(), 1);
  EXPECT_EQ(requests[0]["bindflag"].asInt(), 1);
  EXPECT_EQ(requests[0]["account"].asString(), kAccount);
  EXPECT_EQ(w.controller->m_nCurrentOperation, OP_NONE);
  EXPECT_EQ(log.Count("OnOperateFinish() create conference! "), 1u);
}

TEST(AddinControllerE2E, ClientBindsAnAccountWhileCreating) {
  World w;
  // The script answers request type 1, the create, with an account and password, binding that
  // account.
  w.InstallClient("2.2.4.80", std::string(R"({"1": {"account": ")") + kAccount + R"(", "password": ")" + kPassword +
                                  R"("}})");
  w.RunClient();
  LogCapture log;
  w.controller->OnCreateConf(w.control.get());
  EXPECT_EQ(w.controller->m_nCurrentOperation, OP_CREATE_AUTOBIND);
  ASSERT_TRUE(w.WaitFinish(log));
  // The client bound an account but created nothing, and the operation stays OP_CREATE_AUTOBIND
  // afterwards.
  EXPECT_TRUE(log.Has("OnOperateFinish() auto bind ok! but user abort create conf! "));
  EXPECT_EQ(w.controller->m_nCurrentOperation, OP_CREATE_AUTOBIND);
  // The reported account is stored and logged in.
  ASSERT_TRUE(velotest::WaitUntil([&] { return w.platform->GetHeartBeat().IsSessionEnabled(); }));
  EXPECT_TRUE(w.platform->IsAccountBound());
  EXPECT_TRUE(w.Started().empty());
  EXPECT_EQ(w.platform->GetOrraHelper().GetAccountInfoResult().errorCode, -1);  // reset after the finish
}

struct SettingsRow {
  const char* name;
  bool bound, running, old;
  const char* script;  // the client's answer to the account request
  bool settingsMissing;
  const char* logged;
  bool request;      // an account request went to the client
  bool startsSettings;
};

TEST(AddinControllerE2E, SettingsButtonDecisionTable) {
  // Worked row "client reports a failure": no account, client running, and the client answers
  // request type 3 with error 5, so the click sets OP_ACCOUNT_INFO, the finish logs the bind
  // failure, the operation returns to OP_NONE and the settings program starts with ?1.
  const SettingsRow rows[] = {
      {"bound, running", true, true, false, "{}", false, "onRibbonDlgBoxClk() bind, orra running, open setting dialog!",
       false, true},
      {"nothing", false, false, false, "{}", false,
       "onRibbonDlgBoxClk() not bind, orra not running, open setting dialog!", false, true},
      {"no settings program", true, false, false, "{}", true,
       "onRibbonDlgBoxClk() bind, orra not running, open setting dialog! but failed!!!", false, false},
      {"client reports an account", false, true, false, R"({"3": {"account": "alice", "password": "pw-1"}})", false,
       "OnOperateFinish() auto bind ok! display setting dialog!", true, true},
      {"client reports a failure", false, true, false, R"({"3": {"errorCode": 5}})", false,
       "OnOperateFinish() auto bind failed! goto setting dialog! ", true, true},
      {"old client", false, true, true, "{}", false, nullptr, false, false},
  };
  for (const SettingsRow& row : rows) {
    SCOPED_TRACE(row.name);
    World w;
    w.InstallClient(row.old ? "2.2.4.79" : "2.2.4.80", row.script);
    if (row.bound) w.Bind();
    if (row.running) w.RunClient();
    // Removing the settings program makes its start fail: the row expects the failure line and no
    // start record.
    if (row.settingsMissing) fs::remove(w.setting);
    LogCapture log;
    w.controller->onRibbonDlgBoxClk(w.control.get());
    if (row.request) {
      EXPECT_EQ(w.controller->m_nCurrentOperation, OP_ACCOUNT_INFO);
      EXPECT_TRUE(log.Has("onRibbonDlgBoxClk() nobind,orra running,senddata to orra.exe, ask bindinfo! ret[1]"));
      ASSERT_TRUE(w.WaitFinish(log));
      EXPECT_EQ(w.controller->m_nCurrentOperation, OP_NONE);
    }
    if (row.startsSettings) {
      ASSERT_TRUE(w.WaitStarted(1));
      EXPECT_EQ(w.Started()[0], "__tsparam-outlook-noauto?1");
    }
    if (row.logged) {
      EXPECT_TRUE(log.Has(row.logged)) << log.Text();
    }
    if (row.settingsMissing) {
      EXPECT_TRUE(log.Has("文件启动失败："));
    }
    EXPECT_EQ(w.Requests().size(), row.request ? 1u : 0u);
    // Only the old-client row opens the download dialog.
    EXPECT_EQ(w.downloadDialogs, row.old ? 1 : 0);
  }
}

TEST(AddinControllerE2E, ClientAccountIsStoredWithoutLogin) {
  World w;
  // The client answers the account request, type 3, with alice's account.
  w.InstallClient("2.2.4.80", R"({"3": {"account": "alice", "password": "pw-1"}})");
  w.RunClient();
  LogCapture log;
  w.controller->onRibbonDlgBoxClk(w.control.get());
  ASSERT_TRUE(w.WaitFinish(log));
  EXPECT_TRUE(w.platform->IsAccountBound());
  EXPECT_EQ(w.platform->GetSettingFile().GetAccountName(), kAccount);
  // The account is stored, yet no login happens, so the session stays disabled.
  EXPECT_FALSE(w.platform->GetHeartBeat().IsSessionEnabled());
}

// Prepares the update button's record as the item-window events would.
void Record(World& w, const std::string& eventId, const std::string& account) {
  // Sets the fields the item-window events would, builds the control's button state and stores it
  // with the given account; an empty event id or another account drive the update button's
  // refusals.
  w.controller->m_bChgMeetButtonEnable = 1;
  w.controller->m_bRecurOne = true;
  // Passed through unchanged as the modify request's starttime.
  w.controller->m_llStartTime = 1772355600;
  w.controller->m_strEventId = eventId;
  RibbonButtonState s = w.controller->MakeButtonState(w.control.get());
  s.account = account;
  w.controller->m_mapButtonState.getOrInsert(s);
}

TEST(AddinControllerE2E, UpdateButton) {
  {
    SCOPED_TRACE("no record");
    World w;
    w.InstallClient();
    LogCapture log;
    w.controller->OnChangeConf(w.control.get());
    // Without a stored state the controller returns before it checks whether the client is
    // installed.
    EXPECT_TRUE(log.Has("no find confinfo!"));
    EXPECT_FALSE(log.Has("COrraHelper::IsOrraInstall()"));
  }
  {
    SCOPED_TRACE("record without event id");
    World w;
    w.InstallClient();
    Record(w, "", kAccount);
    LogCapture log;
    w.controller->OnChangeConf(w.control.get());
    // With an empty event id nothing about the event is logged and no request leaves.
    EXPECT_FALSE(log.Has("eventid["));
    EXPECT_TRUE(w.Requests().empty());
  }
  {
    SCOPED_TRACE("no client, download page");
    World w;
    w.Login();
    Record(w, "678", kAccount);
    w.controller->OnChangeConf(w.control.get());
    ASSERT_TRUE(w.WaitStarted(1));
    EXPECT_EQ(w.Started()[0], w.platform->GetDownloadUrl());
  }
  {
    SCOPED_TRACE("no client, no address");
    World w;
    // Without a login there is no download address, so the controller logs and opens nothing.
    Record(w, "678", kAccount);
    LogCapture log;
    w.controller->OnChangeConf(w.control.get());
    EXPECT_TRUE(log.Has("OnChangeConf() orra not install, will goto download web page, but strDownloadUrl is empty!"));
  }
  {
    SCOPED_TRACE("old client");
    World w;
    w.InstallClient("2.2.4.79");
    Record(w, "678", kAccount);
    w.controller->OnChangeConf(w.control.get());
    EXPECT_EQ(w.downloadDialogs, 1);
  }
  {
    SCOPED_TRACE("account changed");
    World w;
    w.InstallClient();
    w.Login();
    // The state records bob while alice is logged in.
    Record(w, "678", "bob");
    w.controller->OnChangeConf(w.control.get());
    ASSERT_EQ(w.boxes.size(), 1u);
    EXPECT_EQ(w.boxes[0].style, ui::kMbIconError);
    EXPECT_EQ(w.boxes[0].text, w.platform->GetLanguageFile().ReadText(lang::kStopForSwaccErr));
    EXPECT_EQ(w.boxes[0].caption, w.platform->GetLanguageFile().ReadText(lang::kTsrl));
    // The control's stored state is disabled and the ribbon invalidated once, so the host redraws
    // the button.
    EXPECT_EQ(w.controller->m_mapButtonState.find(CMeetingController::ControlKey(w.control.get()))->enabled, 0);
    EXPECT_EQ(w.ribbon->invalidations, 1);
    EXPECT_TRUE(w.Requests().empty());
  }
  {
    SCOPED_TRACE("modify request, account compared without case");
    World w;
    // The script answers the modify request, type 2, with error 5, which is logged and shows no
    // box.
    w.InstallClient("2.2.4.80", R"({"2": {"errorCode": 5}})");
    w.Login();
    // The upper-case account still matches alice, so the modify proceeds.
    Record(w, "678", "ALICE");
    LogCapture log;
    w.controller->OnChangeConf(w.control.get());
    EXPECT_TRUE(log.Has("eventid[678] starttime[1772355600]"));
    EXPECT_EQ(w.controller->m_nCurrentOperation, OP_MODIFY);
    ASSERT_TRUE(w.WaitFinish(log));
    const auto requests = w.Requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0]["type"].asInt(), 2);
    EXPECT_EQ(requests[0]["eventid"].asInt(), 678);
    EXPECT_EQ(requests[0]["starttime"].asInt(), 1772355600);
    EXPECT_EQ(requests[0]["bindflag"].asInt(), 1);
    EXPECT_TRUE(log.Has("modify conference fail[5]"));
    EXPECT_EQ(w.controller->m_nCurrentOperation, OP_NONE);
    EXPECT_TRUE(w.boxes.empty());
  }
}

TEST(AddinControllerE2E, RestartEventStopsEveryButtonEveryTime) {
  World w;
  w.InstallClient();
  w.Login();
  Record(w, "678", kAccount);
  // The updater, another process, sets the event.
  auto updater = os::KernelObjects::Default().OpenEvent("Global\\Orra_OutlookRestart");
  ASSERT_TRUE(updater);
  // Set once and never reset: all three buttons in both rounds are refused, 3 × 2 = 6 boxes.
  ASSERT_TRUE(updater->Set());
  for (int round = 0; round < 2; ++round) {
    w.controller->OnCreateConf(w.control.get());
    w.controller->OnChangeConf(w.control.get());
    w.controller->onRibbonDlgBoxClk(w.control.get());
  }
  ASSERT_EQ(w.boxes.size(), 6u);
  for (const auto& box : w.boxes) {
    EXPECT_EQ(box.text, w.platform->GetLanguageFile().ReadText(lang::kRsRestart));
    EXPECT_EQ(box.style, ui::kMbOk);
  }
  os::SleepMillis(300);
  EXPECT_TRUE(w.Requests().empty());
  EXPECT_TRUE(w.Started().empty());
  EXPECT_EQ(w.controller->m_nCurrentOperation, OP_NONE);
}

TEST(AddinControllerE2E, FinishStepOddCases) {
  World w;
  {
    LogCapture log;
    // With no operation running, operation 7 logs only the entry line, and it is the first finish
    // line in the log.
    w.controller->OnOperateFinish("VeloPlugins", 7);
    EXPECT_EQ(log.Text().find("OnOperateFinish() m_nCurrentOperation=0,opType=7"), log.Text().find("OnOperateFinish"));
    EXPECT_EQ(log.Count("OnOperateFinish"), 1u);
  }
  {
    LogCapture log;
    // OP_SETTING with no account saved stops at the account check.
    w.controller->OnOperateFinish("VeloPlugins", OP_SETTING);
    EXPECT_TRUE(log.Has("OnOperateFinish() Does not set account yet"));
  }
  {
    // A bound account whose session time is missing: the stale line, and the heartbeat restarts all the same.
    w.Bind();
    LogCapture log;
    w.controller->OnOperateFinish("VeloPlugins", OP_SETTING);
    EXPECT_TRUE(log.Has("OnOperateFinish() sessionId out of date(5min)"));
    // Either form of the heartbeat-start line is accepted.
    EXPECT_TRUE(log.Has("CHeartBeat::StartHeartBeat()") || log.Has("StartHeartBeat"));
    EXPECT_EQ(w.serviceSignals, 1);
    EXPECT_EQ(w.controller->m_nCurrentOperation, OP_NONE);
  }
}

TEST(AddinControllerE2E, ReloginMessageRestartsTheHeartbeat) {
  World w;
  w.Login();
  setenv("VELO_TEST_SETTING_RESULT", "relogin", 1);
  LogCapture log;
  w.controller->onRibbonDlgBoxClk(w.control.get());
  // The relogin result makes the settings program notify the window, which re-reads the settings
  // and restarts the heartbeat without the stale-session line.
  ASSERT_TRUE(Pump([&] { return log.Has("CCOrraDialog::OnSettingRelogin() read data from ini,and restart heartBeat!"); }));
  EXPECT_FALSE(log.Has("OnOperateFinish() sessionId out of date(5min)"));
  EXPECT_TRUE(w.platform->GetHeartBeat().IsSessionEnabled());
  EXPECT_EQ(w.controller->m_nCurrentOperation, OP_NONE);
}

}  // namespace
