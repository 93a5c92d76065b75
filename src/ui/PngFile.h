#pragma once
// Pictures of windows as PNG files (8-bit RGB, no interlace), written with
// zlib: the views' screenshots on every system. Knows no toolkit.

#include <cstdint>
#include <string>
#include <vector>

namespace ui {

// `pixels` holds width x height values 0x00RRGGBB, row by row from the top.
// False (and `error`) when the sizes do not fit or the file cannot be
// written; a partly written file is removed.
bool WritePng(const std::string& path, int width, int height, const std::vector<std::uint32_t>& pixels,
              std::string* error = nullptr);

}  // namespace ui
