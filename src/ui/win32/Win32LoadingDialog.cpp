// The Windows view of the waiting dialog: template 219 (the settings
// program's 205), the white client area, the tip as a coloured text, the
// animation strip drawn frame by frame; Cancel, Escape and the close box go
// to CTsLoadingDlg.

#include <windows.h>

#include <cmath>
#include <memory>

#include "TsLoadingDlg.h"
#include "UiResourceIds.h"
#include "Win32ColorfulStatic.h"
#include "Win32Dialogs.h"
#include "win32/Win32Detail.h"

namespace {

using os::detail::Wide;

// Draws the next frame (the animation timer sends it).
constexpr UINT kMsgDrawFrame = WM_USER + 100;
// The size of a drawn frame; a strip loaded from resources sets its own frame size from its
// height.
constexpr int kFramePixels = 32;

// The animation: a horizontal strip of 24 square frames of a ring of dots
// whose bright head goes round once per strip, drawn rather than loaded.
HBITMAP MakeLoadingStrip(HDC reference) {
  HDC dc = ::CreateCompatibleDC(reference);
  // 24 frames of 32 pixels make a strip 768 by 32.
  HBITMAP strip = ::CreateCompatibleBitmap(reference, kFramePixels * CTsLoadingDlg::kFrameCount, kFramePixels);
  if (!dc || !strip) {
    if (dc) ::DeleteDC(dc);
    if (strip) ::DeleteObject(strip);
    return nullptr;
  }
  HGDIOBJ previous = ::SelectObject(dc, strip);
  RECT all{0, 0, kFramePixels * CTsLoadingDlg::kFrameCount, kFramePixels};
  ::FillRect(dc, &all, static_cast<HBRUSH>(::GetStockObject(WHITE_BRUSH)));
  ::SelectObject(dc, ::GetStockObject(NULL_PEN));
  constexpr int kDots = 12;
  constexpr double kPi = 3.14159265358979323846;
  // The dots lie on a circle of radius 11.52 pixels around each frame's centre.
  const double ring = kFramePixels * 0.36;
  for (int frame = 0; frame < CTsLoadingDlg::kFrameCount; ++frame) {
    const double cx = frame * kFramePixels + kFramePixels / 2.0;
    const double cy = kFramePixels / 2.0;
    // The head advances one twenty-fourth of a turn per frame, so frame 6 has the head at a
    // quarter turn, pointing right.
    const double head = 2 * kPi * frame / CTsLoadingDlg::kFrameCount;
    // Drawn from the faintest tail dot to the head, so brighter dots are painted over their
    // neighbours.
    for (int dot = kDots - 1; dot >= 0; --dot) {
      // Dot 0 (the head) has fade 1; dot 11 has fade 1/12.
      const double fade = 1.0 - static_cast<double>(dot) / kDots;
      // The blue of the product faded towards white.
      const double a = 0.15 + 0.85 * fade;
      // This moves each channel towards white: a = 1 keeps it, a smaller a lightens it. At dot 11,
      // a is about 0.22, so 0x1e (30) becomes 205.
      const auto mix = [a](int c) { return static_cast<BYTE>(255 - (255 - c) * a); };
      HBRUSH brush = ::CreateSolidBrush(RGB(mix(0x1e), mix(0x88), mix(0xe5)));
      HGDIOBJ old = ::SelectObject(dc, brush);
      const double angle = head - 2 * kPi * dot / kDots;
      // The radius shrinks from about 3 pixels at the head (32 × 0.095) to about 1.7 at the tail.
      const double r = kFramePixels * (0.05 + 0.045 * fade);
      const double x = cx + ring * std::sin(angle);
      // Angle 0 points straight up; with y growing downwards, a growing angle moves the head
      // clockwise.
      const double y = cy - ring * std::cos(angle);
      ::Ellipse(dc, static_cast<int>(x - r), static_cast<int>(y - r), static_cast<int>(x + r + 1),
                static_cast<int>(y + r + 1));
      ::SelectObject(dc, old);
      ::DeleteObject(brush);
    }
  }
  ::SelectObject(dc, previous);
  ::DeleteDC(dc);
  return strip;
}

// Holds the window of one CTsLoadingDlg. The model drives it through ILoadingDialogView, and Proc
// forwards the timer, Cancel and close messages back to the model.
class Win32LoadingDialogView : public ILoadingDialogView {
 public:
  explicit Win32LoadingDialogView(CTsLoadingDlg& model) : m_model(model) {}
  ~Win32LoadingDialogView() override {
    *m_alive = false;
    if (m_hwnd) {
      // The dialog's loop returns after this object is gone: its procedure
      // no longer finds it, and what the view owned goes now.
      ::SetWindowLongPtrW(m_hwnd, DWLP_USER, 0);
      ::KillTimer(m_hwnd, CTsLoadingDlg::kAnimationTimerId);
      m_tip.Detach();
      ::EndDialog(m_hwnd, 0);
    }
    if (m_strip) ::DeleteObject(m_strip);
  }

  void SetTexts(const std::string& caption, const std::string& tip, const std::string& cancel) override {
    if (!m_hwnd) return;
    ::SetWindowTextW(m_hwnd, Wide(caption).c_str());
    ::SetDlgItemTextW(m_hwnd, IDC_LOADING_TIP, Wide(tip).c_str());
    ::SetDlgItemTextW(m_hwnd, IDCANCEL, Wide(cancel).c_str());
  }

  std::intptr_t RunModal() override {
    // A second run while the window exists is refused with -1.
    if (m_hwnd) return -1;
    m_ending = false;
    const int id = m_model.GetTipUnits() == CTsLoadingDlg::TipUnits::Points ? IDD_LOADING_SETTING : IDD_LOADING_ADDIN;
    // Copied onto the stack so the flag outlives this object if the view is destroyed during the
    // modal loop.
    const std::shared_ptr<bool> alive = m_alive;
    const INT_PTR result = ::DialogBoxParamW(ui::win32::ResourceModule(), MAKEINTRESOURCEW(id), ::GetActiveWindow(),
                                             &Win32LoadingDialogView::Proc, reinterpret_cast<LPARAM>(this));
    // m_hwnd is cleared only when the object still exists.
    if (*alive) m_hwnd = nullptr;
    return result;
  }

  void End(std::intptr_t result) override {
    // m_ending stops a second EndDialog, so the result of the first call is the one returned.
    if (!m_hwnd || m_ending) return;
    m_ending = true;
    ::EndDialog(m_hwnd, result);
  }

  // False from the moment it is ended, though its loop returns a little later.
  bool IsOpen() const override { return m_hwnd != nullptr && !m_ending; }

  void ShowFrame(int frame) override {
    // Stored even with no window, so the first paint after opening shows this frame.
    m_frame = frame;
    if (!m_hwnd) return;
    const RECT r = AnimationRect();
    ::InvalidateRect(m_hwnd, &r, FALSE);
  }

 private:
  static INT_PTR CALLBACK Proc(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam) {
    if (msg == WM_INITDIALOG) {
      ::SetWindowLongPtrW(hwnd, DWLP_USER, lParam);
      reinterpret_cast<Win32LoadingDialogView*>(lParam)->OnInitDialog(hwnd);
      return TRUE;
    }
    auto* self = reinterpret_cast<Win32LoadingDialogView*>(::GetWindowLongPtrW(hwnd, DWLP_USER));
    if (!self) return FALSE;
    switch (msg) {
      case WM_TIMER:
        // Other timer ids are left to default handling. The animation timer goes through
        // kMsgDrawFrame, whose handler advances the model's frame counter.
        if (wParam != CTsLoadingDlg::kAnimationTimerId) return FALSE;
        ::SendMessageW(hwnd, kMsgDrawFrame, 0, 0);
        return TRUE;
      case kMsgDrawFrame:
        self->m_model.OnAnimationTimer();
        return TRUE;
      case WM_ERASEBKGND:
        return TRUE;  // WM_PAINT fills the whole client area
      case WM_PAINT:
        self->Paint();
        return TRUE;
      case WM_CTLCOLORSTATIC:
        // The tip lies on the white area; the band below keeps the face colour.
        if (::GetDlgCtrlID(reinterpret_cast<HWND>(lParam)) == IDC_LOADING_TIP) {
          ::SetBkMode(reinterpret_cast<HDC>(wParam), TRANSPARENT);
          return reinterpret_cast<INT_PTR>(::GetStockObject(WHITE_BRUSH));
        }
        return FALSE;
      case WM_COMMAND:
        // Cancel and Escape; id 1 (Enter) is ignored.
        if (LOWORD(wParam) == IDCANCEL) self->m_model.OnCancel();
        return TRUE;
      case WM_CLOSE:
        // Handled here, so the dialog manager does not turn the close box into IDCANCEL; the model
        // decides the result.
        self->m_model.OnClose();
        return TRUE;
      case WM_DESTROY:
        ::KillTimer(hwnd, CTsLoadingDlg::kAnimationTimerId);
        self->m_tip.Detach();
        if (self->m_strip) ::DeleteObject(self->m_strip);
        self->m_strip = nullptr;
        return FALSE;
      default:
        return FALSE;
    }
  }

  void OnInitDialog(HWND hwnd) {
    // Set during WM_INITDIALOG because SetTexts, ShowFrame and End need the handle while
    // DialogBoxParamW is still running.
    m_hwnd = hwnd;
    HWND owner = ::GetWindow(hwnd, GW_OWNER);
    ui::win32::CenterOnOwner(hwnd, owner);
    m_tip.Attach(::GetDlgItem(hwnd, IDC_LOADING_TIP));
    if (m_model.GetTipUnits() == CTsLoadingDlg::TipUnits::Points)
      m_tip.SetAppearancePoints(ui::win32::ColorfulStatic::kDefaultColor, ui::win32::ColorfulStatic::kDefaultColor,
                                CTsLoadingDlg::kTipHeight, false, DT_SINGLELINE);
    else
      m_tip.SetAppearance(ui::win32::ColorfulStatic::kDefaultColor, ui::win32::ColorfulStatic::kDefaultColor,
                          CTsLoadingDlg::kTipHeight, false, DT_SINGLELINE);
    // The program's strip when its resources hold one, else the drawn one.
    const bool setting = m_model.GetTipUnits() == CTsLoadingDlg::TipUnits::Points;
    m_strip = static_cast<HBITMAP>(::LoadImageW(ui::win32::ResourceModule(),
                                                MAKEINTRESOURCEW(setting ? IDB_LOADING_SETTING : IDB_LOADING_ADDIN),
                                                IMAGE_BITMAP, 0, 0, LR_CREATEDIBSECTION));
    BITMAP info{};
    // A loaded strip is used only if it holds 24 square frames of its height side by side; a
    // height of 40 needs a width of at least 960.
    if (m_strip && ::GetObjectW(m_strip, sizeof info, &info) && info.bmHeight > 0 &&
        info.bmWidth >= info.bmHeight * CTsLoadingDlg::kFrameCount) {
      m_frameSize = info.bmHeight;
    } else {
      if (m_strip) ::DeleteObject(m_strip);
      HDC dc = ::GetDC(hwnd);
      m_strip = MakeLoadingStrip(dc);
      ::ReleaseDC(hwnd, dc);
      m_frameSize = kFramePixels;
    }
    ::SetTimer(hwnd, CTsLoadingDlg::kAnimationTimerId, CTsLoadingDlg::kAnimationPeriodMs, nullptr);
    // Sets the texts and the first frame.
    m_model.OnInitDialog();
    ui::win32::DialogStarted(hwnd, "CTsLoadingDlg");
    ui::win32::SaveScreenshotIfAsked(hwnd, "CTsLoadingDlg");
  }

  RECT AnimationRect() const {
    RECT client{};
    ::GetClientRect(m_hwnd, &client);
    const int x = client.left + CTsLoadingDlg::kAnimationLeft;
    // The frame sits a quarter of the spare height below the top: a client area 200 high with
    // 32-pixel frames gives y = 42.
    const int y = client.top + ((client.bottom - client.top) - m_frameSize) / 4;
    return RECT{x, y, x + m_frameSize, y + m_frameSize};
  }

  void Paint() {
    PAINTSTRUCT ps;
    HDC dc = ::BeginPaint(m_hwnd, &ps);
    if (!dc) return;
    RECT client{};
    ::GetClientRect(m_hwnd, &client);
    // Covers the whole client area because WM_ERASEBKGND skips erasing; the previous pen and brush
    // are restored afterwards.
    HGDIOBJ pen = ::SelectObject(dc, ::GetStockObject(WHITE_PEN));
    HGDIOBJ brush = ::SelectObject(dc, ::GetStockObject(WHITE_BRUSH));
    ::Rectangle(dc, client.left, client.top, client.right, client.bottom);
    ::SelectObject(dc, pen);
    ::SelectObject(dc, brush);
    if (m_strip) {
      HDC strip = ::CreateCompatibleDC(dc);
      HGDIOBJ previous = ::SelectObject(strip, m_strip);
      const RECT r = AnimationRect();
      ::BitBlt(dc, r.left, r.top, m_frameSize, m_frameSize, strip, m_frame * m_frameSize, 0, SRCCOPY);
      ::SelectObject(strip, previous);
      ::DeleteDC(strip);
    }
    ::EndPaint(m_hwnd, &ps);
  }

  CTsLoadingDlg& m_model;
  HWND m_hwnd = nullptr;
  HBITMAP m_strip = nullptr;
  int m_frameSize = kFramePixels;
  ui::win32::ColorfulStatic m_tip;
  int m_frame = 0;
  // Set by End; from then on IsOpen reports false.
  bool m_ending = false;
  // Shared with RunModal's copy and cleared by the destructor.
  std::shared_ptr<bool> m_alive = std::make_shared<bool>(true);
};

}  // namespace

// The caller owns the returned view; the view keeps a reference to `dialog`.
std::unique_ptr<ILoadingDialogView> CreateLoadingDialogView(CTsLoadingDlg& dialog) {
  return std::make_unique<Win32LoadingDialogView>(dialog);
}
