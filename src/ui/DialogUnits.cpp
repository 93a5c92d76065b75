/*
 * Rounded integer scaling that turns dialog units into pixels without overflowing the product.
 */
#include "DialogUnits.h"

#include <cstdint>

namespace ui {

int MulDiv(int a, int b, int c) {
  if (c == 0) return 0;
  const std::int64_t product = static_cast<std::int64_t>(a) * b;
  const std::int64_t half = (c > 0 ? c : -c) / 2;
  const bool negative = (product < 0) != (c < 0);
  // Example: MulDiv(7, 6, 4) gives (42 + 2) / 4 = 11, so 10.5 rounds up.
  const std::int64_t magnitude = ((product < 0 ? -product : product) + half) / (c > 0 ? c : -c);
  return static_cast<int>(negative ? -magnitude : magnitude);
}

}  // namespace ui
