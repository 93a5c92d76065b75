// The Qt view of the account settings dialog: template 129's controls placed
// by dialog units, the coloured texts, logo and help link; every user action
// goes to CMainDlg.

#include <QCloseEvent>
#include <QDialog>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QMouseEvent>
#include <QPainter>
#include <QPointer>
#include <QPushButton>
#include <QRadioButton>
#include <map>

#include "Artwork.h"
#include "ColorfulStatic.h"
#include "MainDlg.h"
#include "QtSupport.h"

namespace {

// The template font size; the dialog font is set from it, and the dialog base units derived from
// that font turn every kPlaces rect and kDialogSize into pixels, so changing it rescales the whole
// dialog.
constexpr int kTemplateFontPoints = 11;
// The dialog's size in dialog units; the constructor converts it with the same base units and
// fixes the window to it.
constexpr ui::DlgRect kDialogSize{0, 0, 233, 231};

// Control places of template 129.
struct ControlPlace {
  int id;
  ui::DlgRect rect;
};
// Every control is placed once from this table in the constructor; later layout changes move only
// the kLayoutIds controls, starting from the places set here.
constexpr ControlPlace kPlaces[] = {
    {IDC_SAVE, {39, 164, 156, 18}},        {IDC_ACCOUNT, {59, 59, 135, 12}},
    {IDC_PASSWORD, {59, 77, 135, 12}},     {IDC_RADIO_CNEN, {60, 111, 109, 10}},
    {IDC_RADIO_CN, {60, 123, 109, 10}},    {IDC_RADIO_EN, {60, 135, 109, 10}},
    {IDC_MAIL_GROUP, {39, 98, 155, 55}},   {IDC_PLUGIN_NAME, {94, 20, 100, 11}},
    {IDC_VERSION, {94, 29, 92, 8}},        {IDC_COMPANY, {7, 214, 219, 11}},
    {IDC_LOGO, {62, 17, 26, 22}},          {IDC_HELP_LINK, {6, 188, 219, 10}},
    {IDC_ACCOUNT_LABEL, {15, 61, 40, 14}}, {IDC_PASSWORD_LABEL, {15, 78, 40, 13}},
};
// The controls the two layouts move.
constexpr int kLayoutIds[] = {IDC_LOGO,           IDC_PLUGIN_NAME, IDC_VERSION, IDC_ACCOUNT_LABEL,
                              IDC_PASSWORD_LABEL, IDC_ACCOUNT,     IDC_PASSWORD, IDC_SAVE,
                              IDC_HELP_LINK};

// The help link: plain text drawn as a link; a click goes to the dialog.
class HelpLink : public QLabel {
 public:
  // Drawn as a link by palette colour and an underlined font only; plain text format keeps the
  // help string from being read as rich text.
  HelpLink(QWidget* parent, CMainDlg& model) : QLabel(parent), m_model(model) {
    setTextFormat(Qt::PlainText);
    setAlignment(Qt::AlignHCenter | Qt::AlignVCenter);
    setCursor(Qt::PointingHandCursor);
    QPalette pal = palette();
    pal.setColor(QPalette::WindowText, QColor(0x00, 0x66, 0xcc));
    setPalette(pal);
    QFont f = font();
    f.setUnderline(true);
    setFont(f);
  }

 protected:
  // Only a left-button release that is still inside the label counts, so pressing and then
  // dragging off the link does nothing.
  void mouseReleaseEvent(QMouseEvent* event) override {
    if (event->button() == Qt::LeftButton && rect().contains(event->position().toPoint())) m_model.OnHelpClick();
  }

 private:
  // Held by reference, so the CMainDlg must outlive this label.
  CMainDlg& m_model;
};

// Repaints the product pixmap at the widget's current size on every paint.
class Logo : public QWidget {
 public:
  using QWidget::QWidget;

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    p.drawPixmap(0, 0, ui::MakeProductLogo(width(), height()));
  }
};

class MainDialogWidget : public QDialog {
 public:
  explicit MainDialogWidget(CMainDlg& model) : m_model(model) {
    setObjectName("CMainDlg");
    // Title bar, system menu, close and minimize buttons; with no maximize hint and the fixed size
    // below, the window cannot be enlarged.
    setWindowFlags(Qt::Dialog | Qt::WindowTitleHint | Qt::WindowSystemMenuHint | Qt::WindowCloseButtonHint |
                   Qt::WindowMinimizeButtonHint);
    setWindowIcon(ui::MakeProductIcon());
    setFont(ui::DialogFont(kTemplateFontPoints));
    // Taken after setFont, so the units match the template font; reading them earlier would give
    // the default font's units.
    const ui::DialogBaseUnits units = ui::BaseUnitsOf(font());

    auto* group = new QGroupBox(this);
    Add(IDC_MAIL_GROUP, group);
    Add(IDC_LOGO, new Logo(this));
    auto* account = new QLineEdit(this);
    // The account edit takes at most 126 characters; the password edit below takes at most 63 and
    // echoes masked.
    account->setMaxLength(126);
    Add(IDC_ACCOUNT, account);
    auto* password = new QLineEdit(this);
    password->setEchoMode(QLineEdit::Password);
    password->setMaxLength(63);
    Add(IDC_PASSWORD, password);
    for (int id : {IDC_RADIO_CNEN, IDC_RADIO_CN, IDC_RADIO_EN}) Add(id, new QRadioButton(this));
    for (int id : {IDC_ACCOUNT_LABEL, IDC_PASSWORD_LABEL}) {
      auto* label = new QLabel(this);
      label->setTextFormat(Qt::PlainText);
      Add(id, label);
    }
    auto* name = new CColorfulStatic(this);
    Add(IDC_PLUGIN_NAME, name);
    auto* version = new CColorfulStatic(this);
    Add(IDC_VERSION, version);
    auto* company = new CColorfulStatic(this);
    Add(IDC_COMPANY, company);
    Add(IDC_HELP_LINK, new HelpLink(this, model));
    auto* save = new QPushButton(this);
    save->setDefault(true);
    Add(IDC_SAVE, save);

    // operator[] would insert a null widget for an id not added above, so this must run after
    // every Add call.
    for (const ControlPlace& place : kPlaces) ui::Place(m_controls[place.id], units, place.rect);
    const ui::PixelRect size = units.ToPixels(kDialogSize);
    setFixedSize(size.width, size.height);

    // The coloured texts: points, Tahoma, one line.
    name->SetAppearancePoints(CColorfulStatic::kDefaultColor, CColorfulStatic::kDefaultColor, 14, true,
                              CColorfulStatic::kDtSingleLine);
    version->SetAppearancePoints(CColorfulStatic::kDefaultColor, CColorfulStatic::kDefaultColor, 11, false,
                                 CColorfulStatic::kDtSingleLine);
    company->SetAppearancePoints(CColorfulStatic::kDefaultColor, 0x999999, 13, false,
                                 CColorfulStatic::kDtSingleLine | CColorfulStatic::kDtCenter);
    // The radios lie on the group box, as in the template.
    for (int id : {IDC_RADIO_CNEN, IDC_RADIO_CN, IDC_RADIO_EN}) m_controls[id]->raise();

    // setDefault also lets Enter in an edit trigger this click, which reaches OnOK.
    connect(save, &QPushButton::clicked, this, [this] { m_model.OnOK(); });
  }

  // Returns nullptr for an id that was never added; the view's layout code relies on this to skip
  // unknown records.
  QWidget* Control(int id) const {
    auto it = m_controls.find(id);
    return it == m_controls.end() ? nullptr : it->second;
  }
  // An unchecked cast: callers must ask for the type the constructor created for that id.
  template <typename T>
  T* As(int id) const {
    return static_cast<T*>(Control(id));
  }

 protected:
  // Escape only tells the model; the dialog is not closed here, the model decides.
  void reject() override { m_model.OnCancel(); }  // Escape
  // The close is refused so the window stays up; only the model's Cancel path ends the dialog.
  void closeEvent(QCloseEvent* event) override {
    event->ignore();
    m_model.OnCancel();
  }

 private:
  // Object names are "ctl_" plus the id, e.g. "ctl_206" for the account edit.
  void Add(int id, QWidget* widget) {
    widget->setObjectName(QStringLiteral("ctl_%1").arg(id));
    m_controls[id] = widget;
  }

  CMainDlg& m_model;
  std::map<int, QWidget*> m_controls;
};

class QtMainDlgView : public IMainDlgView {
 public:
  explicit QtMainDlgView(CMainDlg& model) : m_model(model) {}
  // m_dialog is a QPointer, so if Qt already deleted the dialog it reads null and this delete does
  // nothing.
  ~QtMainDlgView() override { delete m_dialog.data(); }

  // Always succeeds; the dialog is built but not shown until Show.
  bool Create() override {
    m_dialog = new MainDialogWidget(m_model);
    return true;
  }
  void SetTexts(const MainDlgTexts& texts) override {
    if (!m_dialog) return;
    m_dialog->setWindowTitle(QString::fromStdString(texts.caption));
    auto text = [](const std::string& s) { return QString::fromStdString(s); };
    m_dialog->As<QLabel>(IDC_ACCOUNT_LABEL)->setText(text(texts.accountLabel));
    m_dialog->As<QLabel>(IDC_PASSWORD_LABEL)->setText(text(texts.passwordLabel));
    m_dialog->As<CColorfulStatic>(IDC_PLUGIN_NAME)->SetText(texts.pluginName);
    m_dialog->As<CColorfulStatic>(IDC_VERSION)->SetText(texts.version);
    m_dialog->As<QLabel>(IDC_HELP_LINK)->setText(text(texts.help));
    m_dialog->As<CColorfulStatic>(IDC_COMPANY)->SetText(texts.company);
    m_dialog->As<QGroupBox>(IDC_MAIL_GROUP)->setTitle(text(texts.mailGroup));
    m_dialog->As<QRadioButton>(IDC_RADIO_CNEN)->setText(text(texts.chineseEnglish));
    m_dialog->As<QRadioButton>(IDC_RADIO_CN)->setText(text(texts.chinese));
    m_dialog->As<QRadioButton>(IDC_RADIO_EN)->setText(text(texts.english));
    m_dialog->As<QPushButton>(IDC_SAVE)->setText(text(texts.save));
  }
  void Show() override {
    if (!m_dialog) return;
    ui::CenterOnOwner(*m_dialog);
    m_dialog->show();
    // The screenshot name follows the last layout applied; before any ApplyLayout it is the
    // compact one.
    ui::SaveScreenshotIfAsked(*m_dialog, m_full ? "SettingsFull" : "SettingsCompact");
  }
  void RestoreAndActivate() override {
    if (!m_dialog || m_destroyed) return;
    // Clears only the minimized bit, keeping any other window state, then marks the window active.
    m_dialog->setWindowState((m_dialog->windowState() & ~Qt::WindowMinimized) | Qt::WindowActive);
    m_dialog->show();
    m_dialog->raise();
    m_dialog->activateWindow();
  }
  // After this, RestoreAndActivate does nothing, so a second instance cannot bring back a dialog
  // that is being ended.
  void Destroy() override {
    // Hidden now, deleted with the view: this may run inside the dialog's
    // own event handler.
    m_destroyed = true;
    if (m_dialog) m_dialog->hide();
  }
  void SetAccount(const std::string& account, const std::string& password) override {
    if (!m_dialog) return;
    m_dialog->As<QLineEdit>(IDC_ACCOUNT)->setText(QString::fromStdString(account));
    m_dialog->As<QLineEdit>(IDC_PASSWORD)->setText(QString::fromStdString(password));
  }
  std::string GetAccount() const override {
    return m_dialog ? m_dialog->As<QLineEdit>(IDC_ACCOUNT)->text().toStdString() : std::string();
  }
  std::string GetPassword() const override {
    return m_dialog ? m_dialog->As<QLineEdit>(IDC_PASSWORD)->text().toStdString() : std::string();
  }
  void CheckMailLanguage(std::int32_t mailLanguage) override {
    if (!m_dialog) return;
    // Any value other than 3 or 1 checks English, e.g. 2, but also -1.
    const int id = mailLanguage == 3 ? IDC_RADIO_CNEN : mailLanguage == 1 ? IDC_RADIO_CN : IDC_RADIO_EN;
    m_dialog->As<QRadioButton>(id)->setChecked(true);
  }
  // Checked in the order 201, 202, 203; the radios are exclusive, so at most one can match.
  std::int32_t CheckedMailLanguage() const override {
    if (!m_dialog) return -1;
    if (m_dialog->As<QRadioButton>(IDC_RADIO_CNEN)->isChecked()) return 3;
    if (m_dialog->As<QRadioButton>(IDC_RADIO_CN)->isChecked()) return 1;
    if (m_dialog->As<QRadioButton>(IDC_RADIO_EN)->isChecked()) return 2;
    return -1;
  }
  std::vector<LayoutRecord> RecordLayout() override {
    std::vector<LayoutRecord> records;
    if (!m_dialog) return records;
    for (int id : kLayoutIds) {
      // Each kLayoutIds id was added in the constructor, so Control never returns null here.
      const QRect g = m_dialog->Control(id)->geometry();
      LayoutRecord r;
      r.id = id;
      // The recorded place and the current x and y start equal; CMainDlg::ComputeLayout later
      // changes only x and y.
      r.recorded = ui::PixelRect{g.x(), g.y(), g.width(), g.height()};
      r.x = g.x();
      r.y = g.y();
      records.push_back(r);
    }
    return records;
  }
  // The dialog's fixed height, i.e. kDialogSize's height converted to pixels.
  int ClientHeight() const override { return m_dialog ? m_dialog->height() : 0; }
  void ApplyLayout(bool full, const std::vector<LayoutRecord>& records) override {
    if (!m_dialog) return;
    // The compact layout hides the mail-language group and its three radios; the full one shows
    // them again.
    for (int id : {IDC_MAIL_GROUP, IDC_RADIO_CNEN, IDC_RADIO_CN, IDC_RADIO_EN}) m_dialog->Control(id)->setVisible(full);
    // Records with an id this dialog does not know are skipped instead of dereferenced.
    for (const LayoutRecord& r : records)
      if (QWidget* w = m_dialog->Control(r.id)) w->move(r.x, r.y);
    // A picture of each layout as it first appears on screen.
    if (m_full != full && m_dialog->isVisible()) ui::SaveScreenshotIfAsked(*m_dialog, full ? "SettingsFull" : "SettingsCompact");
    // Updated after the screenshot check, so a picture is saved only when the layout actually
    // changes while the dialog is visible.
    m_full = full;
  }

 private:
  CMainDlg& m_model;
  // Becomes null by itself if Qt deletes the dialog, which every method checks before use.
  QPointer<MainDialogWidget> m_dialog;
  // Set by Destroy; the hidden dialog lives on until the view is deleted.
  bool m_destroyed = false;
  bool m_full = false;
};

}  // namespace

// The only way CMainDlg gets its view; it owns the returned object.
std::unique_ptr<IMainDlgView> CreateMainDlgView(CMainDlg& dialog) { return std::make_unique<QtMainDlgView>(dialog); }
