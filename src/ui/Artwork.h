#pragma once
// The product's own artwork, drawn rather than loaded: the logo of the
// settings dialog and the windows' icon (a calendar page with a camera).

#include <QIcon>
#include <QPixmap>

namespace ui {
QPixmap MakeProductLogo(int width, int height);
// The window icon at the usual small and large sizes.
QIcon MakeProductIcon();
}  // namespace ui
