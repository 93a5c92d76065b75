/*
 * Draws the product logo with QPainter into a transparent pixmap. The logo is a rounded blue page
 * inset 4 percent inside the largest centred square, a darker strip clipped to the top 26 percent
 * of the page, and a white camera body with a triangular lens. MakeProductIcon gathers this
 * drawing at five square sizes into one QIcon, so Qt can pick the nearest size for each use.
 */
#include "Artwork.h"

#include <QPainter>
#include <QPainterPath>
#include <algorithm>

namespace ui {

QPixmap MakeProductLogo(int width, int height) {
  // std::max keeps the pixmap at least 1 by 1. For 48 by 32, side is 32 and the page starts at x =
  // 8 + 1.28 and y = 1.28.
  QPixmap logo(std::max(width, 1), std::max(height, 1));
  logo.fill(Qt::transparent);
  QPainter p(&logo);
  p.setRenderHint(QPainter::Antialiasing);
  const qreal side = std::min(width, height);
  const QRectF page((width - side) / 2.0 + side * 0.04, (height - side) / 2.0 + side * 0.04, side * 0.92,
                    side * 0.92);
  // The calendar page: blue, rounded, with a darker binding strip on top.
  QPainterPath body;
  body.addRoundedRect(page, side * 0.16, side * 0.16);
  p.fillPath(body, QColor(0x1e, 0x88, 0xe5));
  p.save();
  // Clipping gives the strip the page's rounded top corners while its lower edge stays straight.
  p.setClipPath(body);
  p.fillRect(QRectF(page.left(), page.top(), page.width(), page.height() * 0.26), QColor(0x15, 0x65, 0xc0));
  p.restore();
  // The camera: a white body and lens on the page.
  const QRectF camera(page.left() + page.width() * 0.16, page.top() + page.height() * 0.42, page.width() * 0.46,
                      page.height() * 0.36);
  p.setPen(Qt::NoPen);
  p.setBrush(Qt::white);
  p.drawRoundedRect(camera, side * 0.06, side * 0.06);
  QPolygonF lens;
  lens << QPointF(camera.right() + side * 0.02, camera.center().y())
       << QPointF(page.right() - page.width() * 0.12, camera.top()) << QPointF(page.right() - page.width() * 0.12,
                                                                              camera.bottom());
  p.drawPolygon(lens);
  return logo;
}

QIcon MakeProductIcon() {
  QIcon icon;
  // Each size is drawn afresh rather than scaled from one pixmap.
  for (int size : {16, 24, 32, 48, 64}) icon.addPixmap(MakeProductLogo(size, size));
  return icon;
}

}  // namespace ui
