#pragma once
// Windows: the library's icons and bitmaps as picture objects for the mail
// client (ribbon images, command-bar button pictures and masks).

#if defined(_WIN32)

#include "ComSupport.h"

enum class ResourcePictureKind { Icon32, Bitmap };

struct ResourcePicture {
  ComPtr<IPictureDisp> picture;  // null on failure
  DWORD loadError = 0;           // the system's error when the resource could not be loaded
  HRESULT hr = S_OK;             // the failure of making the picture object
};

// Loads resource `id` of `module` (a 32x32 icon or a bitmap) and wraps it in
// a picture object that owns the loaded handle: the mail client may keep the
// picture as long as it likes and its release frees the image.
ResourcePicture LoadResourcePicture(HMODULE module, int id, ResourcePictureKind kind);

#endif  // _WIN32
