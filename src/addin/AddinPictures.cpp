#include "AddinPictures.h"

#if !defined(_WIN32)

#include <QColor>
#include <QImage>
#include <QPointF>

#include <algorithm>
#include <cmath>
#include <mutex>
#include <numbers>
#include <vector>

#include "PluginLog.h"
#include "VeloPluginsModule.h"

namespace {

constexpr int kSize = 32;

// 32 px at 96 pixels per inch in HIMETRIC (hundredths of a millimetre).
constexpr LONG kHimetric = (kSize * 2540 + 48) / 96;

// A picture drawn by coverage: each pixel takes the share of a 4x4 grid of
// sample points that falls inside a shape, laid over what is there. The
// painter would spread fills over its worker pool, threads the library would
// leave running in the host long after its pictures are made; these few
// shapes need none.
class CCanvas {
 public:
  CCanvas() : m_image(kSize, kSize, QImage::Format_ARGB32) { m_image.fill(Qt::transparent); }

  template <class Inside>
  void Fill(const QColor& color, Inside inside) {
    constexpr int kGrid = 4;
    for (int y = 0; y < kSize; ++y)
      for (int x = 0; x < kSize; ++x) {
        int hits = 0;
        for (int j = 0; j < kGrid; ++j)
          for (int i = 0; i < kGrid; ++i)
            hits += inside(x + (i + 0.5) / kGrid, y + (j + 0.5) / kGrid) ? 1 : 0;
        if (hits) Blend(x, y, color, double(hits) / (kGrid * kGrid));
      }
  }

  QImage Take() { return std::move(m_image); }

 private:
  // Source over destination, on unpremultiplied pixels.
  void Blend(int x, int y, const QColor& color, double coverage) {
    const QRgb below = m_image.pixel(x, y);
    const double sa = color.alphaF() * coverage;
    const double da = qAlpha(below) / 255.0;
    const double oa = sa + da * (1 - sa);
    if (oa <= 0) return;
    auto mix = [&](int s, int d) { return int(std::lround((s * sa + d * da * (1 - sa)) / oa)); };
    m_image.setPixel(x, y, qRgba(mix(color.red(), qRed(below)), mix(color.green(), qGreen(below)),
                                 mix(color.blue(), qBlue(below)), int(std::lround(oa * 255))));
  }

  QImage m_image;
};

// Shapes as tests of a point.
auto Box(double left, double top, double width, double height) {
  return [=](double x, double y) { return x >= left && x < left + width && y >= top && y < top + height; };
}

auto RoundedBox(double left, double top, double width, double height, double radius) {
  return [=](double x, double y) {
    if (!(x >= left && x < left + width && y >= top && y < top + height)) return false;
    const double dx = std::max(std::abs(x - (left + width / 2)) - (width / 2 - radius), 0.0);
    const double dy = std::max(std::abs(y - (top + height / 2)) - (height / 2 - radius), 0.0);
    return dx * dx + dy * dy <= radius * radius;
  };
}

// The outline of a rounded box drawn with a pen `pen` wide, centred on its edge.
auto RoundedFrame(double left, double top, double width, double height, double radius, double pen) {
  const double h = pen / 2;
  return [outer = RoundedBox(left - h, top - h, width + pen, height + pen, radius + h),
          inner = RoundedBox(left + h, top + h, width - pen, height - pen, std::max(radius - h, 0.0))](double x, double y) {
    return outer(x, y) && !inner(x, y);
  };
}

auto Disc(double cx, double cy, double radius) {
  return [=](double x, double y) { return (x - cx) * (x - cx) + (y - cy) * (y - cy) <= radius * radius; };
}

// A convex polygon, its corners in either turning order.
auto Convex(std::vector<QPointF> corners) {
  return [corners = std::move(corners)](double x, double y) {
    bool left = false, right = false;
    for (std::size_t i = 0; i < corners.size(); ++i) {
      const QPointF& a = corners[i];
      const QPointF& b = corners[(i + 1) % corners.size()];
      const double cross = (b.x() - a.x()) * (y - a.y()) - (b.y() - a.y()) * (x - a.x());
      left = left || cross < 0;
      right = right || cross > 0;
    }
    return !(left && right);
  };
}

// A calendar sheet with a camera: the create-meeting artwork. `grey` draws
// the disabled state.
QImage DrawMeetingIcon(bool grey) {
  const QColor frame = grey ? QColor(150, 150, 150) : QColor(32, 96, 176);
  const QColor header = grey ? QColor(190, 190, 190) : QColor(64, 140, 220);
  const QColor accent = grey ? QColor(120, 120, 120) : QColor(236, 120, 32);
  CCanvas c;
  c.Fill(Qt::white, RoundedBox(2.5, 5.5, 22, 22, 2));
  c.Fill(frame, RoundedFrame(2.5, 5.5, 22, 22, 2, 1.5));
  c.Fill(header, Box(3, 6, 21, 6));
  // The rings the sheet hangs from: pens 2 wide with square ends.
  c.Fill(frame, Box(7, 2, 2, 7));
  c.Fill(frame, Box(18, 2, 2, 7));
  for (int r = 0; r < 3; ++r)
    for (int col = 0; col < 3; ++col) c.Fill(frame, Box(6 + col * 5.5, 14.5 + r * 4, 3, 2.5));
  // The camera: the meeting is an online one.
  c.Fill(accent, RoundedBox(16, 19, 10, 9, 1.5));
  c.Fill(accent, Convex({{26, 21.5}, {30.5, 19}, {30.5, 28}, {26, 25.5}}));
  return c.Take();
}

// A gear: the account settings.
QImage DrawSettingsIcon() {
  const QColor metal(80, 90, 110);
  CCanvas c;
  // Eight teeth, a tooth every 45 degrees around the centre.
  c.Fill(metal, [tooth = Box(-2.5, -14, 5, 7)](double x, double y) {
    const double dx = x - 16, dy = y - 16;
    for (int i = 0; i < 8; ++i) {
      const double a = -i * std::numbers::pi / 4;
      if (tooth(dx * std::cos(a) - dy * std::sin(a), dx * std::sin(a) + dy * std::cos(a))) return true;
    }
    return false;
  });
  c.Fill(metal, Disc(16, 16, 10));
  c.Fill(Qt::white, Disc(16, 16, 4));
  return c.Take();
}

// The mask of a bitmap: black where the picture is, white where it is clear.
QImage MaskOf(const QImage& image) {
  QImage mask(image.size(), QImage::Format_ARGB32);
  for (int y = 0; y < image.height(); ++y)
    for (int x = 0; x < image.width(); ++x)
      mask.setPixel(x, y, qAlpha(image.pixel(x, y)) > 127 ? qRgb(0, 0, 0) : qRgb(255, 255, 255));
  return mask;
}

}  // namespace

QImage DrawAddinPicture(int resourceId) {
  switch (resourceId) {
    case IDI_CREATE_CONF: return DrawMeetingIcon(false);
    case IDI_CREATE_CONF_DISABLED: return DrawMeetingIcon(true);
    case IDB_CREATE: return DrawMeetingIcon(false);
    case IDB_CREATE_MASK: return MaskOf(DrawMeetingIcon(false));
    case IDB_SETTING: return DrawSettingsIcon();
    case IDB_SETTING_MASK: return MaskOf(DrawSettingsIcon());
    default: return {};
  }
}

namespace {

// Resources are drawn once and shared by every picture made of them, as
// shared icon handles are.
const QImage* ResourceImage(int id) {
  static std::mutex lock;
  // Room for every resource up front: pointers handed out stay valid.
  static std::vector<std::pair<int, QImage>> drawn = [] {
    std::vector<std::pair<int, QImage>> v;
    v.reserve(8);
    return v;
  }();
  std::lock_guard<std::mutex> guard(lock);
  for (const auto& [known, image] : drawn)
    if (known == id) return &image;
  QImage image = DrawAddinPicture(id);
  if (image.isNull()) return nullptr;
  drawn.emplace_back(id, std::move(image));
  return &drawn.back().second;
}

// A live picture holds the module: its code and its pixels are the library's,
// and a host that keeps the picture must not be told the library may go.
class CPicture final : public DispatchFromTable<ComObject<IPictureDisp>> {
 public:
  CPicture(const QImage* image, LONG type) : m_image(image) {
    VeloPluginsModuleLock();
    // The pixels are handed out by address, as a picture's handle is.
    m_dispatch.Add("Handle", 0, [this](WORD flags, DISPPARAMS*, VARIANT* result) {
      if (!(flags & DISPATCH_PROPERTYGET) || !result) return DISP_E_MEMBERNOTFOUND;
      VariantInit(result);
      result->vt = VT_I8;
      result->llVal = static_cast<LONGLONG>(reinterpret_cast<std::uintptr_t>(m_image->constBits()));
      return S_OK;
    });
    AddLong("Type", 3, type);
    AddLong("Width", 4, kHimetric);
    AddLong("Height", 5, kHimetric);
  }
  ~CPicture() override { VeloPluginsModuleUnlock(); }

 private:
  void AddLong(const char* name, DISPID id, LONG value) {
    m_dispatch.Add(name, id, [value](WORD flags, DISPPARAMS*, VARIANT* result) {
      if (!(flags & DISPATCH_PROPERTYGET) || !result) return DISP_E_MEMBERNOTFOUND;
      VariantInit(result);
      result->vt = VT_I4;
      result->lVal = value;
      return S_OK;
    });
  }
  const QImage* m_image;
};

}  // namespace

ComPtr<IPictureDisp> LoadAddinPicture(int resourceId) {
  const QImage* image = ResourceImage(resourceId);
  if (!image) {
    constexpr int kResourceNameNotFound = 1814;  // the system's error for a missing resource
    LOG_ERROR("LoadImage() fail! err[%d], ID[%d]", kResourceNameNotFound, resourceId);
    return nullptr;
  }
  const LONG type = resourceId < IDB_SETTING ? PICTYPE_ICON : PICTYPE_BITMAP;
  auto picture = MakeComObject<CPicture>(image, type);
  return ComPtr<IPictureDisp>(picture.get());
}

#endif  // !_WIN32
