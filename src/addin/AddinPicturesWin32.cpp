// Windows: the add-in's pictures are the library's own icon and bitmap
// resources, each handed out as a picture object that owns its image.

#include "AddinPictures.h"

#if defined(_WIN32)

#include "PluginLog.h"
#include "ResourcePicture.h"
#include "VeloPluginsModule.h"

ComPtr<IPictureDisp> LoadAddinPicture(int resourceId) {
  const ResourcePictureKind kind = resourceId == IDI_CREATE_CONF || resourceId == IDI_CREATE_CONF_DISABLED
                                       ? ResourcePictureKind::Icon32
                                       : ResourcePictureKind::Bitmap;
  ResourcePicture result = LoadResourcePicture(CVeloPluginsModule::Handle(), resourceId, kind);
  if (result.loadError) {
    LOG_ERROR("LoadImage() fail! err[%d], ID[%d]", static_cast<int>(result.loadError), resourceId);
  } else if (!result.picture) {
    LOG_ERROR("get resource fail! hr[%d], ID[%d]", static_cast<int>(result.hr), resourceId);
  }
  return std::move(result.picture);
}

#endif  // _WIN32
