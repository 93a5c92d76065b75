#pragma once
// In-memory Outlook objects for hosts of the add-in (the mail-client stand-in,
// tests): appointments, invitations, mails, item windows, the calendar with
// its change event, the application with its item-send event and inspector
// list, and the ribbon objects. Every read can be made to fail, so that the
// add-in's handling of a failed read can be exercised.
//
// All objects are reference counted; make them with MakeComObject.

#include <set>
#include <string>
#include <vector>

#include "ComSupport.h"
#include "OutlookHost.h"

namespace simoutlook {

// The hexadecimal global object id that the mail client keeps for an
// appointment imported from iCalendar with this UID: the 40-byte header, the
// "vCal-Uid" marker, version 1, the UID text and a NUL.
std::string GlobalAppointmentIdFromUid(const std::string& uid);

// An automation date from local calendar fields.
DATE MakeDate(int year, int month, int day, int hour = 0, int minute = 0, int second = 0);

// Reads that a test makes fail (E_FAIL) by name: "MeetingStatus", "Start", ...
class FailingReads {
 public:
  void Fail(const std::string& name) { m_failing.insert(name); }
  void Mend(const std::string& name) { m_failing.erase(name); }
  bool Fails(const char* name) const { return m_failing.count(name) != 0; }

 private:
  std::set<std::string> m_failing;
};

class SimRecurrencePattern final : public DispatchFromTable<ComObject<RecurrencePattern>>, public FailingReads {
 public:
  LONG occurrences = 0;
  bool noEndDate = false;
  DATE patternStartDate = 0, patternEndDate = 0, startTime = 0, endTime = 0;

  HRESULT STDMETHODCALLTYPE get_Occurrences(LONG* v) override;
  HRESULT STDMETHODCALLTYPE get_NoEndDate(VARIANT_BOOL* v) override;
  HRESULT STDMETHODCALLTYPE get_PatternStartDate(DATE* v) override;
  HRESULT STDMETHODCALLTYPE get_PatternEndDate(DATE* v) override;
  HRESULT STDMETHODCALLTYPE get_StartTime(DATE* v) override;
  HRESULT STDMETHODCALLTYPE get_EndTime(DATE* v) override;
};

class SimAppointment final : public DispatchFromTable<ComObject<_AppointmentItem>>, public FailingReads {
 public:
  SimAppointment();
  std::string subject;
  OlMeetingStatus meetingStatus = olNonMeeting;
  bool isRecurring = false;
  OlRecurrenceState recurrenceState = olApptNotRecurring;
  ComPtr<SimRecurrencePattern> pattern;  // null: GetRecurrencePattern gives none
  std::string globalAppointmentId;
  DATE start = 0;
  OlResponseStatus responseStatus = olResponseNone;

  HRESULT STDMETHODCALLTYPE get_MeetingStatus(OlMeetingStatus* v) override;
  HRESULT STDMETHODCALLTYPE get_IsRecurring(VARIANT_BOOL* v) override;
  HRESULT STDMETHODCALLTYPE get_RecurrenceState(OlRecurrenceState* v) override;
  HRESULT STDMETHODCALLTYPE GetRecurrencePattern(RecurrencePattern** v) override;
  HRESULT STDMETHODCALLTYPE get_GlobalAppointmentID(BSTR* v) override;
  HRESULT STDMETHODCALLTYPE get_Start(DATE* v) override;
  HRESULT STDMETHODCALLTYPE get_ResponseStatus(OlResponseStatus* v) override;
};

class SimItems;

// An invitation: its appointment is added to `calendar` when asked with
// AddToCalendar (once).
class SimMeetingItem final : public DispatchFromTable<ComObject<_MeetingItem>>, public FailingReads {
 public:
  ComPtr<SimAppointment> appointment;
  ComPtr<SimItems> calendar;

  HRESULT STDMETHODCALLTYPE GetAssociatedAppointment(VARIANT_BOOL addToCalendar, _AppointmentItem** v) override;
};

class SimMailItem final : public DispatchFromTable<ComObject<_MailItem>> {
 public:
  std::string subject;
};

class SimInspector final : public DispatchFromTable<ComObject<_Inspector>>, public FailingReads {
 public:
  ComPtr<IDispatch> currentItem;  // null: the window shows nothing
  HRESULT STDMETHODCALLTYPE get_CurrentItem(IDispatch** v) override;
};

// A source of one event interface.
template <class Base>
class EventSource : public Base {
 public:
  HRESULT STDMETHODCALLTYPE EnumConnectionPoints(IEnumConnectionPoints** pp) override {
    if (pp) *pp = nullptr;
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE FindConnectionPoint(REFIID riid, IConnectionPoint** pp) override {
    if (!pp) return E_POINTER;
    *pp = nullptr;
    if (!m_point || riid != m_eventIid) return CONNECT_E_NOCONNECTION;
    *pp = m_point.get();
    (*pp)->AddRef();
    return S_OK;
  }
  ConnectionPoint& Events() { return *m_point.get(); }

 protected:
  explicit EventSource(const IID& eventIid)
      : m_eventIid(eventIid), m_point(MakeComObject<ConnectionPoint>(eventIid, this)) {}
  ~EventSource() override { m_point->Detach(); }

 private:
  IID m_eventIid;
  ComPtr<ConnectionPoint> m_point;
};

// Items of a folder; fires ItemChange.
class SimItems final : public EventSource<DispatchFromTable<ComObject<_Items, IConnectionPointContainer>>> {
 public:
  SimItems() : EventSource(IID_ItemsEvents) {}
  std::vector<ComPtr<IDispatch>> items;

  HRESULT STDMETHODCALLTYPE get_Count(LONG* v) override;
  HRESULT STDMETHODCALLTYPE Item(VARIANT index, IDispatch** v) override;
  bool Contains(IDispatch* item) const;
  void FireItemChange(IDispatch* item);
};

class SimFolder final : public DispatchFromTable<ComObject<MAPIFolder>>, public FailingReads {
 public:
  ComPtr<SimItems> items = MakeComObject<SimItems>();
  HRESULT STDMETHODCALLTYPE get_Items(_Items** v) override;
};

class SimNameSpace final : public DispatchFromTable<ComObject<_NameSpace>>, public FailingReads {
 public:
  ComPtr<SimFolder> calendar = MakeComObject<SimFolder>();
  ComPtr<SimFolder> deletedItems = MakeComObject<SimFolder>();
  HRESULT STDMETHODCALLTYPE GetDefaultFolder(OlDefaultFolders type, MAPIFolder** v) override;
};

// The open item windows; fires NewInspector.
class SimInspectors final
    : public EventSource<DispatchFromTable<ComObject<_Inspectors, IConnectionPointContainer>>> {
 public:
  SimInspectors() : EventSource(IID_InspectorsEvents) {}
  std::vector<ComPtr<SimInspector>> open;
  HRESULT STDMETHODCALLTYPE get_Count(LONG* v) override;
  // Opens a window on the item and fires NewInspector.
  ComPtr<SimInspector> Open(IDispatch* item);
};

class SimExplorers final : public DispatchFromTable<ComObject<_Explorers>> {
 public:
  LONG count = 1;
  HRESULT STDMETHODCALLTYPE get_Count(LONG* v) override;
};

// The application; fires ItemSend. The main window with its command bars is
// in ExplorerModel.h.
class SimApplication final
    : public EventSource<DispatchFromTable<ComObject<_Application, IConnectionPointContainer>>>,
      public FailingReads {
 public:
  SimApplication() : EventSource(IID_ApplicationEvents) {}
  std::string version = "16.0.0.0";
  ComPtr<SimExplorers> explorers = MakeComObject<SimExplorers>();
  ComPtr<SimInspectors> inspectors = MakeComObject<SimInspectors>();
  ComPtr<SimNameSpace> session = MakeComObject<SimNameSpace>();
  ComPtr<_Explorer> activeExplorer;  // null unless a host sets one

  HRESULT STDMETHODCALLTYPE get_Explorers(_Explorers** v) override;
  HRESULT STDMETHODCALLTYPE get_Inspectors(_Inspectors** v) override;
  HRESULT STDMETHODCALLTYPE get_Version(BSTR* v) override;
  HRESULT STDMETHODCALLTYPE ActiveExplorer(_Explorer** v) override;
  HRESULT STDMETHODCALLTYPE GetNamespace(BSTR type, _NameSpace** v) override;
  // Fires ItemSend; returns the cancel flag as the receivers left it.
  bool FireItemSend(IDispatch* item);
};

class SimRibbonUI final : public DispatchFromTable<ComObject<IRibbonUI>> {
 public:
  int invalidations = 0;
  HRESULT STDMETHODCALLTYPE Invalidate() override;
  HRESULT STDMETHODCALLTYPE InvalidateControl(BSTR id) override;
};

class SimRibbonControl final : public DispatchFromTable<ComObject<IRibbonControl>> {
 public:
  explicit SimRibbonControl(std::string controlId = "", ComPtr<IDispatch> context = nullptr)
      : id(std::move(controlId)), context(std::move(context)) {}
  std::string id;
  ComPtr<IDispatch> context;  // the window the control sits in
  std::string tag;
  HRESULT STDMETHODCALLTYPE get_Id(BSTR* v) override;
  HRESULT STDMETHODCALLTYPE get_Context(IDispatch** v) override;
  HRESULT STDMETHODCALLTYPE get_Tag(BSTR* v) override;
};

}  // namespace simoutlook
