/*
 * Runs a hidden window that receives the client's copy-data replies and the settings program's
 * messages and hands them to IOperationFinish::OnOperateFinish. It also runs the waiting dialog on
 * two timers: the delay timer posts WM_SHOW_WAIT, which starts the modal dialog, and the time-out
 * timer closes it and shows a warning. Create must run first, because the caption it reads back is
 * the application name passed on. The shared m_alive flag tells a running modal loop whether the
 * window was destroyed meanwhile.
 */
#include "OrraDialog.h"

#include "UiMessageBox.h"
#include "OrraHelper.h"
#include "PluginLog.h"
#include "PluginsPlatform.h"
#include "Text.h"

CCOrraDialog::CCOrraDialog(CPluginsPlatform& platform, IOperationFinish& finish, os::WindowSystem& windows)
    : m_platform(platform), m_finish(finish), m_windows(windows) {}

CCOrraDialog::~CCOrraDialog() { DestroyWindow(); }

bool CCOrraDialog::Create(const std::string& caption) {
  // A second Create keeps the existing window.
  if (m_window) return true;
  std::string error;
  m_window = m_windows.CreateWindow(
      kClassName, caption,
      [this](std::uint32_t msg, std::uintptr_t wParam, std::intptr_t lParam, const os::CopyDataView* cd) {
        return WindowProc(msg, wParam, lParam, cd);
      },
      &error);
  if (!m_window) {
    LOG_ERROR("CCOrraDialog::Create() %s", error.c_str());
    return false;
  }
  *m_alive = true;
  OnInitDialog();
  return true;
}

void CCOrraDialog::DestroyWindow() {
  if (!m_window) return;
  // The current flag is set false so any running modal loop sees the destruction. A fresh flag
  // then replaces it, so a later Create cannot revive the old loop's flag.
  m_WaitDlg->EndDialog(0);
  *m_alive = false;
  m_alive = std::make_shared<bool>(false);
  m_window.reset();  // stops the timers, drops queued messages
}

void CCOrraDialog::OnInitDialog() {
  // The caption as read back from the window, cut like the system's 30-unit buffer.
  m_strCaption = os::TruncateUtf16Units(m_window->caption(), kMaxCaptionChars);
  CLanguageInfoFile& lang = m_platform.GetLanguageFile();
  m_WaitDlg->SetTexts(lang.ReadText(lang::kTsrl), lang.ReadText(lang::kLoadTips), lang.ReadText(lang::kButtonCancel));
}

std::intptr_t CCOrraDialog::WindowProc(std::uint32_t msg, std::uintptr_t wParam, std::intptr_t lParam,
                                       const os::CopyDataView* copyData) {
  // The hidden window has no buttons: the command messages of its template never come.
  switch (msg) {
    case os::kWmCopyData:
      return OnCopyData(copyData);
    case WM_SETTING_FINISH:
      return OnSettingFinish(wParam, lParam);
    case WM_SETTING_RELOGIN:
      return OnSettingRelogin();
    case os::kWmTimer:
      return OnTimer(static_cast<std::uint32_t>(wParam));
    case WM_SHOW_WAIT:
      return OnWaitReslut();
    default:
      return 0;
  }
}

std::intptr_t CCOrraDialog::OnCopyData(const os::CopyDataView* cd) {
  LOG_INFO("CCOrraDialog::OnCopyData()");
  if (!cd) {
    LOG_ERROR("CCOrraDialog::OnCopyData(): pCopyDataStruct = %d", 0);
    return 0;
  }
  // An empty payload is dropped without touching the pending operation.
  if (cd->cbData == 0 || !cd->lpData) {
    LOG_ERROR("CCOrraDialog::OnCopyData(): pCopyDataStruct->cbData = %d, pCopyDataStruct->lpData = 0x%08x",
              static_cast<int>(cd->cbData), static_cast<unsigned>(reinterpret_cast<std::uintptr_t>(cd->lpData)));
    return 0;
  }
  COrraHelper& orra = m_platform.GetOrraHelper();
  // A parsed reply closes the waiting dialog, finishes with -1 so the stored operation is used,
  // and resets the results afterwards. An unparsed reply still closes the dialog.
  if (orra.ParseResponse(COrraHelper::TextFromCopyData(cd->lpData, cd->cbData))) {
    hideWaittingDialog();
    m_finish.OnOperateFinish(m_strCaption, -1);
    orra.ResetResults();
  } else {
    LOG_ERROR("CCOrraDialog::OnCopyData(): no cur reply,ignore it");
    hideWaittingDialog();
  }
  return 0;
}

std::intptr_t CCOrraDialog::OnSettingFinish(std::uintptr_t wParam, std::intptr_t lParam) {
  LOG_INFO("CCOrraDialog::OnSettingFinish() wParam[0x%X],lparam[0x%X]", static_cast<unsigned>(wParam),
           static_cast<unsigned>(lParam));
  // A zero lParam means no finish step. Otherwise wParam is taken as the operation number.
  if (lParam != 0) m_finish.OnOperateFinish(m_strCaption, static_cast<std::int32_t>(wParam));
  return 0;
}

std::intptr_t CCOrraDialog::OnSettingRelogin() {
  RefreshSessionFromIni(m_platform, "CCOrraDialog::OnSettingRelogin() read data from ini,and restart heartBeat!");
  return 0;
}

void CCOrraDialog::KillTimerLogged(std::uint32_t id, const char* format) {
  if (m_window) m_window->KillTimer(id);
  LOG_INFO(format, static_cast<int>(id));
}

void CCOrraDialog::showWaittingDialog(bool modalNow, int delayMs, int timeoutMs) {
  // Any earlier dialog and both timers are cleared first, so requests do not stack timers.
  hideWaittingDialog();
  if (!m_window) return;
  if (timeoutMs > 0) {
    // The time-out counts from the moment the dialog is shown.
    const int time = delayMs > 0 && !modalNow ? timeoutMs + delayMs : timeoutMs;
    m_window->SetTimer(kTimerTimeout, static_cast<std::uint32_t>(time));
    LOG_INFO("CCOrraDialog::showWaittingDialog():SetTimerID[%d], time[%d]", static_cast<int>(kTimerTimeout), time);
  }
  if (modalNow) {
    LOG_INFO("m_WaitDlg.DoModal()...");
    // If the window was destroyed while the loop ran, none of its members are touched.
    if (!RunWaitDialog()) return;
    KillTimerLogged(kTimerTimeout, "CCOrraDialog::showWaittingDialog, KillTimerID[%d]");
  } else if (delayMs <= 0) {
    // With no delay the show message is posted, so the modal loop starts from the message queue
    // and not inside the caller.
    m_windows.PostMessage(m_window->handle(), WM_SHOW_WAIT, 1, 0);
  } else {
    m_window->SetTimer(kTimerDelay, static_cast<std::uint32_t>(delayMs));
    LOG_INFO("CCOrraDialog::showWaittingDialog():CCOrraDialog::[%d], time[%d]", static_cast<int>(kTimerDelay),
             delayMs);
  }
}

void CCOrraDialog::hideWaittingDialog() {
  if (m_WaitDlg->IsWindow()) m_WaitDlg->EndDialog(0);
  KillTimerLogged(kTimerTimeout, "CCOrraDialog::hideWaittingDialog, KillTimerID[%d]");
  KillTimerLogged(kTimerDelay, "CCOrraDialog::hideWaittingDialog, KillTimerID[%d]");
}

bool CCOrraDialog::RunWaitDialog() {
  // Both may go away while the loop runs (the mail client disconnects).
  std::shared_ptr<CTsLoadingDlg> dialog = m_WaitDlg;
  std::shared_ptr<bool> alive = m_alive;
  dialog->DoModal();
  // The local copies keep the dialog and the flag alive through the loop. The result tells whether
  // the window still exists.
  return *alive;
}

std::intptr_t CCOrraDialog::OnWaitReslut() {
  LOG_INFO("m_WaitDlg.DoModal() beigin...");
  if (!RunWaitDialog()) return 0;
  KillTimerLogged(kTimerTimeout, "CCOrraDialog::OnWaitReslut, KillTimerID[%d]");
  return 0;
}

std::intptr_t CCOrraDialog::OnTimer(std::uint32_t id) {
  if (!m_window) return 0;
  if (id == kTimerTimeout) {
    // The time-out fires once: it closes the dialog and warns the user.
    KillTimerLogged(kTimerTimeout, "CCOrraDialog::OnTimer, KillTimerID[%d]");
    hideWaittingDialog();
    LOG_INFO("CCOrraDialog::OnTimer,disp loading timeout(30s)");
    CLanguageInfoFile& lang = m_platform.GetLanguageFile();
    ui::ShowMessageBox(lang.ReadText(lang::kTimeoutErr), lang.ReadText(lang::kTsrl), ui::kMbIconWarning);
  } else if (id == kTimerDelay) {
    KillTimerLogged(kTimerDelay, "CCOrraDialog::OnTimer, KillTimerID[%d]");
    // The delay is one-shot: its timer is killed, and then the show message is posted.
    m_windows.PostMessage(m_window->handle(), WM_SHOW_WAIT, 1, 0);
  }
  return 0;
}
