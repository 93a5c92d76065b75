#pragma once
// The mail client's objects reached by late binding.
//
// The interfaces of OutlookHost.h declare only the members the add-in uses, so
// their vtables are not those of the mail client's own objects. On Windows the
// add-in therefore never calls a real Outlook object through them: it wraps
// the object's IDispatch in an adapter that implements the interface by name
// (each member name resolved once with GetIDsOfNames, then Invoke). Objects an
// adapter hands out are adapters again; items (of unknown kind) are handed
// out as the mail client's own IDispatch and wrapped by OutlookObject once
// their kind is known. The Office interfaces (IRibbonUI, IRibbonControl) keep
// their published method order and are used directly.
//
// Adapters return E_POINTER for a null out pointer, leave the out value
// untouched on failure, and let nothing thrown cross into the caller.

#include <map>
#include <string>
#include <vector>

#include "ComSupport.h"
#include "OutlookHost.h"

// Answered by every adapter: tells an adapter from the mail client's object.
struct ILateBoundObject : IUnknown {
  // The object the adapter calls (no new reference).
  virtual IDispatch* STDMETHODCALLTYPE LateBoundTarget() = 0;

 protected:
  ~ILateBoundObject() = default;
};
VELO_DEFINE_IID(ILateBoundObject, 0x412069F1, 0x0949, 0x48DD, 0xB8, 0x36, 0x4D, 0x0C, 0x3C, 0xB7, 0x5D, 0xDF)

// Calls members of one object by name. A name is resolved with GetIDsOfNames
// the first time it is used; its DISPID is kept for every later call.
class DispatchMembers {
 public:
  explicit DispatchMembers(IDispatch* target) : m_target(target) {}

  IDispatch* Target() const { return m_target.get(); }

  // A property's value.
  HRESULT Get(const char* name, VARIANT* result);
  // A method (or a property with arguments); arguments in natural order.
  HRESULT Call(const char* name, const std::vector<ComVariant>& args, VARIANT* result);
  // Sets a property; an object value is tried by reference when the object
  // has no plain setter for it.
  HRESULT Put(const char* name, const ComVariant& value);

  // How many GetIDsOfNames calls were made so far.
  int Lookups() const { return m_lookups; }

 private:
  HRESULT IdOf(const char* name, DISPID& id);
  HRESULT Invoke(const char* name, WORD flags, const std::vector<ComVariant>& args, VARIANT* result);

  ComPtr<IDispatch> m_target;
  std::map<std::string, DISPID> m_ids;
  int m_lookups = 0;
};

// Conversions of a member's result (DISP_E_TYPEMISMATCH for another type).
// The dispatch and string forms take what the variant owns.
HRESULT LateBoundLong(const VARIANT& v, LONG& out);
HRESULT LateBoundBool(const VARIANT& v, VARIANT_BOOL& out);
HRESULT LateBoundDate(const VARIANT& v, DATE& out);
HRESULT LateBoundString(VARIANT& v, BSTR& out);
// VT_DISPATCH (or VT_UNKNOWN answering IDispatch); empty and null give a
// null object.
HRESULT LateBoundDispatch(VARIANT& v, ComPtr<IDispatch>& out);

// An adapter implementing interface T over `target` (which must not be null).
template <class T>
ComPtr<T> MakeLateBound(IDispatch* target);

#define VELO_LATE_BOUND(Interface) \
  template <>                      \
  ComPtr<Interface> MakeLateBound<Interface>(IDispatch * target);
VELO_LATE_BOUND(_Application)
VELO_LATE_BOUND(_NameSpace)
VELO_LATE_BOUND(MAPIFolder)
VELO_LATE_BOUND(_Items)
VELO_LATE_BOUND(_Explorers)
VELO_LATE_BOUND(_Inspectors)
VELO_LATE_BOUND(_Explorer)
VELO_LATE_BOUND(_Inspector)
VELO_LATE_BOUND(_AppointmentItem)
VELO_LATE_BOUND(_MeetingItem)
VELO_LATE_BOUND(_MailItem)
VELO_LATE_BOUND(RecurrencePattern)
VELO_LATE_BOUND(_CommandBars)
VELO_LATE_BOUND(CommandBar)
VELO_LATE_BOUND(CommandBarControls)
VELO_LATE_BOUND(CommandBarControl)
VELO_LATE_BOUND(_CommandBarButton)
#undef VELO_LATE_BOUND

// The object as interface T by late binding: empty when the object is not of
// that kind (its QueryInterface for T's IID fails, as an item of another kind
// answers) or has no IDispatch. An adapter passes through as it is.
template <class T>
ComPtr<T> LateBoundQuery(IUnknown* object) {
  if (!object) return {};
  if (ComQuery<ILateBoundObject>(object)) return ComQuery<T>(object);
  ComPtr<IUnknown> kind;
  if (FAILED(object->QueryInterface(IidOf<T>(), kind.put_void())) || !kind) return {};
  ComPtr<IDispatch> dispatch = ComQuery<IDispatch>(object);
  if (!dispatch) return {};
  return MakeLateBound<T>(dispatch.get());
}

// How the add-in takes hold of a mail-client object as one of the interfaces
// of OutlookHost.h: by late binding on Windows, where the objects are the
// mail client's own; directly elsewhere, where the host implements them.
template <class T>
ComPtr<T> OutlookObject(IUnknown* object) {
#if defined(_WIN32)
  return LateBoundQuery<T>(object);
#else
  return ComQuery<T>(object);
#endif
}
