#pragma once
// Helpers on top of the component-object base, used by the add-in and by
// every host of it: owning pointers for interfaces, BSTRs and VARIANTs, a
// reference-counted object base, a name/DISPID table behind IDispatch, and a
// connection point that event sources fire through.
//
// These are built only on the base's declarations, so they compile the same
// against the system's own COM headers.

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <new>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "ComBase.h"

// UTF-8 <-> UTF-16 for BSTRs (malformed input is replaced, never rejected).
std::string BstrToUtf8(BSTR text);
std::u16string Utf8ToOle(std::string_view text);

// Runs the body of a method the mail client calls: whatever the body throws
// ends here as a result (E_OUTOFMEMORY, else `failure`), never in the caller.
template <class F>
HRESULT ComBoundary(F&& body, HRESULT failure = E_FAIL) noexcept {
  try {
    return body();
  } catch (const std::bad_alloc&) {
    return E_OUTOFMEMORY;
  } catch (...) {
    return failure;
  }
}

// Owns one reference to an interface.
template <class T>
class ComPtr {
 public:
  ComPtr() = default;
  ComPtr(std::nullptr_t) {}
  // Takes a new reference.
  explicit ComPtr(T* p) : m_p(p) {
    if (m_p) m_p->AddRef();
  }
  ComPtr(const ComPtr& o) : ComPtr(o.m_p) {}
  ComPtr(ComPtr&& o) noexcept : m_p(std::exchange(o.m_p, nullptr)) {}
  ComPtr& operator=(const ComPtr& o) {
    ComPtr(o).swap(*this);
    return *this;
  }
  ComPtr& operator=(ComPtr&& o) noexcept {
    ComPtr(std::move(o)).swap(*this);
    return *this;
  }
  ComPtr& operator=(std::nullptr_t) {
    Reset();
    return *this;
  }
  ~ComPtr() { Reset(); }

  // Adopts a reference the caller already holds (an out parameter's).
  static ComPtr Attach(T* p) {
    ComPtr r;
    r.m_p = p;
    return r;
  }
  T* Detach() { return std::exchange(m_p, nullptr); }
  void Reset() {
    if (T* p = std::exchange(m_p, nullptr)) p->Release();
  }
  void swap(ComPtr& o) noexcept { std::swap(m_p, o.m_p); }

  T* get() const { return m_p; }
  T* operator->() const { return m_p; }
  explicit operator bool() const { return m_p != nullptr; }
  // For an out parameter: releases what is held first.
  T** put() {
    Reset();
    return &m_p;
  }
  void** put_void() { return reinterpret_cast<void**>(put()); }

  // QueryInterface for U; empty when the object does not have it.
  template <class U>
  ComPtr<U> As() const {
    ComPtr<U> r;
    if (m_p) m_p->QueryInterface(IidOf<U>(), r.put_void());
    return r;
  }

 private:
  T* m_p = nullptr;
};

// QueryInterface of any interface pointer for U.
template <class U, class T>
ComPtr<U> ComQuery(T* p) {
  ComPtr<U> r;
  if (p) p->QueryInterface(IidOf<U>(), r.put_void());
  return r;
}

// Owns one BSTR.
class ComBstr {
 public:
  ComBstr() = default;
  explicit ComBstr(std::u16string_view text);
  explicit ComBstr(const char* utf8) : ComBstr(std::string_view(utf8)) {}
  explicit ComBstr(std::string_view utf8);
  ComBstr(const ComBstr& o);
  ComBstr(ComBstr&& o) noexcept : m_s(std::exchange(o.m_s, nullptr)) {}
  ComBstr& operator=(ComBstr o) noexcept {
    std::swap(m_s, o.m_s);
    return *this;
  }
  ~ComBstr() { SysFreeString(m_s); }

  static ComBstr Attach(BSTR s) {
    ComBstr r;
    r.m_s = s;
    return r;
  }
  BSTR Detach() { return std::exchange(m_s, nullptr); }
  BSTR get() const { return m_s; }
  BSTR* put() {
    SysFreeString(std::exchange(m_s, nullptr));
    return &m_s;
  }
  UINT Length() const { return SysStringLen(m_s); }
  std::u16string Text() const { return m_s ? std::u16string(U16Text(m_s), SysStringLen(m_s)) : std::u16string(); }
  std::string Utf8() const { return BstrToUtf8(m_s); }

 private:
  BSTR m_s = nullptr;
};

// Owns one VARIANT.
class ComVariant {
 public:
  ComVariant() { VariantInit(&m_v); }
  ComVariant(const ComVariant& o) : ComVariant() { VariantCopy(&m_v, const_cast<VARIANT*>(&o.m_v)); }
  ComVariant& operator=(const ComVariant& o) {
    VariantCopy(&m_v, const_cast<VARIANT*>(&o.m_v));
    return *this;
  }
  ~ComVariant() { VariantClear(&m_v); }

  static ComVariant Bool(bool b);
  static ComVariant Int(LONG v);
  static ComVariant Int64(LONGLONG v);
  static ComVariant Double(double v);
  static ComVariant Date(DATE v);
  static ComVariant String(std::string_view utf8);
  static ComVariant Dispatch(IDispatch* p);  // takes a new reference
  static ComVariant BoolRef(VARIANT_BOOL* p);
  // A missing optional argument.
  static ComVariant Missing();

  VARIANT* get() { return &m_v; }
  const VARIANT* get() const { return &m_v; }
  VARTYPE vt() const { return m_v.vt; }
  void Clear() { VariantClear(&m_v); }

 private:
  VARIANT m_v;
};

// Reading one argument of an Invoke call (arguments come in reverse order).
// Each gives false for a missing argument or another type.
const VARIANT* DispArg(const DISPPARAMS* params, UINT index);
bool DispArgDispatch(const DISPPARAMS* params, UINT index, IDispatch** out);
bool DispArgBoolRef(const DISPPARAMS* params, UINT index, VARIANT_BOOL** out);
bool DispArgString(const DISPPARAMS* params, UINT index, std::string& utf8);
bool DispArgInt(const DISPPARAMS* params, UINT index, LONG& out);
bool DispArgBool(const DISPPARAMS* params, UINT index, bool& out);

// Calls a member by name through IDispatch (the host's view of an object, and
// tests). Arguments in natural order.
HRESULT DispatchCall(IDispatch* target, std::string_view name, WORD flags, const std::vector<ComVariant>& args,
                     VARIANT* result = nullptr);

// Reference counting and QueryInterface for an object implementing the
// interfaces Is... (each derived from IUnknown, named in IidOf). The object
// lives on the heap and goes away with its last Release; make it with
// MakeComObject.
template <class... Is>
class ComObject : public Is... {
 public:
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppv) override {
    if (!ppv) return E_POINTER;
    *ppv = nullptr;
    if (riid == IID_IUnknown) {
      *ppv = static_cast<IUnknown*>(static_cast<FirstInterface*>(this));
    } else if (!(FindInterface<Is>(riid, ppv) || ...) && !FindDispatch(riid, ppv) && !QueryExtra(riid, ppv)) {
      return E_NOINTERFACE;
    }
    AddRef();
    return S_OK;
  }
  ULONG STDMETHODCALLTYPE AddRef() override { return ++m_refs; }
  ULONG STDMETHODCALLTYPE Release() override {
    const ULONG left = --m_refs;
    if (left == 0) delete this;
    return left;
  }
  ULONG RefCount() const { return m_refs; }

 protected:
  ComObject() = default;
  virtual ~ComObject() = default;
  // Further interfaces reached by QueryInterface (a base interface, IDispatch
  // of a dual interface). Set *ppv without AddRef.
  virtual bool QueryExtra(REFIID, void**) { return false; }

 private:
  using FirstInterface = std::tuple_element_t<0, std::tuple<Is...>>;
  template <class I>
  bool FindInterface(REFIID riid, void** ppv) {
    if (riid != IidOf<I>()) return false;
    *ppv = static_cast<I*>(this);
    return true;
  }
  // IDispatch of the first dual interface, when it is not listed itself.
  bool FindDispatch(REFIID riid, void** ppv) {
    if (riid != IID_IDispatch) return false;
    return (TakeDispatch<Is>(ppv) || ...);
  }
  template <class I>
  bool TakeDispatch(void** ppv) {
    if constexpr (std::is_base_of_v<IDispatch, I>) {
      *ppv = static_cast<IDispatch*>(static_cast<I*>(this));
      return true;
    } else {
      return false;
    }
  }
  std::atomic<ULONG> m_refs{0};
};

// Makes a heap object and returns the first reference to it.
template <class T, class... Args>
ComPtr<T> MakeComObject(Args&&... args) {
  return ComPtr<T>(new T(std::forward<Args>(args)...));
}

// Names and DISPIDs of an IDispatch and the handlers behind them. Names match
// without regard to ASCII case, as automation names do.
class DispatchTable {
 public:
  // A handler gets the call's flags, arguments and result slot (may be null).
  using Handler = std::function<HRESULT(WORD flags, DISPPARAMS* params, VARIANT* result)>;

  void Add(std::string name, DISPID id, Handler handler);
  DISPID IdOf(std::string_view name) const;  // DISPID_UNKNOWN when unknown
  const std::string* NameOf(DISPID id) const;

  HRESULT GetIDsOfNames(LPOLESTR* names, UINT count, DISPID* ids) const;
  HRESULT Invoke(DISPID id, WORD flags, DISPPARAMS* params, VARIANT* result) const;

 private:
  struct Entry {
    std::string name;
    Handler handler;
  };
  std::map<DISPID, Entry> m_byId;
  std::map<std::string, DISPID> m_byName;  // lower-case names
};

// Implements IDispatch of an object from a DispatchTable it fills in.
template <class Base>
class DispatchFromTable : public Base {
 public:
  HRESULT STDMETHODCALLTYPE GetTypeInfoCount(UINT* pctinfo) override {
    if (!pctinfo) return E_POINTER;
    *pctinfo = 0;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE GetTypeInfo(UINT, LCID, ITypeInfo** pp) override {
    if (pp) *pp = nullptr;
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE GetIDsOfNames(REFIID, LPOLESTR* names, UINT count, LCID, DISPID* ids) override {
    return m_dispatch.GetIDsOfNames(names, count, ids);
  }
  HRESULT STDMETHODCALLTYPE Invoke(DISPID id, REFIID, LCID, WORD flags, DISPPARAMS* params, VARIANT* result,
                                   EXCEPINFO*, UINT*) override {
    return m_dispatch.Invoke(id, flags, params, result);
  }

 protected:
  DispatchTable m_dispatch;
};

// The source side of one event interface: receivers attach with Advise and
// the owner fires events to all of them. Receivers are asked for the event
// interface first and IDispatch second, and are called through Invoke.
class ConnectionPoint final : public ComObject<IConnectionPoint> {
 public:
  ConnectionPoint(const IID& eventIid, IConnectionPointContainer* container)
      : m_iid(eventIid), m_container(container) {}

  HRESULT STDMETHODCALLTYPE GetConnectionInterface(IID* pIID) override;
  HRESULT STDMETHODCALLTYPE GetConnectionPointContainer(IConnectionPointContainer** pp) override;
  HRESULT STDMETHODCALLTYPE Advise(IUnknown* sink, DWORD* cookie) override;
  HRESULT STDMETHODCALLTYPE Unadvise(DWORD cookie) override;
  HRESULT STDMETHODCALLTYPE EnumConnections(IEnumConnections** pp) override;

  // Calls every receiver's Invoke with the arguments (natural order). A
  // receiver may Unadvise itself or others during the call.
  void Fire(DISPID id, std::vector<ComVariant>& args);
  std::size_t Count() const { return m_sinks.size(); }
  // The container goes away: it no longer answers for this point.
  void Detach() { m_container = nullptr; }

 private:
  IID m_iid;
  IConnectionPointContainer* m_container;  // not owned: the container owns this point
  DWORD m_nextCookie = 1;
  std::map<DWORD, ComPtr<IDispatch>> m_sinks;
};

// A receiver of one event interface: an IDispatch whose Invoke hands each
// event (DISPID and arguments) to a function, connected to a source through
// its connection point. Disconnects itself when destroyed.
class EventSink {
 public:
  using Handler = std::function<void(DISPID id, DISPPARAMS* params)>;
  EventSink(const IID& eventIid, Handler handler);
  ~EventSink();
  EventSink(const EventSink&) = delete;
  EventSink& operator=(const EventSink&) = delete;

  // Finds the source's connection point for the event interface and
  // advises; the failing HRESULT otherwise. A second Connect first disconnects.
  HRESULT Connect(IUnknown* source);
  void Disconnect();
  bool IsConnected() const { return m_cookie != 0; }
  DWORD Cookie() const { return m_cookie; }

 private:
  class Receiver;
  IID m_iid;
  ComPtr<IDispatch> m_receiver;
  ComPtr<IConnectionPoint> m_point;
  DWORD m_cookie = 0;
};
