// The Qt view of the download dialog: template 113 placed by dialog units;
// the download button goes to COrraDownloadDialog.

#include <QApplication>
#include <QDialog>
#include <QLabel>
#include <QPushButton>

#include "ColorfulStatic.h"
#include "OrraDownloadDialog.h"
#include "QtSupport.h"

namespace {

// Template 113, in dialog units.
constexpr int kWidth = 280, kHeight = 127;
constexpr ui::DlgRect kInfo1{64, 34, 154, 12};       // control 219
constexpr ui::DlgRect kInfo2{28, 56, 223, 16};       // control 220
constexpr ui::DlgRect kDownload{91, 96, 101, 17};    // button 1
constexpr int kInfo1Height = 20;                     // pixels, bold

}  // namespace

std::intptr_t RunDownloadDialogView(COrraDownloadDialog& model) {
  QDialog dialog(QApplication::activeWindow());
  dialog.setObjectName("COrraDownloadDialog");
  dialog.setWindowFlags(Qt::Dialog | Qt::WindowTitleHint | Qt::WindowSystemMenuHint | Qt::WindowCloseButtonHint);
  dialog.setWindowTitle(QString::fromStdString(model.GetCaption()));
  const QFont font = ui::DialogFont(8);
  dialog.setFont(font);
  const ui::DialogBaseUnits units = ui::BaseUnitsOf(font);
  dialog.setFixedSize(units.ToPixelsX(kWidth), units.ToPixelsY(kHeight));
  dialog.setStyleSheet("QDialog { background: white; }");

  auto* info1 = new CColorfulStatic(&dialog);
  info1->setObjectName("info1");
  info1->SetText(model.GetInfo1());
  info1->SetAppearance(CColorfulStatic::kDefaultColor, CColorfulStatic::kDefaultColor, kInfo1Height, true,
                       CColorfulStatic::kDtSingleLine | CColorfulStatic::kDtCenter);
  ui::Place(info1, units, kInfo1);

  auto* info2 = new QLabel(&dialog);
  info2->setObjectName("info2");
  // Language-file texts are shown as they are, never read as markup.
  info2->setTextFormat(Qt::PlainText);
  info2->setAlignment(Qt::AlignHCenter | Qt::AlignTop);
  info2->setWordWrap(true);
  info2->setText(QString::fromStdString(model.GetInfo2()));
  ui::Place(info2, units, kInfo2);

  auto* download = new QPushButton(QString::fromStdString(model.GetButtonTitle()), &dialog);
  download->setObjectName("download");
  download->setDefault(true);
  download->setAutoDefault(true);
  ui::Place(download, units, kDownload);
  QObject::connect(download, &QPushButton::clicked, &dialog, [&model, &dialog] {
    model.OnDownload();
    dialog.done(static_cast<int>(COrraDownloadDialog::kIdOk));
  });

  ui::CenterOnOwner(dialog);
  const int result = ui::ExecModal(dialog, "COrraDownloadDialog");
  // Escape and the close box reject the dialog.
  return result == static_cast<int>(COrraDownloadDialog::kIdOk) ? COrraDownloadDialog::kIdOk : COrraDownloadDialog::kIdCancel;
}
