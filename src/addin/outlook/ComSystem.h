#pragma once
// Windows: the component-object types come from the system (ole32, oleaut32).
// Included by ComBase.h only.
//
// The system's headers bring the Win32 API along with its macros. The names
// that collide with the add-in's own (the os layer's CreateEvent, FindWindow,
// PostMessage, ...) are undefined again here, so that a file that includes
// this header and one that does not see the same declarations.

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <objbase.h>
#include <oleauto.h>
#include <ocidl.h>
#include <olectl.h>

#undef CreateEvent
#undef OpenEvent
#undef CreateMutex
#undef OpenMutex
#undef CreateWindow
#undef FindWindow
#undef PostMessage
#undef SendMessage
#undef DeleteFile
#undef CopyFile
#undef MoveFile
#undef CreateDirectory
#undef RemoveDirectory
#undef GetObject
#undef LoadImage
#undef LoadString
#undef LoadIcon
#undef LoadBitmap
#undef MessageBox
#undef GetMessage
#undef DispatchMessage
#undef DrawText
#undef SetWindowText
#undef GetWindowText
#undef GetUserName
#undef GetComputerName
#undef CreateProcess
#undef GetModuleFileName
#undef GetCommandLine
#undef StartService
#undef CreateService
#undef OpenService
#undef RegisterClass
#undef GetCurrentTime
#undef Yield
