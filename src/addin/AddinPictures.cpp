#include "AddinPictures.h"

#include <QColor>
#include <QImage>
#include <QPainter>
#include <QPainterPath>

#include <mutex>
#include <vector>

#include "VeloPluginsModule.h"

namespace {

constexpr int kSize = 32;

// 32 px at 96 pixels per inch in HIMETRIC (hundredths of a millimetre).
constexpr LONG kHimetric = (kSize * 2540 + 48) / 96;

// A calendar sheet with a camera: the create-meeting artwork. `grey` draws
// the disabled state.
QImage DrawMeetingIcon(bool grey) {
  QImage image(kSize, kSize, QImage::Format_ARGB32);
  image.fill(Qt::transparent);
  QPainter p(&image);
  p.setRenderHint(QPainter::Antialiasing);
  const QColor frame = grey ? QColor(150, 150, 150) : QColor(32, 96, 176);
  const QColor header = grey ? QColor(190, 190, 190) : QColor(64, 140, 220);
  const QColor accent = grey ? QColor(120, 120, 120) : QColor(236, 120, 32);
  p.setPen(QPen(frame, 1.5));
  p.setBrush(Qt::white);
  p.drawRoundedRect(QRectF(2.5, 5.5, 22, 22), 2, 2);
  p.fillRect(QRectF(3, 6, 21, 6), header);
  p.setPen(QPen(frame, 2));
  p.drawLine(QPointF(8, 3), QPointF(8, 8));
  p.drawLine(QPointF(19, 3), QPointF(19, 8));
  p.setPen(Qt::NoPen);
  p.setBrush(frame);
  for (int r = 0; r < 3; ++r)
    for (int c = 0; c < 3; ++c) p.drawRect(QRectF(6 + c * 5.5, 14.5 + r * 4, 3, 2.5));
  // The camera: the meeting is an online one.
  p.setBrush(accent);
  p.drawRoundedRect(QRectF(16, 19, 10, 9), 1.5, 1.5);
  QPainterPath lens;
  lens.moveTo(26, 21.5);
  lens.lineTo(30.5, 19);
  lens.lineTo(30.5, 28);
  lens.lineTo(26, 25.5);
  lens.closeSubpath();
  p.drawPath(lens);
  return image;
}

// A gear: the account settings.
QImage DrawSettingsIcon() {
  QImage image(kSize, kSize, QImage::Format_ARGB32);
  image.fill(Qt::transparent);
  QPainter p(&image);
  p.setRenderHint(QPainter::Antialiasing);
  p.translate(16, 16);
  p.setPen(Qt::NoPen);
  p.setBrush(QColor(80, 90, 110));
  for (int i = 0; i < 8; ++i) {
    p.drawRect(QRectF(-2.5, -14, 5, 7));
    p.rotate(45);
  }
  p.drawEllipse(QPointF(0, 0), 10, 10);
  p.setBrush(Qt::white);
  p.drawEllipse(QPointF(0, 0), 4, 4);
  return image;
}

// The mask of a bitmap: black where the picture is, white where it is clear.
QImage MaskOf(const QImage& image) {
  QImage mask(image.size(), QImage::Format_ARGB32);
  for (int y = 0; y < image.height(); ++y)
    for (int x = 0; x < image.width(); ++x)
      mask.setPixel(x, y, qAlpha(image.pixel(x, y)) > 127 ? qRgb(0, 0, 0) : qRgb(255, 255, 255));
  return mask;
}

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
  QImage image;
  switch (id) {
    case IDI_CREATE_CONF: image = DrawMeetingIcon(false); break;
    case IDI_CREATE_CONF_DISABLED: image = DrawMeetingIcon(true); break;
    case IDB_CREATE: image = DrawMeetingIcon(false); break;
    case IDB_CREATE_MASK: image = MaskOf(DrawMeetingIcon(false)); break;
    case IDB_SETTING: image = DrawSettingsIcon(); break;
    case IDB_SETTING_MASK: image = MaskOf(DrawSettingsIcon()); break;
    default: return nullptr;
  }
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
  if (!image) return nullptr;
  const LONG type = resourceId < IDB_SETTING ? PICTYPE_ICON : PICTYPE_BITMAP;
  auto picture = MakeComObject<CPicture>(image, type);
  return ComPtr<IPictureDisp>(picture.get());
}
