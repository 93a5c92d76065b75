#pragma once
// CCOrraDialog: the add-in's hidden reply window (class "OutlookPlugin",
// caption "VeloPlugins"). The Orra client sends its replies to it as copy
// data, the settings program posts its notifications to it, and it runs the
// waiting dialog that covers a pending client request: shown after a delay
// (timer 102), given up after a time-out (timer 101).
//
// Everything runs on the mail client's UI thread, inside the window's
// procedure; the waiting dialog's modal loop keeps the window's messages and
// timers flowing.

#include <cstdint>
#include <memory>
#include <string>

#include "MeetingController.h"
#include "TsLoadingDlg.h"
#include "Window.h"

class CPluginsPlatform;

class CCOrraDialog : public IReplyWindow {
 public:
  static constexpr const char* kClassName = "OutlookPlugin";
  static constexpr const char* kCaption = "VeloPlugins";
  static constexpr std::size_t kMaxCaptionChars = 29;
  // Messages of the reply window.
  static constexpr std::uint32_t WM_SHOW_WAIT = 0x7E8;
  static constexpr std::uint32_t WM_SETTING_FINISH = 0x7E9;
  static constexpr std::uint32_t WM_SETTING_RELOGIN = 0x7EA;
  // Its timers.
  static constexpr std::uint32_t kTimerTimeout = 101;
  static constexpr std::uint32_t kTimerDelay = 102;

  CCOrraDialog(CPluginsPlatform& platform, IOperationFinish& finish,
               os::WindowSystem& windows = os::WindowSystem::Default());
  ~CCOrraDialog() override;
  CCOrraDialog(const CCOrraDialog&) = delete;
  CCOrraDialog& operator=(const CCOrraDialog&) = delete;

  // Creates the window (its class must be registered). False when it cannot.
  bool Create(const std::string& caption = kCaption);
  // Closes the waiting dialog and the window. Safe at any moment, also from
  // inside the waiting dialog's loop.
  void DestroyWindow();
  bool IsWindow() const { return m_window != nullptr; }
  os::WindowHandle GetHandle() const { return m_window ? m_window->handle() : os::WindowHandle(); }

  void showWaittingDialog(bool modalNow, int delayMs, int timeoutMs) override;
  void hideWaittingDialog();
  const std::string& GetCaptionText() const override { return m_strCaption; }
  CTsLoadingDlg& GetWaitDialog() { return *m_WaitDlg; }

 private:
  std::intptr_t WindowProc(std::uint32_t msg, std::uintptr_t wParam, std::intptr_t lParam,
                           const os::CopyDataView* copyData);
  void OnInitDialog();
  std::intptr_t OnCopyData(const os::CopyDataView* copyData);
  std::intptr_t OnSettingFinish(std::uintptr_t wParam, std::intptr_t lParam);
  std::intptr_t OnSettingRelogin();
  std::intptr_t OnTimer(std::uint32_t id);
  std::intptr_t OnWaitReslut();
  // Runs the waiting dialog; false when this window went away meanwhile.
  bool RunWaitDialog();
  void KillTimerLogged(std::uint32_t id, const char* format);

  CPluginsPlatform& m_platform;
  IOperationFinish& m_finish;
  // Shared: a modal run keeps it alive when the window goes away meanwhile.
  std::shared_ptr<CTsLoadingDlg> m_WaitDlg = std::make_shared<CTsLoadingDlg>();
  os::WindowSystem& m_windows;
  std::unique_ptr<os::Window> m_window;
  std::string m_strCaption;
  // Cleared when the window goes away; a modal loop returning late checks it.
  std::shared_ptr<bool> m_alive = std::make_shared<bool>(true);
};
