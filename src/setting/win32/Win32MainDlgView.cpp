// The Windows view of the account settings dialog: a modeless dialog from
// template 129 with the coloured texts, the drawn logo and the help link;
// Save, Escape, the close box and the link go to CMainDlg.

#include "MainDlg.h"
#include "PluginLog.h"

#include <windows.h>

#include <cmath>

#include "SettingResourceIds.h"
#include "Win32ColorfulStatic.h"
#include "Win32Dialogs.h"
#include "win32/Win32Detail.h"

namespace {

using os::detail::Narrow;
using os::detail::Wide;
using ui::win32::ColorfulStatic;

// The view uses MainDlg.h's control ids while the template uses these resource ids, so the build
// stops if any pair drifts apart. IDC_SAVE must equal IDOK so that Save and the Enter key both
// reach the IDOK branch of Proc.
static_assert(IDC_S_ACCOUNT == IDC_ACCOUNT && IDC_S_PASSWORD == IDC_PASSWORD && IDC_S_RADIO_CNEN == IDC_RADIO_CNEN &&
              IDC_S_RADIO_CN == IDC_RADIO_CN && IDC_S_RADIO_EN == IDC_RADIO_EN &&
              IDC_S_MAIL_GROUP == IDC_MAIL_GROUP && IDC_S_PLUGIN_NAME == IDC_PLUGIN_NAME &&
              IDC_S_VERSION == IDC_VERSION && IDC_S_COMPANY == IDC_COMPANY && IDC_S_LOGO == IDC_LOGO &&
              IDC_S_HELP_LINK == IDC_HELP_LINK && IDC_S_ACCOUNT_LABEL == IDC_ACCOUNT_LABEL &&
              IDC_S_PASSWORD_LABEL == IDC_PASSWORD_LABEL && IDC_SAVE == IDOK);

// The controls the two layouts move.
constexpr int kLayoutIds[] = {IDC_LOGO,           IDC_PLUGIN_NAME, IDC_VERSION,  IDC_ACCOUNT_LABEL,
                              IDC_PASSWORD_LABEL, IDC_ACCOUNT,     IDC_PASSWORD, IDC_SAVE,
                              IDC_HELP_LINK};
// These controls are shown only in the full layout; ApplyLayout hides them in the compact one.
constexpr int kMailIds[] = {IDC_MAIL_GROUP, IDC_RADIO_CNEN, IDC_RADIO_CN, IDC_RADIO_EN};
constexpr COLORREF kLinkColor = RGB(0x00, 0x66, 0xcc);

// The product's logo: a blue calendar page with a darker binding strip and a
// white camera, drawn rather than loaded.
void DrawLogo(HDC dc, const RECT& r) {
  // The drawing works in the largest centred square of r. For example, a 48 by 32 rectangle gives
  // side 32, left at r.left + 8, top at r.top and corner rounding 8.
  const int width = r.right - r.left;
  const int height = r.bottom - r.top;
  const int side = width < height ? width : height;
  const int left = r.left + (width - side) / 2;
  const int top = r.top + (height - side) / 2;
  const int round = side / 4;
  // With the null pen, shapes are filled without an outline. The old pen and brush go back before
  // the two brushes are deleted, because a GDI object still selected into a DC cannot be deleted.
  HGDIOBJ oldPen = ::SelectObject(dc, ::GetStockObject(NULL_PEN));
  HBRUSH page = ::CreateSolidBrush(RGB(0x1e, 0x88, 0xe5));
  HGDIOBJ oldBrush = ::SelectObject(dc, page);
  ::RoundRect(dc, left, top, left + side, top + side, round, round);
  HBRUSH binding = ::CreateSolidBrush(RGB(0x15, 0x65, 0xc0));
  ::SelectObject(dc, binding);
  ::RoundRect(dc, left, top, left + side, top + side * 3 / 10, round, round);
  ::SelectObject(dc, ::GetStockObject(WHITE_BRUSH));
  // The camera scales with side. At side 100 its body spans 16 to 62 across and 42 to 78 down from
  // the square's corner.
  const int camLeft = left + side * 16 / 100;
  const int camTop = top + side * 42 / 100;
  const int camRight = camLeft + side * 46 / 100;
  const int camBottom = camTop + side * 36 / 100;
  ::RoundRect(dc, camLeft, camTop, camRight, camBottom, side / 8, side / 8);
  // The lens triangle points left: its tip sits just right of the body at mid-height, and its
  // upright base lies 12 percent of side in from the square's right edge.
  const POINT lens[] = {{camRight + side / 50, (camTop + camBottom) / 2},
                        {left + side - side * 12 / 100, camTop},
                        {left + side - side * 12 / 100, camBottom}};
  ::Polygon(dc, lens, 3);
  ::SelectObject(dc, oldBrush);
  ::SelectObject(dc, oldPen);
  ::DeleteObject(page);
  ::DeleteObject(binding);
}

// The window icon of `size` pixels: the logo on a transparent ground.
HICON MakeLogoIcon(int size) {
  // The screen DC only supplies the colour format and is released at once. The mask bitmap is
  // monochrome.
  HDC screen = ::GetDC(nullptr);
  HDC dc = ::CreateCompatibleDC(screen);
  HBITMAP color = ::CreateCompatibleBitmap(screen, size, size);
  HBITMAP mask = ::CreateBitmap(size, size, 1, 1, nullptr);
  ::ReleaseDC(nullptr, screen);
  HICON icon = nullptr;
  // If any of the DC or the two bitmaps failed, nothing is drawn and nullptr is returned. Whatever
  // was made is still freed below.
  if (dc && color && mask) {
    const RECT all{0, 0, size, size};
    HGDIOBJ previous = ::SelectObject(dc, color);
    ::FillRect(dc, &all, static_cast<HBRUSH>(::GetStockObject(BLACK_BRUSH)));
    DrawLogo(dc, all);
    // The mask: black (drawn) on the page, white (transparent) around it.
    ::SelectObject(dc, mask);
    ::FillRect(dc, &all, static_cast<HBRUSH>(::GetStockObject(WHITE_BRUSH)));
    ::SelectObject(dc, ::GetStockObject(BLACK_BRUSH));
    ::SelectObject(dc, ::GetStockObject(NULL_PEN));
    ::RoundRect(dc, 0, 0, size + 1, size + 1, size / 4, size / 4);
    ::SelectObject(dc, previous);
    ICONINFO info{};
    info.fIcon = TRUE;
    info.hbmColor = color;
    info.hbmMask = mask;
    // CreateIconIndirect copies the bitmaps, so both are deleted below whether or not the icon was
    // made. The caller owns the icon.
    icon = ::CreateIconIndirect(&info);
  }
  if (color) ::DeleteObject(color);
  if (mask) ::DeleteObject(mask);
  if (dc) ::DeleteDC(dc);
  return icon;
}

// Icon 128 of the program's resources at `size` pixels, or the drawn logo.
HICON ProgramIcon(int size) {
  // Loading fails with nullptr when the resource module has no icon 128; the drawn logo then takes
  // its place.
  HICON icon = static_cast<HICON>(
      ::LoadImageW(ui::win32::ResourceModule(), MAKEINTRESOURCEW(IDI_SETTING), IMAGE_ICON, size, size, 0));
  return icon ? icon : MakeLogoIcon(size);
}

// CMainDlg drives this view through IMainDlgView. The view owns the dialog window and the GDI
// objects made for it, and it routes the window's Save, Cancel and link commands back to the
// model.
class Win32MainDlgView : public IMainDlgView {
 public:
  explicit Win32MainDlgView(CMainDlg& model) : m_model(model) {}
  ~Win32MainDlgView() override {
    // DWLP_USER is cleared first so that Proc ignores the messages DestroyWindow sends, WM_DESTROY
    // included, while the object is being torn down.
    if (m_hwnd) {
      ::SetWindowLongPtrW(m_hwnd, DWLP_USER, 0);
      ::DestroyWindow(m_hwnd);
    }
    if (m_linkFont) ::DeleteObject(m_linkFont);
    if (m_logo) ::DeleteObject(m_logo);
    for (HICON icon : {m_bigIcon, m_smallIcon})
      if (icon) ::DestroyIcon(icon);
  }

  // WM_INITDIALOG arrives inside CreateDialogParamW, so OnInitDialog has already set m_hwnd before
  // the assignment here. On failure m_hwnd stays nullptr and every other method does nothing.
  bool Create() override {
    m_hwnd = ::CreateDialogParamW(ui::win32::ResourceModule(), MAKEINTRESOURCEW(IDD_SETTING), nullptr,
                                  &Win32MainDlgView::Proc, reinterpret_cast<LPARAM>(this));
    return m_hwnd != nullptr;
  }

  void SetTexts(const MainDlgTexts& texts) override {
    if (!m_hwnd) return;
    ::SetWindowTextW(m_hwnd, Wide(texts.caption).c_str());
    // Each control id is paired with the text it shows. Pointers avoid copying the strings.
    const std::pair<int, const std::string*> items[] = {
        {IDC_ACCOUNT_LABEL, &texts.accountLabel}, {IDC_PASSWORD_LABEL, &texts.passwordLabel},
        {IDC_PLUGIN_NAME, &texts.pluginName},     {IDC_VERSION, &texts.version},
        {IDC_HELP_LINK, &texts.help},             {IDC_COMPANY, &texts.company},
        {IDC_MAIL_GROUP, &texts.mailGroup},       {IDC_RADIO_CNEN, &texts.chineseEnglish},
        {IDC_RADIO_CN, &texts.chinese},           {IDC_RADIO_EN, &texts.english},
        {IDC_SAVE, &texts.save}};
    for (const auto& [id, text] : items) ::SetDlgItemTextW(m_hwnd, id, Wide(*text).c_str());
  }

  void Show() override {
    if (!m_hwnd) return;
    ui::win32::CenterOnOwner(m_hwnd, nullptr);
    ::ShowWindow(m_hwnd, SW_SHOW);
    ::UpdateWindow(m_hwnd);
    // The screenshot name follows m_full, which stays false until the first ApplyLayout.
    ui::win32::DialogStarted(m_hwnd, "CMainDlg");
    ui::win32::SaveScreenshotIfAsked(m_hwnd, m_full ? "SettingsFull" : "SettingsCompact");
  }

  void RestoreAndActivate() override {
    if (!m_hwnd) return;
    ::ShowWindow(m_hwnd, SW_RESTORE);
    ::SetForegroundWindow(m_hwnd);
  }

  // The pointer is cleared and Forget runs before DestroyWindow, so the WM_DESTROY that follows
  // finds no object. hwnd is copied first because Forget clears m_hwnd.
  void Destroy() override {
    // May run inside the dialog's own procedure: the window goes, this
    // object stays until the dialog object deletes it.
    if (!m_hwnd) return;
    HWND hwnd = m_hwnd;
    ::SetWindowLongPtrW(hwnd, DWLP_USER, 0);
    Forget();
    ::DestroyWindow(hwnd);
  }

  void SetAccount(const std::string& account, const std::string& password) override {
    if (!m_hwnd) return;
    ::SetDlgItemTextW(m_hwnd, IDC_ACCOUNT, Wide(account).c_str());
    ::SetDlgItemTextW(m_hwnd, IDC_PASSWORD, Wide(password).c_str());
  }
  std::string GetAccount() const override { return ItemText(IDC_ACCOUNT); }
  std::string GetPassword() const override { return ItemText(IDC_PASSWORD); }

  void CheckMailLanguage(std::int32_t mailLanguage) override {
    if (!m_hwnd) return;
    // 3 checks IDC_RADIO_CNEN, 1 checks IDC_RADIO_CN, and any other value checks IDC_RADIO_EN.
    // CheckRadioButton clears the other buttons in the id range 201 to 203.
    const int id = mailLanguage == 3 ? IDC_RADIO_CNEN : mailLanguage == 1 ? IDC_RADIO_CN : IDC_RADIO_EN;
    ::CheckRadioButton(m_hwnd, IDC_RADIO_CNEN, IDC_RADIO_EN, id);
  }
  std::int32_t CheckedMailLanguage() const override {
    // This mostly reverses CheckMailLanguage, except that no window, or no checked button, gives
    // -1 instead of 2.
    if (!m_hwnd) return -1;
    if (::IsDlgButtonChecked(m_hwnd, IDC_RADIO_CNEN) == BST_CHECKED) return 3;
    if (::IsDlgButtonChecked(m_hwnd, IDC_RADIO_CN) == BST_CHECKED) return 1;
    if (::IsDlgButtonChecked(m_hwnd, IDC_RADIO_EN) == BST_CHECKED) return 2;
    return -1;
  }

  std::vector<LayoutRecord> RecordLayout() override {
    std::vector<LayoutRecord> records;
    if (!m_hwnd) return records;
    for (int id : kLayoutIds) {
      // GetWindowRect gives screen coordinates. Mapping the RECT as two points turns it into the
      // dialog's client coordinates. x and y start at the recorded position.
      RECT r{};
      ::GetWindowRect(::GetDlgItem(m_hwnd, id), &r);
      ::MapWindowPoints(nullptr, m_hwnd, reinterpret_cast<POINT*>(&r), 2);
      LayoutRecord record;
      record.id = id;
      record.recorded = ui::PixelRect{r.left, r.top, r.right - r.left, r.bottom - r.top};
      record.x = r.left;
      record.y = r.top;
      records.push_back(record);
    }
    return records;
  }
  int ClientHeight() const override {
    // Gives 0 when there is no window.
    RECT client{};
    if (m_hwnd) ::GetClientRect(m_hwnd, &client);
    return client.bottom - client.top;
  }
  void ApplyLayout(bool full, const std::vector<LayoutRecord>& records) override {
    // Each control keeps its recorded size; only x and y come from the record. Invalidating with
    // erase repaints the ground that the moved and hidden controls leave behind.
    if (!m_hwnd) return;
    for (int id : kMailIds) ::ShowWindow(::GetDlgItem(m_hwnd, id), full ? SW_SHOW : SW_HIDE);
    for (const LayoutRecord& r : records)
      ::SetWindowPos(::GetDlgItem(m_hwnd, r.id), nullptr, r.x, r.y, r.recorded.width, r.recorded.height,
                     SWP_NOZORDER | SWP_NOACTIVATE);
    ::InvalidateRect(m_hwnd, nullptr, TRUE);
    // A picture of each layout as it first appears on screen.
    if (m_full != full && ::IsWindowVisible(m_hwnd))
      ui::win32::SaveScreenshotIfAsked(m_hwnd, full ? "SettingsFull" : "SettingsCompact");
    // m_full is set after the comparison, so a picture is taken only when the layout actually
    // changes while the window is visible.
    m_full = full;
  }

 private:
  static INT_PTR CALLBACK Proc(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam) {
    // WM_INITDIALOG carries CreateDialogParamW's lParam, which is this view. It is stored in
    // DWLP_USER so that later messages find the object. Messages that arrive before WM_INITDIALOG,
    // or after the pointer is cleared, return FALSE for the default handling.
    if (msg == WM_INITDIALOG) {
      ::SetWindowLongPtrW(hwnd, DWLP_USER, lParam);
      reinterpret_cast<Win32MainDlgView*>(lParam)->OnInitDialog(hwnd);
      return TRUE;
    }
    auto* self = reinterpret_cast<Win32MainDlgView*>(::GetWindowLongPtrW(hwnd, DWLP_USER));
    if (!self) return FALSE;
    switch (msg) {
      case WM_COMMAND:
        switch (LOWORD(wParam)) {
          case IDOK:
            self->m_model.OnOK();
            return TRUE;
          case IDCANCEL:  // Escape and the close box
            self->m_model.OnCancel();
            return TRUE;
          case IDC_HELP_LINK:
            // Only clicks act; the link's other notifications are still reported as handled.
            if (HIWORD(wParam) == STN_CLICKED) self->m_model.OnHelpClick();
            return TRUE;
          default:
            return FALSE;
        }
      case WM_CTLCOLORSTATIC:
        // For the link, the text colour is set and a system brush is returned as the dialog's
        // answer. Brushes from GetSysColorBrush are never deleted.
        if (reinterpret_cast<HWND>(lParam) == ::GetDlgItem(hwnd, IDC_HELP_LINK)) {
          HDC dc = reinterpret_cast<HDC>(wParam);
          ::SetTextColor(dc, kLinkColor);
          ::SetBkMode(dc, TRANSPARENT);
          return reinterpret_cast<INT_PTR>(::GetSysColorBrush(COLOR_3DFACE));
        }
        return FALSE;
      case WM_SETCURSOR:
        if (reinterpret_cast<HWND>(wParam) == ::GetDlgItem(hwnd, IDC_HELP_LINK)) {
          ::SetCursor(::LoadCursorW(nullptr, MAKEINTRESOURCEW(32649)));  // the hand
          ::SetWindowLongPtrW(hwnd, DWLP_MSGRESULT, TRUE);
          return TRUE;
        }
        return FALSE;
      case WM_DRAWITEM: {
        const auto* item = reinterpret_cast<const DRAWITEMSTRUCT*>(lParam);
        if (item->CtlID != IDC_LOGO) return FALSE;
        ::FillRect(item->hDC, &item->rcItem, ::GetSysColorBrush(COLOR_3DFACE));
        self->PaintLogo(item->hDC, item->rcItem);
        return TRUE;
      }
      case WM_DESTROY:
        // This branch runs only when the window is destroyed some other way than Destroy or the
        // destructor, since both clear the pointer first.
        self->Forget();
        return FALSE;
      default:
        return FALSE;
    }
  }

  // This runs inside CreateDialogParamW, before Create returns. It registers the window with
  // ui::win32's modeless dialogs, and Forget removes it again.
  void OnInitDialog(HWND hwnd) {
    m_hwnd = hwnd;
    ui::win32::AddModelessDialog(hwnd);
    // The large and small icon sizes come from system metrics. Each icon comes from the resources
    // or is drawn; the destructor destroys both.
    m_bigIcon = ProgramIcon(::GetSystemMetrics(SM_CXICON));
    m_smallIcon = ProgramIcon(::GetSystemMetrics(SM_CXSMICON));
    if (!m_bigIcon || !m_smallIcon) LOG_WARN("the window icons could not be made: %lu", ::GetLastError());
    if (m_bigIcon) ::SendMessageW(hwnd, WM_SETICON, ICON_BIG, reinterpret_cast<LPARAM>(m_bigIcon));
    if (m_smallIcon) ::SendMessageW(hwnd, WM_SETICON, ICON_SMALL, reinterpret_cast<LPARAM>(m_smallIcon));
    // This is nullptr when the resources lack bitmap 208, and PaintLogo then draws the logo.
    m_logo = static_cast<HBITMAP>(
        ::LoadImageW(ui::win32::ResourceModule(), MAKEINTRESOURCEW(IDB_SETTING_LOGO), IMAGE_BITMAP, 0, 0, 0));
    ::SendDlgItemMessageW(hwnd, IDC_ACCOUNT, EM_LIMITTEXT, 126, 0);
    ::SendDlgItemMessageW(hwnd, IDC_PASSWORD, EM_LIMITTEXT, 63, 0);
    // The coloured texts: points, Tahoma, one line.
    m_name.Attach(::GetDlgItem(hwnd, IDC_PLUGIN_NAME));
    // kDefaultColor keeps the dialog's own ground and text colour. The company text uses 0x999999,
    // whose three equal bytes give a grey.
    m_name.SetAppearancePoints(ColorfulStatic::kDefaultColor, ColorfulStatic::kDefaultColor, 14, true, DT_SINGLELINE);
    m_version.Attach(::GetDlgItem(hwnd, IDC_VERSION));
    m_version.SetAppearancePoints(ColorfulStatic::kDefaultColor, ColorfulStatic::kDefaultColor, 11, false,
                                  DT_SINGLELINE);
    m_company.Attach(::GetDlgItem(hwnd, IDC_COMPANY));
    m_company.SetAppearancePoints(ColorfulStatic::kDefaultColor, 0x999999, 13, false, DT_SINGLELINE | DT_CENTER);
    // The help link: the dialog's font, underlined.
    LOGFONTW font{};
    // WM_GETFONT returns null when the dialog uses the system font. The link then keeps its font,
    // without the underline.
    HFONT dialogFont = reinterpret_cast<HFONT>(::SendMessageW(hwnd, WM_GETFONT, 0, 0));
    if (dialogFont && ::GetObjectW(dialogFont, sizeof font, &font)) {
      font.lfUnderline = TRUE;
      m_linkFont = ::CreateFontIndirectW(&font);
      if (m_linkFont) ::SendDlgItemMessageW(hwnd, IDC_HELP_LINK, WM_SETFONT, reinterpret_cast<WPARAM>(m_linkFont), 0);
    }
  }

  // Bitmap 208 of the program's resources, stretched to the control, or the
  // drawn logo.
  void PaintLogo(HDC dc, const RECT& r) {
    BITMAP info{};
    // GetObjectW supplies the bitmap's own size as the source of the stretch, and HALFTONE smooths
    // the scaling. m_logo is deselected before the temporary DC is deleted, so it stays usable for
    // the next paint.
    if (m_logo && ::GetObjectW(m_logo, sizeof info, &info)) {
      HDC source = ::CreateCompatibleDC(dc);
      HGDIOBJ previous = ::SelectObject(source, m_logo);
      ::SetStretchBltMode(dc, HALFTONE);
      ::StretchBlt(dc, r.left, r.top, r.right - r.left, r.bottom - r.top, source, 0, 0, info.bmWidth, info.bmHeight,
                   SRCCOPY);
      ::SelectObject(source, previous);
      ::DeleteDC(source);
      return;
    }
    DrawLogo(dc, r);
  }

  // m_hwnd is cleared last, so a second call does nothing.
  void Forget() {
    if (!m_hwnd) return;
    ui::win32::RemoveModelessDialog(m_hwnd);
    m_name.Detach();
    m_version.Detach();
    m_company.Detach();
    m_hwnd = nullptr;
  }

  std::string ItemText(int id) const {
    if (!m_hwnd) return {};
    HWND item = ::GetDlgItem(m_hwnd, id);
    const int length = ::GetWindowTextLengthW(item);
    // The buffer is one longer to hold the terminator, and it is cut to the count actually copied.
    // An empty control gives length 0, a buffer of 1 and an empty result.
    std::wstring text(static_cast<std::size_t>(length) + 1, L'\0');
    text.resize(static_cast<std::size_t>(::GetWindowTextW(item, text.data(), length + 1)));
    return Narrow(text);
  }

  // A reference to the dialog that owns this view and deletes it; the dialog must outlive the
  // view.
  CMainDlg& m_model;
  HWND m_hwnd = nullptr;
  HFONT m_linkFont = nullptr;
  HBITMAP m_logo = nullptr;
  HICON m_bigIcon = nullptr;
  HICON m_smallIcon = nullptr;
  ColorfulStatic m_name, m_version, m_company;
  // The layout last applied: true for full, false for compact.
  bool m_full = false;
};

}  // namespace

// The dialog passes itself, and the view keeps only a reference to it.
std::unique_ptr<IMainDlgView> CreateMainDlgView(CMainDlg& dialog) { return std::make_unique<Win32MainDlgView>(dialog); }
