/*
 * Subclasses a static control so that Paint answers its WM_PAINT and draws the window text with
 * the object's own font, colours and DrawTextW flags. Attach hooks a control. SetAppearance may
 * come before or after Attach and redraws when a control is attached. The object owns the font it
 * creates and deletes it on destruction. WM_NCDESTROY removes the subclass and clears m_hwnd, so a
 * later Detach does nothing.
 */
#include "Win32ColorfulStatic.h"

#include <commctrl.h>

#include <string>

#include "Win32Dialogs.h"

namespace ui::win32 {

namespace {
// The subclass is keyed by Proc and this id, so attaching a second object to the same control
// replaces the first object's reference data.
constexpr UINT_PTR kSubclassId = 0x43533031;  // one subclass of this kind per control
}

ColorfulStatic::~ColorfulStatic() {
  Detach();
  if (m_font) ::DeleteObject(m_font);
}

bool ColorfulStatic::Attach(HWND control) {
  // Detaching first keeps each object on at most one control.
  Detach();
  if (!control || !::SetWindowSubclass(control, &ColorfulStatic::Proc, kSubclassId, reinterpret_cast<DWORD_PTR>(this)))
    return false;
  m_hwnd = control;
  return true;
}

void ColorfulStatic::Detach() {
  if (m_hwnd) ::RemoveWindowSubclass(m_hwnd, &ColorfulStatic::Proc, kSubclassId);
  m_hwnd = nullptr;
}

void ColorfulStatic::SetAppearance(std::int32_t background, std::int32_t text, int height, bool bold,
                                   unsigned format) {
  m_background = background;
  m_text = text;
  m_format = format;
  LOGFONTW font{};
  ::GetObjectW(::GetStockObject(DEFAULT_GUI_FONT), sizeof font, &font);
  font.lfHeight = height;
  font.lfWeight = bold ? FW_BOLD : FW_NORMAL;
  lstrcpynW(font.lfFaceName, L"Tahoma", LF_FACESIZE);
  HFONT created = ::CreateFontIndirectW(&font);
  // When CreateFontIndirectW fails, the previous font stays; the colours and format are updated
  // anyway.
  if (created) {
    if (m_font) ::DeleteObject(m_font);
    m_font = created;
  }
  if (m_hwnd) ::InvalidateRect(m_hwnd, nullptr, TRUE);
}

void ColorfulStatic::SetAppearancePoints(std::int32_t background, std::int32_t text, int points, bool bold,
                                         unsigned format) {
  SetAppearance(background, text, PointsToPixels(points), bold, format);
}

void ColorfulStatic::Paint() {
  PAINTSTRUCT ps;
  HDC dc = ::BeginPaint(m_hwnd, &ps);
  if (!dc) return;
  const int length = ::GetWindowTextLengthW(m_hwnd);
  std::wstring text(static_cast<std::size_t>(length) + 1, L'\0');
  // GetWindowTextW returns the count copied without the terminator, so a length of 5 allocates 6
  // characters and keeps 5.
  text.resize(static_cast<std::size_t>(::GetWindowTextW(m_hwnd, text.data(), length + 1)));
  // With no font of its own, it uses the font that the dialog set on the control.
  HFONT font = m_font ? m_font : reinterpret_cast<HFONT>(::SendMessageW(m_hwnd, WM_GETFONT, 0, 0));
  HGDIOBJ previous = font ? ::SelectObject(dc, font) : nullptr;
  if (m_text != kDefaultColor) ::SetTextColor(dc, static_cast<COLORREF>(m_text));
  RECT client{};
  ::GetClientRect(m_hwnd, &client);
  // kDefaultColor (-1) fills nothing, so the parent's background shows through; the WM_SETTEXT
  // handling below makes the parent repaint that area.
  if (m_background == kDefaultColor) {
    ::SetBkMode(dc, TRANSPARENT);
  } else {
    ::SetBkMode(dc, OPAQUE);
    ::SetBkColor(dc, static_cast<COLORREF>(m_background));
    HBRUSH brush = ::CreateSolidBrush(static_cast<COLORREF>(m_background));
    ::FillRect(dc, &client, brush);
    ::DeleteObject(brush);
  }
  // Texts from the language files: a '&' is shown, never taken as a prefix.
  ::DrawTextW(dc, text.c_str(), static_cast<int>(text.size()), &client, m_format | DT_NOPREFIX);
  if (previous) ::SelectObject(dc, previous);
  ::EndPaint(m_hwnd, &ps);
}

LRESULT CALLBACK ColorfulStatic::Proc(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam, UINT_PTR, DWORD_PTR data) {
  auto* self = reinterpret_cast<ColorfulStatic*>(data);
  switch (msg) {
    case WM_PAINT:
      self->Paint();
      return 0;
    case WM_SETTEXT: {
      // The old text stays under a transparent one unless the parent repaints.
      const LRESULT result = ::DefSubclassProc(hwnd, msg, wParam, lParam);
      // The control's screen rectangle is mapped into the parent's client coordinates, so only the
      // area under the control is repainted.
      HWND parent = ::GetParent(hwnd);
      RECT r{};
      ::GetWindowRect(hwnd, &r);
      ::MapWindowPoints(nullptr, parent, reinterpret_cast<POINT*>(&r), 2);
      ::InvalidateRect(parent, &r, TRUE);
      ::InvalidateRect(hwnd, nullptr, TRUE);
      return result;
    }
    // The window is going away: unhooking and forgetting it here means the destructor's Detach
    // finds no handle.
    case WM_NCDESTROY:
      ::RemoveWindowSubclass(hwnd, &ColorfulStatic::Proc, kSubclassId);
      self->m_hwnd = nullptr;
      break;
    default:
      break;
  }
  return ::DefSubclassProc(hwnd, msg, wParam, lParam);
}

}  // namespace ui::win32
