/*
 * Encodes a 0x00RRGGBB pixel buffer as a minimal PNG in memory, then writes it in one go. WritePng
 * checks the sizes and expands each row to a filter byte plus RGB triples. It deflates the whole
 * image with zlib and wraps it in the signature and the IHDR, IDAT and IEND chunks, which PutChunk
 * frames with length and CRC. The file is opened only after the whole image is built, and it is
 * removed again when writing fails.
 */
#include "PngFile.h"

#include <zlib.h>

#include <cstdio>
#include <filesystem>
#include <fstream>

namespace ui {

namespace {

void PutBE32(std::vector<unsigned char>& out, std::uint32_t v) {
  out.push_back(static_cast<unsigned char>(v >> 24));
  out.push_back(static_cast<unsigned char>(v >> 16));
  out.push_back(static_cast<unsigned char>(v >> 8));
  out.push_back(static_cast<unsigned char>(v));
}

// A chunk is length, type, data, CRC. The length counts only the data, while the CRC covers type
// and data, which is why it is taken from `start` on.
void PutChunk(std::vector<unsigned char>& out, const char type[4], const std::vector<unsigned char>& data) {
  PutBE32(out, static_cast<std::uint32_t>(data.size()));
  const std::size_t start = out.size();
  out.insert(out.end(), type, type + 4);
  out.insert(out.end(), data.begin(), data.end());
  const uLong crc = crc32(0L, out.data() + start, static_cast<uInt>(out.size() - start));
  PutBE32(out, static_cast<std::uint32_t>(crc));
}

bool Fail(std::string* error, const std::string& text) {
  if (error) *error = text;
  return false;
}

}  // namespace

bool WritePng(const std::string& path, int width, int height, const std::vector<std::uint32_t>& pixels,
              std::string* error) {
  // A row of filter byte + RGB must stay addressable by zlib's 32-bit sizes.
  if (width <= 0 || height <= 0 || width > 16384 || height > 16384)
    return Fail(error, "picture size out of range");
  // The loop below indexes pixels by y * width + x, so the count must match exactly. The product
  // is taken in size_t, where 16384 x 16384 fits.
  if (pixels.size() != static_cast<std::size_t>(width) * static_cast<std::size_t>(height))
    return Fail(error, "pixel count does not match the size");

  std::vector<unsigned char> raw;
  raw.reserve(static_cast<std::size_t>(height) * (1 + 3 * static_cast<std::size_t>(width)));
  for (int y = 0; y < height; ++y) {
    raw.push_back(0);  // no filter
    for (int x = 0; x < width; ++x) {
      const std::uint32_t p = pixels[static_cast<std::size_t>(y) * width + x];
      raw.push_back(static_cast<unsigned char>(p >> 16));
      raw.push_back(static_cast<unsigned char>(p >> 8));
      raw.push_back(static_cast<unsigned char>(p));
    }
  }
  // compressBound gives the worst-case output size for compress2, which then sets packedSize to
  // the bytes actually produced; the vector is trimmed to that.
  uLongf packedSize = compressBound(static_cast<uLong>(raw.size()));
  std::vector<unsigned char> packed(packedSize);
  if (compress2(packed.data(), &packedSize, raw.data(), static_cast<uLong>(raw.size()), Z_BEST_SPEED) != Z_OK)
    return Fail(error, "compression failed");
  packed.resize(packedSize);

  std::vector<unsigned char> file = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
  std::vector<unsigned char> header;
  PutBE32(header, static_cast<std::uint32_t>(width));
  PutBE32(header, static_cast<std::uint32_t>(height));
  // Colour type 2 means truecolour without alpha, which matches the three bytes per pixel written
  // above.
  header.insert(header.end(), {8, 2, 0, 0, 0});  // 8 bits, RGB, deflate, no filter choice, no interlace
  PutChunk(file, "IHDR", header);
  PutChunk(file, "IDAT", packed);
  PutChunk(file, "IEND", {});

  const std::filesystem::path target = std::filesystem::u8path(path);
  {
    std::ofstream out(target, std::ios::binary | std::ios::trunc);
    if (out) out.write(reinterpret_cast<const char*>(file.data()), static_cast<std::streamsize>(file.size()));
    // A failed open or write leaves the stream failed, so only a successful flush counts as
    // written. The stream is closed at the end of this block, before any removal.
    if (out && out.flush()) return true;
  }
  std::error_code ignored;
  std::filesystem::remove(target, ignored);
  return Fail(error, "cannot write " + path);
}

}  // namespace ui
