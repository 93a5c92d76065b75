#pragma once
// The waiting dialog's animation: a horizontal strip of 24 square frames of a
// turning ring of dots, drawn here rather than loaded.

#include <QPixmap>

namespace ui {
QPixmap MakeLoadingStrip(int frameSize, int frameCount);
}
