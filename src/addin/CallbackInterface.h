#pragma once
// The add-in's own dual interface: the ribbon callbacks that the custom-UI
// XML names, and its type description (names, DISPIDs, parameter kinds) that
// the object's IDispatch answers GetIDsOfNames and Invoke from, as the type
// library embedded in the library describes it.

#include <cstddef>

#include "ComSupport.h"

struct ICallbackInterface : IDispatch {
  virtual HRESULT STDMETHODCALLTYPE OnGetCreateConfImage(IDispatch* pRibbonCtrl, IPictureDisp** ppdispImage) = 0;
  virtual HRESULT STDMETHODCALLTYPE OnCreateConf(IDispatch* pRibbonCtrl) = 0;
  virtual HRESULT STDMETHODCALLTYPE OnChangeConf(IDispatch* pRibbonCtrl) = 0;
  virtual HRESULT STDMETHODCALLTYPE onRibbonDlgBoxClk(IDispatch* pRibbonCtrl) = 0;
  virtual HRESULT STDMETHODCALLTYPE OnRibbonLoad(IDispatch* pRibbonUI) = 0;
  virtual HRESULT STDMETHODCALLTYPE OnChgConfGetEnabled(IDispatch* pRibbonUI, LONG* isEnable) = 0;
  virtual HRESULT STDMETHODCALLTYPE OnGetVisible(IDispatch* ribbonCtrl, LONG* isVisible) = 0;

 protected:
  ~ICallbackInterface() = default;
};
VELO_DEFINE_IID(ICallbackInterface, 0x9A50D31A, 0x4239, 0x43BE, 0x8C, 0x7E, 0x45, 0xEA, 0x28, 0x1F, 0xAB, 0x37)

// Class ids of the library.
inline constexpr CLSID CLSID_Connect = {0xF8880AF7, 0xD574, 0x4586, {0x84, 0xDE, 0x6D, 0x33, 0x9E, 0xA3, 0x52, 0x96}};
inline constexpr CLSID CLSID_CallbackInterface = {
    0x6F5B985A, 0x0263, 0x45AF, {0x84, 0x60, 0x72, 0x0D, 0xBC, 0xEA, 0xAF, 0x2E}};
inline constexpr GUID LIBID_VeloPluginsLib = {
    0x33191EFD, 0x7E69, 0x4740, {0xAA, 0x79, 0x1A, 0x15, 0xA3, 0xF0, 0x34, 0x34}};

// ---- type description of ICallbackInterface ----

enum class CallbackParamKind {
  InDispatch,         // [in] IDispatch*
  OutRetvalPicture,   // [out, retval] IPictureDisp**
  OutRetvalLong,      // [out, retval] long*
};

struct CallbackParam {
  const char* name;
  CallbackParamKind kind;
};

struct CallbackMethod {
  DISPID dispid;
  const char* name;
  const char* helpString;
  CallbackParam params[2];
  std::size_t paramCount;
};

inline constexpr CallbackMethod kCallbackMethods[] = {
    {1, "OnGetCreateConfImage", "method OnGetCreateConfImage",
     {{"pRibbonCtrl", CallbackParamKind::InDispatch}, {"ppdispImage", CallbackParamKind::OutRetvalPicture}}, 2},
    {2, "OnCreateConf", "method OnCreateConf", {{"pRibbonCtrl", CallbackParamKind::InDispatch}, {}}, 1},
    {3, "OnChangeConf", "method OnChangeConf", {{"pRibbonCtrl", CallbackParamKind::InDispatch}, {}}, 1},
    {4, "onRibbonDlgBoxClk", "method onRibbonDlgBoxClk", {{"pRibbonCtrl", CallbackParamKind::InDispatch}, {}}, 1},
    {5, "OnRibbonLoad", "method OnRibbonLoad", {{"pRibbonUI", CallbackParamKind::InDispatch}, {}}, 1},
    {6, "OnChgConfGetEnabled", "method OnChgConfGetEnabled",
     {{"pRibbonUI", CallbackParamKind::InDispatch}, {"isEnable", CallbackParamKind::OutRetvalLong}}, 2},
    {7, "OnGetVisible", "method OnGetVisible",
     {{"ribbonCtrl", CallbackParamKind::InDispatch}, {"isVisible", CallbackParamKind::OutRetvalLong}}, 2},
};

// The method of a DISPID or of a name (automation names ignore ASCII case),
// or nullptr.
const CallbackMethod* FindCallbackMethod(DISPID dispid);
const CallbackMethod* FindCallbackMethod(std::u16string_view name);

// IDispatch::GetIDsOfNames for the interface: the method's DISPID for the
// first name, parameter positions (0-based) for the further ones.
HRESULT CallbackGetIDsOfNames(LPOLESTR* names, UINT count, DISPID* ids);

// IDispatch::Invoke for the interface: checks the arguments against the
// description (count, in-arguments of type IDispatch or empty), calls the
// method through the vtable and returns the out-retval in *result.
HRESULT CallbackInvoke(ICallbackInterface* target, DISPID dispid, WORD flags, DISPPARAMS* params, VARIANT* result,
                       UINT* argErr);
