/*
 * Implements IDispatch for ICallbackInterface from the kCallbackMethods table rather than from a
 * loaded type info. GetIDsOfNames maps a method name to its DISPID and parameter names to their
 * positions. Invoke checks the flags, the argument count and the in-argument's type, then
 * CallMethod switches on the DISPID to the vtable method and packs the out-retval into the result
 * VARIANT. Exceptions thrown by the methods stop at Invoke and become HRESULTs.
 */
#include "CallbackInterface.h"

#include <new>

#include "Text.h"

namespace {

// Lengths must match first. Only A-Z are folded; any other unit is compared as-is against b's byte
// value, so u"ONRIBBONLOAD" matches "OnRibbonLoad".
bool SameNameNoCase(std::u16string_view a, const char* b) {
  const std::string_view bv(b);
  if (a.size() != bv.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char16_t x = a[i];
    char y = bv[i];
    if (x >= u'A' && x <= u'Z') x = static_cast<char16_t>(x - u'A' + u'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != static_cast<unsigned char>(y)) return false;
  }
  return true;
}

}  // namespace

// Linear scan; the DISPIDs 1 to 7 in the table are distinct, so the first match is the only one.
const CallbackMethod* FindCallbackMethod(DISPID dispid) {
  for (const CallbackMethod& m : kCallbackMethods)
    if (m.dispid == dispid) return &m;
  return nullptr;
}

const CallbackMethod* FindCallbackMethod(std::u16string_view name) {
  for (const CallbackMethod& m : kCallbackMethods)
    if (SameNameNoCase(name, m.name)) return &m;
  return nullptr;
}

// Every id is preset to DISPID_UNKNOWN. An unknown method name stops the call at once, while an
// unknown parameter name only sets the result, and the remaining names are still resolved. For
// example, {"OnGetVisible","isVisible","x"} gives {7, 1, DISPID_UNKNOWN} with DISP_E_UNKNOWNNAME.
HRESULT CallbackGetIDsOfNames(LPOLESTR* names, UINT count, DISPID* ids) {
  if (!ids || (count && !names)) return E_POINTER;
  if (count == 0) return S_OK;
  for (UINT i = 0; i < count; ++i) ids[i] = DISPID_UNKNOWN;
  if (!names[0]) return DISP_E_UNKNOWNNAME;
  const CallbackMethod* method = FindCallbackMethod(std::u16string_view(U16Text(names[0])));
  if (!method) return DISP_E_UNKNOWNNAME;
  ids[0] = method->dispid;
  HRESULT hr = S_OK;
  for (UINT i = 1; i < count; ++i) {
    bool found = false;
    // Positions count the out-retval too, so "isVisible" is 1; a null name stays unknown.
    for (std::size_t p = 0; names[i] && p < method->paramCount; ++p) {
      if (SameNameNoCase(std::u16string_view(U16Text(names[i])), method->params[p].name)) {
        ids[i] = static_cast<DISPID>(p);
        found = true;
      }
    }
    if (!found) hr = DISP_E_UNKNOWNNAME;
  }
  return hr;
}

namespace {
HRESULT CallMethod(ICallbackInterface* target, DISPID dispid, IDispatch* control, VARIANT* result);
}  // namespace

HRESULT CallbackInvoke(ICallbackInterface* target, DISPID dispid, WORD flags, DISPPARAMS* params, VARIANT* result,
                       UINT* argErr) {
  const CallbackMethod* method = FindCallbackMethod(dispid);
  if (!method) return DISP_E_MEMBERNOTFOUND;
  if (!(flags & DISPATCH_METHOD)) return DISP_E_MEMBERNOTFOUND;
  if (!params) return E_INVALIDARG;
  // Named arguments are rejected, so only positional calls are served.
  if (params->cNamedArgs != 0) return DISP_E_PARAMNOTFOUND;

  // The in-parameters come as arguments; the out-retval goes to *result.
  std::size_t inCount = 0;
  // Counts only [in] parameters, since the out-retval is not passed as an argument; in this table
  // every method has exactly one.
  for (std::size_t p = 0; p < method->paramCount; ++p)
    if (method->params[p].kind == CallbackParamKind::InDispatch) ++inCount;
  if (params->cArgs != inCount) return DISP_E_BADPARAMCOUNT;

  IDispatch* control = nullptr;
  if (inCount) {
    const VARIANT* arg = DispArg(params, 0);
    if (!arg) return DISP_E_PARAMNOTOPTIONAL;
    // Empty or null passes a null control, and an IUnknown is asked for IDispatch; any other type
    // is a mismatch at argument 0.
    if (arg->vt == VT_DISPATCH) {
      control = arg->pdispVal;
    } else if (arg->vt == VT_UNKNOWN && arg->punkVal) {
      // An object handed as IUnknown is asked for its dispatch interface.
      ComPtr<IDispatch> asDispatch = ComQuery<IDispatch>(arg->punkVal);
      if (!asDispatch) {
        if (argErr) *argErr = 0;
        return DISP_E_TYPEMISMATCH;
      }
      control = asDispatch.get();  // the argument keeps the object alive for the call
    } else if (arg->vt != VT_EMPTY && arg->vt != VT_NULL) {
      if (argErr) *argErr = 0;
      return DISP_E_TYPEMISMATCH;
    }
  }

  // The result is initialised before the call so that the catch handlers can clear whatever the
  // method left in it.
  if (result) VariantInit(result);
  // The mail client's call ends here: nothing thrown by the method crosses it.
  try {
    return CallMethod(target, dispid, control, result);
  } catch (const std::bad_alloc&) {
    if (result) VariantClear(result);
    return E_OUTOFMEMORY;
  } catch (...) {
    if (result) VariantClear(result);
    return DISP_E_EXCEPTION;
  }
}

namespace {

HRESULT CallMethod(ICallbackInterface* target, DISPID dispid, IDispatch* control, VARIANT* result) {
  switch (dispid) {
    case 1: {
      IPictureDisp* picture = nullptr;
      const HRESULT hr = target->OnGetCreateConfImage(control, &picture);
      // The picture's reference moves into the result; with no result VARIANT the picture is
      // released so that it does not leak.
      if (result && picture) {
        result->vt = VT_DISPATCH;
        result->pdispVal = picture;  // the reference moves to the caller
      } else if (picture) {
        picture->Release();
      }
      return hr;
    }
    case 2: return target->OnCreateConf(control);
    case 3: return target->OnChangeConf(control);
    case 4: return target->onRibbonDlgBoxClk(control);
    case 5: return target->OnRibbonLoad(control);
    case 6:
    case 7: {
      // Starts at 0, so a method that fails without writing still yields VT_I4 0.
      LONG value = 0;
      const HRESULT hr = dispid == 6 ? target->OnChgConfGetEnabled(control, &value)
                                     : target->OnGetVisible(control, &value);
      if (result) {
        result->vt = VT_I4;
        result->lVal = value;
      }
      return hr;
    }
  }
  // Only reached for a DISPID outside 1 to 7, which Invoke has already rejected.
  return DISP_E_MEMBERNOTFOUND;
}

}  // namespace
