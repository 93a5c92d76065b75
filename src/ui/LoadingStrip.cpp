/*
 * Draws the waiting animation into one pixmap. Each frame shows a ring of twelve dots, and the
 * bright, large head advances 1/frameCount of a turn per frame, so playing the frames left to
 * right turns the ring once.
 */
#include "LoadingStrip.h"

#include <QPainter>
#include <cmath>

namespace ui {

QPixmap MakeLoadingStrip(int frameSize, int frameCount) {
  QPixmap strip(frameSize * frameCount, frameSize);
  strip.fill(Qt::white);
  QPainter painter(&strip);
  painter.setRenderHint(QPainter::Antialiasing);
  painter.setPen(Qt::NoPen);
  constexpr int kDots = 12;
  constexpr double kPi = 3.14159265358979323846;
  // Dot centres sit 0.36 of the frame size from the frame's centre; with the largest radius at
  // 0.095, every dot stays inside its square.
  const double ring = frameSize * 0.36;
  for (int frame = 0; frame < frameCount; ++frame) {
    const QPointF centre(frame * frameSize + frameSize / 2.0, frameSize / 2.0);
    // The bright head goes round once per strip; the dots behind it fade.
    const double head = 2 * kPi * frame / frameCount;
    for (int dot = 0; dot < kDots; ++dot) {
      // Dot 0 is the head. Each later dot lies one twelfth of a turn behind it, smaller and more
      // transparent, with alpha falling from 1.0 to about 0.22. The angle starts at the top and
      // grows clockwise, since y points down.
      const double angle = head - 2 * kPi * dot / kDots;
      const double fade = 1.0 - static_cast<double>(dot) / kDots;
      QColor colour(0x1e, 0x88, 0xe5);
      colour.setAlphaF(0.15 + 0.85 * fade);
      painter.setBrush(colour);
      const double radius = frameSize * (0.05 + 0.045 * fade);
      painter.drawEllipse(QPointF(centre.x() + ring * std::sin(angle), centre.y() - ring * std::cos(angle)), radius,
                          radius);
    }
  }
  return strip;
}

}  // namespace ui
