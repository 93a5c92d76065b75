/*
 * Implements the in-memory mail-client objects. Property reads go through three helpers that check
 * the out pointer, consult the object's set of failing read names and only then copy, AddRef or
 * allocate the value for the caller. The Fire methods raise events through each object's
 * connection point with variant arguments, and receivers run inside the call; ItemSend passes its
 * cancel flag by reference. The ribbon objects only count invalidations for the host to compare.
 */
#include "OutlookModel.h"

#include <algorithm>
#include <cstdio>

namespace simoutlook {

// The 16 fixed bytes are padded with zeros to 36, then come a 4-byte little-endian size, the
// marker, the 4 version bytes, the UID and a NUL, all as uppercase hex. The size counts what
// follows it: for UID "abc" it is 12 + 3 + 1 = 16, stored as 10 00 00 00, and the result is 56
// bytes, 112 characters.
std::string GlobalAppointmentIdFromUid(const std::string& uid) {
  std::vector<std::uint8_t> bytes = {0x04, 0x00, 0x00, 0x00, 0x82, 0x00, 0xE0, 0x00,
                                     0x74, 0xC5, 0xB7, 0x10, 0x1A, 0x82, 0xE0, 0x08};
  bytes.resize(36, 0);  // instance date, creation time, reserved
  const std::uint32_t size = static_cast<std::uint32_t>(12 + uid.size() + 1);
  for (int i = 0; i < 4; ++i) bytes.push_back(static_cast<std::uint8_t>(size >> (8 * i)));
  for (char c : std::string("vCal-Uid")) bytes.push_back(static_cast<std::uint8_t>(c));
  for (std::uint8_t b : {1, 0, 0, 0}) bytes.push_back(b);
  for (char c : uid) bytes.push_back(static_cast<std::uint8_t>(c));
  bytes.push_back(0);
  std::string hex;
  char buf[3];
  for (std::uint8_t b : bytes) {
    std::snprintf(buf, sizeof buf, "%02X", b);
    hex += buf;
  }
  return hex;
}

// The conversion's return value is ignored; ParseDateText in the host treats a result of 0 as a
// rejected date.
DATE MakeDate(int year, int month, int day, int hour, int minute, int second) {
  SYSTEMTIME st{};
  st.wYear = static_cast<WORD>(year);
  st.wMonth = static_cast<WORD>(month);
  st.wDay = static_cast<WORD>(day);
  st.wHour = static_cast<WORD>(hour);
  st.wMinute = static_cast<WORD>(minute);
  st.wSecond = static_cast<WORD>(second);
  DATE d = 0;
  SystemTimeToVariantTime(&st, &d);
  return d;
}

namespace {
// A read named in the failing set gives E_FAIL and leaves *out untouched; unlike the two helpers
// below, nothing is cleared first.
template <class T, class V>
HRESULT Read(const FailingReads& reads, const char* name, T* out, const V& value) {
  if (!out) return E_POINTER;
  if (reads.Fails(name)) return E_FAIL;
  *out = static_cast<T>(value);
  return S_OK;
}

// *out is cleared first, so any failure or empty result hands back null. A null value gives
// S_FALSE, not an error; on S_OK the caller owns one reference through AddRef.
template <class T, class U>
HRESULT ReadObject(const FailingReads* reads, const char* name, T** out, const ComPtr<U>& value) {
  if (!out) return E_POINTER;
  *out = nullptr;
  if (reads && reads->Fails(name)) return E_FAIL;
  if (!value) return S_FALSE;
  *out = value.get();
  (*out)->AddRef();
  return S_OK;
}

// Detach passes the BSTR to the caller, who must free it.
HRESULT ReadText(const FailingReads* reads, const char* name, BSTR* out, const std::string& value) {
  if (!out) return E_POINTER;
  *out = nullptr;
  if (reads && reads->Fails(name)) return E_FAIL;
  *out = ComBstr(value).Detach();
  return S_OK;
}
}  // namespace

HRESULT SimRecurrencePattern::get_Occurrences(LONG* v) { return Read(*this, "Occurrences", v, occurrences); }
HRESULT SimRecurrencePattern::get_NoEndDate(VARIANT_BOOL* v) {
  return Read(*this, "NoEndDate", v, noEndDate ? VARIANT_TRUE : VARIANT_FALSE);
}
HRESULT SimRecurrencePattern::get_PatternStartDate(DATE* v) {
  return Read(*this, "PatternStartDate", v, patternStartDate);
}
HRESULT SimRecurrencePattern::get_PatternEndDate(DATE* v) { return Read(*this, "PatternEndDate", v, patternEndDate); }
HRESULT SimRecurrencePattern::get_StartTime(DATE* v) { return Read(*this, "StartTime", v, startTime); }
HRESULT SimRecurrencePattern::get_EndTime(DATE* v) { return Read(*this, "EndTime", v, endTime); }

SimAppointment::SimAppointment() = default;

HRESULT SimAppointment::get_MeetingStatus(OlMeetingStatus* v) { return Read(*this, "MeetingStatus", v, meetingStatus); }
HRESULT SimAppointment::get_IsRecurring(VARIANT_BOOL* v) {
  return Read(*this, "IsRecurring", v, isRecurring ? VARIANT_TRUE : VARIANT_FALSE);
}
HRESULT SimAppointment::get_RecurrenceState(OlRecurrenceState* v) {
  return Read(*this, "RecurrenceState", v, recurrenceState);
}
HRESULT SimAppointment::GetRecurrencePattern(RecurrencePattern** v) {
  return ReadObject(this, "GetRecurrencePattern", v, pattern);
}
HRESULT SimAppointment::get_GlobalAppointmentID(BSTR* v) {
  return ReadText(this, "GlobalAppointmentID", v, globalAppointmentId);
}
HRESULT SimAppointment::get_Start(DATE* v) { return Read(*this, "Start", v, start); }
HRESULT SimAppointment::get_ResponseStatus(OlResponseStatus* v) {
  return Read(*this, "ResponseStatus", v, responseStatus);
}

// The failing-read check comes first, so a failed call leaves the calendar alone. The appointment
// is added only when asked, when a calendar is attached and when it is not there yet, so repeated
// calls add it once.
HRESULT SimMeetingItem::GetAssociatedAppointment(VARIANT_BOOL addToCalendar, _AppointmentItem** v) {
  if (!v) return E_POINTER;
  *v = nullptr;
  if (Fails("GetAssociatedAppointment")) return E_FAIL;
  if (!appointment) return S_FALSE;
  if (addToCalendar != VARIANT_FALSE && calendar && !calendar->Contains(appointment.get()))
    calendar->items.push_back(ComPtr<IDispatch>(appointment.get()));
  *v = appointment.get();
  (*v)->AddRef();
  return S_OK;
}

HRESULT SimInspector::get_CurrentItem(IDispatch** v) { return ReadObject(this, "CurrentItem", v, currentItem); }

HRESULT SimItems::get_Count(LONG* v) {
  if (!v) return E_POINTER;
  *v = static_cast<LONG>(items.size());
  return S_OK;
}

// Indexes are 1-based and must be VT_I4: with 3 items, index 3 gives items[2], while 0, 4 or a
// VT_I2 index give E_INVALIDARG.
HRESULT SimItems::Item(VARIANT index, IDispatch** v) {
  if (!v) return E_POINTER;
  *v = nullptr;
  if (index.vt != VT_I4 || index.lVal < 1 || static_cast<std::size_t>(index.lVal) > items.size())
    return E_INVALIDARG;
  *v = items[index.lVal - 1].get();
  (*v)->AddRef();
  return S_OK;
}

// Matches by pointer identity, not by contents.
bool SimItems::Contains(IDispatch* item) const {
  return std::any_of(items.begin(), items.end(), [item](const ComPtr<IDispatch>& p) { return p.get() == item; });
}

void SimItems::FireItemChange(IDispatch* item) {
  std::vector<ComVariant> args{ComVariant::Dispatch(item)};
  Events().Fire(DISPID_ITEMSEVENTS_ITEMCHANGE, args);
}

HRESULT SimFolder::get_Items(_Items** v) { return ReadObject(this, "Items", v, items); }

// Both folders share the failing-read name "GetDefaultFolder", so failing it fails both; other
// folders give E_INVALIDARG.
HRESULT SimNameSpace::GetDefaultFolder(OlDefaultFolders type, MAPIFolder** v) {
  if (type == olFolderCalendar) return ReadObject(this, "GetDefaultFolder", v, calendar);
  if (type == olFolderDeletedItems) return ReadObject(this, "GetDefaultFolder", v, deletedItems);
  if (v) *v = nullptr;
  return E_INVALIDARG;
}

HRESULT SimInspectors::get_Count(LONG* v) {
  if (!v) return E_POINTER;
  *v = static_cast<LONG>(open.size());
  return S_OK;
}

// The window joins open before NewInspector fires, so a receiver reading Count already counts it.
ComPtr<SimInspector> SimInspectors::Open(IDispatch* item) {
  auto inspector = MakeComObject<SimInspector>();
  inspector->currentItem = ComPtr<IDispatch>(item);
  open.push_back(inspector);
  std::vector<ComVariant> args{ComVariant::Dispatch(inspector.get())};
  Events().Fire(DISPID_INSPECTORSEVENTS_NEWINSPECTOR, args);
  return inspector;
}

HRESULT SimExplorers::get_Count(LONG* v) {
  if (!v) return E_POINTER;
  *v = count;
  return S_OK;
}

HRESULT SimApplication::get_Explorers(_Explorers** v) { return ReadObject(this, "Explorers", v, explorers); }
HRESULT SimApplication::get_Inspectors(_Inspectors** v) { return ReadObject(this, "Inspectors", v, inspectors); }
HRESULT SimApplication::get_Version(BSTR* v) { return ReadText(this, "Version", v, version); }
HRESULT SimApplication::ActiveExplorer(_Explorer** v) { return ReadObject(this, "ActiveExplorer", v, activeExplorer); }
// Only the exact text "MAPI" is accepted, and that check precedes the failing read.
HRESULT SimApplication::GetNamespace(BSTR type, _NameSpace** v) {
  if (!v) return E_POINTER;
  *v = nullptr;
  if (BstrToUtf8(type) != "MAPI") return E_INVALIDARG;
  return ReadObject(this, "GetNamespace", v, session);
}

// cancel is passed by reference, so each receiver sees and may change what earlier ones left.
bool SimApplication::FireItemSend(IDispatch* item) {
  VARIANT_BOOL cancel = VARIANT_FALSE;
  std::vector<ComVariant> args{ComVariant::Dispatch(item), ComVariant::BoolRef(&cancel)};
  Events().Fire(DISPID_APPLICATIONEVENTS_ITEMSEND, args);
  return cancel != VARIANT_FALSE;
}

// Both invalidation calls only bump the counter, InvalidateControl ignoring its id; the host
// compares the counter between steps to decide when to ask the callbacks again.
HRESULT SimRibbonUI::Invalidate() {
  ++invalidations;
  return S_OK;
}

HRESULT SimRibbonUI::InvalidateControl(BSTR) {
  ++invalidations;
  return S_OK;
}

// No FailingReads is passed, so these reads never fail.
HRESULT SimRibbonControl::get_Id(BSTR* v) { return ReadText(nullptr, "", v, id); }
HRESULT SimRibbonControl::get_Context(IDispatch** v) { return ReadObject(nullptr, "", v, context); }
HRESULT SimRibbonControl::get_Tag(BSTR* v) { return ReadText(nullptr, "", v, tag); }

}  // namespace simoutlook
