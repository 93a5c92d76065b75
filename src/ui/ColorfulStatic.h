#pragma once
// CColorfulStatic: a text control that paints its own text in a font, colour
// and alignment of its own. Colours are 0x00BBGGRR; -1 leaves the background
// transparent or the text in the palette's colour. The text is always drawn
// as plain text.

#include <QFont>
#include <QWidget>
#include <cstdint>
#include <string>

class CColorfulStatic : public QWidget {
 public:
  static constexpr std::int32_t kDefaultColor = -1;
  // Text format flags (as DrawText takes them).
  static constexpr unsigned kDtLeft = 0x00;
  static constexpr unsigned kDtCenter = 0x01;
  static constexpr unsigned kDtRight = 0x02;
  static constexpr unsigned kDtVCenter = 0x04;
  static constexpr unsigned kDtBottom = 0x08;
  static constexpr unsigned kDtWordBreak = 0x10;
  static constexpr unsigned kDtSingleLine = 0x20;
  static constexpr unsigned kDtEndEllipsis = 0x8000;

  explicit CColorfulStatic(QWidget* parent = nullptr);

  void SetText(const std::string& text);
  std::string Text() const;

  // The add-in's form: `height` is the font height in pixels. Weight 700
  // when bold, else 400; face "Tahoma". Redraws.
  void SetAppearance(std::int32_t backgroundColor, std::int32_t textColor, int height, bool bold, unsigned format);
  // The settings program's form: `points` becomes points x logical DPI / 72
  // pixels.
  void SetAppearancePoints(std::int32_t backgroundColor, std::int32_t textColor, int points, bool bold,
                           unsigned format);

  const QFont& TextFont() const { return m_font; }
  unsigned Format() const { return m_nFormat; }
  std::int32_t TextColor() const { return m_nTextColor; }
  std::int32_t BackgroundColor() const { return m_nBackgroundColor; }
  // Height that the text takes at `width` pixels (one line unless the format
  // breaks words).
  int TextHeightFor(int width) const;
  // Width of the text on one line.
  int TextWidth() const;

  static QColor ToQColor(std::int32_t colorRef);

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  int QtFlags() const;

  QString m_text;
  QFont m_font;
  std::int32_t m_nBackgroundColor = kDefaultColor;
  std::int32_t m_nTextColor = kDefaultColor;
  unsigned m_nFormat = kDtSingleLine;
};
