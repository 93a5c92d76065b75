// The platform object against the meeting-service stand-in over HTTPS:
// folders, language, the login flow, what it stores and what it logs.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <filesystem>
#include <memory>
#include <set>
#include <thread>

#include "LumenHttpRequest.h"
#include "Locations.h"
#include "MachineRoot.h"
#include "PlatformTestLog.h"
#include "PluginsPlatform.h"
#include "Process.h"
#include "Profile.h"
#include "Scramble.h"
#include "Time.h"
#include "SimMeetingServer.h"

namespace {

using namespace std::chrono_literals;
using platformtest::LogCapture;
using velosim::SimInterface;

// The account name has an @ and the password has &, + and ~. These must survive form encoding and
// must stay out of the logs as written, scrambled or URL-encoded.
constexpr const char* kAccount = "alice@example.com";
constexpr const char* kPassword = "S3cret&pw+~x";

// Records each onAfterLogin from the login thread: the last value received and how often it was
// called. Both are atomic because the test thread polls them.
class Owner : public IPlatformInterface {
 public:
  void onAfterLogin(std::int32_t value) override {
    m_value = value;
    ++m_calls;
  }
  std::atomic<int> m_calls{0};
  std::atomic<int> m_value{0};
};

// An owner whose callback holds the login thread until the test lets it go.
class BlockingOwner : public IPlatformInterface {
 public:
  // m_entered counts arrival before blocking, and m_calls counts only after Release. Together they
  // tell "inside the callback" from "callback returned".
  void onAfterLogin(std::int32_t) override {
    ++m_entered;
    std::unique_lock<std::mutex> lock(m_lock);
    m_released.wait(lock, [&] { return m_bRelease; });
    // The detaching thread sets m_bDetached only after DetachCallback returns. If detaching waits
    // for this callback, the value read here is still false.
    m_bDetachedInside = m_bDetached.load();
    ++m_calls;
  }
  void Release() {
    std::lock_guard<std::mutex> lock(m_lock);
    m_bRelease = true;
    m_released.notify_all();
  }
  std::atomic<int> m_entered{0};
  std::atomic<int> m_calls{0};
  std::atomic<bool> m_bDetached{false};
  // A plain bool, written on the login thread and read by the test only after joining and
  // WaitLoginEnd.
  bool m_bDetachedInside = false;

 private:
  std::mutex m_lock;
  std::condition_variable m_released;
  bool m_bRelease = false;
};

class PlatformTest : public ::testing::Test {
 protected:
  void SetUp() override {
    platformtest::LogFolder();
    ASSERT_TRUE(m_server.Start());
    velosim::SimAccount account;
    account.account = kAccount;
    account.password = kPassword;
    account.userId = 1001;
    // Mail language 2 and password type 4 are read back later by the conference settings test.
    account.emailLang = 2;
    account.passType = 4;
    account.securityPass = 2;
    m_server.AddAccount(account);
    m_dataFolder = os::Locations::Default().ProfileFolder() + "TesselOrraPlugins/";
    ASSERT_TRUE(m_server.WriteRequestInterfaces(m_dataFolder + "RequestInterfaces.ini"));
    m_platform = std::make_unique<CPluginsPlatform>();
    m_platform->Init(&m_owner);
    // Long heartbeat intervals keep the heartbeat from sending on its own during a test. The tests
    // then see only the heartbeats a login or restart triggers.
    m_platform->GetHeartBeat().SetIntervals({60000, 60000});
  }
  void TearDown() override {
    m_platform.reset();
    CLumenHttpRequest::SetCABundle("");
  }
  std::string Setting(const std::string& section, const std::string& key) {
    return os::Profile::Default().GetString(section, key, "<none>", m_dataFolder + "Setting.ini", 4096);
  }

  velotest::MachineRoot m_root;
  velosim::SimMeetingServer m_server;
  std::string m_dataFolder;
  Owner m_owner;
  std::unique_ptr<CPluginsPlatform> m_platform;
};

TEST_F(PlatformTest, InstallFolderIsTheProgramFolderOnlyForAdministrators) {
  // For a normal user the install folder and the interface file are both in the per-user data
  // folder.
  EXPECT_EQ(m_platform->GetInstallPath(), m_dataFolder);
  EXPECT_EQ(m_platform->GetServerHelper().GetInterfaceFile().GetFile(), m_dataFolder + "RequestInterfaces.ini");
  EXPECT_EQ(m_platform->GetSettingFile().GetFile(), m_dataFolder + "Setting.ini");
  EXPECT_EQ(CLumenHttpRequest::GetCABundle(), m_server.CaBundlePath());
  EXPECT_EQ(CLumenHttpRequest::GetCookieFile(), m_dataFolder + "cookie.txt");

  // Once the user is an administrator, the install folder and the interface file move to the
  // program folder. Setting.ini stays per user.
  m_root.SetAdministrators({m_root.user()});
  CPluginsPlatform admin;
  admin.Init(nullptr);
  const std::string programFolder =
      os::Locations::Default().ProgramFilesX86Folder() + "Tessel/Tessel Orra Plug-in for Microsoft Outlook/";
  EXPECT_EQ(admin.GetInstallPath(), programFolder);
  EXPECT_EQ(admin.GetServerHelper().GetInterfaceFile().GetFile(), programFolder + "RequestInterfaces.ini");
  EXPECT_EQ(admin.GetSettingFile().GetFile(), m_dataFolder + "Setting.ini");
}

TEST_F(PlatformTest, InitWarnsWhenOtherUsersCanReadTheClientsCommandLine) {
  LogCapture log;
  CPluginsPlatform p;
  p.Init(nullptr);
  const std::string warning =
      ",02,PluginsPlatform.cpp[";  // level 2, then the line's position and the text below
  const bool warned = log.Has("Other local users can read the command line of orra.exe, which carries the password: "
                              "mount /proc with hidepid=2");
  // The warning appears exactly when other users can read command lines on this machine.
  EXPECT_EQ(warned, os::CommandLinesReadableByOthers());
  EXPECT_EQ(log.Has(warning), warned);
}

TEST_F(PlatformTest, LanguageOverrideChoosesTheLanguageFile) {
  struct Case {
    int override;
    std::uint16_t id;
    const char* file;
    bool chineseDefaults;
  } cases[] = {{1, 2052, "lang2052.ini", true}, {2, 1033, "lang1033.ini", false}};
  for (const auto& c : cases) {
    CPluginsPlatform::SetLanguageOverride(c.override);
    CPluginsPlatform p;
    p.Init(nullptr);
    EXPECT_EQ(p.GetLanguageID(), c.id);
    EXPECT_EQ(p.GetLanguageFile().GetFile(), m_dataFolder + c.file);
    EXPECT_EQ(p.GetLanguageFile().UseChineseDefaults(), c.chineseDefaults);
  }
  CPluginsPlatform::SetLanguageOverride(0);
}

TEST_F(PlatformTest, LoginStoresTheSessionCallsTheOwnerAndStartsTheHeartbeat) {
  LogCapture log;
  EXPECT_FALSE(m_platform->IsAccountBound());
  m_platform->SaveAccount(kAccount, kPassword);
  EXPECT_TRUE(m_platform->IsAccountBound());
  // The account counts as switched from the save until a login with it completes.
  EXPECT_TRUE(m_platform->IsAccountSwitched());
  ASSERT_EQ(m_platform->StartLogin(), 1);
  ASSERT_TRUE(velotest::WaitUntil([&] { return m_owner.m_calls.load() == 1; }));
  EXPECT_EQ(m_owner.m_value.load(), 1);
  EXPECT_EQ(m_platform->WaitLoginEnd(), 1);
  EXPECT_FALSE(m_platform->IsAccountSwitched());

  const std::string session = m_server.SessionOf(kAccount);
  ASSERT_FALSE(session.empty());
  EXPECT_EQ(m_platform->GetSessionID(), session);
  EXPECT_EQ(m_platform->GetUserID(), 1001);
  EXPECT_EQ(m_platform->GetServerUrl(), m_server.BaseUrl());
  EXPECT_EQ(m_platform->GetDownloadUrl(), m_server.BaseUrl() + "/download/orra");

  // The scrambled session is split at size/2 across SessionID and SessionID2. A 21-character
  // scrambled text, for example, gives 10 characters in the first key and 11 in the second.
  const std::string scrambled = ScrambleText(session);
  EXPECT_EQ(Setting("Account", "SessionID"), scrambled.substr(0, scrambled.size() / 2));
  EXPECT_EQ(Setting("Account", "SessionID2"), scrambled.substr(scrambled.size() / 2));
  EXPECT_NE(Setting("Account", "SessionIDUpdateTime"), "<none>");
  EXPECT_EQ(Setting("Account", "AccountName"), kAccount);
  // The password and the user id are stored scrambled, the id as the text "1001". The account name
  // and URLs are stored as plain text.
  EXPECT_EQ(Setting("Account", "AccountPwd"), ScrambleText(kPassword));
  EXPECT_EQ(Setting("Account", "UserID"), ScrambleText("1001"));
  EXPECT_EQ(Setting("Account", "ServerUrl"), m_server.BaseUrl());
  EXPECT_EQ(Setting("Account", "OrraDownloadUrl"), m_server.BaseUrl() + "/download/orra");
  EXPECT_EQ(Setting("Account", "UpgradeCheckUrl"), m_server.BaseUrl() + "/upgrade");
  EXPECT_EQ(Setting("Account", "UpgradeDownUrl"), m_server.BaseUrl() + "/upgrade/package");

  ASSERT_TRUE(m_server.WaitForRequests(SimInterface::HeartBeat, 1, 10s));
  EXPECT_TRUE(m_platform->GetHeartBeat().IsSessionEnabled());
  EXPECT_EQ(m_server.RequestsTo(SimInterface::HeartBeat)[0].body, "session_id=" + session + "&user_id=1001");
  // The server's parsed password equals kPassword, so &, + and ~ were encoded and decoded without
  // loss.
  EXPECT_EQ(m_server.RequestsTo(SimInterface::Login)[0].params.at("password"), kPassword);

  // A restart keeps the session and sends again.
  EXPECT_TRUE(m_platform->RestartHeartBeat());
  // RestartHeartBeat sends again with the same session and user id instead of starting a new
  // login.
  ASSERT_TRUE(m_server.WaitForRequests(SimInterface::HeartBeat, 2, 10s));
  EXPECT_EQ(m_server.RequestsTo(SimInterface::HeartBeat)[1].body, "session_id=" + session + "&user_id=1001");

  const std::string text = log.Text();
  EXPECT_NE(text.find("CPluginsPlatform::ThreadCallbackFunc():start login"), std::string::npos);
  // The log masks the password as ******.
  EXPECT_NE(text.find(std::string("CPluginsPlatform::Login():start login.account[") + kAccount +
                      "], pwd[******], UserType[3]"),
            std::string::npos);
  EXPECT_NE(text.find("ServerInterface:" + m_server.BaseUrl()), std::string::npos);
  EXPECT_NE(text.find("Session[******], m_strDownloadUrl[" + m_server.BaseUrl() + "/download/orra] UserID[1001]"),
            std::string::npos);
  EXPECT_NE(text.find("CPluginsPlatform::SaveAccountInfo()"), std::string::npos);

  // No secret in clear or in its reversible form, in any log file of the run.
  m_platform.reset();
  // The platform is destroyed first so its final log lines are part of the text searched.
  const std::string all = platformtest::AllLogText();
  for (const std::string& secret : {std::string(kPassword), ScrambleText(kPassword), CLumenHttpRequest::UrlEncode(kPassword),
                                    session, scrambled, scrambled.substr(0, scrambled.size() / 2),
                                    scrambled.substr(scrambled.size() / 2)})
    EXPECT_EQ(all.find(secret), std::string::npos) << secret;
}

// A session read from Setting.ini may have expired, and the service refuses an
// answer sent with it for good: waiting answers go out with the session of
// the next login.
TEST_F(PlatformTest, WaitingAnswersGoOutWithTheSessionOfTheNextLogin) {
  m_platform->SaveAccount(kAccount, kPassword);
  m_platform->GetSettingFile().SetSessionID("stale-session-of-yesterday");
  m_platform->GetSettingFile().SetUserID(1001);
  m_platform->GetSettingFile().SetServerUrl(m_server.BaseUrl());
  // Loads the stale session from Setting.ini into memory, just as a fresh start would.
  m_platform->InitAccountInfoFromIni();
  ASSERT_EQ(m_platform->GetSessionID(), "stale-session-of-yesterday");
  CAnswerOutbox& outbox = m_platform->GetAnswerOutbox();
  OutboxAnswer answer;
  answer.userId = 1001;
  answer.eventId = 678;
  answer.status = 1;
  answer.givenAt = os::UnixTime();
  LogCapture log;
  ASSERT_TRUE(outbox.Queue(answer));
  ASSERT_EQ(outbox.Start(), 1);
  // Waits for the outbox thread to be running, then gives it 300 ms. An answer sent with the
  // session taken from Setting.ini would already be counted.
  ASSERT_TRUE(velotest::WaitUntil([&] { return log.Has("CAnswerOutbox::ThreadCallbackFunc():start"); }));
  // Room for a pass that should not send (a send would be refused at once).
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(m_server.CountOf(SimInterface::ConfAnswer), 0u);
  EXPECT_EQ(outbox.Pending().size(), 1u);

  // The new login supplies a live session. The queued answer then leaves with it, as the body's
  // sessionId shows.
  ASSERT_EQ(m_platform->StartLogin(), 1);
  ASSERT_TRUE(velotest::WaitUntil([&] { return outbox.Pending().empty(); }));
  const auto sent = m_server.RequestsTo(SimInterface::ConfAnswer);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_NE(sent[0].body.find("\"sessionId\":\"" + m_server.SessionOf(kAccount) + "\""), std::string::npos)
      << sent[0].body;
  EXPECT_TRUE(log.Has("eventid[678] ori_start[0] status[1] sent"));

  // The heartbeat gave up during an outage: the session of the login still
  // serves, so an answer does not wait for the next start.
  m_platform->GetHeartBeat().StopHeartBeat();
  // With the heartbeat stopped, the session is no longer enabled, yet the second answer still goes
  // out using the login's session.
  ASSERT_FALSE(m_platform->GetHeartBeat().IsSessionEnabled());
  answer.eventId = 679;
  ASSERT_TRUE(outbox.Queue(answer));
  ASSERT_TRUE(velotest::WaitUntil([&] { return outbox.Pending().empty(); }));
  EXPECT_EQ(m_server.CountOf(SimInterface::ConfAnswer), 2u);
  // Stops the outbox thread before the fixture tears down the platform and server.
  outbox.Stop();
}

struct FailureCase {
  const char* name;
  SimInterface iface;
  int code;     // 0: drop the connection instead
  int expected; // Login's result
};

TEST_F(PlatformTest, FailedLoginsReturnTheServiceCodeOrTheirOwn) {
  // A service code is returned unchanged. A dropped connection gives -1 during lookup and -2
  // during login.
  const FailureCase cases[] = {
      {"lookup code", SimInterface::Lookup, 10127, 10127},
      {"lookup without reply", SimInterface::Lookup, 0, -1},
      {"login code 5", SimInterface::Login, 5, 5},
      {"login without reply", SimInterface::Login, 0, -2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture log;
    velosim::SimFault fault;
    fault.code = c.code;
    fault.drop = c.code == 0;
    // Clears the previous case's fault first, which may sit on the other interface.
    m_server.ClearFaults();
    m_server.SetFault(c.iface, fault);
    EXPECT_EQ(m_platform->Login(kAccount, kPassword), c.expected);
    EXPECT_TRUE(log.Has(c.iface == SimInterface::Lookup ? "CPluginsPlatform::Login():Lookup fail"
                                                        : "CPluginsPlatform::Login():Login fail"));
  }
  m_server.ClearFaults();
  EXPECT_EQ(m_platform->Login("nobody", "x"), velosim::kCodeUnknownAccount);
  EXPECT_EQ(m_platform->Login(kAccount, "wrong"), velosim::kCodeBadPassword);
  EXPECT_EQ(m_platform->Login(kAccount, kPassword), 0);
}

// A lookup failure on the login thread empties both session halves in Setting.ini and memory. It
// also leaves the owner uncalled and the heartbeat off, and never reaches the login step.
TEST_F(PlatformTest, FailedLoginThreadEmptiesTheStoredSession) {
  m_platform->SaveAccount(kAccount, kPassword);
  m_platform->GetSettingFile().SetSessionID("an-old-session-id");
  velosim::SimFault fault;
  fault.code = 10127;
  m_server.SetFault(SimInterface::Lookup, fault);
  LogCapture log;
  ASSERT_EQ(m_platform->StartLogin(), 1);
  ASSERT_TRUE(velotest::WaitUntil([&] { return log.Has("RequestLookup() Login FAILED 10127"); }));
  EXPECT_EQ(m_platform->WaitLoginEnd(), 1);
  EXPECT_EQ(Setting("Account", "SessionID"), "");
  EXPECT_EQ(Setting("Account", "SessionID2"), "");
  EXPECT_EQ(m_platform->GetSessionID(), "");
  EXPECT_EQ(m_owner.m_calls.load(), 0);
  EXPECT_FALSE(m_platform->GetHeartBeat().IsSessionEnabled());
  EXPECT_EQ(m_server.CountOf(SimInterface::Login), 0u);
}

TEST_F(PlatformTest, AbandonedLoginEndsAtOnceAndStoresNothing) {
  m_platform->SaveAccount(kAccount, kPassword);
  m_platform->GetSettingFile().SetSessionID("an-old-session-id");
  velosim::SimFault slow;
  slow.delayMs = 20000;  // the service takes its time with the lookup
  m_server.SetFault(SimInterface::Lookup, slow);
  LogCapture log;
  ASSERT_EQ(m_platform->StartLogin(), 1);
  // The log line means the lookup is already on its way. The abort therefore has to cut an
  // exchange in flight, not merely a queued one.
  ASSERT_TRUE(velotest::WaitUntil([&] { return log.Has("sendCurlHttpRequest()"); }));
  m_platform->AbortLogin();
  EXPECT_EQ(m_platform->WaitLoginEnd(), 1);  // well before the service answers
  EXPECT_TRUE(log.Has("CPluginsPlatform::ThreadCallbackFunc():login cancelled"));
  EXPECT_FALSE(log.Has("Login FAILED"));
  // An abandoned login leaves the stored session as it was, unlike a failed one.
  EXPECT_NE(Setting("Account", "SessionID"), "");  // left as it was
  EXPECT_EQ(m_owner.m_calls.load(), 0);

  // The next login is not abandoned.
  m_server.ClearFaults();
  // The abort does not carry over, so this login completes and calls the owner.
  ASSERT_EQ(m_platform->StartLogin(), 1);
  ASSERT_TRUE(velotest::WaitUntil([&] { return m_owner.m_calls.load() == 1; }));
  EXPECT_EQ(m_platform->WaitLoginEnd(), 1);
}

TEST_F(PlatformTest, StartLoginDuringALoginEndsItBeforeReloadingTheAccount) {
  m_server.AddAccount(velosim::MakeAccount("bob", "bob-pw", 2002));
  velosim::SimFault slow;
  // The lookup is delayed 5 s, once. Requiring SaveAccountAndLogin to return within 3.5 s shows
  // the first login was cancelled rather than waited for.
  slow.delayMs = 5000;
  slow.times = 1;
  m_server.SetFault(SimInterface::Lookup, slow);
  ASSERT_TRUE(m_platform->SaveAccount(kAccount, kPassword));
  LogCapture log;
  ASSERT_EQ(m_platform->StartLogin(), 1);
  ASSERT_TRUE(velotest::WaitUntil([&] { return log.Has("sendCurlHttpRequest() isPostMode[true]"); }));
  // The user saves another account while the first login waits for the service.
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(m_platform->SaveAccountAndLogin("bob", "bob-pw"), 1);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 3500ms);
  ASSERT_TRUE(velotest::WaitUntil([&] { return m_owner.m_calls.load() == 1; }));
  EXPECT_EQ(m_platform->WaitLoginEnd(), 1);
  EXPECT_TRUE(log.Has("CPluginsPlatform::ThreadCallbackFunc():login cancelled"));
  EXPECT_EQ(m_platform->GetAccountName(), "bob");
  EXPECT_EQ(m_platform->GetSessionID(), m_server.SessionOf("bob"));
  EXPECT_EQ(Setting("Account", "AccountName"), "bob");
  // Alice never received a session, so the cancelled login stopped during its lookup.
  EXPECT_TRUE(m_server.SessionOf(kAccount).empty()) << "the first login never reached the login step";
}

TEST_F(PlatformTest, FailedSaveFailsTheLoginInsteadOfUsingTheStoredAccount) {
  ASSERT_TRUE(m_platform->SaveAccount(kAccount, kPassword));
  // Makes Setting.ini read-only so saving fails. Only EXPECTs follow, so the permission restore at
  // the end always runs.
  std::filesystem::permissions(m_dataFolder + "Setting.ini", std::filesystem::perms::owner_read);
  LogCapture log;
  EXPECT_FALSE(m_platform->SaveAccountInfo());
  EXPECT_TRUE(log.Has("CPluginsPlatform::SaveAccountInfo() account not saved to " + m_dataFolder + "Setting.ini"));
  EXPECT_FALSE(m_platform->SaveAccount("bob", "bob-pw"));
  // Returns 0, sends nothing and does not call the owner, instead of logging in with the account
  // saved earlier.
  EXPECT_EQ(m_platform->SaveAccountAndLogin("bob", "bob-pw"), 0);
  EXPECT_TRUE(log.Has("CPluginsPlatform::SaveAccountAndLogin() account not saved to " + m_dataFolder +
                      "Setting.ini, no login"))
      << log.Text();
  std::this_thread::sleep_for(200ms);
  EXPECT_TRUE(m_server.Requests().empty()) << "no login as the account stored before";
  EXPECT_EQ(m_owner.m_calls.load(), 0);
  std::filesystem::permissions(m_dataFolder + "Setting.ini", std::filesystem::perms::owner_all);
}

// The add-in connected again while the login thread is still busy (here in
// its owner's callback): StartLogin returns at once instead of waiting on the
// mail client's thread, and the login runs again once the busy one is done.
TEST_F(PlatformTest, StartLoginDoesNotWaitForABusyLoginThread) {
  BlockingOwner owner;
  // Replaces the fixture's owner with one that blocks inside its callback.
  m_platform->Init(&owner);
  ASSERT_TRUE(m_platform->SaveAccount(kAccount, kPassword));
  ASSERT_EQ(m_platform->StartLogin(), 1);
  ASSERT_TRUE(velotest::WaitUntil([&] { return owner.m_entered.load() == 1; }));
  // The second StartLogin returns 1 while the first login is still blocked in the callback;
  // m_calls being 0 shows it did not wait.
  EXPECT_EQ(m_platform->StartLogin(), 1);
  EXPECT_EQ(owner.m_calls.load(), 0) << "returned while the first login was still in its callback";
  owner.Release();
  // Two calls and two login requests show the second StartLogin ran a full login once the first
  // finished.
  ASSERT_TRUE(velotest::WaitUntil([&] { return owner.m_calls.load() == 2; }));
  EXPECT_EQ(m_platform->WaitLoginEnd(), 1);
  EXPECT_EQ(m_server.CountOf(SimInterface::Login), 2u);
  EXPECT_TRUE(m_platform->GetHeartBeat().IsSessionEnabled());
  // The owner is a local, so it is detached before it goes out of scope.
  m_platform->DetachCallback(&owner);
}

// The owner goes away while a login thread is inside its callback: detaching
// waits for that call to return, and no later login calls it.
TEST_F(PlatformTest, ADetachedOwnerIsNeverCalledAgain) {
  BlockingOwner owner;
  m_platform->Init(&owner);
  ASSERT_TRUE(m_platform->SaveAccount(kAccount, kPassword));
  ASSERT_EQ(m_platform->StartLogin(), 1);
  ASSERT_TRUE(velotest::WaitUntil([&] { return owner.m_entered.load() == 1; }));
  std::atomic<bool> detaching{false};
  // DetachCallback runs on its own thread because it waits for the blocked callback, which this
  // thread must release.
  std::thread goner([&] {
    detaching = true;
    m_platform->DetachCallback(&owner);
    owner.m_bDetached = true;
  });
  ASSERT_TRUE(velotest::WaitUntil([&] { return detaching.load(); }));
  owner.Release();
  goner.join();
  EXPECT_FALSE(owner.m_bDetachedInside) << "detached while the callback still ran";
  EXPECT_EQ(m_platform->WaitLoginEnd(), 1);

  ASSERT_EQ(m_platform->StartLogin(), 1);
  ASSERT_TRUE(velotest::WaitUntil([&] { return m_server.CountOf(SimInterface::Login) == 2u; }));
  EXPECT_TRUE(velotest::WaitUntil([&] { return m_platform->WaitLoginEnd() == 1; }));
  // The second login reached the server but did not call the detached owner, so the count stays at
  // 1.
  EXPECT_EQ(owner.m_calls.load(), 1);
}

// The mail client's thread reloads and reads the account while the login
// thread replaces it: every read gives a whole value, the old or the new one.
// (The ThreadSanitizer build reports any access outside the platform's lock.)
TEST_F(PlatformTest, AccountReadsDuringALoginGiveWholeValues) {
  ASSERT_TRUE(m_platform->SaveAccount(kAccount, kPassword));
  CSettingInfoFile& settings = m_platform->GetSettingFile();
  // Old values are put into Setting.ini before the login, so each read must give either the old
  // value or the new one whole.
  ASSERT_TRUE(settings.SetServerUrl("https://old.example"));
  ASSERT_TRUE(settings.SetSessionID("old-session"));
  ASSERT_EQ(m_platform->StartLogin(), 1);
  const std::set<std::string> urls = {"https://old.example", m_server.BaseUrl()};
  int reads = 0;
  const auto end = std::chrono::steady_clock::now() + 20s;
  do {
    m_platform->InitAccountInfoFromIni();
    const std::string url = m_platform->GetServerUrl();
    const std::string session = m_platform->GetSessionID();
    EXPECT_EQ(urls.count(url), 1u) << url;
    EXPECT_TRUE(session == "old-session" || session == m_server.SessionOf(kAccount)) << session;
    EXPECT_EQ(m_platform->GetAccountName(), kAccount);
    EXPECT_FALSE(m_platform->IsAccountSwitched());
    ++reads;
    std::this_thread::sleep_for(2ms);  // a reader, not a wall in front of Setting.ini's writers
  } while ((m_owner.m_calls.load() == 0 || reads < 10) && std::chrono::steady_clock::now() < end);
  EXPECT_EQ(m_owner.m_calls.load(), 1);
  EXPECT_EQ(m_platform->WaitLoginEnd(), 1);
  EXPECT_FALSE(m_server.SessionOf(kAccount).empty());
}

TEST_F(PlatformTest, StartLoginWithoutAccountSendsNothing) {
  LogCapture log;
  // Without a saved account StartLogin returns 0, and no request reaches the server.
  EXPECT_EQ(m_platform->StartLogin(), 0);
  EXPECT_TRUE(log.Has("Does not set account yet"));
  EXPECT_TRUE(m_server.Requests().empty());
}

TEST_F(PlatformTest, ConferenceSettingsAreReadAndUpdated) {
  ASSERT_EQ(m_platform->Login(kAccount, kPassword), 0);
  LogCapture log;
  // With both values -1 there is nothing to send, so the update fails without a request and the
  // local values stay at -1.
  EXPECT_FALSE(m_platform->UpdateAccountInfoToServer(-1, -1));
  EXPECT_TRUE(log.Has("ConfSettingUpdate fail"));
  EXPECT_EQ(m_platform->GetMailLanguage(), -1);
  EXPECT_EQ(m_platform->GetPasswordType(), -1);
  EXPECT_EQ(m_server.CountOf(SimInterface::ConfSettingUpdate), 0u);

  ASSERT_TRUE(m_platform->GetAccountInfoFromServer());
  EXPECT_EQ(m_platform->GetMailLanguage(), 2);
  EXPECT_EQ(m_platform->GetPasswordType(), 4);
  EXPECT_TRUE(m_platform->GetShowPwdType());
  EXPECT_TRUE(log.Has("MailLanguage[2], m_bShowPwdType[true], PasswordType[4]"));

  // Mail language 1 with -1 for the password type changes only the mail language, leaving the
  // server's passType at 4.
  ASSERT_TRUE(m_platform->UpdateAccountInfoToServer(1, -1));
  EXPECT_EQ(m_platform->GetMailLanguage(), 1);
  EXPECT_EQ(m_server.Account(kAccount)->emailLang, 1);
  EXPECT_EQ(m_server.Account(kAccount)->passType, 4);

  // Once the sessions are revoked, the same fetch fails and logs "ConfSetting fail".
  m_server.RevokeSessions();
  EXPECT_FALSE(m_platform->GetAccountInfoFromServer());
  EXPECT_TRUE(log.Has("ConfSetting fail"));
}

}  // namespace
