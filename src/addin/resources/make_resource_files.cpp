// Writes the files that the Windows resource script embeds from what the
// library uses elsewhere, so that both builds show and register the same:
//   velo_addin_resource_files <folder>
// The pictures from the same drawings (icons hold one 32x32 image with its
// alpha channel and a mask; bitmaps are 32-bit, the picture laid over white,
// the mask bitmap says what is clear) and the registrar scripts 101 and 104
// byte for byte (code page 936).

#include <QImage>

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "AddinPictures.h"
#include "AddinRegistration.h"

namespace {

void Put16(std::vector<std::uint8_t>& out, unsigned v) {
  out.push_back(v & 0xFF);
  out.push_back((v >> 8) & 0xFF);
}
void Put32(std::vector<std::uint8_t>& out, std::uint32_t v) {
  Put16(out, v & 0xFFFF);
  Put16(out, v >> 16);
}

// BITMAPINFOHEADER of a 32-bit bottom-up image; `rows` counts the mask's too.
void PutInfoHeader(std::vector<std::uint8_t>& out, int width, int rows, std::uint32_t imageBytes) {
  Put32(out, 40);
  Put32(out, static_cast<std::uint32_t>(width));
  Put32(out, static_cast<std::uint32_t>(rows));
  Put16(out, 1);   // planes
  Put16(out, 32);  // bits per pixel
  Put32(out, 0);   // BI_RGB
  Put32(out, imageBytes);
  Put32(out, 3780);  // 96 pixels per inch
  Put32(out, 3780);
  Put32(out, 0);
  Put32(out, 0);
}

// Blue, green, red, alpha; rows from the bottom.
void PutPixels(std::vector<std::uint8_t>& out, const QImage& image, bool overWhite) {
  for (int y = image.height() - 1; y >= 0; --y)
    for (int x = 0; x < image.width(); ++x) {
      const QRgb p = image.pixel(x, y);
      const int a = qAlpha(p);
      auto channel = [&](int c) { return overWhite ? (c * a + 255 * (255 - a) + 127) / 255 : c; };
      out.push_back(static_cast<std::uint8_t>(channel(qBlue(p))));
      out.push_back(static_cast<std::uint8_t>(channel(qGreen(p))));
      out.push_back(static_cast<std::uint8_t>(channel(qRed(p))));
      out.push_back(static_cast<std::uint8_t>(overWhite ? 255 : a));
    }
}

std::vector<std::uint8_t> IconFile(const QImage& image) {
  const int w = image.width(), h = image.height();
  const int maskStride = ((w + 31) / 32) * 4;
  std::vector<std::uint8_t> dib;
  PutInfoHeader(dib, w, h * 2, static_cast<std::uint32_t>(w * h * 4 + maskStride * h));
  PutPixels(dib, image, false);
  // The AND mask: set where the icon is clear.
  for (int y = h - 1; y >= 0; --y) {
    std::vector<std::uint8_t> row(static_cast<std::size_t>(maskStride), 0);
    for (int x = 0; x < w; ++x)
      if (qAlpha(image.pixel(x, y)) <= 127) row[static_cast<std::size_t>(x / 8)] |= static_cast<std::uint8_t>(0x80 >> (x % 8));
    dib.insert(dib.end(), row.begin(), row.end());
  }
  std::vector<std::uint8_t> out;
  Put16(out, 0);
  Put16(out, 1);  // icon
  Put16(out, 1);  // one image
  out.push_back(static_cast<std::uint8_t>(w));
  out.push_back(static_cast<std::uint8_t>(h));
  out.push_back(0);  // no palette
  out.push_back(0);
  Put16(out, 1);
  Put16(out, 32);
  Put32(out, static_cast<std::uint32_t>(dib.size()));
  Put32(out, 6 + 16);
  out.insert(out.end(), dib.begin(), dib.end());
  return out;
}

std::vector<std::uint8_t> BitmapFile(const QImage& image) {
  const std::uint32_t pixelBytes = static_cast<std::uint32_t>(image.width() * image.height() * 4);
  std::vector<std::uint8_t> out;
  out.push_back('B');
  out.push_back('M');
  Put32(out, 14 + 40 + pixelBytes);
  Put32(out, 0);
  Put32(out, 14 + 40);
  PutInfoHeader(out, image.width(), image.height(), pixelBytes);
  PutPixels(out, image, true);
  return out;
}

template <class Bytes>
bool Write(const std::string& path, const Bytes& bytes) {
  std::ofstream file(path, std::ios::binary | std::ios::trunc);
  file.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  return static_cast<bool>(file);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: velo_addin_resource_files <folder>\n");
    return 2;
  }
  const std::string folder = std::string(argv[1]) + "/";
  struct File {
    int id;
    const char* name;
    bool icon;
  };
  const File files[] = {
      {IDI_CREATE_CONF, "create_conf.ico", true},  {IDI_CREATE_CONF_DISABLED, "create_conf_disabled.ico", true},
      {IDB_SETTING, "setting.bmp", false},         {IDB_SETTING_MASK, "setting_mask.bmp", false},
      {IDB_CREATE, "create.bmp", false},           {IDB_CREATE_MASK, "create_mask.bmp", false},
  };
  for (const File& f : files) {
    const QImage image = DrawAddinPicture(f.id).convertToFormat(QImage::Format_ARGB32);
    if (image.isNull() || !Write(folder + f.name, f.icon ? IconFile(image) : BitmapFile(image))) {
      std::fprintf(stderr, "velo_addin_resource_files: cannot write %s%s\n", folder.c_str(), f.name);
      return 1;
    }
  }
  const struct {
    const char* name;
    const std::string& script;
  } scripts[] = {{"VeloPlugins_101.rgs", AppIdRegistrarScript()}, {"VeloPlugins_104.rgs", ConnectRegistrarScript()}};
  for (const auto& s : scripts) {
    if (!Write(folder + s.name, s.script)) {
      std::fprintf(stderr, "velo_addin_resource_files: cannot write %s%s\n", folder.c_str(), s.name);
      return 1;
    }
  }
  return 0;
}
