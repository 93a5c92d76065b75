/*
 * Fills the download dialog's four texts from the language file and passes the dialog to the
 * toolkit view, whose download button opens the stored site through OnDownload.
 */
#include "OrraDownloadDialog.h"

#include "LanguageInfoFile.h"
#include "ProgramHelpers.h"

namespace {
constexpr int kSwShow = 5;
}  // namespace

COrraDownloadDialog::COrraDownloadDialog(CLanguageInfoFile& lang, std::string downloadSite)
    : m_lang(lang), m_strDownloadSite(std::move(downloadSite)) {}

void COrraDownloadDialog::OnInitDialog() {
  m_strCaption = m_lang.ReadText(lang::kDownloadCaption);
  m_strInfo1 = m_lang.ReadText(lang::kDownloadInfo1);
  m_strInfo2 = m_lang.ReadText(lang::kDownloadInfo2);
  m_strButtonTitle = m_lang.ReadText(lang::kDownloadButton);
}

void COrraDownloadDialog::OnDownload() { OpenUrl(m_strDownloadSite, kSwShow); }

std::intptr_t COrraDownloadDialog::DoModal() {
  // The texts are read first because the view only reads the getters and looks nothing up itself.
  OnInitDialog();
  return RunDownloadDialogView(*this);
}
