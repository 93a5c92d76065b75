// The Qt view of the waiting dialog: lays out template 219, paints the white
// client area and the animation, forwards Cancel, Escape and the close box.

#include <QApplication>
#include <QCloseEvent>
#include <QDialog>
#include <QFrame>
#include <QPainter>
#include <QPointer>
#include <QPushButton>
#include <QTimer>

#include "ColorfulStatic.h"
#include "LoadingStrip.h"
#include "QtSupport.h"
#include "TsLoadingDlg.h"

namespace {

// The template's font size in points. The dialog's base units, and so every rectangle below, are
// derived from this font.
constexpr int kTemplateFontPoints = 8;
// Rectangles in dialog units. The band starts at -1 and is 231 wide, so it reaches past the left
// edge and spans the full 230-unit client width.
constexpr ui::DlgRect kDialogSize{0, 0, 230, 70};
constexpr ui::DlgRect kTipRect{98, 18, 130, 19};
constexpr ui::DlgRect kBandRect{-1, 47, 231, 23};
constexpr ui::DlgRect kCancelRect{86, 51, 58, 15};
// Side of one animation frame in pixels, used both to build the strip and to cut a frame out of it
// when painting.
constexpr int kFramePixels = 32;

// The Qt dialog itself: it owns the child controls and the animation timer. It reports Cancel,
// Escape, the close box and timer ticks to the model until Detach clears the model pointer.
class LoadingDialogWidget : public QDialog {
 public:
  LoadingDialogWidget(CTsLoadingDlg& model, QWidget* owner)
      : QDialog(owner), m_model(&model), m_strip(ui::MakeLoadingStrip(kFramePixels, CTsLoadingDlg::kFrameCount)) {
    setObjectName("CTsLoadingDlg");
    setWindowFlags(Qt::Dialog | Qt::WindowTitleHint | Qt::WindowSystemMenuHint | Qt::WindowCloseButtonHint);
    setFont(ui::DialogFont(kTemplateFontPoints));
    // Computed after setFont, because the base units come from the dialog's font; Relayout uses
    // them for every rectangle.
    m_units = std::make_unique<ui::DialogBaseUnits>(ui::BaseUnitsOf(font()));

    m_band = new QFrame(this);
    m_band->setObjectName("band");
    m_band->setAutoFillBackground(true);
    QPalette bandPalette = m_band->palette();
    bandPalette.setColor(QPalette::Window, QColor(0xf0, 0xf0, 0xf0));
    m_band->setPalette(bandPalette);

    m_tip = new CColorfulStatic(this);
    m_tip->setObjectName("tip");
    // One line in the template; a tip longer than the control breaks onto a
    // second line instead of being cut off.
    const unsigned format = CColorfulStatic::kDtWordBreak;
    // The model decides how kTipHeight is read: as points scaled by the screen's DPI, or as a
    // pixel height.
    if (model.GetTipUnits() == CTsLoadingDlg::TipUnits::Points)
      m_tip->SetAppearancePoints(CColorfulStatic::kDefaultColor, CColorfulStatic::kDefaultColor,
                                 CTsLoadingDlg::kTipHeight, false, format);
    else
      m_tip->SetAppearance(CColorfulStatic::kDefaultColor, CColorfulStatic::kDefaultColor, CTsLoadingDlg::kTipHeight,
                           false, format);

    m_cancel = new QPushButton(this);
    m_cancel->setObjectName("cancel");
    // Not auto-default, so the button does not become the dialog's default button when it takes
    // focus.
    m_cancel->setAutoDefault(false);
    connect(m_cancel, &QPushButton::clicked, this, [this] {
      if (m_model) m_model->OnCancel();
    });

    m_timer = new QTimer(this);
    // Each tick asks the model for the next frame; the model calls back ShowFrame, which reaches
    // SetFrame.
    m_timer->setInterval(static_cast<int>(CTsLoadingDlg::kAnimationPeriodMs));
    connect(m_timer, &QTimer::timeout, this, [this] {
      if (m_model) m_model->OnAnimationTimer();
    });
  }

  // Used when the view is destroyed while the dialog may still be running. After this, no handler
  // reaches the model and the animation stops.
  void Detach() {
    m_model = nullptr;
    m_timer->stop();
  }

  void ApplyTexts(const std::string& caption, const std::string& tip, const std::string& cancel) {
    setWindowTitle(QString::fromStdString(caption));
    m_tip->SetText(tip);
    m_cancel->setText(QString::fromStdString(cancel));
    // New texts can change how many lines the tip needs, so the layout is redone.
    Relayout();
  }

  void SetFrame(int frame) {
    m_frame = frame;
    // Only the animation square is repainted on each tick.
    update(AnimationRect());
  }

  // Lays out before centring, since CenterOnOwner uses the dialog's frame size. The timer starts
  // after OnInitDialog has already shown frame 0.
  void Start() {
    Relayout();
    ui::CenterOnOwner(*this);
    m_timer->start();
  }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter painter(this);
    painter.fillRect(rect(), Qt::white);
    const QRect target = AnimationRect();
    // Frame n is the square that starts n x kFramePixels from the strip's left edge.
    painter.drawPixmap(target.topLeft(), m_strip, QRect(m_frame * kFramePixels, 0, kFramePixels, kFramePixels));
  }
  // QDialog::reject is not called, so the dialog stays open until the model ends it through the
  // view's End.
  void reject() override {
    // Escape acts as the Cancel button.
    if (m_model) m_model->OnCancel();
  }
  void closeEvent(QCloseEvent* event) override {
    // The close box never closes the window itself; OnClose lets the model end the dialog with
    // kIdOk.
    event->ignore();
    if (m_model) m_model->OnClose();
  }

 private:
  // The template's rectangles, with the tip (and what lies below it) moved
  // down when the tip needs more lines than the template gives it.
  void Relayout() {
    const ui::PixelRect tip = m_units->ToPixels(kTipRect);
    const int needed = m_tip->TextHeightFor(tip.width);
    // Example: if the tip needs 40 pixels and the template gives it 24, extra is 16. The band and
    // Cancel then move down 16, and the dialog grows by 16.
    const int extra = needed > tip.height ? needed - tip.height : 0;
    m_tip->setGeometry(tip.x, tip.y, tip.width, tip.height + extra);
    ui::PixelRect band = m_units->ToPixels(kBandRect);
    m_band->setGeometry(band.x, band.y + extra, band.width, band.height);
    ui::PixelRect cancel = m_units->ToPixels(kCancelRect);
    m_cancel->setGeometry(cancel.x, cancel.y + extra, cancel.width, cancel.height);
    const ui::PixelRect size = m_units->ToPixels(kDialogSize);
    setFixedSize(size.width, size.height + extra);
    // Kept for AnimationRect, which moves the animation down by half the growth.
    m_extra = extra;
  }
  QRect AnimationRect() const {
    // x: 93 from the client's left; y: a quarter of the room left above and
    // below the strip (of the template's height, the tip's growth added).
    const int clientHeight = m_units->ToPixels(kDialogSize).height;
    // Example: a client 70 units high with a base height of 16 is 140 pixels, so the top is (140 -
    // 32) / 4 = 27, plus half of any extra.
    return QRect(CTsLoadingDlg::kAnimationLeft, (clientHeight - kFramePixels) / 4 + m_extra / 2, kFramePixels,
                 kFramePixels);
  }

  // Cleared by Detach; every handler checks it before calling the model.
  CTsLoadingDlg* m_model;
  QPixmap m_strip;
  // Held by pointer because DialogBaseUnits has no default constructor, and its values need the
  // font set in the constructor body.
  std::unique_ptr<ui::DialogBaseUnits> m_units;
  QFrame* m_band = nullptr;
  CColorfulStatic* m_tip = nullptr;
  QPushButton* m_cancel = nullptr;
  QTimer* m_timer = nullptr;
  int m_frame = 0;
  int m_extra = 0;
};

// The view the model talks to. It creates a fresh widget for each RunModal call and forgets it
// once the modal loop returns.
class QtLoadingDialogView : public ILoadingDialogView {
 public:
  explicit QtLoadingDialogView(CTsLoadingDlg& model) : m_model(model) {}
  ~QtLoadingDialogView() override {
    *m_alive = false;
    // If the view is destroyed while the dialog runs, the widget is detached first, so ending it
    // calls nothing back; its loop is then ended with 0.
    if (m_dialog) {
      m_dialog->Detach();
      m_dialog->done(0);
    }
  }

  void SetTexts(const std::string& caption, const std::string& tip, const std::string& cancel) override {
    if (m_dialog) m_dialog->ApplyTexts(caption, tip, cancel);
  }

  std::intptr_t RunModal() override {
    // Only one dialog at a time; a second call while one runs returns -1.
    if (m_dialog) return -1;
    // The widget lives only as long as this call; m_dialog merely observes it.
    auto dialog = std::make_unique<LoadingDialogWidget>(m_model, QApplication::activeWindow());
    m_dialog = dialog.get();
    // Reset so that an End from an earlier run does not make the new dialog look closed.
    m_ending = false;
    // The model passes its texts and frame 0 through this view, which works because m_dialog is
    // already set.
    m_model.OnInitDialog();
    m_dialog->Start();
    // This copy of the flag outlives the view. If the view is destroyed inside the loop, the flag
    // reads false and no member is touched afterwards.
    const std::shared_ptr<bool> alive = m_alive;
    const int result = ui::ExecModal(*dialog, "CTsLoadingDlg");
    if (*alive) m_dialog = nullptr;
    return result;
  }

  void End(std::intptr_t result) override {
    // Repeated End calls while the loop winds down are ignored, so only the first result counts.
    if (!m_dialog || m_ending) return;
    m_ending = true;
    m_dialog->done(static_cast<int>(result));
  }

  // False from the moment it is ended, though its loop returns a little later.
  bool IsOpen() const override { return m_dialog != nullptr && !m_ending; }

  void ShowFrame(int frame) override {
    if (m_dialog) m_dialog->SetFrame(frame);
  }

 private:
  CTsLoadingDlg& m_model;
  // A QPointer, so it reads as null if the widget is deleted by other means.
  QPointer<LoadingDialogWidget> m_dialog;
  bool m_ending = false;
  std::shared_ptr<bool> m_alive = std::make_shared<bool>(true);
};

}  // namespace

// The factory the model calls from View() on first use.
std::unique_ptr<ILoadingDialogView> CreateLoadingDialogView(CTsLoadingDlg& dialog) {
  return std::make_unique<QtLoadingDialogView>(dialog);
}
