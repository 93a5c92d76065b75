// The library's resources as the system reads them (Windows only): the type
// library loaded by the system's own loader and driven through its vtable
// offsets, the pictures, the version information and the manifest. The test
// program carries the same resource object as the library.

#if defined(_WIN32)

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "CallbackInterface.h"
#include "ComSupport.h"
#include "ResourcePicture.h"
#include "VeloVersion.h"

#include <winver.h>

namespace {

// COM for the test's thread.
class ComServerResources : public ::testing::Test {
 protected:
  // SetUp and TearDown must stay paired: CoInitializeEx can also succeed with S_FALSE when COM is
  // already set up on the thread, and that still needs its own CoUninitialize. The ASSERT stops
  // the test before any COM call if the thread cannot enter a single-threaded apartment.
  void SetUp() override { ASSERT_TRUE(SUCCEEDED(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED))); }
  void TearDown() override { CoUninitialize(); }

  // With a null module handle the path is the running test program's. The buffer holds 32768 wide
  // characters, the longest path the wide functions accept, and is cut to the returned count; a
  // failure returns 0 and so yields an empty path.
  static std::wstring ModulePath() {
    std::wstring path(32768, L'\0');
    const DWORD n = GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
    path.resize(n);
    return path;
  }

  // EXPECT rather than ASSERT because gtest's ASSERT macros can only be used in functions
  // returning void; on failure the returned pointer is empty, which each caller checks with
  // ASSERT_TRUE(lib). REGKIND_NONE reads the type library without writing it to the registry.
  static ComPtr<ITypeLib> LoadOwnTypeLib() {
    ComPtr<ITypeLib> lib;
    // The module's TYPELIB 1, as the registration reads it from the library.
    EXPECT_EQ(LoadTypeLibEx(ModulePath().c_str(), REGKIND_NONE, lib.put()), S_OK);
    return lib;
  }

  // Index -1 asks for the library's own name and help string rather than a type's. A failed lookup
  // returns an empty name and leaves help untouched.
  static std::string Doc(ITypeLib* lib, INT index, std::string* help = nullptr) {
    BSTR name = nullptr, doc = nullptr;
    if (FAILED(lib->GetDocumentation(index, &name, &doc, nullptr, nullptr))) return {};
    ComBstr n = ComBstr::Attach(name), d = ComBstr::Attach(doc);
    if (help) *help = d.Utf8();
    return n.Utf8();
  }
};

// Records which method of the interface the type library's description
// reached through the vtable.
class CallbackRecorder final : public ComObject<ICallbackInterface> {
 public:
  // Names in the order the calls arrived, so back() is the latest call. lastArg is kept only for
  // comparison and takes no reference.
  std::vector<std::string> calls;
  IDispatch* lastArg = nullptr;

  // The test reaches the methods through the library's ITypeInfo::Invoke, not through this
  // object's own Invoke, so these IDispatch members only report no type information or E_NOTIMPL.
  HRESULT STDMETHODCALLTYPE GetTypeInfoCount(UINT* n) override {
    if (!n) return E_POINTER;
    *n = 0;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE GetTypeInfo(UINT, LCID, ITypeInfo** pp) override {
    if (pp) *pp = nullptr;
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE GetIDsOfNames(REFIID, LPOLESTR*, UINT, LCID, DISPID*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE Invoke(DISPID, REFIID, LCID, WORD, DISPPARAMS*, VARIANT*, EXCEPINFO*, UINT*) override {
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE OnGetCreateConfImage(IDispatch* c, IPictureDisp** out) override {
    Record("OnGetCreateConfImage", c);
    *out = nullptr;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE OnCreateConf(IDispatch* c) override { return Record("OnCreateConf", c); }
  HRESULT STDMETHODCALLTYPE OnChangeConf(IDispatch* c) override { return Record("OnChangeConf", c); }
  HRESULT STDMETHODCALLTYPE onRibbonDlgBoxClk(IDispatch* c) override { return Record("onRibbonDlgBoxClk", c); }
  HRESULT STDMETHODCALLTYPE OnRibbonLoad(IDispatch* c) override { return Record("OnRibbonLoad", c); }
  // The test checks the returned LONG against the dispid when that is 6 or 7, so each out-value
  // equals the dispid this method is expected to have; a retval delivered through the wrong vtable
  // slot would show up as a mismatched number.
  HRESULT STDMETHODCALLTYPE OnChgConfGetEnabled(IDispatch* c, LONG* out) override {
    *out = 6;
    return Record("OnChgConfGetEnabled", c);
  }
  HRESULT STDMETHODCALLTYPE OnGetVisible(IDispatch* c, LONG* out) override {
    *out = 7;
    return Record("OnGetVisible", c);
  }

 private:
  // Returns S_OK so each recorded method can return its result directly.
  HRESULT Record(const char* name, IDispatch* arg) {
    calls.push_back(name);
    lastArg = arg;
    return S_OK;
  }
};

TEST_F(ComServerResources, TypeLibraryDescribesTheLibraryAndItsClasses) {
  ComPtr<ITypeLib> lib = LoadOwnTypeLib();
  ASSERT_TRUE(lib);
  TLIBATTR* attr = nullptr;
  ASSERT_EQ(lib->GetLibAttr(&attr), S_OK);
  EXPECT_TRUE(attr->guid == LIBID_VeloPluginsLib);
  EXPECT_EQ(attr->wMajorVerNum, 1);
  EXPECT_EQ(attr->wMinorVerNum, 0);
  // An lcid of 0 marks the library as language-neutral.
  EXPECT_EQ(attr->lcid, 0u);
  lib->ReleaseTLibAttr(attr);
  std::string help;
  EXPECT_EQ(Doc(lib.get(), -1, &help), "VeloPluginsLib");
  EXPECT_EQ(help, "VeloPlugins 1.0 Type Library");

  // Holds a reference to each CLSID constant, so the loop compares against the library's own GUID
  // objects.
  struct Class {
    const CLSID& clsid;
    const char* name;
    const char* help;
  };
  for (const Class& c : {Class{CLSID_Connect, "Connect", "Connect Class"},
                         Class{CLSID_CallbackInterface, "CallbackInterface", "CallbackInterface Class"}}) {
    ComPtr<ITypeInfo> info;
    ASSERT_EQ(lib->GetTypeInfoOfGuid(c.clsid, info.put()), S_OK) << c.name;
    TYPEATTR* type = nullptr;
    ASSERT_EQ(info->GetTypeAttr(&type), S_OK);
    EXPECT_EQ(type->typekind, TKIND_COCLASS) << c.name;
    info->ReleaseTypeAttr(type);
    BSTR name = nullptr, doc = nullptr;
    ASSERT_EQ(info->GetDocumentation(MEMBERID_NIL, &name, &doc, nullptr, nullptr), S_OK);
    EXPECT_EQ(ComBstr::Attach(name).Utf8(), c.name);
    EXPECT_EQ(ComBstr::Attach(doc).Utf8(), c.help);
    // The default interface is IUnknown.
    HREFTYPE ref = 0;
    ComPtr<ITypeInfo> iface;
    // Implemented type 0 is the coclass's first listed interface; the check below expects it to be
    // IUnknown.
    ASSERT_EQ(info->GetRefTypeOfImplType(0, &ref), S_OK);
    ASSERT_EQ(info->GetRefTypeInfo(ref, iface.put()), S_OK);
    ASSERT_EQ(iface->GetTypeAttr(&type), S_OK);
    EXPECT_TRUE(type->guid == IID_IUnknown) << c.name;
    iface->ReleaseTypeAttr(type);
  }
}

TEST_F(ComServerResources, CallbackInterfaceHasTheMethodsInDispidAndVtableOrder) {
  ComPtr<ITypeLib> lib = LoadOwnTypeLib();
  ASSERT_TRUE(lib);
  ComPtr<ITypeInfo> dispatchInfo;
  ASSERT_EQ(lib->GetTypeInfoOfGuid(IID_ICallbackInterface, dispatchInfo.put()), S_OK);
  TYPEATTR* type = nullptr;
  ASSERT_EQ(dispatchInfo->GetTypeAttr(&type), S_OK);
  EXPECT_EQ(type->typekind, TKIND_DISPATCH);
  EXPECT_TRUE(type->wTypeFlags & TYPEFLAG_FDUAL);
  EXPECT_TRUE(type->wTypeFlags & TYPEFLAG_FNONEXTENSIBLE);
  dispatchInfo->ReleaseTypeAttr(type);
  BSTR name = nullptr, doc = nullptr;
  ASSERT_EQ(dispatchInfo->GetDocumentation(MEMBERID_NIL, &name, &doc, nullptr, nullptr), S_OK);
  EXPECT_EQ(ComBstr::Attach(name).Utf8(), "ICallbackInterface");
  EXPECT_EQ(ComBstr::Attach(doc).Utf8(), "ICallbackInterface Interface");

  // The vtable side of the dual interface.
  HREFTYPE vtableRef = 0;
  ComPtr<ITypeInfo> info;
  // On a dual dispinterface, index -1 gives the vtable interface; only that side carries the
  // vtable offsets and typed parameters checked below.
  ASSERT_EQ(dispatchInfo->GetRefTypeOfImplType(-1, &vtableRef), S_OK);
  ASSERT_EQ(dispatchInfo->GetRefTypeInfo(vtableRef, info.put()), S_OK);
  ASSERT_EQ(info->GetTypeAttr(&type), S_OK);
  EXPECT_EQ(type->typekind, TKIND_INTERFACE);
  EXPECT_TRUE(type->wTypeFlags & TYPEFLAG_FOLEAUTOMATION);
  // The count is copied before the attribute block is released.
  const WORD functions = type->cFuncs;
  info->ReleaseTypeAttr(type);
  // The table and the library must change together: function index i is compared with table entry
  // i, so the table lists the methods in vtable order.
  ASSERT_EQ(functions, std::size(kCallbackMethods));

  for (WORD i = 0; i < functions; ++i) {
    const CallbackMethod& expected = kCallbackMethods[i];
    FUNCDESC* f = nullptr;
    ASSERT_EQ(info->GetFuncDesc(i, &f), S_OK);
    EXPECT_EQ(f->memid, expected.dispid) << expected.name;
    // After IUnknown's three and IDispatch's four.
    EXPECT_EQ(f->oVft, static_cast<SHORT>((7 + i) * sizeof(void*))) << expected.name;
    ASSERT_EQ(static_cast<std::size_t>(f->cParams), expected.paramCount) << expected.name;
    for (SHORT p = 0; p < f->cParams; ++p) {
      const ELEMDESC& e = f->lprgelemdescParam[p];
      const bool retval = e.paramdesc.wParamFlags & PARAMFLAG_FRETVAL;
      switch (expected.params[p].kind) {
        case CallbackParamKind::InDispatch:
          EXPECT_TRUE(e.paramdesc.wParamFlags & PARAMFLAG_FIN) << expected.name;
          EXPECT_FALSE(retval) << expected.name;
          EXPECT_EQ(e.tdesc.vt, VT_DISPATCH) << expected.name;
          break;
        // A LONG* retval is described as a pointer whose target is VT_I4.
        case CallbackParamKind::OutRetvalLong:
          EXPECT_TRUE(retval) << expected.name;
          ASSERT_EQ(e.tdesc.vt, VT_PTR) << expected.name;
          EXPECT_EQ(e.tdesc.lptdesc->vt, VT_I4) << expected.name;
          break;
        case CallbackParamKind::OutRetvalPicture: {
          EXPECT_TRUE(retval) << expected.name;
          // IPictureDisp**: a pointer to a pointer to the picture interface.
          ASSERT_EQ(e.tdesc.vt, VT_PTR) << expected.name;
          ASSERT_EQ(e.tdesc.lptdesc->vt, VT_PTR) << expected.name;
          ASSERT_EQ(e.tdesc.lptdesc->lptdesc->vt, VT_USERDEFINED) << expected.name;
          ComPtr<ITypeInfo> picture;
          ASSERT_EQ(info->GetRefTypeInfo(e.tdesc.lptdesc->lptdesc->hreftype, picture.put()), S_OK);
          TYPEATTR* pictureType = nullptr;
          ASSERT_EQ(picture->GetTypeAttr(&pictureType), S_OK);
          // The standard library's name for its picture interface.
          if (pictureType->typekind == TKIND_ALIAS && pictureType->tdescAlias.vt == VT_USERDEFINED) {
            ComPtr<ITypeInfo> aliased;
            ASSERT_EQ(picture->GetRefTypeInfo(pictureType->tdescAlias.hreftype, aliased.put()), S_OK);
            picture->ReleaseTypeAttr(pictureType);
            picture = aliased;
            ASSERT_EQ(picture->GetTypeAttr(&pictureType), S_OK);
          }
          // The GUID text is streamed so that a failure shows which interface was found.
          EXPECT_TRUE(pictureType->guid == IID_IPictureDisp) << GuidToString(pictureType->guid);
          picture->ReleaseTypeAttr(pictureType);
          break;
        }
      }
    }
    info->ReleaseFuncDesc(f);
    BSTR method = nullptr, methodHelp = nullptr;
    // A member's documentation is looked up by its memid, which here is the dispid.
    ASSERT_EQ(info->GetDocumentation(expected.dispid, &method, &methodHelp, nullptr, nullptr), S_OK);
    EXPECT_EQ(ComBstr::Attach(method).Utf8(), expected.name);
    EXPECT_EQ(ComBstr::Attach(methodHelp).Utf8(), expected.helpString);
  }

  // The system's dispatcher, led by the type library's offsets, reaches the
  // same-named method of the C++ interface.
  auto recorder = MakeComObject<CallbackRecorder>();
  // The second recorder serves only as a distinct IDispatch argument. lastArg equal to it proves
  // that the argument passed through the dispatcher unchanged.
  auto control = MakeComObject<CallbackRecorder>();
  for (const CallbackMethod& m : kCallbackMethods) {
    VARIANT arg;
    VariantInit(&arg);
    arg.vt = VT_DISPATCH;
    arg.pdispVal = static_cast<IDispatch*>(control.get());
    // One positional argument and no named ones. For methods with a retval parameter, the
    // dispatcher supplies that pointer itself and fills result.
    DISPPARAMS params{&arg, nullptr, 1, 0};
    ComVariant result;
    UINT argError = 0;
    // ITypeInfo::Invoke calls through the vtable at each function's oVft on the pointer given. The
    // cast makes that pointer the ICallbackInterface view whose vtable the library describes.
    ASSERT_EQ(info->Invoke(static_cast<ICallbackInterface*>(recorder.get()), m.dispid, DISPATCH_METHOD, &params,
                           result.get(), nullptr, &argError),
              S_OK)
        << m.name;
    ASSERT_FALSE(recorder->calls.empty());
    EXPECT_EQ(recorder->calls.back(), m.name);
    EXPECT_EQ(recorder->lastArg, static_cast<IDispatch*>(control.get())) << m.name;
    // Only the two LONG-returning methods produce a VT_I4 result; the others leave nothing to
    // check.
    if (m.dispid == 6 || m.dispid == 7) {
      ASSERT_EQ(result.vt(), VT_I4) << m.name;
      EXPECT_EQ(result.get()->lVal, m.dispid);
    }
  }
  // One call per invoke: no method was reached twice or as a side effect.
  EXPECT_EQ(recorder->calls.size(), std::size(kCallbackMethods));
}

TEST_F(ComServerResources, PicturesLoadAtTheirNumbersAsPictureObjectsThatOwnThem) {
  // The test program's own module carries the same resources as the library.
  HMODULE module = GetModuleHandleW(nullptr);
  struct Case {
    int id;
    ResourcePictureKind kind;
    SHORT type;
  };
  const Case cases[] = {
      {206, ResourcePictureKind::Icon32, PICTYPE_ICON},   {218, ResourcePictureKind::Icon32, PICTYPE_ICON},
      {221, ResourcePictureKind::Bitmap, PICTYPE_BITMAP}, {222, ResourcePictureKind::Bitmap, PICTYPE_BITMAP},
      {223, ResourcePictureKind::Bitmap, PICTYPE_BITMAP}, {224, ResourcePictureKind::Bitmap, PICTYPE_BITMAP},
  };
  for (const Case& c : cases) {
    ResourcePicture loaded = LoadResourcePicture(module, c.id, c.kind);
    // On failure, the error code and HRESULT are streamed to show which step of the load failed.
    ASSERT_TRUE(loaded.picture) << c.id << " error " << loaded.loadError << " hr " << loaded.hr;
    EXPECT_EQ(loaded.hr, S_OK);
    // The mail client reads the picture by name.
    ComVariant type, width, height, handle;
    ASSERT_EQ(DispatchCall(loaded.picture.get(), "Type", DISPATCH_PROPERTYGET, {}, type.get()), S_OK);
    ASSERT_EQ(DispatchCall(loaded.picture.get(), "Width", DISPATCH_PROPERTYGET, {}, width.get()), S_OK);
    ASSERT_EQ(DispatchCall(loaded.picture.get(), "Height", DISPATCH_PROPERTYGET, {}, height.get()), S_OK);
    ASSERT_EQ(DispatchCall(loaded.picture.get(), "Handle", DISPATCH_PROPERTYGET, {}, handle.get()), S_OK);
    EXPECT_EQ(type.get()->iVal, c.type) << c.id;
    EXPECT_EQ(width.get()->lVal, 847) << c.id;  // 32 pixels at 96 per inch, in hundredths of a millimetre
    EXPECT_EQ(height.get()->lVal, 847) << c.id;
    // Handle arrives as a 32-bit LONG. Going through uint32_t zero-extends it to pointer width
    // instead of sign-extending: an lVal of -1 becomes 0xFFFFFFFF, not all ones.
    const HGDIOBJ image = reinterpret_cast<HGDIOBJ>(static_cast<std::uintptr_t>(static_cast<std::uint32_t>(handle.get()->lVal)));
    if (c.kind == ResourcePictureKind::Icon32) {
      // GetIconInfo hands back new copies of the colour and mask bitmaps, which the caller must
      // delete, as done below.
      ICONINFO info{};
      ASSERT_TRUE(GetIconInfo(static_cast<HICON>(image), &info)) << c.id;
      BITMAP bitmap{};
      ASSERT_TRUE(GetObjectW(info.hbmColor, sizeof bitmap, &bitmap));
      EXPECT_EQ(bitmap.bmWidth, 32) << c.id;
      EXPECT_EQ(bitmap.bmHeight, 32) << c.id;
      DeleteObject(info.hbmColor);
      DeleteObject(info.hbmMask);
    } else {
      BITMAP bitmap{};
      ASSERT_TRUE(GetObjectW(image, sizeof bitmap, &bitmap)) << c.id;
      EXPECT_EQ(bitmap.bmWidth, 32) << c.id;
      EXPECT_EQ(bitmap.bmHeight, 32) << c.id;
      EXPECT_EQ(bitmap.bmBitsPixel, 32) << c.id;
      // The last reference frees the bitmap with it.
      loaded.picture = nullptr;
      // GetObjectW returns 0 once the handle no longer names a GDI object.
      EXPECT_EQ(GetObjectW(image, sizeof bitmap, &bitmap), 0) << c.id;
    }
  }
  // Numbers without a picture, and a picture of the wrong kind.
  for (const Case& c : {Case{207, ResourcePictureKind::Icon32, 0}, Case{221, ResourcePictureKind::Icon32, 0},
                        Case{206, ResourcePictureKind::Bitmap, 0}}) {
    ResourcePicture missing = LoadResourcePicture(module, c.id, c.kind);
    EXPECT_FALSE(missing.picture) << c.id;
    EXPECT_NE(missing.loadError, 0u) << c.id;
    EXPECT_TRUE(FAILED(missing.hr)) << c.id;
  }
}

TEST_F(ComServerResources, VersionAndManifestAreTheBuilds) {
  const std::wstring path = ModulePath();
  DWORD ignored = 0;
  // The second argument receives a handle value the API does not use.
  const DWORD size = GetFileVersionInfoSizeW(path.c_str(), &ignored);
  ASSERT_GT(size, 0u);
  std::vector<unsigned char> data(size);
  ASSERT_TRUE(GetFileVersionInfoW(path.c_str(), 0, size, data.data()));
  VS_FIXEDFILEINFO* fixed = nullptr;
  UINT length = 0;
  // The root query "\\" yields the fixed-size block with the binary version numbers.
  ASSERT_TRUE(VerQueryValueW(data.data(), L"\\", reinterpret_cast<void**>(&fixed), &length));
  // The binary version is rebuilt as four comma-separated words: for example, MS 0x00010002 and LS
  // 0x00030004 give "1,2,3,4".
  const std::string binary = std::to_string(HIWORD(fixed->dwFileVersionMS)) + "," +
                             std::to_string(LOWORD(fixed->dwFileVersionMS)) + "," +
                             std::to_string(HIWORD(fixed->dwFileVersionLS)) + "," +
                             std::to_string(LOWORD(fixed->dwFileVersionLS));
  EXPECT_EQ(binary, velo::kFileVersion);
  // The test program carries the library's version resource, so the file type reads as a DLL.
  EXPECT_EQ(fixed->dwFileType, static_cast<DWORD>(VFT_DLL));
  wchar_t* text = nullptr;
  ASSERT_TRUE(VerQueryValueW(data.data(), L"\\StringFileInfo\\040904B0\\FileVersion", reinterpret_cast<void**>(&text),
                             &length));
  // The wide string-table text is turned to UTF-8 through a BSTR for comparison with the release
  // version.
  EXPECT_EQ(BstrToUtf8(ComBstr(std::u16string_view(U16Text(text))).get()), velo::kReleaseVersion);

  HMODULE module = GetModuleHandleW(nullptr);
  // Resource 2 is where the loader looks for a DLL's manifest.
  HRSRC found = FindResourceW(module, MAKEINTRESOURCEW(2), MAKEINTRESOURCEW(24));  // RT_MANIFEST
  ASSERT_NE(found, nullptr);
  const char* bytes = static_cast<const char*>(LockResource(LoadResource(module, found)));
  // Resource data is not NUL-terminated, so its length comes from SizeofResource. The memory
  // belongs to the module and is not freed.
  const std::string manifest(bytes, SizeofResource(module, found));
  EXPECT_NE(manifest.find("Microsoft.Windows.Common-Controls\" version=\"6.0.0.0\""), std::string::npos);
  EXPECT_NE(manifest.find(">PerMonitorV2"), std::string::npos);
  EXPECT_NE(manifest.find(">true/pm<"), std::string::npos);
}

}  // namespace

#endif  // _WIN32
