#pragma once
// CMainDlg: the account settings dialog, the only window of VeloSetting.
//
// The user binds a meeting account (typed, or taken over from the running
// Orra client) and chooses the language of invitation mails. Logins and the
// conference-settings exchanges run on a worker (CThreadBase) while the
// waiting dialog covers them; the result comes back to the UI thread as a
// message. On Save or Cancel the add-in's window is notified and the program
// ends.
//
// This class holds the dialog's state, texts and actions and knows no
// toolkit. Its address for other processes is an os window of class
// "OutlookPlugin" captioned with the dialog's title (the Orra client replies
// there, a second VeloSetting raises it there); the view (IMainDlgView) only
// lays out, paints and forwards the user's actions. Everything but the
// worker's body runs on the UI thread.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "DialogUnits.h"
#include "ThreadBase.h"
#include "TsLoadingDlg.h"
#include "Window.h"

class CPluginsPlatform;
class CMainDlg;
struct LangText;

// Control ids of dialog template 129.
enum MainDlgControl : int {
  IDC_SAVE = 1,  // IDOK
  IDC_ACCOUNT = 206,
  IDC_PASSWORD = 210,
  IDC_RADIO_CNEN = 201,
  IDC_RADIO_CN = 202,
  IDC_RADIO_EN = 203,
  IDC_MAIL_GROUP = 1006,
  IDC_PLUGIN_NAME = 212,
  IDC_VERSION = 213,
  IDC_COMPANY = 214,
  IDC_LOGO = 209,
  IDC_HELP_LINK = 1002,
  IDC_ACCOUNT_LABEL = 1003,
  IDC_PASSWORD_LABEL = 1004,
};

struct MainDlgTexts {
  std::string caption;        // "GroupCaption"
  std::string accountLabel;   // 1003
  std::string passwordLabel;  // 1004
  std::string pluginName;     // 212
  std::string version;        // 213: "OrraVer", a blank, the file version
  std::string help;           // 1002
  std::string company;        // 214: "ComanyName", a blank, "ComanyOther"
  std::string mailGroup;      // 1006
  std::string chineseEnglish; // 201
  std::string chinese;        // 202
  std::string english;        // 203
  std::string save;           // IDOK
};

// A control's recorded place (client pixels) and where it is now.
struct LayoutRecord {
  int id = 0;
  ui::PixelRect recorded;
  int x = 0, y = 0;
};

class IMainDlgView {
 public:
  virtual ~IMainDlgView() = default;
  // Builds the window (not shown yet); false when it cannot.
  virtual bool Create() = 0;
  virtual void SetTexts(const MainDlgTexts& texts) = 0;
  virtual void Show() = 0;
  virtual void RestoreAndActivate() = 0;
  virtual void Destroy() = 0;
  virtual void SetAccount(const std::string& account, const std::string& password) = 0;
  virtual std::string GetAccount() const = 0;
  virtual std::string GetPassword() const = 0;
  // Checks the radio of 1, 2 or 3.
  virtual void CheckMailLanguage(std::int32_t mailLanguage) = 0;
  // 3, 1 or 2 for the radio checked (201, 202, 203); -1 when none is.
  virtual std::int32_t CheckedMailLanguage() const = 0;
  // The nine controls' records (client pixels) and the client height.
  virtual std::vector<LayoutRecord> RecordLayout() = 0;
  virtual int ClientHeight() const = 0;
  // Shows or hides the mail-language group and moves the controls.
  virtual void ApplyLayout(bool full, const std::vector<LayoutRecord>& records) = 0;
};

// The toolkit's view of `dialog` (defined by the view's implementation).
std::unique_ptr<IMainDlgView> CreateMainDlgView(CMainDlg& dialog);

class CMainDlg : public CThreadBase {
 public:
  // Worker arguments.
  static constexpr std::uint32_t THREAD_RUN_BIND = 1;
  static constexpr std::uint32_t THREAD_RUN_QUERY_PARAM = 2;
  static constexpr std::uint32_t THREAD_RUN_SAVE = 3;
  static constexpr std::uint32_t THREAD_RUN_LOGIN = 4;
  // Messages.
  static constexpr std::uint32_t kMsgShowWait = 0x7E8;
  static constexpr std::uint32_t kMsgWorkerDone = 0x7E9;
  static constexpr std::uint32_t kMsgSettingFinish = 0x7E9;
  static constexpr std::uint32_t kMsgRelogin = 0x7EA;
  // Timers.
  static constexpr std::uint32_t kTimerTimeout = 101;
  static constexpr std::uint32_t kTimerShowWait = 102;
  // A stored session older than this (seconds) is not used.
  static constexpr std::int64_t kSessionMaxAge = 300;
  static constexpr const char* kWindowClass = "OutlookPlugin";
  static constexpr const char* kAddinCaption = "VeloPlugins";
  static constexpr const char* kDefaultHelpUrl = "https://help.orra.example/web/orraOutlook";
  // Exit codes.
  static constexpr int kExitSaved = 0;
  static constexpr int kExitCancelled = 2;

  // `endProgram` receives the exit code when the dialog ends (the program
  // leaves its loop with it).
  CMainDlg(CPluginsPlatform& platform, std::int32_t opType, bool autoBind, std::function<void(int)> endProgram);
  ~CMainDlg() override;

  // The clock that dates the stored session (seconds since 1970); tests pin
  // it to decide the session's age exactly.
  void SetClock(std::function<std::int64_t()> clock) { m_clock = std::move(clock); }
  // Stretches the waiting dialog's delay and time-out (1: as the user has
  // them); tests see the 30-second time-out in a fraction of it.
  void SetWaitTimeScale(double scale) { m_waitTimeScale = scale > 0 ? scale : 1.0; }

  // Creates the window and runs OnInitDialog; false when it cannot.
  bool Create();
  void Show();

  // From the view.
  void OnOK();
  void OnCancel();
  void OnHelpClick();

  // What the worker and the timers lead to (also reached by tests).
  static int MapLoginError(int error);
  static const char* MessageKeyOf(int resultCode);
  // Where the nine controls go: the full layout restores every record; the
  // compact one moves 209, 206 and IDOK to their share of the client height
  // and the controls that follow them.
  static std::vector<LayoutRecord> ComputeLayout(bool full, std::vector<LayoutRecord> records, int clientHeight);
  // The program's file version (the release, "1.0.0.45"); empty (and logged) when unknown.
  static std::string GetMyselfVersion();

  const std::string& GetCaption() const { return m_strCaption; }
  const std::string& GetHelpUrl() const { return m_strHelpUrl; }
  os::WindowHandle GetWindowHandle() const { return m_window ? m_window->handle() : os::WindowHandle(); }
  CTsLoadingDlg& GetWaitDlg() { return m_WaitDlg; }
  IMainDlgView* GetView() { return m_view.get(); }
  bool IsWorkerRunning() const { return m_bWorkerRunning; }
  // Ends a running worker (its exchange is cancelled by the platform's
  // shutdown) and collects it, waiting at most `limitMs`.
  bool StopWorker(std::uint32_t limitMs);

 protected:
  std::uint32_t ThreadCallbackFunc(std::uint32_t arg) override;
  void OnThreadEnd() override {}

 private:
  // The input of a Save, taken on the UI thread.
  struct SaveInput {
    std::string account;
    std::string password;
    std::int32_t mailLanguage = -1;
  };

  std::intptr_t WindowProc(std::uint32_t msg, std::uintptr_t wParam, std::intptr_t lParam,
                           const os::CopyDataView* copyData);
  void OnInitDialog();
  void InitAccountInfo();
  void OnCopyData(const os::CopyDataView* copyData);
  void OnShowWait();
  void OnWorkerDone(std::uint32_t arg, std::intptr_t runId);
  void ShowWorkerResult();
  void OnSaveDone();
  void TimerProc(std::uint32_t id);
  void ShowWaitDialog(std::int32_t delayMs, std::int32_t timeoutMs);
  void HideWaitDialog();
  void UpdateDialogInfo(const std::string& account, const std::string& password, std::int32_t mailLanguage);
  void ApplyLayout(bool full);
  bool StartWorker(std::uint32_t arg);
  void SendSettingFinishNotication(bool success);
  void SendSettingReloginNotication();
  void EndDialog(int exitCode);
  void ShowBox(const LangText& text, unsigned style);
  int Login(const std::string& account, const std::string& password);

  CPluginsPlatform& m_platform;
  std::int32_t m_iOpType;
  bool m_bAutoBind;
  std::function<void(int)> m_endProgram;
  std::function<std::int64_t()> m_clock;
  double m_waitTimeScale = 1.0;
  std::unique_ptr<IMainDlgView> m_view;
  std::unique_ptr<os::Window> m_window;
  bool m_bEnded = false;

  std::string m_strCaption;
  std::string m_strHelpUrl;
  CTsLoadingDlg m_WaitDlg{CTsLoadingDlg::TipUnits::Points};
  int m_nResultCode = 0;
  bool m_bReLogin = false;
  // A worker's login could not be stored in Setting.ini (set by the worker,
  // taken and cleared by the UI thread on the run's done message).
  bool m_bSaveFailed = false;
  // UI thread: an account that a run logged in with is not stored yet; the
  // next successful Save stores it and notifies the add-in.
  bool m_bSavePending = false;
  // UI thread: the number of the latest worker run; the worker's done
  // message carries its run's number, so a late one of an earlier run
  // cannot end a later run's waiting dialog or read its result.
  std::intptr_t m_nRunId = 0;
  std::intptr_t m_nWorkerRunId = 0;  // the run the worker is on
  int m_nQueryRetryCount = 0;
  std::string m_strAccountName;
  std::string m_strPassword;
  std::int32_t m_nMailLanguage = -1;
  std::int32_t m_nPasswordType = -1;
  bool m_bShowPwdType = false;
  std::string m_strServerUrl;
  std::string m_strSessionId;
  std::string m_strUserId;
  SaveInput m_saveInput;
  std::vector<LayoutRecord> m_layout;
  std::atomic<bool> m_bWorkerRunning{false};
};
