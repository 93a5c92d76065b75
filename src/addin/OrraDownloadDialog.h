#pragma once
// COrraDownloadDialog: tells the user that the installed Orra client is too
// old for the add-in and offers the client's download site.
//
// This class holds the dialog's texts and actions and knows no toolkit; the
// view lays it out (dialog template 113: 280 x 127 dialog units) and forwards
// the button. On the UI thread only.

#include <cstdint>
#include <string>

class CLanguageInfoFile;

class COrraDownloadDialog {
 public:
  // The client maker's public download page.
  static constexpr const char* kDownloadSite = "https://www.orra.example/download/";
  static constexpr std::intptr_t kIdOk = 1;
  static constexpr std::intptr_t kIdCancel = 2;

  explicit COrraDownloadDialog(CLanguageInfoFile& lang, std::string downloadSite = kDownloadSite);

  // Runs the dialog modally, owned by the active window; kIdOk after the
  // download button, kIdCancel for Escape or the close box.
  std::intptr_t DoModal();

  // From the view.
  void OnInitDialog();
  // The download button: opens the site; the dialog then ends with kIdOk.
  void OnDownload();

  const std::string& GetCaption() const { return m_strCaption; }
  const std::string& GetInfo1() const { return m_strInfo1; }
  const std::string& GetInfo2() const { return m_strInfo2; }
  const std::string& GetButtonTitle() const { return m_strButtonTitle; }
  const std::string& GetDownloadSite() const { return m_strDownloadSite; }

 private:
  CLanguageInfoFile& m_lang;
  std::string m_strDownloadSite;
  std::string m_strCaption, m_strInfo1, m_strInfo2, m_strButtonTitle;
};

// The toolkit's view: shows `dialog` (its texts looked up already) modally,
// owned by the active window, and returns kIdOk after the download button
// (which calls OnDownload), kIdCancel for Escape or the close box.
std::intptr_t RunDownloadDialogView(COrraDownloadDialog& dialog);
