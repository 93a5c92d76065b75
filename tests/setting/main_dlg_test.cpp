// The account settings dialog in this process, driven as a user would
// (type, click, wait) against the meeting-service stand-in, with a test
// window of class "OutlookPlugin" and caption "VeloPlugins" in the add-in's
// place that records what the dialog posts to it.

#include <gtest/gtest.h>

#include <algorithm>

#include <QApplication>
#include <QCheckBox>
#include <QDialog>
#include <QGroupBox>
#include <QLabel>
#include <filesystem>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QTest>
#include <optional>

#include "ColorfulStatic.h"
#include "Locations.h"
#include "MachineRoot.h"
#include "MainDlg.h"
#include "UiMessageBox.h"
#include "PlatformTestLog.h"
#include "PluginsPlatform.h"
#include "Profile.h"
#include "QtSupport.h"
#include "SimMeetingServer.h"
#include "Time.h"
#include "UiTestSupport.h"
#include "AddinWindowStandIn.h"
#include "Window.h"

namespace {

using namespace std::chrono_literals;
using platformtest::LogCapture;
using velosim::SimInterface;

constexpr const char* kAccount = "alice@example.com";
constexpr const char* kPassword = "pw-Alice1";
constexpr int kUserId = 1001;

using settingtest::Posted;

class SettingDialogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    uitest::App();
    platformtest::LogFolder();
    ASSERT_TRUE(m_server.Start());
    velosim::SimAccount account = velosim::MakeAccount(kAccount, kPassword, kUserId);
    account.emailLang = 1;
    m_server.AddAccount(account);
    m_dataFolder = os::Locations::Default().ProfileFolder() + CPluginsPlatform::kDataFolderName;
    ASSERT_TRUE(m_server.WriteRequestInterfaces(m_dataFolder + "RequestInterfaces.ini"));
    ASSERT_TRUE(m_addin.Create());
    ui::SetMessageBoxHook([this](const ui::MessageBoxRequest& r) {
      m_boxes.push_back(r);
      return ui::kIdOk;
    });
  }
  void TearDown() override {
    m_dialog.reset();
    m_platform.reset();
    ui::SetMessageBoxHook(nullptr);
    m_addin.Destroy();
  }

  // Setting.ini as a login would leave it, its session `ageSeconds` old.
  void StoreAccount(std::int64_t ageSeconds) {
    CSettingInfoFile settings;
    settings.SetFile(m_dataFolder + "Setting.ini");
    settings.SetAccountName(kAccount);
    settings.SetAccountPwd(kPassword);
    settings.SetServerUrl(m_server.BaseUrl());
    settings.SetUserID(kUserId);
    settings.SetSessionID(m_server.IssueSession(kAccount));
    m_now = os::UnixTime();
    os::Profile::Default().WriteString("Account", "SessionIDUpdateTime", std::to_string(m_now - ageSeconds),
                                       m_dataFolder + "Setting.ini");
  }

  void Open(std::int32_t opType = 1, bool autoBind = false) {
    m_platform = std::make_unique<CPluginsPlatform>();
    m_platform->Init(nullptr);
    m_dialog = std::make_unique<CMainDlg>(*m_platform, opType, autoBind, [this](int code) { m_exitCode = code; });
    // The session's age is measured against the time it was stored with, so
    // a second that passes meanwhile cannot move the 300 s boundary.
    if (m_now) m_dialog->SetClock([now = m_now] { return now; });
    ASSERT_TRUE(m_dialog->Create());
    m_dialog->Show();
    m_widget = nullptr;
    for (QWidget* w : QApplication::topLevelWidgets())
      if (w->objectName() == "CMainDlg") m_widget = w;
    ASSERT_NE(m_widget, nullptr);
  }

  // Runs the event loop until `condition` holds (at most `limit`).
  bool Pump(const std::function<bool()>& condition, std::chrono::milliseconds limit = 15s) {
    const std::uint64_t end = os::MonotonicMillis() + limit.count();
    while (!condition()) {
      if (os::MonotonicMillis() > end) return false;
      QApplication::processEvents(QEventLoop::AllEvents, 20);
    }
    return true;
  }
  // Lets queued messages arrive.
  void Settle(std::chrono::milliseconds time = 300ms) {
    const std::uint64_t end = os::MonotonicMillis() + time.count();
    while (os::MonotonicMillis() < end) QApplication::processEvents(QEventLoop::AllEvents, 20);
  }
  bool WorkerIdle() { return !m_dialog->IsWorkerRunning(); }
  // Waits for the worker's run to be shown (it posts its end to the dialog).
  bool WaitForWorker(LogCapture& log, std::size_t runs = 1) {
    return Pump([&] { return log.Count("Exit wait dialog") >= runs && WorkerIdle(); }) &&
           Pump([&] { return log.Count("update setting dialog's infomation") >= runs + 1 || !m_boxes.empty() ||
                             m_exitCode.has_value(); });
  }

  template <typename T>
  T* Control(int id) {
    return m_widget->findChild<T*>(QStringLiteral("ctl_%1").arg(id));
  }
  void Type(int id, const QString& text) {
    auto* edit = Control<QLineEdit>(id);
    edit->selectAll();
    QTest::keyClick(edit, Qt::Key_Delete);
    QTest::keyClicks(edit, text);
  }
  void ClickSave() { QTest::mouseClick(Control<QPushButton>(IDC_SAVE), Qt::LeftButton); }
  std::vector<Posted> PostedOf(std::uint32_t msg) {
    std::vector<Posted> out;
    for (const Posted& p : m_addin.posted)
      if (p.msg == msg) out.push_back(p);
    return out;
  }
  std::string Setting(const std::string& key) {
    return os::Profile::Default().GetString("Account", key, "<none>", m_dataFolder + "Setting.ini", 4096);
  }

  velotest::MachineRoot m_root;
  velosim::SimMeetingServer m_server;
  std::string m_dataFolder;
  settingtest::AddinWindowStandIn m_addin;
  std::vector<ui::MessageBoxRequest> m_boxes;
  std::unique_ptr<CPluginsPlatform> m_platform;
  std::unique_ptr<CMainDlg> m_dialog;
  QWidget* m_widget = nullptr;
  std::optional<int> m_exitCode;
  std::int64_t m_now = 0;  // when StoreAccount dated the session; 0: the real clock
};

// At exactly 300 s the stored session is used (a query); at 301 s the dialog
// logs in anew and tells the add-in to log in again.
TEST_F(SettingDialogTest, SessionAgeDecidesBetweenQueryAndLogin) {
  struct Case {
    std::int64_t age;
    const char* line;
    std::size_t logins;
    std::size_t relogins;
  } cases[] = {
      {300, "OnInitDialog() binded, session enable, startThread(THREAD_RUN_QUERY_PARAM)", 0, 0},
      {301, "OnInitDialog() binded, session disable, startThread(THREAD_RUN_LOGIN)", 1, 1},
  };
  for (const auto& c : cases) {
    m_server.ClearRequests();
    m_addin.posted.clear();
    StoreAccount(c.age);
    LogCapture log;
    Open();
    ASSERT_TRUE(WaitForWorker(log)) << c.age;
    EXPECT_TRUE(log.Has(c.line)) << c.age;
    EXPECT_EQ(m_server.CountOf(SimInterface::Login), c.logins) << c.age;
    EXPECT_EQ(m_server.CountOf(SimInterface::ConfSetting), 1u) << c.age;
    Settle();
    EXPECT_EQ(PostedOf(0x7EA).size(), c.relogins) << c.age;
    EXPECT_TRUE(m_boxes.empty()) << c.age;
    // The known language shows the full layout with its radio checked.
    EXPECT_TRUE(Control<QRadioButton>(IDC_RADIO_CN)->isChecked()) << c.age;
    EXPECT_TRUE(Control<QGroupBox>(IDC_MAIL_GROUP)->isVisible()) << c.age;
    EXPECT_EQ(Control<QLineEdit>(IDC_ACCOUNT)->text().toStdString(), kAccount);
    m_dialog.reset();
    m_platform.reset();
  }
}

TEST_F(SettingDialogTest, SaveUnchangedSendsNothingAndEndsWithoutNotifying) {
  StoreAccount(10);
  LogCapture log;
  Open();
  ASSERT_TRUE(WaitForWorker(log));
  m_server.ClearRequests();
  ClickSave();
  ASSERT_TRUE(Pump([&] { return m_exitCode.has_value(); }));
  EXPECT_EQ(*m_exitCode, CMainDlg::kExitSaved);
  EXPECT_TRUE(m_server.Requests().empty());
  ASSERT_EQ(m_boxes.size(), 1u);
  EXPECT_EQ(m_boxes[0].style, ui::kMbIconInformation);
  Settle();
  EXPECT_TRUE(PostedOf(0x7E9).empty());
  EXPECT_FALSE(m_widget->isVisible());
}

TEST_F(SettingDialogTest, ChangedPasswordLogsInSavesAndNotifiesTheAddin) {
  m_server.AddAccount(velosim::MakeAccount(kAccount, "new-Secret2", kUserId));
  StoreAccount(10);
  LogCapture log;
  Open(5);
  ASSERT_TRUE(WaitForWorker(log));
  m_server.ClearRequests();
  Type(IDC_PASSWORD, "new-Secret2");
  // Another language radio: not sent with a changed password.
  QTest::mouseClick(Control<QRadioButton>(IDC_RADIO_EN), Qt::LeftButton);
  ClickSave();
  ASSERT_TRUE(Pump([&] { return m_exitCode.has_value(); }));
  EXPECT_EQ(*m_exitCode, CMainDlg::kExitSaved);
  EXPECT_EQ(m_server.CountOf(SimInterface::Login), 1u);
  EXPECT_EQ(m_server.CountOf(SimInterface::ConfSettingUpdate), 0u);
  Settle();
  const auto finished = PostedOf(0x7E9);
  ASSERT_EQ(finished.size(), 1u);
  EXPECT_EQ(finished[0].wParam, 5u);
  EXPECT_EQ(finished[0].lParam, 1);
  CSettingInfoFile settings;
  settings.SetFile(m_dataFolder + "Setting.ini");
  EXPECT_EQ(settings.GetAccountPwd(), "new-Secret2");
  EXPECT_TRUE(log.Has("OnOK() isReLogin,saveAccInfo and notify plug to update"));
  EXPECT_TRUE(log.Has("SendSettingFinishNotication() m_iOpType[5] bSuccess[1]"));
}

// Setting.ini cannot be written when a Save has logged in with a new
// password: the save error, the add-in told 0, the dialog left open; once the
// file can be written, the next Save stores the account and tells it 1.
TEST_F(SettingDialogTest, ASaveThatStoredNothingIsReportedAsAnError) {
  m_server.AddAccount(velosim::MakeAccount(kAccount, "new-Secret2", kUserId));
  StoreAccount(10);
  LogCapture log;
  Open(5);
  ASSERT_TRUE(WaitForWorker(log));
  const std::string file = m_dataFolder + "Setting.ini";
  std::filesystem::permissions(file, std::filesystem::perms::owner_read);
  Type(IDC_PASSWORD, "new-Secret2");
  ClickSave();
  ASSERT_TRUE(Pump([&] { return !m_boxes.empty() || m_exitCode.has_value(); }));
  ASSERT_EQ(m_boxes.size(), 1u);
  EXPECT_EQ(m_boxes[0].text, m_platform->GetLanguageFile().ReadText(lang::kSaveSetinfoErr));
  EXPECT_EQ(m_boxes[0].style, ui::kMbIconError);
  Settle();
  EXPECT_FALSE(m_exitCode.has_value());
  auto finished = PostedOf(0x7E9);
  ASSERT_EQ(finished.size(), 1u);
  EXPECT_EQ(finished[0].lParam, 0);
  CSettingInfoFile settings;
  settings.SetFile(file);
  EXPECT_EQ(settings.GetAccountPwd(), kPassword);

  std::filesystem::permissions(file, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  m_boxes.clear();
  ClickSave();
  ASSERT_TRUE(Pump([&] { return m_exitCode.has_value(); }));
  EXPECT_EQ(*m_exitCode, CMainDlg::kExitSaved);
  ASSERT_EQ(m_boxes.size(), 1u);
  EXPECT_EQ(m_boxes[0].style, ui::kMbIconInformation);
  Settle();
  finished = PostedOf(0x7E9);
  ASSERT_EQ(finished.size(), 2u);
  EXPECT_EQ(finished[1].lParam, 1);
  EXPECT_EQ(settings.GetAccountPwd(), "new-Secret2");
}

// A Save clicked after the worker's run ended but before its done message
// was handled: that late message must not end the Save's waiting dialog.
TEST_F(SettingDialogTest, ALateResultOfAnEarlierRunLeavesTheSaveWaiting) {
  StoreAccount(10);
  velosim::SimFault slow;
  slow.delayMs = 1500;
  m_server.SetFault(SimInterface::Login, slow);
  std::vector<std::string> shown;
  ui::SetModalHook([&](const std::string& name, QDialog&) { shown.push_back(name); });
  LogCapture log;
  Open(5);
  m_dialog->SetWaitTimeScale(0.1);  // the Save waits 300 ms, then 3 s before its time-out
  // The query run ends; its done message waits in the queue, unhandled.
  ASSERT_TRUE(velotest::WaitUntil([&] { return log.Has("Exit wait dialog") && WorkerIdle(); }));
  Type(IDC_PASSWORD, "changed-pw");
  shown.clear();
  ClickSave();  // a login that takes 1.5 s
  ASSERT_TRUE(Pump([&] { return !m_boxes.empty() || m_exitCode.has_value(); }, 10s));
  ui::SetModalHook(nullptr);
  EXPECT_EQ(std::count(shown.begin(), shown.end(), "CTsLoadingDlg"), 1) << "the Save's waiting dialog opened";
  ASSERT_EQ(m_boxes.size(), 1u);
  // The wrong password's own answer, not the time-out.
  EXPECT_EQ(m_boxes[0].text, m_platform->GetLanguageFile().ReadText(lang::kRsAccountError));
  EXPECT_TRUE(m_dialog->StopWorker(10000));
}

TEST_F(SettingDialogTest, OnlyTheMailLanguageChangedSendsOneUpdate) {
  StoreAccount(10);
  LogCapture log;
  Open();
  ASSERT_TRUE(WaitForWorker(log));
  m_server.ClearRequests();
  QTest::mouseClick(Control<QRadioButton>(IDC_RADIO_CNEN), Qt::LeftButton);
  ClickSave();
  ASSERT_TRUE(Pump([&] { return m_exitCode.has_value(); }));
  EXPECT_EQ(*m_exitCode, CMainDlg::kExitSaved);
  EXPECT_EQ(m_server.Requests().size(), 1u);
  const auto updates = m_server.RequestsTo(SimInterface::ConfSettingUpdate);
  ASSERT_EQ(updates.size(), 1u);
  // Chinese + English is 3; the stored language was 1.
  EXPECT_EQ(updates[0].params.at("data"), "{\"email_lang\":3}");
  Settle();
  EXPECT_TRUE(PostedOf(0x7E9).empty());
}

// The settings query fails twice: the error box, no radio checked; a Save
// then sends no language at all (nothing chosen, nothing changed).
TEST_F(SettingDialogTest, NoLanguageChosenSendsNoLanguage) {
  velosim::SimFault fault;
  fault.code = 10001;
  m_server.SetFault(SimInterface::ConfSetting, fault);
  StoreAccount(10);
  LogCapture log;
  Open();
  ASSERT_TRUE(Pump([&] { return !m_boxes.empty(); }));
  EXPECT_TRUE(log.Has("CMainDlg::ThreadCallbackFunc() getSetting failed,relogin!"));
  EXPECT_TRUE(log.Has("CMainDlg::ThreadCallbackFunc() getSetting failed, abort!"));
  EXPECT_EQ(m_boxes[0].text, m_platform->GetLanguageFile().ReadText(lang::kGetSetinfoErr));
  EXPECT_EQ(m_boxes[0].style, ui::kMbIconError);
  EXPECT_FALSE(Control<QGroupBox>(IDC_MAIL_GROUP)->isVisible());
  m_server.ClearRequests();
  ClickSave();
  ASSERT_TRUE(Pump([&] { return m_exitCode.has_value(); }));
  EXPECT_EQ(m_server.CountOf(SimInterface::ConfSettingUpdate), 0u);
}

TEST_F(SettingDialogTest, EmptyFieldsAreRefusedWithTheirBoxes) {
  Open();
  ClickSave();
  Type(IDC_ACCOUNT, kAccount);
  ClickSave();
  ASSERT_EQ(m_boxes.size(), 2u);
  CLanguageInfoFile& language = m_platform->GetLanguageFile();
  EXPECT_EQ(m_boxes[0].text, language.ReadText(lang::kEmptyAccount));
  EXPECT_EQ(m_boxes[1].text, language.ReadText(lang::kEmptyPassword));
  EXPECT_EQ(m_boxes[0].caption, language.ReadText(lang::kTsrl));
  EXPECT_EQ(m_boxes[0].style, ui::kMbIconWarning);
  EXPECT_TRUE(m_server.Requests().empty());
  EXPECT_FALSE(m_exitCode.has_value());
}

TEST_F(SettingDialogTest, LoginErrorsShowTheirMessages) {
  struct Case {
    int code;
    int result;
  } cases[] = {{10127, 2}, {20103, 2}, {10500, 3}};
  for (const auto& c : cases) {
    EXPECT_EQ(CMainDlg::MapLoginError(c.code), c.result);
    velosim::SimFault fault;
    fault.code = c.code;
    m_server.SetFault(SimInterface::Login, fault);
    m_boxes.clear();
    Open();
    Type(IDC_ACCOUNT, kAccount);
    Type(IDC_PASSWORD, "wrong");
    ClickSave();
    ASSERT_TRUE(Pump([&] { return !m_boxes.empty(); })) << c.code;
    EXPECT_EQ(m_boxes[0].style, ui::kMbIconError);
    const LangText& expected = c.result == 2 ? lang::kRsAccountError : lang::kServerFail;
    EXPECT_EQ(m_boxes[0].text, m_platform->GetLanguageFile().ReadText(expected)) << c.code;
    EXPECT_FALSE(m_exitCode.has_value());
    m_dialog.reset();
    m_platform.reset();
  }
  EXPECT_EQ(CMainDlg::MapLoginError(-1), 1);
  EXPECT_STREQ(CMainDlg::MessageKeyOf(1), "OverTime");
  EXPECT_STREQ(CMainDlg::MessageKeyOf(9), "other_err");
}

TEST_F(SettingDialogTest, CancelWhileTheWorkerRunsEndsAtOnce) {
  velosim::SimFault slow;
  slow.delayMs = 2500;
  m_server.SetFault(SimInterface::Login, slow);
  Open(1);
  Type(IDC_ACCOUNT, kAccount);
  Type(IDC_PASSWORD, kPassword);
  ClickSave();
  ASSERT_TRUE(m_server.WaitForRequests(SimInterface::Login, 1, 5s));
  EXPECT_TRUE(m_dialog->IsWorkerRunning());
  QTest::keyClick(m_widget, Qt::Key_Escape);
  ASSERT_TRUE(m_exitCode.has_value());
  EXPECT_EQ(*m_exitCode, CMainDlg::kExitCancelled);
  Settle();
  const auto finished = PostedOf(0x7E9);
  ASSERT_EQ(finished.size(), 1u);
  EXPECT_EQ(finished[0].wParam, 1u);
  EXPECT_EQ(finished[0].lParam, 0);
  EXPECT_TRUE(m_dialog->StopWorker(10000));
}

TEST_F(SettingDialogTest, CompactAndFullLayouts) {
  std::vector<LayoutRecord> records;
  auto add = [&](int id, int x, int y) {
    LayoutRecord r;
    r.id = id;
    r.recorded = ui::PixelRect{x, y, 10, 10};
    records.push_back(r);
  };
  add(IDC_LOGO, 62, 17);
  add(IDC_PLUGIN_NAME, 94, 20);
  add(IDC_ACCOUNT, 59, 59);
  add(IDC_PASSWORD, 59, 77);
  add(IDC_ACCOUNT_LABEL, 15, 61);
  add(IDC_SAVE, 39, 164);
  add(IDC_HELP_LINK, 6, 188);
  const auto compact = CMainDlg::ComputeLayout(false, records, 1000);
  auto at = [&](const std::vector<LayoutRecord>& rs, int id) {
    for (const auto& r : rs)
      if (r.id == id) return std::make_pair(r.x, r.y);
    return std::make_pair(-1, -1);
  };
  EXPECT_EQ(at(compact, IDC_LOGO), std::make_pair(62, 136));
  EXPECT_EQ(at(compact, IDC_PLUGIN_NAME), std::make_pair(94, 139));
  EXPECT_EQ(at(compact, IDC_ACCOUNT), std::make_pair(59, 348));
  EXPECT_EQ(at(compact, IDC_PASSWORD), std::make_pair(59, 366));
  EXPECT_EQ(at(compact, IDC_ACCOUNT_LABEL), std::make_pair(15, 350));
  EXPECT_EQ(at(compact, IDC_SAVE), std::make_pair(39, 559));
  EXPECT_EQ(at(compact, IDC_HELP_LINK), std::make_pair(6, 583));
  const auto full = CMainDlg::ComputeLayout(true, compact, 1000);
  EXPECT_EQ(at(full, IDC_SAVE), std::make_pair(39, 164));
  EXPECT_EQ(at(full, IDC_HELP_LINK), std::make_pair(6, 188));
}

// Screenshots of both layouts in both languages; every text fits its control.
TEST_F(SettingDialogTest, ScreenshotsInBothLanguagesAndLayouts) {
  for (std::uint16_t language : {2052, 1033}) {
    std::filesystem::copy_file(uitest::ShippedLanguageFile(language),
                               m_dataFolder + CLanguageInfoFile::FileNameFor(language),
                               std::filesystem::copy_options::overwrite_existing);
    CPluginsPlatform::SetLanguageOverride(language == 2052 ? 1 : 2);
    for (bool full : {false, true}) {
      std::filesystem::remove(m_dataFolder + "Setting.ini");
      if (full) StoreAccount(10);
      LogCapture log;
      Open();
      if (full) {
        ASSERT_TRUE(WaitForWorker(log));
      }
      Settle(100ms);
      // The coloured texts are sized points x logical DPI / 72 (14, 11, 13 points).
      const int dpi = ui::LogicalDpiY(m_widget);
      for (auto [id, points] : {std::pair{IDC_PLUGIN_NAME, 14}, std::pair{IDC_VERSION, 11}, std::pair{IDC_COMPANY, 13}}) {
        auto* text = Control<CColorfulStatic>(id);
        EXPECT_LE(text->TextWidth(), text->width()) << language << " " << id << " " << text->Text();
        EXPECT_EQ(text->TextFont().pixelSize(), ui::PointsToPixels(points, dpi)) << id;
      }
      // Scaled (200%: QT_SCALE_FACTOR=2, as the second run of this test has
      // it), the layout in logical pixels is the one of 100% and the picture
      // has the device's pixels.
      const QPixmap picture = m_widget->grab();
      EXPECT_EQ(picture.size(), m_widget->size() * m_widget->devicePixelRatioF());
      // Template 129 is 233 x 231 dialog units of the dialog's font.
      const ui::PixelRect template129 = ui::BaseUnitsOf(m_widget->font()).ToPixels(ui::DlgRect{0, 0, 233, 231});
      EXPECT_EQ(m_widget->size(), QSize(template129.width, template129.height));
      for (int id : {IDC_RADIO_CNEN, IDC_RADIO_CN, IDC_RADIO_EN, IDC_SAVE}) {
        auto* button = Control<QAbstractButton>(id);
        EXPECT_LE(button->sizeHint().width(), button->width()) << language << " " << id;
      }
      for (int id : {IDC_ACCOUNT_LABEL, IDC_PASSWORD_LABEL, IDC_HELP_LINK}) {
        auto* label = Control<QLabel>(id);
        EXPECT_LE(label->fontMetrics().horizontalAdvance(label->text()), label->width()) << language << " " << id;
      }
      EXPECT_EQ(Control<QGroupBox>(IDC_MAIL_GROUP)->isVisible(), full);
      const int percent = static_cast<int>(m_widget->devicePixelRatioF() * 100 + 0.5);
      uitest::SaveScreenshot(*m_widget, std::string("setting_") + std::to_string(language) +
                                            (full ? "_full" : "_compact") + (percent == 100 ? "" : "_" + std::to_string(percent)));
      m_dialog.reset();
      m_platform.reset();
    }
  }
  CPluginsPlatform::SetLanguageOverride(0);
}

}  // namespace

namespace {

// A slow Save: the waiting dialog opens after its 3 s delay and the UI thread
// closes it when the worker's result arrives (no time-out box follows).
TEST_F(SettingDialogTest, SlowSaveShowsTheWaitingDialogUntilTheResult) {
  velosim::SimFault slow;
  slow.delayMs = 4500;
  m_server.SetFault(SimInterface::Login, slow);
  std::vector<std::string> shown;
  QString tip;
  bool open = false;
  ui::SetModalHook([&](const std::string& name, QDialog& dialog) {
    shown.push_back(name);
    open = m_dialog->GetWaitDlg().IsWindow() && dialog.isVisible();
    if (auto* text = dialog.findChild<CColorfulStatic*>("tip")) tip = QString::fromStdString(text->Text());
  });
  Open(1);
  Type(IDC_ACCOUNT, kAccount);
  Type(IDC_PASSWORD, kPassword);
  ClickSave();
  ASSERT_TRUE(Pump([&] { return !shown.empty(); }));
  EXPECT_EQ(shown[0], "CTsLoadingDlg");
  EXPECT_TRUE(open);
  EXPECT_EQ(tip.toStdString(), m_platform->GetLanguageFile().ReadText(lang::kLoadTips));
  ASSERT_TRUE(Pump([&] { return m_exitCode.has_value(); }));
  ui::SetModalHook(nullptr);
  EXPECT_EQ(*m_exitCode, CMainDlg::kExitSaved);
  EXPECT_FALSE(m_dialog->GetWaitDlg().IsWindow());
  ASSERT_EQ(m_boxes.size(), 1u);
  EXPECT_EQ(m_boxes[0].style, ui::kMbIconInformation);
}

TEST_F(SettingDialogTest, AServiceThatNeverAnswersEndsTheWaitWithTheTimeoutBox) {
  // The login answers after far more than the (scaled) 30 seconds.
  velosim::SimFault stuck;
  stuck.delayMs = 3000;
  m_server.SetFault(SimInterface::Login, stuck);
  std::vector<std::string> shown;
  ui::SetModalHook([&](const std::string& name, QDialog&) { shown.push_back(name); });
  Open(1);
  m_dialog->SetWaitTimeScale(0.02);  // 3 s delay -> 60 ms, 30 s time-out -> 600 ms
  Type(IDC_ACCOUNT, kAccount);
  Type(IDC_PASSWORD, kPassword);
  LogCapture log;
  ClickSave();
  ASSERT_TRUE(Pump([&] { return !m_boxes.empty(); }, 6s));
  ui::SetModalHook(nullptr);
  // The waiting dialog was up, and the box came while the worker still waited.
  ASSERT_FALSE(shown.empty());
  EXPECT_EQ(shown[0], "CTsLoadingDlg");
  EXPECT_TRUE(m_dialog->IsWorkerRunning());
  EXPECT_EQ(m_boxes[0].text, m_platform->GetLanguageFile().ReadText(lang::kTimeoutErr));
  EXPECT_EQ(m_boxes[0].style, ui::kMbIconWarning);
  EXPECT_TRUE(log.Has("CMainDlg::TimerProc,disp loading timeout(30s)"));
  EXPECT_FALSE(m_dialog->GetWaitDlg().IsWindow());
  EXPECT_FALSE(m_exitCode.has_value());
  QTest::keyClick(m_widget, Qt::Key_Escape);
  ASSERT_TRUE(m_exitCode.has_value());
  EXPECT_EQ(*m_exitCode, CMainDlg::kExitCancelled);
  EXPECT_TRUE(m_dialog->StopWorker(15000));
}

}  // namespace
