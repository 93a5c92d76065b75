/*
 * Loads a 32x32 icon or a DIB-section bitmap from a module's resources and wraps the handle in an
 * IPictureDisp that owns it. On failure it returns a null picture, with the reason in loadError
 * and hr.
 */
#include "ResourcePicture.h"

#if defined(_WIN32)

ResourcePicture LoadResourcePicture(HMODULE module, int id, ResourcePictureKind kind) {
  ResourcePicture result;
  const bool icon = kind == ResourcePictureKind::Icon32;
  // A handle of its own (not the shared one): the picture destroys it.
  HANDLE image = icon ? LoadImageW(module, MAKEINTRESOURCEW(id), IMAGE_ICON, 32, 32, 0)
                      : LoadImageW(module, MAKEINTRESOURCEW(id), IMAGE_BITMAP, 0, 0, LR_CREATEDIBSECTION);
  if (!image) {
    result.loadError = GetLastError();
    // A failed load can leave the last error at zero, so a resource-not-found code stands in to
    // keep hr a failure.
    if (result.loadError == 0) result.loadError = ERROR_RESOURCE_NAME_NOT_FOUND;
    result.hr = HRESULT_FROM_WIN32(result.loadError);
    return result;
  }
  PICTDESC desc{};
  desc.cbSizeofstruct = sizeof desc;
  if (icon) {
    desc.picType = PICTYPE_ICON;
    desc.icon.hicon = static_cast<HICON>(image);
  } else {
    desc.picType = PICTYPE_BITMAP;
    desc.bmp.hbitmap = static_cast<HBITMAP>(image);
  }
  // TRUE gives the handle to the picture, which frees it on release.
  result.hr = OleCreatePictureIndirect(&desc, IID_IPictureDisp, TRUE, result.picture.put_void());
  if (FAILED(result.hr) || !result.picture) {
    if (SUCCEEDED(result.hr)) result.hr = E_FAIL;
    result.picture = nullptr;
    // No picture took the handle, so it is freed here with the call that matches its type.
    if (icon) DestroyIcon(static_cast<HICON>(image));
    else DeleteObject(image);
  }
  return result;
}

#endif  // _WIN32
