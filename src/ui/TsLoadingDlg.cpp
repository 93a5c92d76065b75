/*
 * The waiting dialog's model: it keeps the caption, tip and Cancel text and the animation frame.
 * It drives a view that View() creates on first use. The view calls back OnInitDialog when its
 * dialog starts and OnAnimationTimer on each tick. For user input it calls OnCancel or OnClose,
 * which end the dialog through EndDialog.
 */
#include "TsLoadingDlg.h"

#include "PluginLog.h"

CTsLoadingDlg::CTsLoadingDlg(TipUnits units) : m_tipUnits(units) {}

CTsLoadingDlg::~CTsLoadingDlg() {
  *m_alive = false;
  // An open dialog ends with 0 when its owner goes away.
  if (m_view && m_view->IsOpen()) m_view->End(0);
}

ILoadingDialogView& CTsLoadingDlg::View() {
  if (!m_view) m_view = CreateLoadingDialogView(*this);
  return *m_view;
}

void CTsLoadingDlg::SetTexts(const std::string& caption, const std::string& tip, const std::string& cancel) {
  m_strCaption = caption;
  m_strTip = tip;
  m_strCancel = cancel;
  // Before the dialog is open, the texts are only stored; OnInitDialog hands them to the view when
  // it opens.
  if (IsWindow()) m_view->SetTexts(m_strCaption, m_strTip, m_strCancel);
}

void CTsLoadingDlg::SetCaption(const std::string& caption) { SetTexts(caption, m_strTip, m_strCancel); }
void CTsLoadingDlg::SetTip(const std::string& tip) { SetTexts(m_strCaption, tip, m_strCancel); }
void CTsLoadingDlg::SetCancelText(const std::string& cancel) { SetTexts(m_strCaption, m_strTip, cancel); }

std::intptr_t CTsLoadingDlg::DoModal() {
  // -1 when a dialog is already running, the same answer RunModal itself gives.
  if (IsWindow()) return -1;
  return View().RunModal();
}

bool CTsLoadingDlg::IsWindow() const { return m_view && m_view->IsOpen(); }

void CTsLoadingDlg::EndDialog(std::intptr_t result) {
  if (IsWindow()) m_view->End(result);
}

void CTsLoadingDlg::OnInitDialog() {
  m_nFrame = 0;
  LOG_INFO("CTsLoadingDlg::OnInitDialog():SetTimerID[%d], time[%d]", static_cast<int>(kAnimationTimerId),
           static_cast<int>(kAnimationPeriodMs));
  if (m_view) {
    m_view->SetTexts(m_strCaption, m_strTip, m_strCancel);
    m_view->ShowFrame(m_nFrame);
  }
}

int CTsLoadingDlg::OnAnimationTimer() {
  const int frame = m_nFrame;
  // The current frame is shown, and the counter advances, wrapping to 0 after kFrameCount - 1.
  m_nFrame = (m_nFrame + 1) % kFrameCount;
  if (m_view) m_view->ShowFrame(frame);
  return frame;
}

// Cancel and Escape end the dialog with kIdCancel; the close box ends it with kIdOk instead.
void CTsLoadingDlg::OnCancel() { EndDialog(kIdCancel); }

void CTsLoadingDlg::OnClose() { EndDialog(kIdOk); }
