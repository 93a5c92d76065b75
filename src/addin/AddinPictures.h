#pragma once
// The add-in's pictures (the module's icon and bitmap resources): drawn once
// per process and handed to the mail client as picture objects that own their
// pixels.

#include "ComSupport.h"

#if !defined(_WIN32)
#include <QImage>
#endif

// Resource numbers.
inline constexpr int IDI_CREATE_CONF = 206;           // ribbon button, normal
inline constexpr int IDI_CREATE_CONF_DISABLED = 218;  // ribbon button, disabled
inline constexpr int IDB_SETTING = 221;               // command bar: settings button and mask
inline constexpr int IDB_SETTING_MASK = 222;
inline constexpr int IDB_CREATE = 223;                // command bar: create button and mask
inline constexpr int IDB_CREATE_MASK = 224;

#if !defined(_WIN32)
// Picture types of a picture object's "Type" (the system's headers have them
// on Windows).
inline constexpr LONG PICTYPE_BITMAP = 1;
inline constexpr LONG PICTYPE_ICON = 3;

// The pixels of the resource, freshly drawn on the calling thread and by it
// alone; a null image for an unknown number. (On Windows the library's
// resources hold these pictures as icons and bitmaps.)
QImage DrawAddinPicture(int resourceId);
#endif

// A new picture of the resource (icons 32x32, bitmaps 32x32 with their masks)
// that the mail client may keep as long as it likes; null, logged, for a
// number the library does not have or a picture that cannot be made.
ComPtr<IPictureDisp> LoadAddinPicture(int resourceId);
