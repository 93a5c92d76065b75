/*
 * A QWidget that paints one text in its own font and colours, following flags in the manner of a
 * DrawText format. SetText and SetAppearance only store state and call update(); the drawing
 * happens later in paintEvent, which maps the format through QtFlags and elides the text when
 * asked. TextHeightFor and TextWidth measure with the same font for layout. Colours are 0x00BBGGRR
 * values, and kDefaultColor means the palette's text colour or no fill.
 */
#include "ColorfulStatic.h"

#include <QFontMetrics>
#include <QPainter>

#include "DialogUnits.h"
#include "QtSupport.h"

// The widget starts with the parent's font until SetAppearance replaces it.
CColorfulStatic::CColorfulStatic(QWidget* parent) : QWidget(parent), m_font(parent ? parent->font() : QFont()) {}

void CColorfulStatic::SetText(const std::string& text) {
  m_text = QString::fromStdString(text);
  setAccessibleName(m_text);
  update();
}

std::string CColorfulStatic::Text() const { return m_text.toStdString(); }

void CColorfulStatic::SetAppearance(std::int32_t backgroundColor, std::int32_t textColor, int height, bool bold,
                                    unsigned format) {
  m_nBackgroundColor = backgroundColor;
  m_nTextColor = textColor;
  m_nFormat = format;
  m_font = ui::TahomaFont(height, bold);
  update();
}

void CColorfulStatic::SetAppearancePoints(std::int32_t backgroundColor, std::int32_t textColor, int points, bool bold,
                                          unsigned format) {
  // Points become pixels at this widget's vertical logical DPI.
  SetAppearance(backgroundColor, textColor, ui::PointsToPixels(points, ui::LogicalDpiY(this)), bold, format);
}

QColor CColorfulStatic::ToQColor(std::int32_t colorRef) {
  const auto value = static_cast<std::uint32_t>(colorRef);
  // Red is the low byte: 0x0000FF gives red, and 0x999999 gives a grey.
  return QColor(value & 0xFF, (value >> 8) & 0xFF, (value >> 16) & 0xFF);
}

int CColorfulStatic::QtFlags() const {
  int flags = 0;
  // Centre wins over right, and left is the default.
  if (m_nFormat & kDtCenter)
    flags |= Qt::AlignHCenter;
  else if (m_nFormat & kDtRight)
    flags |= Qt::AlignRight;
  else
    flags |= Qt::AlignLeft;
  if (m_nFormat & kDtSingleLine) {
    flags |= Qt::TextSingleLine;
    // Vertical alignment is read only in single-line format; otherwise text starts at the top and
    // wraps only when word-break is set.
    if (m_nFormat & kDtVCenter)
      flags |= Qt::AlignVCenter;
    else if (m_nFormat & kDtBottom)
      flags |= Qt::AlignBottom;
    else
      flags |= Qt::AlignTop;
  } else {
    flags |= Qt::AlignTop;
    if (m_nFormat & kDtWordBreak) flags |= Qt::TextWordWrap;
  }
  return flags;
}

int CColorfulStatic::TextHeightFor(int width) const {
  const QFontMetrics metrics(m_font);
  // Without word-break, or in single-line format, the height is one line. Otherwise the box is
  // 10000 tall so that wrapping is never limited by height.
  if (!(m_nFormat & kDtWordBreak) || (m_nFormat & kDtSingleLine)) return metrics.height();
  return metrics.boundingRect(QRect(0, 0, width, 10000), QtFlags(), m_text).height();
}

int CColorfulStatic::TextWidth() const { return QFontMetrics(m_font).horizontalAdvance(m_text); }

void CColorfulStatic::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  if (m_nBackgroundColor != kDefaultColor) painter.fillRect(rect(), ToQColor(m_nBackgroundColor));
  painter.setFont(m_font);
  painter.setPen(m_nTextColor != kDefaultColor ? ToQColor(m_nTextColor) : palette().color(QPalette::WindowText));
  QString shown = m_text;
  // Eliding happens only with the end-ellipsis flag, and it uses the widget's current width.
  if (m_nFormat & kDtEndEllipsis) shown = QFontMetrics(m_font).elidedText(m_text, Qt::ElideRight, width());
  // drawText never reads markup: the text shows as it is.
  painter.drawText(rect(), QtFlags(), shown);
}
