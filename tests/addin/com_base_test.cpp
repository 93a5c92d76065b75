// The component-object base and the in-memory host objects built on it.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ComSupport.h"
#include "OutlookHost.h"
#include "OutlookModel.h"

namespace {

using namespace simoutlook;

TEST(ComGuid, RoundTripsAndRejectsMalformedText) {
  GUID g{};
  ASSERT_TRUE(GuidFromString("{F8880AF7-D574-4586-84DE-6D339EA35296}", g));
  EXPECT_EQ(GuidToString(g), "{F8880AF7-D574-4586-84DE-6D339EA35296}");
  ASSERT_TRUE(GuidFromString("{00063001-0000-0000-c000-000000000046}", g));
  EXPECT_TRUE(g == IID__Application);
  for (const char* bad : {"", "F8880AF7-D574-4586-84DE-6D339EA35296", "{F8880AF7-D574-4586-84DE-6D339EA3529}",
                          "{F8880AF7+D574-4586-84DE-6D339EA35296}", "{G8880AF7-D574-4586-84DE-6D339EA35296}"})
    EXPECT_FALSE(GuidFromString(bad, g)) << bad;
}

TEST(ComBstr, KeepsLengthEmbeddedNulsAndNullIsEmpty) {
  const char16_t text[] = {u'a', 0, u'b'};
  BSTR s = SysAllocStringLen(text, 3);
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(SysStringLen(s), 3u);
  EXPECT_EQ(s[3], 0);
  SysFreeString(s);
  EXPECT_EQ(SysStringLen(nullptr), 0u);
  EXPECT_EQ(ComBstr("日历").Text(), u"日历");
  EXPECT_EQ(ComBstr(u"Tessel日历").Utf8(), "Tessel日历");
  EXPECT_EQ(ComBstr().Utf8(), "");
}

// Counts its own destruction, to see references come and go.
class Probe final : public DispatchFromTable<ComObject<_MailItem>> {
 public:
  explicit Probe(int* destroyed) : m_destroyed(destroyed) {
    m_dispatch.Add("Echo", 7, [](WORD, DISPPARAMS* p, VARIANT* r) {
      std::string s;
      if (!DispArgString(p, 0, s)) return DISP_E_TYPEMISMATCH;
      if (r) {
        r->vt = VT_BSTR;
        r->bstrVal = ComBstr(s + s).Detach();
      }
      return S_OK;
    });
  }
  ~Probe() override { ++*m_destroyed; }

 private:
  int* m_destroyed;
};

TEST(ComObject, QueryInterfaceAndReferenceCounts) {
  int destroyed = 0;
  {
    ComPtr<Probe> probe = MakeComObject<Probe>(&destroyed);
    EXPECT_EQ(probe->RefCount(), 1u);
    auto unk = probe.As<IUnknown>();
    auto disp = probe.As<IDispatch>();  // the dual interface's IDispatch
    auto mail = ComQuery<_MailItem>(disp.get());
    ASSERT_TRUE(unk && disp && mail);
    EXPECT_EQ(probe->RefCount(), 4u);
    EXPECT_FALSE(probe.As<_AppointmentItem>());
    void* out = reinterpret_cast<void*>(1);
    EXPECT_EQ(probe->QueryInterface(IID__Inspector, &out), E_NOINTERFACE);
    EXPECT_EQ(out, nullptr);
    EXPECT_EQ(probe->QueryInterface(IID_IUnknown, nullptr), E_POINTER);
    // Identity: IUnknown is the same pointer from every interface.
    EXPECT_EQ(ComQuery<IUnknown>(mail.get()).get(), unk.get());
  }
  EXPECT_EQ(destroyed, 1);
}

TEST(ComVariant, CopyOwnsStringsAndReferences) {
  int destroyed = 0;
  {
    ComPtr<Probe> probe = MakeComObject<Probe>(&destroyed);
    ComVariant a = ComVariant::Dispatch(probe.get());
    EXPECT_EQ(probe->RefCount(), 2u);
    ComVariant b = a;
    EXPECT_EQ(probe->RefCount(), 3u);
    b = ComVariant::String("x");
    EXPECT_EQ(probe->RefCount(), 2u);
    ComVariant c = b;
    EXPECT_NE(c.get()->bstrVal, b.get()->bstrVal);
    EXPECT_EQ(BstrToUtf8(c.get()->bstrVal), "x");
  }
  EXPECT_EQ(destroyed, 1);
}

TEST(ComDispatch, NamesIgnoreCaseAndCallsReachTheHandler) {
  int destroyed = 0;
  auto probe = MakeComObject<Probe>(&destroyed);
  ComVariant result;
  ASSERT_EQ(DispatchCall(probe.get(), "eCHO", DISPATCH_METHOD, {ComVariant::String("ab")}, result.get()), S_OK);
  ASSERT_EQ(result.vt(), VT_BSTR);
  EXPECT_EQ(BstrToUtf8(result.get()->bstrVal), "abab");
  EXPECT_EQ(DispatchCall(probe.get(), "Missing", DISPATCH_METHOD, {}), DISP_E_UNKNOWNNAME);
  EXPECT_EQ(DispatchCall(probe.get(), "Echo", DISPATCH_METHOD, {ComVariant::Int(1)}), DISP_E_TYPEMISMATCH);
  EXPECT_EQ(probe->Invoke(99, IID_NULL, 0, DISPATCH_METHOD, nullptr, nullptr, nullptr, nullptr),
            DISP_E_MEMBERNOTFOUND);
}

struct DateCase {
  DATE value;
  int y, mo, d, h, mi, s;
};

TEST(ComDate, SplitsAutomationDatesAsTheSystemDoes) {
  const DateCase cases[] = {
      {0.0, 1899, 12, 30, 0, 0, 0},
      {2.5, 1900, 1, 1, 12, 0, 0},
      {-1.25, 1899, 12, 29, 6, 0, 0},
      {46082.375, 2026, 3, 1, 9, 0, 0},
      {46082.0 + 86399.6 / 86400.0, 2026, 3, 2, 0, 0, 0},  // rounds into the next day
      {2958465.0, 9999, 12, 31, 0, 0, 0},
  };
  for (const DateCase& c : cases) {
    SYSTEMTIME st{};
    ASSERT_NE(VariantTimeToSystemTime(c.value, &st), 0) << c.value;
    EXPECT_EQ(st.wYear, c.y) << c.value;
    EXPECT_EQ(st.wMonth, c.mo) << c.value;
    EXPECT_EQ(st.wDay, c.d) << c.value;
    EXPECT_EQ(st.wHour, c.h) << c.value;
    EXPECT_EQ(st.wMinute, c.mi) << c.value;
    EXPECT_EQ(st.wSecond, c.s) << c.value;
  }
  SYSTEMTIME st{};
  EXPECT_EQ(VariantTimeToSystemTime(3e6, &st), 0);
  EXPECT_EQ(VariantTimeToSystemTime(-7e5, &st), 0);
  EXPECT_DOUBLE_EQ(MakeDate(2026, 3, 1, 9), 46082.375);
  EXPECT_DOUBLE_EQ(MakeDate(1899, 12, 29, 6), -1.25);
  st = SYSTEMTIME{2026, 2, 0, 29, 0, 0, 0, 0};
  DATE d = 0;
  EXPECT_EQ(SystemTimeToVariantTime(&st, &d), 0);  // not a leap year
}

TEST(ComEvents, SinksReceiveEventsUntilTheyDisconnect) {
  auto items = MakeComObject<SimItems>();
  auto appointment = MakeComObject<SimAppointment>();
  std::vector<IDispatch*> seen;
  EventSink sink(IID_ItemsEvents, [&](DISPID id, DISPPARAMS* p) {
    IDispatch* item = nullptr;
    if (id == DISPID_ITEMSEVENTS_ITEMCHANGE && DispArgDispatch(p, 0, &item)) seen.push_back(item);
  });
  ASSERT_EQ(sink.Connect(items.As<IUnknown>().get()), S_OK);
  EXPECT_TRUE(sink.IsConnected());
  items->FireItemChange(appointment.get());
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0], static_cast<IDispatch*>(appointment.get()));
  sink.Disconnect();
  items->FireItemChange(appointment.get());
  EXPECT_EQ(seen.size(), 1u);
  EXPECT_EQ(items->Events().Count(), 0u);

  // A source without the event interface refuses.
  EventSink wrong(IID_ApplicationEvents, [](DISPID, DISPPARAMS*) {});
  EXPECT_EQ(wrong.Connect(items.As<IUnknown>().get()), CONNECT_E_NOCONNECTION);
  EXPECT_EQ(wrong.Connect(appointment.get()), E_NOINTERFACE);
}

TEST(ComEvents, AReceiverMayDisconnectInsideItsEvent) {
  auto app = MakeComObject<SimApplication>();
  int calls = 0;
  std::unique_ptr<EventSink> sink;
  sink = std::make_unique<EventSink>(IID_ApplicationEvents, [&](DISPID id, DISPPARAMS* p) {
    VARIANT_BOOL* cancel = nullptr;
    ASSERT_EQ(id, DISPID_APPLICATIONEVENTS_ITEMSEND);
    ASSERT_TRUE(DispArgBoolRef(p, 1, &cancel));
    *cancel = VARIANT_TRUE;
    ++calls;
    sink.reset();
  });
  ASSERT_EQ(sink->Connect(app.As<IUnknown>().get()), S_OK);
  auto mail = MakeComObject<SimMailItem>();
  EXPECT_TRUE(app->FireItemSend(mail.get()));
  EXPECT_FALSE(app->FireItemSend(mail.get()));
  EXPECT_EQ(calls, 1);
}

TEST(OutlookModel, InvitationAddsItsAppointmentToTheCalendarOnce) {
  auto calendar = MakeComObject<SimItems>();
  auto meeting = MakeComObject<SimMeetingItem>();
  meeting->appointment = MakeComObject<SimAppointment>();
  meeting->calendar = calendar;
  ComPtr<_AppointmentItem> first, second;
  ASSERT_EQ(meeting->GetAssociatedAppointment(VARIANT_FALSE, first.put()), S_OK);
  EXPECT_EQ(calendar->items.size(), 0u);
  ASSERT_EQ(meeting->GetAssociatedAppointment(VARIANT_TRUE, first.put()), S_OK);
  ASSERT_EQ(meeting->GetAssociatedAppointment(VARIANT_TRUE, second.put()), S_OK);
  EXPECT_EQ(first.get(), second.get());
  EXPECT_EQ(calendar->items.size(), 1u);
}

TEST(OutlookModel, GlobalAppointmentIdCarriesTheUidFromByte52) {
  const std::string hex = GlobalAppointmentIdFromUid("svc.example-12345-678");
  ASSERT_EQ(hex.size(), (52u + 21u + 1u) * 2u);
  EXPECT_EQ(hex.substr(0, 8), "04000000");
  std::string uid;
  for (std::size_t i = 104; i + 2 < hex.size(); i += 2) uid += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
  EXPECT_EQ(uid, "svc.example-12345-678");
  EXPECT_EQ(hex.substr(hex.size() - 2), "00");
}

}  // namespace
