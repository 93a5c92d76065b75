/*
 * Bridges the add-in's UTF-8 strings and the automation types. It provides BSTR conversion, owning
 * BSTR and VARIANT wrappers, readers for positional IDispatch arguments, a late-bound caller, and
 * a name-to-ID table for objects the add-in exposes. It also covers both sides of connection-point
 * events. ConnectionPoint keeps advised receivers by cookie and calls each one's Invoke when Fire
 * runs. EventSink goes the other way: it finds a source's connection point and advises it with its
 * own Receiver, which forwards each call to a handler. Handlers run inside try blocks, so an
 * exception comes back as an HRESULT instead of crossing into the caller.
 */
#include "ComSupport.h"

#include <new>

#include "Text.h"

// Uses the stored length rather than a NUL scan, so embedded NULs are kept; a null BSTR gives an
// empty string.
std::string BstrToUtf8(BSTR text) {
  if (!text) return {};
  return os::Utf16ToUtf8Lossy(std::u16string_view(U16Text(text), SysStringLen(text)));
}

std::u16string Utf8ToOle(std::string_view text) { return os::Utf8ToUtf16Lossy(text); }

ComBstr::ComBstr(std::u16string_view text)
    : m_s(SysAllocStringLen(OleText(text.data()), static_cast<UINT>(text.size()))) {}

ComBstr::ComBstr(std::string_view utf8) : ComBstr(std::u16string_view(Utf8ToOle(utf8))) {}

// A null source stays null, since null already means the empty string; otherwise the full stored
// length is duplicated, embedded NULs included.
ComBstr::ComBstr(const ComBstr& o) : m_s(o.m_s ? SysAllocStringLen(o.m_s, SysStringLen(o.m_s)) : nullptr) {}

ComVariant ComVariant::Bool(bool b) {
  ComVariant v;
  v.m_v.vt = VT_BOOL;
  v.m_v.boolVal = b ? VARIANT_TRUE : VARIANT_FALSE;
  return v;
}

ComVariant ComVariant::Int(LONG value) {
  ComVariant v;
  v.m_v.vt = VT_I4;
  v.m_v.lVal = value;
  return v;
}

ComVariant ComVariant::Int64(LONGLONG value) {
  ComVariant v;
  v.m_v.vt = VT_I8;
  v.m_v.llVal = value;
  return v;
}

ComVariant ComVariant::Double(double value) {
  ComVariant v;
  v.m_v.vt = VT_R8;
  v.m_v.dblVal = value;
  return v;
}

ComVariant ComVariant::Date(DATE value) {
  ComVariant v;
  v.m_v.vt = VT_DATE;
  v.m_v.date = value;
  return v;
}

ComVariant ComVariant::String(std::string_view utf8) {
  ComVariant v;
  v.m_v.vt = VT_BSTR;
  // Detach hands the new string's ownership to the variant, so the temporary ComBstr frees
  // nothing.
  v.m_v.bstrVal = ComBstr(utf8).Detach();
  return v;
}

ComVariant ComVariant::Dispatch(IDispatch* p) {
  ComVariant v;
  v.m_v.vt = VT_DISPATCH;
  v.m_v.pdispVal = p;
  // The variant holds its own reference, which VariantClear releases.
  if (p) p->AddRef();
  return v;
}

ComVariant ComVariant::BoolRef(VARIANT_BOOL* p) {
  ComVariant v;
  // A by-reference variant only points at the caller's flag and owns nothing, so the flag must
  // outlive the variant.
  v.m_v.vt = VT_BOOL | VT_BYREF;
  v.m_v.pboolVal = p;
  return v;
}

ComVariant ComVariant::Missing() {
  ComVariant v;
  v.m_v.vt = VT_ERROR;
  // An error variant carrying DISP_E_PARAMNOTFOUND is the automation convention for an omitted
  // optional argument.
  v.m_v.scode = DISP_E_PARAMNOTFOUND;
  return v;
}

const VARIANT* DispArg(const DISPPARAMS* params, UINT index) {
  if (!params || !params->rgvarg || index >= params->cArgs) return nullptr;
  // Arguments arrive in reverse order, so index 0 is the first argument: with 3 arguments, index 0
  // reads rgvarg[2] and index 2 reads rgvarg[0].
  return &params->rgvarg[params->cArgs - 1 - index];
}

bool DispArgDispatch(const DISPPARAMS* params, UINT index, IDispatch** out) {
  const VARIANT* v = DispArg(params, index);
  if (!v || v->vt != VT_DISPATCH) return false;
  *out = v->pdispVal;
  return true;
}

bool DispArgBoolRef(const DISPPARAMS* params, UINT index, VARIANT_BOOL** out) {
  const VARIANT* v = DispArg(params, index);
  if (!v || v->vt != (VT_BOOL | VT_BYREF)) return false;
  *out = v->pboolVal;
  return true;
}

bool DispArgString(const DISPPARAMS* params, UINT index, std::string& utf8) {
  const VARIANT* v = DispArg(params, index);
  if (!v || v->vt != VT_BSTR) return false;
  utf8 = BstrToUtf8(v->bstrVal);
  return true;
}

bool DispArgInt(const DISPPARAMS* params, UINT index, LONG& out) {
  const VARIANT* v = DispArg(params, index);
  if (!v) return false;
  if (v->vt == VT_I4) out = v->lVal;
  else if (v->vt == VT_I8 && v->llVal >= INT32_MIN && v->llVal <= INT32_MAX) out = static_cast<LONG>(v->llVal);
  else return false;
  return true;
}

bool DispArgBool(const DISPPARAMS* params, UINT index, bool& out) {
  const VARIANT* v = DispArg(params, index);
  if (!v || v->vt != VT_BOOL) return false;
  out = v->boolVal != VARIANT_FALSE;
  return true;
}

HRESULT DispatchCall(IDispatch* target, std::string_view name, WORD flags, const std::vector<ComVariant>& args,
                     VARIANT* result) {
  if (!target) return E_POINTER;
  std::u16string wide = Utf8ToOle(name);
  LPOLESTR names[1] = {OleText(wide.data())};
  DISPID id = DISPID_UNKNOWN;
  HRESULT hr = target->GetIDsOfNames(IID_NULL, names, 1, LOCALE_USER_DEFAULT, &id);
  if (FAILED(hr)) return hr;
  std::vector<VARIANT> reversed(args.size());
  // These are shallow copies: the VARIANTs share the strings and references owned by args and are
  // never cleared here, so args must stay alive until Invoke returns.
  for (std::size_t i = 0; i < args.size(); ++i) reversed[args.size() - 1 - i] = *args[i].get();  // borrowed
  DISPPARAMS params{reversed.empty() ? nullptr : reversed.data(), nullptr, static_cast<UINT>(reversed.size()), 0};
  DISPID putId = DISPID_PROPERTYPUT;
  // A property put must name its value argument with DISPID_PROPERTYPUT, which is why a single
  // named argument is added only for put flags.
  if (flags & (DISPATCH_PROPERTYPUT | DISPATCH_PROPERTYPUTREF)) {
    params.rgdispidNamedArgs = &putId;
    params.cNamedArgs = 1;
  }
  return target->Invoke(id, IID_NULL, LOCALE_USER_DEFAULT, flags, &params, result, nullptr, nullptr);
}

void DispatchTable::Add(std::string name, DISPID id, Handler handler) {
  // Names are looked up by their lower-cased form, so lookup ignores ASCII case, while the
  // original spelling is kept for NameOf. Adding the same name or ID again replaces the earlier
  // mapping.
  m_byName[os::ToLowerAscii(name)] = id;
  m_byId[id] = Entry{std::move(name), std::move(handler)};
}

DISPID DispatchTable::IdOf(std::string_view name) const {
  auto it = m_byName.find(os::ToLowerAscii(name));
  return it == m_byName.end() ? DISPID_UNKNOWN : it->second;
}

const std::string* DispatchTable::NameOf(DISPID id) const {
  auto it = m_byId.find(id);
  return it == m_byId.end() ? nullptr : &it->second.name;
}

HRESULT DispatchTable::GetIDsOfNames(LPOLESTR* names, UINT count, DISPID* ids) const {
  if (!names || !ids) return E_POINTER;
  if (count == 0) return E_INVALIDARG;
  // Only the member name is resolved; named arguments are not supported.
  HRESULT hr = S_OK;
  // Every slot starts unknown, so slots for names this table cannot resolve are still well
  // defined.
  for (UINT i = 0; i < count; ++i) ids[i] = DISPID_UNKNOWN;
  if (names[0]) {
    std::u16string_view n(U16Text(names[0]));
    ids[0] = IdOf(os::Utf16ToUtf8Lossy(n));
  }
  // Asking for more than one name fails even when the member name was found, because named
  // arguments are never resolved.
  if (ids[0] == DISPID_UNKNOWN || count > 1) hr = DISP_E_UNKNOWNNAME;
  return hr;
}

HRESULT DispatchTable::Invoke(DISPID id, WORD flags, DISPPARAMS* params, VARIANT* result) const {
  auto it = m_byId.find(id);
  if (it == m_byId.end() || !it->second.handler) return DISP_E_MEMBERNOTFOUND;
  // The result is initialised before the handler runs, so a handler that sets nothing still
  // returns a valid empty variant.
  if (result) VariantInit(result);
  // Nothing thrown by a handler crosses the COM boundary.
  try {
    return it->second.handler(flags, params, result);
  } catch (const std::bad_alloc&) {
    return E_OUTOFMEMORY;
  } catch (...) {
    return DISP_E_EXCEPTION;
  }
}

HRESULT ConnectionPoint::GetConnectionInterface(IID* pIID) {
  if (!pIID) return E_POINTER;
  *pIID = m_iid;
  return S_OK;
}

HRESULT ConnectionPoint::GetConnectionPointContainer(IConnectionPointContainer** pp) {
  if (!pp) return E_POINTER;
  *pp = m_container;
  // *pp is set before the null check, so on E_UNEXPECTED the caller also receives null.
  if (!m_container) return E_UNEXPECTED;
  m_container->AddRef();
  return S_OK;
}

HRESULT ConnectionPoint::Advise(IUnknown* sink, DWORD* cookie) {
  if (!sink || !cookie) return E_POINTER;
  *cookie = 0;
  ComPtr<IDispatch> receiver;
  // Asks for the event interface first and falls back to plain IDispatch; a sink that offers
  // neither cannot connect.
  if (FAILED(sink->QueryInterface(m_iid, receiver.put_void())) || !receiver) {
    if (FAILED(sink->QueryInterface(IID_IDispatch, receiver.put_void())) || !receiver) return CONNECT_E_CANNOTCONNECT;
  }
  *cookie = m_nextCookie++;
  // The sink map owns the receiver's reference until Unadvise erases it.
  m_sinks.emplace(*cookie, std::move(receiver));
  return S_OK;
}

HRESULT ConnectionPoint::Unadvise(DWORD cookie) {
  return m_sinks.erase(cookie) ? S_OK : CONNECT_E_NOCONNECTION;
}

HRESULT ConnectionPoint::EnumConnections(IEnumConnections** pp) {
  if (pp) *pp = nullptr;
  return E_NOTIMPL;
}

void ConnectionPoint::Fire(DISPID id, std::vector<ComVariant>& args) {
  std::vector<VARIANT> reversed(args.size());
  for (std::size_t i = 0; i < args.size(); ++i) reversed[args.size() - 1 - i] = *args[i].get();
  // A snapshot: receivers may come and go while they are called.
  std::vector<std::pair<DWORD, ComPtr<IDispatch>>> sinks(m_sinks.begin(), m_sinks.end());
  for (auto& [cookie, receiver] : sinks) {
    // Skips receivers unadvised by an earlier call in this same Fire.
    if (!m_sinks.count(cookie)) continue;
    DISPPARAMS params{reversed.empty() ? nullptr : reversed.data(), nullptr, static_cast<UINT>(reversed.size()), 0};
    VARIANT result;
    VariantInit(&result);
    receiver->Invoke(id, IID_NULL, LOCALE_USER_DEFAULT, DISPATCH_METHOD, &params, &result, nullptr, nullptr);
    // Whatever a receiver returns is cleared and discarded; its HRESULT is ignored, so one failing
    // receiver does not stop the rest.
    VariantClear(&result);
  }
}

// The IDispatch that an EventSink advises with.
class EventSink::Receiver final : public ComObject<IDispatch> {
 public:
  Receiver(const IID& iid, Handler handler) : m_iid(iid), m_handler(std::move(handler)) {}
  // Lets the owning EventSink cut the receiver off while the source may still hold a reference to
  // it.
  void Clear() { m_handler = nullptr; }

  HRESULT STDMETHODCALLTYPE GetTypeInfoCount(UINT* n) override {
    if (!n) return E_POINTER;
    *n = 0;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE GetTypeInfo(UINT, LCID, ITypeInfo** pp) override {
    if (pp) *pp = nullptr;
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE GetIDsOfNames(REFIID, LPOLESTR*, UINT, LCID, DISPID*) override {
    // Events are dispatched by ID only, so name lookup always fails.
    return DISP_E_UNKNOWNNAME;
  }
  HRESULT STDMETHODCALLTYPE Invoke(DISPID id, REFIID, LCID, WORD, DISPPARAMS* params, VARIANT*, EXCEPINFO*,
                                   UINT*) override {
    if (!params) return E_INVALIDARG;
    // The event source's thread is the host's: nothing thrown by a handler
    // reaches it.
    try {
      // Keep the handler alive even if the sink disconnects inside it.
      Handler handler = m_handler;
      if (handler) handler(id, params);
    } catch (const std::bad_alloc&) {
      return E_OUTOFMEMORY;
    } catch (...) {
      return DISP_E_EXCEPTION;
    }
    return S_OK;
  }

 protected:
  // Lets the source find the receiver under the event interface's IID, handing out the same
  // IDispatch.
  bool QueryExtra(REFIID riid, void** ppv) override {
    if (riid != m_iid) return false;
    *ppv = static_cast<IDispatch*>(this);
    return true;
  }

 private:
  IID m_iid;
  Handler m_handler;
};

EventSink::EventSink(const IID& eventIid, Handler handler)
    : m_iid(eventIid), m_receiver(new Receiver(eventIid, std::move(handler))) {}

EventSink::~EventSink() {
  Disconnect();
  // After disconnecting, the handler is dropped so a source that still holds the receiver cannot
  // call into a destroyed sink.
  static_cast<Receiver*>(m_receiver.get())->Clear();
}

HRESULT EventSink::Connect(IUnknown* source) {
  // Any earlier connection is dropped first, so a sink is advised on at most one source at a time.
  Disconnect();
  if (!source) return E_POINTER;
  auto container = ComQuery<IConnectionPointContainer>(source);
  if (!container) return E_NOINTERFACE;
  ComPtr<IConnectionPoint> point;
  HRESULT hr = container->FindConnectionPoint(m_iid, point.put());
  // A success that yields no connection point is reported as E_FAIL.
  if (FAILED(hr) || !point) return FAILED(hr) ? hr : E_FAIL;
  DWORD cookie = 0;
  hr = point->Advise(m_receiver.get(), &cookie);
  if (FAILED(hr)) return hr;
  m_point = std::move(point);
  m_cookie = cookie;
  return S_OK;
}

void EventSink::Disconnect() {
  // A cookie of 0 counts as not connected, so Unadvise is skipped for it.
  if (m_point && m_cookie) m_point->Unadvise(m_cookie);
  m_point = nullptr;
  m_cookie = 0;
}
