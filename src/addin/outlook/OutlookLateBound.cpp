/*
 * Implements the adapters that reach the mail client's objects by late binding. DispatchMembers
 * turns each member name into a DISPID once through GetIDsOfNames and keeps it, then calls the
 * member with Invoke, reversing the arguments and taking the object's own failure out of the
 * exception information. LateBound<I> forwards IDispatch and connection-point queries to the
 * wrapped object. It also offers typed readers that convert the result variant with the LateBound*
 * functions and write the out value only when both the call and the conversion succeed. Each
 * concrete adapter implements its interface's members by name, and objects it returns are wrapped
 * again through the MakeLateBound specializations generated by the macro at the end.
 */
#include "OutlookLateBound.h"

#include <cstdint>
#include <new>
#include <utility>

#include "Text.h"

// ---- calls by name ----

HRESULT DispatchMembers::IdOf(const char* name, DISPID& id) {
  // A null target fails with E_POINTER before the cache is consulted, so no GetIDsOfNames call is
  // attempted on it.
  if (!m_target) return E_POINTER;
  // The cache is keyed by the name's text. A failed lookup returns before emplace and is never
  // stored, so the same name is tried again on its next use.
  auto it = m_ids.find(name);
  if (it != m_ids.end()) {
    id = it->second;
    return S_OK;
  }
  // GetIDsOfNames takes OLE wide strings, so the UTF-8 name is converted first; `names` points
  // into `wide`, which must stay alive until the call returns.
  std::u16string wide = Utf8ToOle(name);
  LPOLESTR names[1] = {OleText(wide.data())};
  DISPID found = DISPID_UNKNOWN;
  // Counts only real GetIDsOfNames calls; cache hits leave it unchanged, which is what Lookups()
  // reports.
  ++m_lookups;
  const HRESULT hr = m_target->GetIDsOfNames(IID_NULL, names, 1, LOCALE_USER_DEFAULT, &found);
  if (FAILED(hr)) return hr;
  m_ids.emplace(name, found);
  id = found;
  return S_OK;
}

HRESULT DispatchMembers::Invoke(const char* name, WORD flags, const std::vector<ComVariant>& args,
                                VARIANT* result) {
  DISPID id = DISPID_UNKNOWN;
  HRESULT hr = IdOf(name, id);
  if (FAILED(hr)) return hr;
  // Arguments go in reverse order; the variants stay owned by `args`.
  std::vector<VARIANT> reversed(args.size());
  // IDispatch expects rgvarg from last to first, so args {a, b, c} become {c, b, a}. The structs
  // are copied shallowly and never cleared here.
  for (std::size_t i = 0; i < args.size(); ++i) reversed[args.size() - 1 - i] = *args[i].get();
  DISPPARAMS params{reversed.empty() ? nullptr : reversed.data(), nullptr, static_cast<UINT>(reversed.size()), 0};
  // params points at putId, so putId has to live until Invoke returns.
  DISPID putId = DISPID_PROPERTYPUT;
  // An automation property put passes its value as the single named argument DISPID_PROPERTYPUT;
  // without it the object treats the call as positional.
  if (flags & (DISPATCH_PROPERTYPUT | DISPATCH_PROPERTYPUTREF)) {
    params.rgdispidNamedArgs = &putId;
    params.cNamedArgs = 1;
  }
  EXCEPINFO error{};
  UINT argError = 0;
  // Starting from an empty variant lets the failure path below clear `result` without touching
  // whatever it held before.
  if (result) VariantInit(result);
  hr = m_target->Invoke(id, IID_NULL, LOCALE_USER_DEFAULT, flags, &params, result, &error, &argError);
  // The object's own failure travels inside the exception information.
  if (hr == DISP_E_EXCEPTION && FAILED(error.scode)) hr = error.scode;
  // The zero-initialised EXCEPINFO leaves unfilled strings null, and freeing a null BSTR does
  // nothing, so all three are freed whether or not the object filled them.
  SysFreeString(error.bstrSource);
  SysFreeString(error.bstrDescription);
  SysFreeString(error.bstrHelpFile);
  // On failure the caller gets an empty result, never a partial one.
  if (FAILED(hr) && result) VariantClear(result);
  return hr;
}

HRESULT DispatchMembers::Get(const char* name, VARIANT* result) {
  return Invoke(name, DISPATCH_PROPERTYGET, {}, result);
}

HRESULT DispatchMembers::Call(const char* name, const std::vector<ComVariant>& args, VARIANT* result) {
  // Asking for method or property get lets one name serve both methods and parameterised
  // properties such as Item.
  return Invoke(name, DISPATCH_METHOD | DISPATCH_PROPERTYGET, args, result);
}

HRESULT DispatchMembers::Put(const char* name, const ComVariant& value) {
  HRESULT hr = Invoke(name, DISPATCH_PROPERTYPUT, {value}, nullptr);
  // Only an object value that the plain setter reports as member-not-found is retried by
  // reference; any other failure is returned unchanged.
  if (hr == DISP_E_MEMBERNOTFOUND && (value.vt() == VT_DISPATCH || value.vt() == VT_UNKNOWN))
    hr = Invoke(name, DISPATCH_PROPERTYPUTREF, {value}, nullptr);
  return hr;
}

// ---- result conversions ----

HRESULT LateBoundLong(const VARIANT& v, LONG& out) {
  // No coercion is done: VT_I2 and VT_I4 are widened, and VT_I8 is range-checked, so 3000000000
  // gives DISP_E_OVERFLOW. VT_BOOL, VT_R8 and strings give DISP_E_TYPEMISMATCH.
  switch (v.vt) {
    case VT_I4:
      out = v.lVal;
      return S_OK;
    case VT_I2:
      out = v.iVal;
      return S_OK;
    case VT_I8:
      if (v.llVal < INT32_MIN || v.llVal > INT32_MAX) return DISP_E_OVERFLOW;
      out = static_cast<LONG>(v.llVal);
      return S_OK;
    default:
      return DISP_E_TYPEMISMATCH;
  }
}

HRESULT LateBoundBool(const VARIANT& v, VARIANT_BOOL& out) {
  if (v.vt == VT_BOOL) {
    // Any nonzero boolVal becomes VARIANT_TRUE, so 1 and -1 read alike.
    out = v.boolVal != VARIANT_FALSE ? VARIANT_TRUE : VARIANT_FALSE;
    return S_OK;
  }
  LONG n = 0;
  // Integers count as booleans: VT_I4 2 gives VARIANT_TRUE, and an overflowing VT_I8 is reported
  // as a type mismatch rather than an overflow.
  if (FAILED(LateBoundLong(v, n))) return DISP_E_TYPEMISMATCH;
  out = n ? VARIANT_TRUE : VARIANT_FALSE;
  return S_OK;
}

HRESULT LateBoundDate(const VARIANT& v, DATE& out) {
  if (v.vt == VT_DATE) out = v.date;
  else if (v.vt == VT_R8) out = v.dblVal;
  else return DISP_E_TYPEMISMATCH;
  return S_OK;
}

HRESULT LateBoundString(VARIANT& v, BSTR& out) {
  // The BSTR moves to `out` and the variant is emptied, so clearing the variant later does not
  // free the string the caller now owns.
  if (v.vt != VT_BSTR) return DISP_E_TYPEMISMATCH;
  out = v.bstrVal;
  v.vt = VT_EMPTY;
  v.bstrVal = nullptr;
  return S_OK;
}

HRESULT LateBoundDispatch(VARIANT& v, ComPtr<IDispatch>& out) {
  switch (v.vt) {
    // A missing object is a success with a null result, not an error.
    case VT_EMPTY:
    case VT_NULL:
      out = nullptr;
      return S_OK;
    case VT_DISPATCH:
      // The variant is emptied after Attach, so its reference is not released a second time when
      // the variant is cleared.
      out = ComPtr<IDispatch>::Attach(v.pdispVal);
      v.vt = VT_EMPTY;
      v.pdispVal = nullptr;
      return S_OK;
    case VT_UNKNOWN:
      // The VT_UNKNOWN reference is released by VariantClear; an object without IDispatch ends as
      // DISP_E_TYPEMISMATCH.
      out = ComQuery<IDispatch>(v.punkVal);
      VariantClear(&v);
      return out ? S_OK : DISP_E_TYPEMISMATCH;
    default:
      return DISP_E_TYPEMISMATCH;
  }
}

namespace {

// IUnknown and IDispatch of an adapter for interface I: IDispatch goes to
// the mail client's object, and so do the object's event sources.
template <class I>
class LateBound : public ComObject<I, ILateBoundObject> {
 public:
  explicit LateBound(IDispatch* target) : m(target) {}

  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppv) override {
    if (!ppv) return E_POINTER;
    // Event sinks connect to the object itself.
    if (riid == IID_IConnectionPointContainer) {
      *ppv = nullptr;
      // The interface handed back belongs to the target, so the caller's reference is on the mail
      // client's object, not on the adapter.
      return m.Target()->QueryInterface(riid, ppv);
    }
    return ComObject<I, ILateBoundObject>::QueryInterface(riid, ppv);
  }
  IDispatch* STDMETHODCALLTYPE LateBoundTarget() override { return m.Target(); }

  // These four forward unchanged, so a caller going through the adapter's IDispatch reaches every
  // member of the target, including ones the interface does not declare.
  HRESULT STDMETHODCALLTYPE GetTypeInfoCount(UINT* pctinfo) override { return m.Target()->GetTypeInfoCount(pctinfo); }
  HRESULT STDMETHODCALLTYPE GetTypeInfo(UINT iTInfo, LCID lcid, ITypeInfo** ppTInfo) override {
    return m.Target()->GetTypeInfo(iTInfo, lcid, ppTInfo);
  }
  HRESULT STDMETHODCALLTYPE GetIDsOfNames(REFIID riid, LPOLESTR* names, UINT count, LCID lcid, DISPID* ids) override {
    return m.Target()->GetIDsOfNames(riid, names, count, lcid, ids);
  }
  HRESULT STDMETHODCALLTYPE Invoke(DISPID id, REFIID riid, LCID lcid, WORD flags, DISPPARAMS* params,
                                   VARIANT* result, EXCEPINFO* error, UINT* argError) override {
    return m.Target()->Invoke(id, riid, lcid, flags, params, result, error, argError);
  }

 protected:
  // Reads of each kind: the out value is written only on success.
  HRESULT GetLong(const char* name, LONG* out) {
    if (!out) return E_POINTER;
    // n reaches *out only after both the call and the conversion succeed; a VT_BSTR "Count" gives
    // DISP_E_TYPEMISMATCH and leaves *out as it was.
    return ComBoundary([&] {
      ComVariant v;
      HRESULT hr = m.Get(name, v.get());
      LONG n = 0;
      if (SUCCEEDED(hr)) hr = LateBoundLong(*v.get(), n);
      if (SUCCEEDED(hr)) *out = n;
      return hr;
    });
  }
  template <class E>
  HRESULT GetEnum(const char* name, E* out) {
    if (!out) return E_POINTER;
    LONG n = 0;
    const HRESULT hr = GetLong(name, &n);
    // The number is cast unchanged, so an enum value the interface does not name passes through as
    // it is.
    if (SUCCEEDED(hr)) *out = static_cast<E>(n);
    return hr;
  }
  HRESULT GetBool(const char* name, VARIANT_BOOL* out) {
    if (!out) return E_POINTER;
    return ComBoundary([&] {
      ComVariant v;
      HRESULT hr = m.Get(name, v.get());
      VARIANT_BOOL b = VARIANT_FALSE;
      if (SUCCEEDED(hr)) hr = LateBoundBool(*v.get(), b);
      if (SUCCEEDED(hr)) *out = b;
      return hr;
    });
  }
  HRESULT GetDate(const char* name, DATE* out) {
    if (!out) return E_POINTER;
    return ComBoundary([&] {
      ComVariant v;
      HRESULT hr = m.Get(name, v.get());
      DATE d = 0;
      if (SUCCEEDED(hr)) hr = LateBoundDate(*v.get(), d);
      if (SUCCEEDED(hr)) *out = d;
      return hr;
    });
  }
  HRESULT GetString(const char* name, BSTR* out) {
    if (!out) return E_POINTER;
    return ComBoundary([&] {
      ComVariant v;
      HRESULT hr = m.Get(name, v.get());
      BSTR s = nullptr;
      // The string's ownership passes to the caller; LateBoundString empties v, so v's cleanup
      // does not free it.
      if (SUCCEEDED(hr)) hr = LateBoundString(*v.get(), s);
      if (SUCCEEDED(hr)) *out = s;
      return hr;
    });
  }
  // An item of unknown kind: the object's own IDispatch.
  HRESULT TakeItem(HRESULT hr, ComVariant& v, IDispatch** out) {
    // The item stays the object's raw IDispatch, not an adapter; a null item is a success with
    // *out set to null.
    ComPtr<IDispatch> object;
    if (SUCCEEDED(hr)) hr = LateBoundDispatch(*v.get(), object);
    if (SUCCEEDED(hr)) *out = object.Detach();
    return hr;
  }
  // An object of a known interface: an adapter over it (null stays null).
  template <class T>
  HRESULT Object(HRESULT hr, ComVariant& v, T** out) {
    ComPtr<IDispatch> object;
    if (SUCCEEDED(hr)) hr = LateBoundDispatch(*v.get(), object);
    // A non-null object is wrapped in a new adapter for T, so callers keep calling through the
    // late-bound path.
    if (SUCCEEDED(hr)) *out = object ? MakeLateBound<T>(object.get()).Detach() : nullptr;
    return hr;
  }
  template <class T>
  HRESULT GetAdapter(const char* name, T** out) {
    if (!out) return E_POINTER;
    return ComBoundary([&] {
      ComVariant v;
      // The Get result is handed to Object, which skips the conversion when the call already
      // failed.
      return Object(m.Get(name, v.get()), v, out);
    });
  }
  template <class T>
  HRESULT CallAdapter(const char* name, const std::vector<ComVariant>& args, T** out) {
    if (!out) return E_POINTER;
    return ComBoundary([&] {
      ComVariant v;
      return Object(m.Call(name, args, v.get()), v, out);
    });
  }
  HRESULT PutValue(const char* name, ComVariant value) {
    // `value` is a by-value copy, so the lambda works on a variant that lives for the whole call.
    return ComBoundary([&] { return m.Put(name, value); });
  }

  DispatchMembers m;
};

// A copy of a caller's argument variant (owned by the callee only for the call).
ComVariant Arg(const VARIANT& v) {
  ComVariant copy;
  // VariantCopy duplicates strings and adds interface references, so clearing the copy leaves the
  // caller's variant intact.
  VariantCopy(copy.get(), const_cast<VARIANT*>(&v));  // the system declares its source non-const
  return copy;
}

ComVariant OptionalArg(const VARIANT& v) {
  // An omitted optional argument arrives as VT_EMPTY and is sent as ComVariant::Missing(), so the
  // object uses its own default rather than receiving an empty value.
  return v.vt == VT_EMPTY ? ComVariant::Missing() : Arg(v);
}

class LateApplication final : public LateBound<_Application> {
 public:
  using LateBound::LateBound;
  HRESULT STDMETHODCALLTYPE get_Explorers(_Explorers** v) override { return GetAdapter("Explorers", v); }
  HRESULT STDMETHODCALLTYPE get_Inspectors(_Inspectors** v) override { return GetAdapter("Inspectors", v); }
  HRESULT STDMETHODCALLTYPE get_Version(BSTR* v) override { return GetString("Version", v); }
  HRESULT STDMETHODCALLTYPE ActiveExplorer(_Explorer** v) override { return CallAdapter("ActiveExplorer", {}, v); }
  HRESULT STDMETHODCALLTYPE GetNamespace(BSTR type, _NameSpace** v) override {
    if (!v) return E_POINTER;
    // A zero-length or null namespace type is refused before any call reaches the object.
    if (!type || SysStringLen(type) == 0) return E_INVALIDARG;
    return ComBoundary([&] {
      std::vector<ComVariant> args(1);
      args[0].get()->vt = VT_BSTR;
      // The argument owns a fresh copy of the caller's BSTR, so clearing args never frees the
      // caller's string.
      args[0].get()->bstrVal = SysAllocStringLen(type, SysStringLen(type));
      if (!args[0].get()->bstrVal) return E_OUTOFMEMORY;
      return CallAdapter("GetNamespace", args, v);
    });
  }
};

class LateNameSpace final : public LateBound<_NameSpace> {
 public:
  using LateBound::LateBound;
  HRESULT STDMETHODCALLTYPE GetDefaultFolder(OlDefaultFolders type, MAPIFolder** v) override {
    // The enum goes to the object as a plain integer.
    return CallAdapter("GetDefaultFolder", {ComVariant::Int(type)}, v);
  }
};

class LateFolder final : public LateBound<MAPIFolder> {
 public:
  using LateBound::LateBound;
  HRESULT STDMETHODCALLTYPE get_Items(_Items** v) override { return GetAdapter("Items", v); }
};

class LateItems final : public LateBound<_Items> {
 public:
  using LateBound::LateBound;
  HRESULT STDMETHODCALLTYPE get_Count(LONG* v) override { return GetLong("Count", v); }
  HRESULT STDMETHODCALLTYPE Item(VARIANT index, IDispatch** v) override {
    if (!v) return E_POINTER;
    // An empty or null index is refused; any other index, a number or a name, is copied into the
    // call.
    if (index.vt == VT_EMPTY || index.vt == VT_NULL) return E_INVALIDARG;
    return ComBoundary([&] {
      ComVariant result;
      return TakeItem(m.Call("Item", {Arg(index)}, result.get()), result, v);
    });
  }
};

class LateExplorers final : public LateBound<_Explorers> {
 public:
  using LateBound::LateBound;
  HRESULT STDMETHODCALLTYPE get_Count(LONG* v) override { return GetLong("Count", v); }
};

class LateInspectors final : public LateBound<_Inspectors> {
 public:
  using LateBound::LateBound;
  HRESULT STDMETHODCALLTYPE get_Count(LONG* v) override { return GetLong("Count", v); }
};

class LateExplorer final : public LateBound<_Explorer> {
 public:
  using LateBound::LateBound;
  HRESULT STDMETHODCALLTYPE get_CommandBars(_CommandBars** v) override { return GetAdapter("CommandBars", v); }
};

class LateInspector final : public LateBound<_Inspector> {
 public:
  using LateBound::LateBound;
  HRESULT STDMETHODCALLTYPE get_CurrentItem(IDispatch** v) override {
    if (!v) return E_POINTER;
    return ComBoundary([&] {
      ComVariant result;
      return TakeItem(m.Get("CurrentItem", result.get()), result, v);
    });
  }
};

class LateAppointment final : public LateBound<_AppointmentItem> {
 public:
  using LateBound::LateBound;
  HRESULT STDMETHODCALLTYPE get_MeetingStatus(OlMeetingStatus* v) override { return GetEnum("MeetingStatus", v); }
  HRESULT STDMETHODCALLTYPE get_IsRecurring(VARIANT_BOOL* v) override { return GetBool("IsRecurring", v); }
  HRESULT STDMETHODCALLTYPE get_RecurrenceState(OlRecurrenceState* v) override {
    return GetEnum("RecurrenceState", v);
  }
  HRESULT STDMETHODCALLTYPE GetRecurrencePattern(RecurrencePattern** v) override {
    return CallAdapter("GetRecurrencePattern", {}, v);
  }
  HRESULT STDMETHODCALLTYPE get_GlobalAppointmentID(BSTR* v) override { return GetString("GlobalAppointmentID", v); }
  HRESULT STDMETHODCALLTYPE get_Start(DATE* v) override { return GetDate("Start", v); }
  HRESULT STDMETHODCALLTYPE get_ResponseStatus(OlResponseStatus* v) override { return GetEnum("ResponseStatus", v); }
};

class LateMeetingItem final : public LateBound<_MeetingItem> {
 public:
  using LateBound::LateBound;
  HRESULT STDMETHODCALLTYPE GetAssociatedAppointment(VARIANT_BOOL addToCalendar, _AppointmentItem** v) override {
    // Any nonzero VARIANT_BOOL is normalised to true before it is sent.
    return CallAdapter("GetAssociatedAppointment", {ComVariant::Bool(addToCalendar != VARIANT_FALSE)}, v);
  }
};

class LateMailItem final : public LateBound<_MailItem> {
 public:
  using LateBound::LateBound;
};

class LateRecurrencePattern final : public LateBound<RecurrencePattern> {
 public:
  using LateBound::LateBound;
  HRESULT STDMETHODCALLTYPE get_Occurrences(LONG* v) override { return GetLong("Occurrences", v); }
  HRESULT STDMETHODCALLTYPE get_NoEndDate(VARIANT_BOOL* v) override { return GetBool("NoEndDate", v); }
  HRESULT STDMETHODCALLTYPE get_PatternStartDate(DATE* v) override { return GetDate("PatternStartDate", v); }
  HRESULT STDMETHODCALLTYPE get_PatternEndDate(DATE* v) override { return GetDate("PatternEndDate", v); }
  HRESULT STDMETHODCALLTYPE get_StartTime(DATE* v) override { return GetDate("StartTime", v); }
  HRESULT STDMETHODCALLTYPE get_EndTime(DATE* v) override { return GetDate("EndTime", v); }
};

class LateCommandBars final : public LateBound<_CommandBars> {
 public:
  using LateBound::LateBound;
  HRESULT STDMETHODCALLTYPE Add(VARIANT name, VARIANT position, VARIANT menuBar, VARIANT temporary,
                                CommandBar** v) override {
    if (!v) return E_POINTER;
    return ComBoundary([&] {
      return CallAdapter("Add", {OptionalArg(name), OptionalArg(position), OptionalArg(menuBar), OptionalArg(temporary)},
                        v);
    });
  }
};

class LateCommandBar final : public LateBound<CommandBar> {
 public:
  using LateBound::LateBound;
  HRESULT STDMETHODCALLTYPE get_Controls(CommandBarControls** v) override { return GetAdapter("Controls", v); }
  HRESULT STDMETHODCALLTYPE put_Visible(VARIANT_BOOL visible) override {
    return PutValue("Visible", ComVariant::Bool(visible != VARIANT_FALSE));
  }
};

class LateCommandBarControls final : public LateBound<CommandBarControls> {
 public:
  using LateBound::LateBound;
  HRESULT STDMETHODCALLTYPE Add(VARIANT type, VARIANT id, VARIANT parameter, VARIANT before, VARIANT temporary,
                                CommandBarControl** v) override {
    if (!v) return E_POINTER;
    return ComBoundary([&] {
      ComVariant result;
      ComPtr<IDispatch> control;
      HRESULT hr = m.Call("Add",
                          {OptionalArg(type), OptionalArg(id), OptionalArg(parameter), OptionalArg(before),
                           OptionalArg(temporary)},
                          result.get());
      if (SUCCEEDED(hr)) hr = LateBoundDispatch(*result.get(), control);
      if (FAILED(hr)) return hr;
      // A null control from the object is a success with *v set to null.
      if (!control) {
        *v = nullptr;
        return hr;
      }
      // A button answers as one, so that its picture can be set.
      if (ComPtr<_CommandBarButton> button = LateBoundQuery<_CommandBarButton>(control.get())) {
        *v = button.Detach();
      } else {
        *v = MakeLateBound<CommandBarControl>(control.get()).Detach();
      }
      return hr;
    });
  }
};

// The members every command-bar control has.
template <class I>
class LateControlBase : public LateBound<I> {
 public:
  using LateBound<I>::LateBound;
  // A null BSTR has length 0, so a null text is sent as an empty string.
  HRESULT STDMETHODCALLTYPE put_Caption(BSTR text) override { return this->PutValue("Caption", Text(text)); }
  HRESULT STDMETHODCALLTYPE put_TooltipText(BSTR text) override {
    return this->PutValue("TooltipText", Text(text));
  }
  HRESULT STDMETHODCALLTYPE put_Visible(VARIANT_BOOL visible) override {
    return this->PutValue("Visible", ComVariant::Bool(visible != VARIANT_FALSE));
  }
  HRESULT STDMETHODCALLTYPE put_Enabled(VARIANT_BOOL enabled) override {
    return this->PutValue("Enabled", ComVariant::Bool(enabled != VARIANT_FALSE));
  }

 private:
  static ComVariant Text(BSTR text) {
    ComVariant v;
    v.get()->vt = VT_BSTR;
    v.get()->bstrVal = SysAllocStringLen(text, SysStringLen(text));
    // The helper returns a variant rather than an HRESULT, so a failed allocation is reported by
    // throwing.
    if (!v.get()->bstrVal) throw std::bad_alloc();
    return v;
  }
};

class LateCommandBarControl final : public LateControlBase<CommandBarControl> {
 public:
  using LateControlBase::LateControlBase;
};

class LateCommandBarButton final : public LateControlBase<_CommandBarButton> {
 public:
  using LateControlBase::LateControlBase;
  HRESULT STDMETHODCALLTYPE put_Style(MsoButtonStyle style) override {
    return PutValue("Style", ComVariant::Int(style));
  }
  HRESULT STDMETHODCALLTYPE put_Picture(IPictureDisp* picture) override {
    // A null picture or mask is refused before the object is called.
    if (!picture) return E_INVALIDARG;
    return PutValue("Picture", ComVariant::Dispatch(picture));
  }
  HRESULT STDMETHODCALLTYPE put_Mask(IPictureDisp* mask) override {
    if (!mask) return E_INVALIDARG;
    return PutValue("Mask", ComVariant::Dispatch(mask));
  }

 protected:
  // A button is a command-bar control too.
  bool QueryExtra(REFIID riid, void** ppv) override {
    // Answers IID_CommandBarControl with this same object through its _CommandBarButton base, so a
    // button obtained from Add can also be used as a plain control.
    if (riid != IID_CommandBarControl) return false;
    *ppv = static_cast<CommandBarControl*>(static_cast<_CommandBarButton*>(this));
    return true;
  }
};

template <class Adapter, class T>
ComPtr<T> Make(IDispatch* target) {
  // A null target yields an empty pointer and no adapter is made.
  if (!target) return {};
  ComPtr<Adapter> adapter = MakeComObject<Adapter>(target);
  return ComPtr<T>(static_cast<T*>(adapter.get()));
}

}  // namespace

// Defines each MakeLateBound specialization declared in the header, pairing the interface with the
// adapter class that implements it.
#define VELO_LATE_BOUND(Interface, Adapter)                        \
  template <>                                                      \
  ComPtr<Interface> MakeLateBound<Interface>(IDispatch * target) { \
    return Make<Adapter, Interface>(target);                       \
  }
VELO_LATE_BOUND(_Application, LateApplication)
VELO_LATE_BOUND(_NameSpace, LateNameSpace)
VELO_LATE_BOUND(MAPIFolder, LateFolder)
VELO_LATE_BOUND(_Items, LateItems)
VELO_LATE_BOUND(_Explorers, LateExplorers)
VELO_LATE_BOUND(_Inspectors, LateInspectors)
VELO_LATE_BOUND(_Explorer, LateExplorer)
VELO_LATE_BOUND(_Inspector, LateInspector)
VELO_LATE_BOUND(_AppointmentItem, LateAppointment)
VELO_LATE_BOUND(_MeetingItem, LateMeetingItem)
VELO_LATE_BOUND(_MailItem, LateMailItem)
VELO_LATE_BOUND(RecurrencePattern, LateRecurrencePattern)
VELO_LATE_BOUND(_CommandBars, LateCommandBars)
VELO_LATE_BOUND(CommandBar, LateCommandBar)
VELO_LATE_BOUND(CommandBarControls, LateCommandBarControls)
VELO_LATE_BOUND(CommandBarControl, LateCommandBarControl)
VELO_LATE_BOUND(_CommandBarButton, LateCommandBarButton)
#undef VELO_LATE_BOUND
