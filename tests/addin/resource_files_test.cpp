// The files the Windows resources embed (src/addin/resources) are what this
// build draws and registers: regenerate them with velo_addin_resource_files
// when a picture or a registrar script changes.

#include <gtest/gtest.h>

#include <QImage>

#include <fstream>
#include <iterator>
#include <string>

#include "AddinPictures.h"
#include "AddinRegistration.h"

namespace {

const std::string kFolder = VELO_ADDIN_RESOURCES_DIR "/";

std::string Read(const std::string& name) {
  std::ifstream file(kFolder + name, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(file), {});
}

TEST(AddinResourceFiles, PicturesMatchTheDrawings) {
  struct Case {
    int id;
    const char* file;
    bool icon;
  };
  for (const Case& c : {Case{IDI_CREATE_CONF, "create_conf.ico", true}, Case{IDI_CREATE_CONF_DISABLED, "create_conf_disabled.ico", true},
                        Case{IDB_SETTING, "setting.bmp", false}, Case{IDB_SETTING_MASK, "setting_mask.bmp", false},
                        Case{IDB_CREATE, "create.bmp", false}, Case{IDB_CREATE_MASK, "create_mask.bmp", false}}) {
    const QImage drawn = DrawAddinPicture(c.id).convertToFormat(QImage::Format_ARGB32);
    int differing = 0;
    if (c.icon) {
      // Read as stored (a reader may round semi-clear pixels): the directory,
      // the image header, then blue, green, red, alpha from the bottom row up.
      const std::string bytes = Read(c.file);
      constexpr std::size_t kPixels = 6 + 16 + 40;
      ASSERT_GE(bytes.size(), kPixels + 32 * 32 * 4) << c.file;
      for (int y = 0; y < 32; ++y)
        for (int x = 0; x < 32; ++x) {
          const auto* p = reinterpret_cast<const unsigned char*>(bytes.data()) + kPixels + ((31 - y) * 32 + x) * 4;
          const QRgb d = drawn.pixel(x, y);
          differing += qRgba(p[2], p[1], p[0], p[3]) != d;
        }
    } else {
      const QImage stored = QImage(QString::fromStdString(kFolder + c.file)).convertToFormat(QImage::Format_ARGB32);
      ASSERT_EQ(stored.size(), drawn.size()) << c.file;
      for (int y = 0; y < drawn.height(); ++y)
        for (int x = 0; x < drawn.width(); ++x) {
          // The drawing laid over white.
          const QRgb d = drawn.pixel(x, y), s = stored.pixel(x, y);
          const int a = qAlpha(d);
          auto over = [a](int v) { return (v * a + 255 * (255 - a) + 127) / 255; };
          differing += qRed(s) != over(qRed(d)) || qGreen(s) != over(qGreen(d)) || qBlue(s) != over(qBlue(d));
        }
    }
    EXPECT_EQ(differing, 0) << c.file;
  }
}

TEST(AddinResourceFiles, ScriptsAreTheRegisteredOnes) {
  EXPECT_EQ(Read("VeloPlugins_101.rgs"), AppIdRegistrarScript());
  EXPECT_EQ(Read("VeloPlugins_104.rgs"), ConnectRegistrarScript());
}

}  // namespace
