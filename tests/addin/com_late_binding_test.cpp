// The mail client's objects reached by late binding, against objects that
// answer IDispatch by name only (as the mail client's objects are seen without
// its type library), and the event sinks as a host calls them. Built for
// Windows too, where these run over the system's COM types under Wine.

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "ComSupport.h"
#include "OutlookHost.h"
#include "OutlookLateBound.h"

namespace {

// An object of the mail client as late binding sees it: members by name,
// nothing but IDispatch behind the vtable. It answers QueryInterface for the
// IIDs of its kind (as an item answers for its own interface) with its
// IDispatch, so a caller that used that vtable beyond IDispatch would fail.
class NamedObject final : public ComObject<IDispatch> {
 public:
  using Getter = std::function<HRESULT(WORD flags, DISPPARAMS* params, VARIANT* result)>;

  // Each IID in `kinds` is answered by QueryExtra with this object's IDispatch. With the default
  // empty list, no IID beyond what the base class answers is recognised.
  explicit NamedObject(std::vector<IID> kinds = {}) : m_kinds(std::move(kinds)) {}

  // A member; its DISPID is its position.
  void Member(const std::string& name, Getter getter) {
    // DISPIDs start at 100 and rise by one in the order members are added, whether through Member,
    // Value or Settable: the first member gets 100 and the third gets 102. The table maps the name
    // to that DISPID and to the getter.
    m_table.Add(name, static_cast<DISPID>(100 + m_count++), std::move(getter));
  }
  void Value(const std::string& name, const ComVariant& value) {
    // The lambda keeps its own copy of the value and ignores the flags, so a get, a method call or
    // even a put all return the same value. A null result pointer still returns S_OK. VariantCopy
    // only reads its source; the const_cast just fits its parameter.
    Member(name, [value](WORD, DISPPARAMS*, VARIANT* r) {
      if (r) VariantCopy(r, const_cast<VARIANT*>(value.get()));
      return S_OK;
    });
  }
  // Records what is set (Put and PutRef kept apart); `refOnly` members refuse a plain Put.
  void Settable(const std::string& name, bool refOnly = false) {
    // Captures `this` because it writes into `set`. The lambda lives in m_table, which this object
    // owns, so it cannot outlive it.
    Member(name, [this, name, refOnly](WORD flags, DISPPARAMS* p, VARIANT*) {
      // Both bits can arrive together. When they do, `ref` decides the key, and a refOnly member
      // still refuses because `put` is also set.
      const bool put = flags & DISPATCH_PROPERTYPUT, ref = flags & DISPATCH_PROPERTYPUTREF;
      // A get or a method call finds nothing here, so these members can only be written. A refOnly
      // member such as Picture refuses DISPATCH_PROPERTYPUT and takes only
      // DISPATCH_PROPERTYPUTREF.
      if ((!put && !ref) || (put && refOnly)) return DISP_E_MEMBERNOTFOUND;
      // A property put carries exactly one named argument, DISPID_PROPERTYPUT. The value being set
      // is rgvarg[0].
      if (!p || p->cNamedArgs != 1 || !p->rgdispidNamedArgs || p->rgdispidNamedArgs[0] != DISPID_PROPERTYPUT)
        return DISP_E_PARAMNOTOPTIONAL;
      ComVariant copy;
      // Deep copy, so the stored value stays valid after the caller's DISPPARAMS are gone.
      VariantCopy(copy.get(), &p->rgvarg[0]);
      // A PutRef of "Picture" is stored under "ref:Picture" and a plain Put under "Picture", so
      // the test can tell which way it came. A later set of the same kind overwrites the earlier
      // one.
      set[(ref ? "ref:" : "") + name] = copy;
      return S_OK;
    });
  }
  // Fails like an automation object does: DISP_E_EXCEPTION with `code` inside.
  void Throws(const std::string& name, HRESULT code) { m_throws[name] = code; }

  // Gives 0 for a name never resolved. The count rises once per GetIDsOfNames call, so the test
  // can see whether the adapter cached a DISPID or looked it up again.
  int Lookups(const std::string& name) const {
    auto it = m_lookups.find(name);
    return it == m_lookups.end() ? 0 : it->second;
  }

  // The values written through Settable members, keyed by member name, with "ref:" in front for a
  // PutRef.
  std::map<std::string, ComVariant> set;

  // No type information is offered, so a caller has to resolve members by name through
  // GetIDsOfNames.
  HRESULT STDMETHODCALLTYPE GetTypeInfoCount(UINT* n) override {
    if (!n) return E_POINTER;
    *n = 0;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE GetTypeInfo(UINT, LCID, ITypeInfo** pp) override {
    if (pp) *pp = nullptr;
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE GetIDsOfNames(REFIID, LPOLESTR* names, UINT count, LCID, DISPID* ids) override {
    // Only names[0], the member name, is counted; any further entries are argument names. The
    // count rises even when the name turns out to be unknown.
    if (names && count) ++m_lookups[BstrToUtf8(ComBstr(std::u16string_view(U16Text(names[0]))).get())];
    return m_table.GetIDsOfNames(names, count, ids);
  }
  HRESULT STDMETHODCALLTYPE Invoke(DISPID id, REFIID, LCID, WORD flags, DISPPARAMS* params, VARIANT* result,
                                   EXCEPINFO* error, UINT*) override {
    // NameOf gives null for a DISPID that is not in the table. That case skips the throw check and
    // goes straight to the table's own Invoke.
    const std::string* name = m_table.NameOf(id);
    // The throw check runs before the member itself. A name registered with both Value and Throws
    // therefore always fails, as IsRecurring does in the failed-reads test.
    if (name && m_throws.count(*name)) {
      // Without an EXCEPINFO there is nowhere to put the exception, so the bare code such as
      // E_ACCESSDENIED is returned instead of DISP_E_EXCEPTION.
      if (!error) return m_throws[*name];
      error->scode = m_throws[*name];
      // Both strings are newly allocated BSTRs handed to the caller. The caller has to free them
      // after reading scode.
      error->bstrDescription = ComBstr("refused by the mail client").Detach();
      error->bstrSource = ComBstr("Outlook").Detach();
      return DISP_E_EXCEPTION;
    }
    return m_table.Invoke(id, flags, params, result);
  }

 protected:
  // Every IID in m_kinds is answered with the same IDispatch pointer. An object built with several
  // kinds therefore gives one pointer for all of them.
  bool QueryExtra(REFIID riid, void** ppv) override {
    for (const IID& kind : m_kinds)
      if (riid == kind) {
        *ppv = static_cast<IDispatch*>(this);
        return true;
      }
    return false;
  }

 private:
  DispatchTable m_table;
  int m_count = 0;
  std::vector<IID> m_kinds;
  // Lookup counts keyed by UTF-8 member name, filled by GetIDsOfNames and read by Lookups.
  std::map<std::string, int> m_lookups;
  // Names whose Invoke fails, mapped to the code placed in EXCEPINFO::scode.
  std::map<std::string, HRESULT> m_throws;
};

// A member's object result.
void Hand(VARIANT* result, IDispatch* object) {
  // With no result slot there is nothing to hand out, and no reference is taken.
  if (!result) return;
  VariantInit(result);
  result->vt = VT_DISPATCH;
  result->pdispVal = object;
  // The VARIANT now holds its own reference, which whoever clears the VARIANT releases. `object`
  // must not be null.
  object->AddRef();
}

// A VT_I2 value, used to check that the adapter widens a 16-bit integer into a 32-bit enum.
ComVariant Short(std::int16_t v) {
  ComVariant r;
  r.get()->vt = VT_I2;
  r.get()->iVal = v;
  return r;
}

ComPtr<NamedObject> Appointment() {
  auto pattern = MakeComObject<NamedObject>(std::vector<IID>{IID_RecurrencePattern});
  pattern->Value("Occurrences", ComVariant::Int(5));
  pattern->Value("NoEndDate", ComVariant::Bool(false));
  pattern->Value("PatternStartDate", ComVariant::Date(46082.0));
  // A VT_R8 where a DATE is expected. The test reads it back through get_PatternEndDate as the
  // same number.
  pattern->Value("PatternEndDate", ComVariant::Double(46110.0));  // a date read as a plain number
  pattern->Value("StartTime", ComVariant::Date(0.375));
  pattern->Value("EndTime", ComVariant::Date(0.4375));
  auto item = MakeComObject<NamedObject>(std::vector<IID>{IID__AppointmentItem});
  item->Value("MeetingStatus", ComVariant::Int(olMeetingReceived));
  item->Value("IsRecurring", ComVariant::Bool(true));
  // A VT_I2 holding olApptOccurrence, for get_RecurrenceState to widen.
  item->Value("RecurrenceState", Short(olApptOccurrence));  // a narrower integer
  item->Value("GlobalAppointmentID", ComVariant::String("040000008200E000"));
  item->Value("Start", ComVariant::Date(46082.375));
  // A 64-bit integer whose value fits in the enum, so it converts. The failed-reads test uses one
  // that does not fit.
  item->Value("ResponseStatus", ComVariant::Int64(olResponseAccepted));
  // The lambda holds the pattern's ComPtr, so the pattern lives as long as the item's member
  // table.
  item->Member("GetRecurrencePattern", [pattern](WORD, DISPPARAMS*, VARIANT* r) {
    Hand(r, pattern.get());
    return S_OK;
  });
  return item;
}

TEST(ComLateBinding, AppointmentIsReadByNameWithEachNameResolvedOnce) {
  ComPtr<NamedObject> item = Appointment();
  ComPtr<_AppointmentItem> appointment = LateBoundQuery<_AppointmentItem>(item.get());
  ASSERT_TRUE(appointment);
  // LateBoundQuery returns a separate adapter object, not the NamedObject cast to the item
  // interface.
  EXPECT_NE(static_cast<void*>(appointment.get()), static_cast<void*>(item.get()));  // an adapter, not the object

  OlMeetingStatus status = olNonMeeting;
  VARIANT_BOOL recurring = VARIANT_FALSE;
  OlRecurrenceState state = olApptNotRecurring;
  OlResponseStatus response = olResponseNone;
  DATE start = 0;
  ComBstr id;
  // Three rounds of the same reads. The Lookups checks below then show that each name was resolved
  // only once, so the adapter reuses the DISPIDs.
  for (int i = 0; i < 3; ++i) {
    ASSERT_EQ(appointment->get_MeetingStatus(&status), S_OK);
    ASSERT_EQ(appointment->get_IsRecurring(&recurring), S_OK);
    ASSERT_EQ(appointment->get_RecurrenceState(&state), S_OK);
    ASSERT_EQ(appointment->get_ResponseStatus(&response), S_OK);
    ASSERT_EQ(appointment->get_Start(&start), S_OK);
    ASSERT_EQ(appointment->get_GlobalAppointmentID(id.put()), S_OK);
  }
  EXPECT_EQ(status, olMeetingReceived);
  EXPECT_EQ(recurring, VARIANT_TRUE);
  EXPECT_EQ(state, olApptOccurrence);
  EXPECT_EQ(response, olResponseAccepted);
  EXPECT_DOUBLE_EQ(start, 46082.375);
  EXPECT_EQ(id.Utf8(), "040000008200E000");
  for (const char* name : {"MeetingStatus", "IsRecurring", "RecurrenceState", "ResponseStatus", "Start"})
    EXPECT_EQ(item->Lookups(name), 1) << name;

  ComPtr<RecurrencePattern> pattern;
  // The recurrence pattern comes back already wrapped as a RecurrencePattern, because the pattern
  // object answers IID_RecurrencePattern.
  ASSERT_EQ(appointment->GetRecurrencePattern(pattern.put()), S_OK);
  ASSERT_TRUE(pattern);
  LONG occurrences = 0;
  VARIANT_BOOL noEnd = VARIANT_TRUE;
  DATE from = 0, to = 0, startTime = 0, endTime = 0;
  EXPECT_EQ(pattern->get_Occurrences(&occurrences), S_OK);
  EXPECT_EQ(pattern->get_NoEndDate(&noEnd), S_OK);
  EXPECT_EQ(pattern->get_PatternStartDate(&from), S_OK);
  EXPECT_EQ(pattern->get_PatternEndDate(&to), S_OK);
  EXPECT_EQ(pattern->get_StartTime(&startTime), S_OK);
  EXPECT_EQ(pattern->get_EndTime(&endTime), S_OK);
  EXPECT_EQ(occurrences, 5);
  EXPECT_EQ(noEnd, VARIANT_FALSE);
  EXPECT_DOUBLE_EQ(from, 46082.0);
  EXPECT_DOUBLE_EQ(to, 46110.0);
  EXPECT_DOUBLE_EQ(startTime, 0.375);
  EXPECT_DOUBLE_EQ(endTime, 0.4375);

  // The adapter's own IDispatch is the object's: a caller by name reaches it.
  ComVariant direct;
  // The call goes to the adapter by name, and the VT_I4 value of the target's MeetingStatus comes
  // back.
  ASSERT_EQ(DispatchCall(appointment.get(), "MeetingStatus", DISPATCH_PROPERTYGET, {}, direct.get()), S_OK);
  EXPECT_EQ(direct.get()->lVal, olMeetingReceived);
}

TEST(ComLateBinding, KindComesFromTheObjectAndAdaptersPassThrough) {
  auto mail = MakeComObject<NamedObject>(std::vector<IID>{IID__MailItem});
  // The kind is decided by the object's own QueryInterface. This object answers only
  // IID__MailItem, and a null object gives an empty pointer.
  EXPECT_TRUE(LateBoundQuery<_MailItem>(mail.get()));
  EXPECT_FALSE(LateBoundQuery<_AppointmentItem>(mail.get()));
  EXPECT_FALSE(LateBoundQuery<_MeetingItem>(mail.get()));
  EXPECT_FALSE(LateBoundQuery<_MailItem>(nullptr));

  ComPtr<NamedObject> item = Appointment();
  ComPtr<_AppointmentItem> first = LateBoundQuery<_AppointmentItem>(item.get());
  ASSERT_TRUE(first);
  // Querying an adapter for the kind it already has returns that same adapter, not an adapter
  // around an adapter.
  EXPECT_EQ(LateBoundQuery<_AppointmentItem>(first.get()).get(), first.get());
  // The adapter checks its target, which does not answer IID__MailItem.
  EXPECT_FALSE(LateBoundQuery<_MailItem>(first.get()));
  ASSERT_TRUE(ComQuery<ILateBoundObject>(first.get()));
  // ILateBoundObject on the adapter gives back the IDispatch it wraps.
  EXPECT_EQ(ComQuery<ILateBoundObject>(first.get())->LateBoundTarget(), static_cast<IDispatch*>(item.get()));

  // The add-in's way in: late binding on Windows, the host's own object elsewhere.
  ComPtr<_AppointmentItem> viaAddin = OutlookObject<_AppointmentItem>(item.get());
  ASSERT_TRUE(viaAddin);
#if defined(_WIN32)
  EXPECT_TRUE(ComQuery<ILateBoundObject>(viaAddin.get()));
#else
  // Away from Windows, OutlookObject returns the host object's own pointer unchanged.
  EXPECT_EQ(static_cast<void*>(viaAddin.get()), static_cast<void*>(static_cast<IDispatch*>(item.get())));
#endif
}

TEST(ComLateBinding, FailedReadsKeepTheOutValueAndReportTheObjectsError) {
  auto item = MakeComObject<NamedObject>(std::vector<IID>{IID__AppointmentItem});
  // A string where an enum is expected gives DISP_E_TYPEMISMATCH; the text "1" is not turned into
  // a number.
  item->Value("MeetingStatus", ComVariant::String("1"));  // another type
  item->Value("Start", ComVariant::Int(3));
  // 1 << 40 is 1099511627776, which is outside the 32-bit enum, so the read gives DISP_E_OVERFLOW.
  item->Value("ResponseStatus", ComVariant::Int64(1ll << 40));  // does not fit
  item->Value("GlobalAppointmentID", ComVariant::Int(1));
  item->Value("IsRecurring", ComVariant::Bool(false));
  item->Throws("IsRecurring", E_ACCESSDENIED);
  auto appointment = LateBoundQuery<_AppointmentItem>(item.get());
  ASSERT_TRUE(appointment);

  OlMeetingStatus status = olMeetingCanceled;
  EXPECT_EQ(appointment->get_MeetingStatus(&status), DISP_E_TYPEMISMATCH);
  // The out value keeps what the caller put there before the failed read.
  EXPECT_EQ(status, olMeetingCanceled);
  DATE start = 7;
  EXPECT_EQ(appointment->get_Start(&start), DISP_E_TYPEMISMATCH);
  EXPECT_EQ(start, 7);
  OlResponseStatus response = olResponseTentative;
  EXPECT_EQ(appointment->get_ResponseStatus(&response), DISP_E_OVERFLOW);
  EXPECT_EQ(response, olResponseTentative);
  BSTR id = nullptr;
  EXPECT_EQ(appointment->get_GlobalAppointmentID(&id), DISP_E_TYPEMISMATCH);
  // No BSTR is allocated when the value is not text.
  EXPECT_EQ(id, nullptr);
  // The exception's own code, its texts freed.
  VARIANT_BOOL recurring = VARIANT_TRUE;
  EXPECT_EQ(appointment->get_IsRecurring(&recurring), E_ACCESSDENIED);
  EXPECT_EQ(recurring, VARIANT_TRUE);
  // A member the object does not have.
  OlRecurrenceState state = olApptMaster;
  // The item has no RecurrenceState member, so name resolution fails with DISP_E_UNKNOWNNAME.
  EXPECT_EQ(appointment->get_RecurrenceState(&state), DISP_E_UNKNOWNNAME);
  EXPECT_EQ(state, olApptMaster);

  // Null out pointers.
  EXPECT_EQ(appointment->get_MeetingStatus(nullptr), E_POINTER);
  EXPECT_EQ(appointment->get_IsRecurring(nullptr), E_POINTER);
  EXPECT_EQ(appointment->get_Start(nullptr), E_POINTER);
  EXPECT_EQ(appointment->get_GlobalAppointmentID(nullptr), E_POINTER);
  EXPECT_EQ(appointment->GetRecurrencePattern(nullptr), E_POINTER);
}

TEST(ComLateBinding, ApplicationLeadsToTheCalendarItemsWithTheArgumentsGiven) {
  ComPtr<NamedObject> appointment = Appointment();
  auto items = MakeComObject<NamedObject>(std::vector<IID>{IID__Items});
  items->Value("Count", ComVariant::Int(1));
  LONG askedIndex = 0;
  // The index is captured by reference so the test can see what came in. Only index 1 returns the
  // appointment; any other integer gives DISP_E_BADINDEX.
  items->Member("Item", [&, appointment](WORD, DISPPARAMS* p, VARIANT* r) {
    if (!DispArgInt(p, 0, askedIndex)) return DISP_E_TYPEMISMATCH;
    if (askedIndex != 1) return DISP_E_BADINDEX;
    Hand(r, appointment.get());
    return S_OK;
  });
  auto folder = MakeComObject<NamedObject>();
  // Items is a plain property value holding the items collection.
  folder->Value("Items", ComVariant::Dispatch(items.get()));
  auto session = MakeComObject<NamedObject>();
  LONG askedFolder = 0;
  session->Member("GetDefaultFolder", [&, folder](WORD, DISPPARAMS* p, VARIANT* r) {
    if (!DispArgInt(p, 0, askedFolder)) return DISP_E_TYPEMISMATCH;
    Hand(r, folder.get());
    return S_OK;
  });
  auto app = MakeComObject<NamedObject>(std::vector<IID>{IID__Application});
  std::string askedNamespace;
  app->Member("GetNamespace", [&, session](WORD, DISPPARAMS* p, VARIANT* r) {
    if (!DispArgString(p, 0, askedNamespace)) return DISP_E_TYPEMISMATCH;
    Hand(r, session.get());
    return S_OK;
  });
  app->Value("Version", ComVariant::String("16.0.0.0"));
  // An empty value stands for "no explorer". The read below succeeds and leaves the pointer null.
  app->Value("ActiveExplorer", ComVariant());  // started for a single item: no main window

  ComPtr<_Application> application = LateBoundQuery<_Application>(app.get());
  ASSERT_TRUE(application);
  ComBstr version;
  ASSERT_EQ(application->get_Version(version.put()), S_OK);
  EXPECT_EQ(version.Utf8(), "16.0.0.0");
  ComPtr<_Explorer> explorer;
  EXPECT_EQ(application->ActiveExplorer(explorer.put()), S_OK);
  EXPECT_FALSE(explorer);
  ComPtr<_Explorers> explorers;
  // The application has no Explorers member.
  EXPECT_EQ(application->get_Explorers(explorers.put()), DISP_E_UNKNOWNNAME);
  // The null out pointer is checked first and gives E_POINTER. With an out pointer, a null
  // namespace name gives E_INVALIDARG.
  EXPECT_EQ(application->GetNamespace(nullptr, nullptr), E_POINTER);
  ComPtr<_NameSpace> ns;
  EXPECT_EQ(application->GetNamespace(nullptr, ns.put()), E_INVALIDARG);
  ASSERT_EQ(application->GetNamespace(ComBstr("MAPI").get(), ns.put()), S_OK);
  EXPECT_EQ(askedNamespace, "MAPI");
  ComPtr<MAPIFolder> calendar;
  ASSERT_EQ(ns->GetDefaultFolder(olFolderCalendar, calendar.put()), S_OK);
  EXPECT_EQ(askedFolder, olFolderCalendar);
  ComPtr<_Items> calendarItems;
  ASSERT_EQ(calendar->get_Items(calendarItems.put()), S_OK);
  LONG count = 0;
  ASSERT_EQ(calendarItems->get_Count(&count), S_OK);
  EXPECT_EQ(count, 1);
  ComPtr<IDispatch> first;
  ASSERT_EQ(calendarItems->Item(*ComVariant::Int(1).get(), first.put()), S_OK);
  // Items come as the object itself: their kind is asked for afterwards.
  EXPECT_EQ(first.get(), static_cast<IDispatch*>(appointment.get()));
  // DISP_E_BADINDEX here is the member's own result, passed through unchanged.
  EXPECT_EQ(calendarItems->Item(*ComVariant::Int(2).get(), first.put()), DISP_E_BADINDEX);
  // The member would answer a failed integer read with DISP_E_TYPEMISMATCH. E_INVALIDARG therefore
  // comes from the adapter refusing an empty index before the call is made.
  EXPECT_EQ(calendarItems->Item(*ComVariant().get(), first.put()), E_INVALIDARG);
}

TEST(ComLateBinding, ItemWindowAndInvitationHandOutTheirItems) {
  ComPtr<NamedObject> appointment = Appointment();
  auto invitation = MakeComObject<NamedObject>(std::vector<IID>{IID__MeetingItem});
  bool addedToCalendar = false;
  // Records the bool argument; the test passes VARIANT_TRUE and expects it to arrive as true.
  invitation->Member("GetAssociatedAppointment", [&, appointment](WORD, DISPPARAMS* p, VARIANT* r) {
    if (!DispArgBool(p, 0, addedToCalendar)) return DISP_E_TYPEMISMATCH;
    Hand(r, appointment.get());
    return S_OK;
  });
  auto window = MakeComObject<NamedObject>(std::vector<IID>{IID__Inspector});
  window->Value("CurrentItem", ComVariant::Dispatch(invitation.get()));

  ComPtr<_Inspector> inspector = LateBoundQuery<_Inspector>(window.get());
  ASSERT_TRUE(inspector);
  ComPtr<IDispatch> current;
  ASSERT_EQ(inspector->get_CurrentItem(current.put()), S_OK);
  // CurrentItem is a raw IDispatch. Its kind is asked for only afterwards, and the invitation
  // answers IID__MeetingItem.
  ComPtr<_MeetingItem> meeting = LateBoundQuery<_MeetingItem>(current.get());
  ASSERT_TRUE(meeting);
  ComPtr<_AppointmentItem> associated;
  // The associated appointment comes back typed, so get_MeetingStatus works on it directly.
  ASSERT_EQ(meeting->GetAssociatedAppointment(VARIANT_TRUE, associated.put()), S_OK);
  EXPECT_TRUE(addedToCalendar);
  OlMeetingStatus status = olNonMeeting;
  ASSERT_TRUE(associated);
  EXPECT_EQ(associated->get_MeetingStatus(&status), S_OK);
  EXPECT_EQ(status, olMeetingReceived);
}

TEST(ComLateBinding, CommandBarButtonsAreBuiltAndSetByName) {
  // The button answers two kinds, so one object can be queried as a button and also as a control.
  auto button = MakeComObject<NamedObject>(std::vector<IID>{IID__CommandBarButton, IID_CommandBarControl});
  for (const char* name : {"Caption", "TooltipText", "Visible", "Enabled", "Style", "Mask"}) button->Settable(name);
  // Picture accepts only a PutRef, so put_Picture has to go out as DISPATCH_PROPERTYPUTREF.
  button->Settable("Picture", true);  // an object property set by reference only
  auto controls = MakeComObject<NamedObject>();
  std::vector<VARTYPE> addTypes;
  controls->Member("Add", [&, button](WORD, DISPPARAMS* p, VARIANT* r) {
    // Records the VARTYPE of each argument in call order. The test expects Type first and
    // Temporary last.
    for (UINT i = 0; p && i < p->cArgs; ++i) addTypes.push_back(DispArg(p, i)->vt);
    Hand(r, button.get());
    return S_OK;
  });
  auto bar = MakeComObject<NamedObject>();
  bar->Value("Controls", ComVariant::Dispatch(controls.get()));
  bar->Settable("Visible");
  auto bars = MakeComObject<NamedObject>(std::vector<IID>{IID__CommandBars});
  std::string barName;
  bars->Member("Add", [&, bar](WORD, DISPPARAMS* p, VARIANT* r) {
    if (!DispArgString(p, 0, barName)) return DISP_E_TYPEMISMATCH;
    // The third argument, MenuBar, was passed empty. It must arrive as VT_ERROR holding
    // DISP_E_PARAMNOTFOUND, which is how a missing optional argument is sent.
    const VARIANT* menuBar = DispArg(p, 2);
    if (!menuBar || menuBar->vt != VT_ERROR || menuBar->scode != DISP_E_PARAMNOTFOUND) return DISP_E_TYPEMISMATCH;
    Hand(r, bar.get());
    return S_OK;
  });

  auto commandBars = LateBoundQuery<_CommandBars>(bars.get());
  ASSERT_TRUE(commandBars);
  ComPtr<CommandBar> added;
  ASSERT_EQ(commandBars->Add(*ComVariant::String("Lumen Calendar").get(), *ComVariant::Int(msoBarTop).get(),
                             *ComVariant().get(), *ComVariant::Bool(true).get(), added.put()),
            S_OK);
  // The bar's name arrived as its first argument.
  EXPECT_EQ(barName, "Lumen Calendar");
  ASSERT_EQ(added->put_Visible(VARIANT_TRUE), S_OK);
  EXPECT_EQ(bar->set["Visible"].get()->boolVal, VARIANT_TRUE);
  ComPtr<CommandBarControls> barControls;
  ASSERT_EQ(added->get_Controls(barControls.put()), S_OK);
  ComPtr<CommandBarControl> control;
  ASSERT_EQ(barControls->Add(*ComVariant::Int(msoControlButton).get(), *ComVariant().get(), *ComVariant().get(),
                             *ComVariant().get(), *ComVariant::Bool(true).get(), control.put()),
            S_OK);
  // Omitted arguments travel as missing ones.
  EXPECT_EQ(addTypes, (std::vector<VARTYPE>{VT_I4, VT_ERROR, VT_ERROR, VT_ERROR, VT_BOOL}));
  ComPtr<_CommandBarButton> asButton = control.As<_CommandBarButton>();
  ASSERT_TRUE(asButton);
  // Querying the button adapter back for CommandBarControl gives the same pointer the control
  // query gave.
  EXPECT_EQ(asButton.As<CommandBarControl>().get(), control.get());

  EXPECT_EQ(control->put_Caption(ComBstr("Schedule Meeting").get()), S_OK);
  EXPECT_EQ(control->put_Enabled(VARIANT_FALSE), S_OK);
  EXPECT_EQ(asButton->put_Style(msoButtonIconAndCaption), S_OK);
  auto picture = MakeComObject<NamedObject>();
  // The IDispatch-only object is passed as the picture. The test then checks that the very same
  // pointer was stored by reference.
  EXPECT_EQ(asButton->put_Picture(reinterpret_cast<IPictureDisp*>(picture.get())), S_OK);
  // A null picture is refused with E_INVALIDARG.
  EXPECT_EQ(asButton->put_Picture(nullptr), E_INVALIDARG);
  EXPECT_EQ(BstrToUtf8(button->set["Caption"].get()->bstrVal), "Schedule Meeting");
  EXPECT_EQ(button->set["Enabled"].get()->boolVal, VARIANT_FALSE);
  EXPECT_EQ(button->set["Style"].get()->lVal, msoButtonIconAndCaption);
  ASSERT_EQ(button->set.count("ref:Picture"), 1u);
  EXPECT_EQ(button->set["ref:Picture"].get()->pdispVal, static_cast<IDispatch*>(picture.get()));
}

// The host's side of one connection: keeps the receiver and calls it as the
// mail client does.
class HostPoint final : public ComObject<IConnectionPoint> {
 public:
  explicit HostPoint(const IID& iid) : m_iid(iid) {}
  ComPtr<IDispatch> receiver;
  HRESULT STDMETHODCALLTYPE GetConnectionInterface(IID* p) override {
    if (!p) return E_POINTER;
    *p = m_iid;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE GetConnectionPointContainer(IConnectionPointContainer** pp) override {
    if (pp) *pp = nullptr;
    return E_NOTIMPL;
  }
  // Connects a single receiver. A second Advise would replace the first.
  HRESULT STDMETHODCALLTYPE Advise(IUnknown* sink, DWORD* cookie) override {
    if (!sink || !cookie) return E_POINTER;
    // The mail client asks for its event interface.
    if (FAILED(sink->QueryInterface(m_iid, receiver.put_void()))) return CONNECT_E_CANNOTCONNECT;
    *cookie = 42;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE Unadvise(DWORD cookie) override {
    // Only the matching cookie, and only while a receiver is connected, disconnects.
    if (cookie != 42 || !receiver) return CONNECT_E_NOCONNECTION;
    receiver = nullptr;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE EnumConnections(IEnumConnections** pp) override {
    if (pp) *pp = nullptr;
    return E_NOTIMPL;
  }
  // IDispatch takes arguments in reverse order, so `args` in call order {a, b} goes out as rgvarg
  // {b, a}. The VARIANTs are shallow copies; the ComVariants in `args` keep ownership until Fire
  // returns.
  HRESULT Fire(DISPID id, std::vector<ComVariant> args) {
    std::vector<VARIANT> reversed(args.size());
    for (std::size_t i = 0; i < args.size(); ++i) reversed[args.size() - 1 - i] = *args[i].get();
    DISPPARAMS params{reversed.empty() ? nullptr : reversed.data(), nullptr, static_cast<UINT>(reversed.size()), 0};
    // No result and no EXCEPINFO are passed. Advise must have succeeded first, or receiver is
    // null.
    return receiver->Invoke(id, IID_NULL, LOCALE_USER_DEFAULT, DISPATCH_METHOD, &params, nullptr, nullptr, nullptr);
  }

 private:
  IID m_iid;
};

class HostSource final : public ComObject<IDispatch, IConnectionPointContainer> {
 public:
  // One connection point, for the single event IID given.
  explicit HostSource(const IID& iid) : point(MakeComObject<HostPoint>(iid)) {}
  ComPtr<HostPoint> point;
  HRESULT STDMETHODCALLTYPE GetTypeInfoCount(UINT* n) override {
    if (!n) return E_POINTER;
    *n = 0;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE GetTypeInfo(UINT, LCID, ITypeInfo** pp) override {
    if (pp) *pp = nullptr;
    return E_NOTIMPL;
  }
  // The source has no members by name; the test only uses its connection point.
  HRESULT STDMETHODCALLTYPE GetIDsOfNames(REFIID, LPOLESTR*, UINT, LCID, DISPID*) override {
    return DISP_E_UNKNOWNNAME;
  }
  HRESULT STDMETHODCALLTYPE Invoke(DISPID, REFIID, LCID, WORD, DISPPARAMS*, VARIANT*, EXCEPINFO*, UINT*) override {
    return DISP_E_MEMBERNOTFOUND;
  }
  HRESULT STDMETHODCALLTYPE EnumConnectionPoints(IEnumConnectionPoints** pp) override {
    if (pp) *pp = nullptr;
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE FindConnectionPoint(REFIID riid, IConnectionPoint** pp) override {
    if (!pp) return E_POINTER;
    *pp = nullptr;
    IID iid{};
    point->GetConnectionInterface(&iid);
    // Any IID other than the point's own interface has no connection point.
    if (riid != iid) return CONNECT_E_NOCONNECTION;
    *pp = point.get();
    (*pp)->AddRef();
    return S_OK;
  }

 protected:
  // Answers IID__Items with its IDispatch, so LateBoundQuery can wrap the source as an _Items.
  bool QueryExtra(REFIID riid, void** ppv) override {
    if (riid != IID__Items) return false;
    *ppv = static_cast<IDispatch*>(this);
    return true;
  }
};

TEST(ComEventSink, AnswersTheHostsInvokeWithTheEventDispidsThroughAnAdapter) {
  auto source = MakeComObject<HostSource>(IID_ItemsEvents);
  ComPtr<_Items> items = LateBoundQuery<_Items>(static_cast<IDispatch*>(source.get()));
  ASSERT_TRUE(items);
  std::vector<std::pair<DISPID, IDispatch*>> seen;
  bool fail = false;
  // The handler gets the event's DISPID and the DISPPARAMS. Argument 0 is the changed item.
  EventSink sink(IID_ItemsEvents, [&](DISPID id, DISPPARAMS* p) {
    if (fail) throw std::runtime_error("handler failed");
    IDispatch* item = nullptr;
    DispArgDispatch(p, 0, &item);
    seen.emplace_back(id, item);
  });
  // The sink reaches the mail client's own connection point through the adapter.
  ASSERT_EQ(sink.Connect(items.get()), S_OK);
  ASSERT_TRUE(source->point->receiver);
  ComPtr<NamedObject> appointment = Appointment();
  EXPECT_EQ(source->point->Fire(DISPID_ITEMSEVENTS_ITEMCHANGE, {ComVariant::Dispatch(appointment.get())}), S_OK);
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].first, DISPID_ITEMSEVENTS_ITEMCHANGE);
  EXPECT_EQ(seen[0].second, static_cast<IDispatch*>(appointment.get()));

  // Bad calls and a failing handler come back as results, never as a throw.
  IDispatch* receiver = source->point->receiver.get();
  // Null DISPPARAMS is refused with E_INVALIDARG, and the handler is not called.
  EXPECT_EQ(receiver->Invoke(DISPID_ITEMSEVENTS_ITEMCHANGE, IID_NULL, 0, DISPATCH_METHOD, nullptr, nullptr, nullptr,
                             nullptr),
            E_INVALIDARG);
  fail = true;
  // The handler's exception is caught at the COM boundary and reported as DISP_E_EXCEPTION.
  EXPECT_EQ(source->point->Fire(DISPID_ITEMSEVENTS_ITEMCHANGE, {ComVariant::Dispatch(appointment.get())}),
            DISP_E_EXCEPTION);
  fail = false;

  sink.Disconnect();
  // Disconnect unadvised the sink, which cleared the point's receiver.
  EXPECT_FALSE(source->point->receiver);
  // Neither failed call added an entry.
  EXPECT_EQ(seen.size(), 1u);
}

TEST(ComDispatchTable, AThrowingHandlerBecomesAnException) {
  DispatchTable table;
  table.Add("Broken", 1, [](WORD, DISPPARAMS*, VARIANT*) -> HRESULT { throw std::logic_error("broken"); });
  DISPPARAMS none{nullptr, nullptr, 0, 0};
  // The table catches the exception and returns DISP_E_EXCEPTION instead of letting it escape
  // Invoke.
  EXPECT_EQ(table.Invoke(1, DISPATCH_METHOD, &none, nullptr), DISP_E_EXCEPTION);
}

}  // namespace
