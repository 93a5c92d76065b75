#pragma once
// The coloured text on Windows: a static control subclassed to paint its own
// text with DrawTextW in a "Tahoma" font made from the default GUI font, a
// colour and format flags of its own. Colours are COLORREFs; -1 leaves the
// background transparent or the text in the device context's colour.
// For the Win32 views only (includes <windows.h>).

#include <windows.h>

#include <cstdint>

namespace ui::win32 {

class ColorfulStatic {
 public:
  static constexpr std::int32_t kDefaultColor = -1;

  ColorfulStatic() = default;
  ~ColorfulStatic();
  ColorfulStatic(const ColorfulStatic&) = delete;
  ColorfulStatic& operator=(const ColorfulStatic&) = delete;

  // Subclasses the control; false when it cannot.
  bool Attach(HWND control);
  void Detach();
  HWND Handle() const { return m_hwnd; }

  // `height` in pixels: weight 700 when bold, else 400; redraws.
  void SetAppearance(std::int32_t background, std::int32_t text, int height, bool bold, unsigned format);
  // `points` at the screen's logical resolution.
  void SetAppearancePoints(std::int32_t background, std::int32_t text, int points, bool bold, unsigned format);

  HFONT Font() const { return m_font; }
  unsigned Format() const { return m_format; }

 private:
  static LRESULT CALLBACK Proc(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam, UINT_PTR id, DWORD_PTR self);
  void Paint();

  HWND m_hwnd = nullptr;
  HFONT m_font = nullptr;
  std::int32_t m_background = kDefaultColor;
  std::int32_t m_text = kDefaultColor;
  unsigned m_format = DT_SINGLELINE;
};

}  // namespace ui::win32
