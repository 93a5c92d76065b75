#pragma once
// Dialog geometry as dialog templates give it: dialog units, converted to
// pixels with the base units of the dialog's font (a horizontal unit is a
// quarter of the font's average character width, a vertical unit an eighth
// of its height). Knows no toolkit.

namespace ui {

// A control's place in dialog units.
struct DlgRect {
  int x = 0, y = 0, cx = 0, cy = 0;
};

struct PixelRect {
  int x = 0, y = 0, width = 0, height = 0;
  friend bool operator==(const PixelRect&, const PixelRect&) = default;
};

// a * b / c rounded half away from zero; 0 when c is 0.
int MulDiv(int a, int b, int c);

// A size in points as pixels at the given logical resolution (pixels per inch).
inline int PointsToPixels(int points, int logicalDpi) { return MulDiv(points, logicalDpi, 72); }

class DialogBaseUnits {
 public:
  // `averageWidth` is the font's average character width, `height` its line
  // height, both in pixels.
  DialogBaseUnits(int averageWidth, int height) : m_cx(averageWidth), m_cy(height) {}
  // From the advance of the 52 letters A-Z a-z, rounded as the dialog
  // manager rounds it.
  static DialogBaseUnits FromAlphabetWidth(int alphabetWidth, int height) {
    return DialogBaseUnits((alphabetWidth / 26 + 1) / 2, height);
  }

  int cx() const { return m_cx; }
  int cy() const { return m_cy; }
  int ToPixelsX(int units) const { return MulDiv(units, m_cx, 4); }
  int ToPixelsY(int units) const { return MulDiv(units, m_cy, 8); }
  PixelRect ToPixels(const DlgRect& r) const {
    return PixelRect{ToPixelsX(r.x), ToPixelsY(r.y), ToPixelsX(r.cx), ToPixelsY(r.cy)};
  }

 private:
  int m_cx;
  int m_cy;
};

}  // namespace ui
