// The in-memory host objects built on the component-object base.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ComSupport.h"
#include "OutlookHost.h"
#include "OutlookModel.h"

namespace {

using namespace simoutlook;

// Item-change events carry the changed item as argument 0; after Disconnect nothing is delivered
// and the source lists no sinks.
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
  // Items has connection points but not for application events; an appointment has none at all,
  // hence the two different errors.
  EXPECT_EQ(wrong.Connect(items.As<IUnknown>().get()), CONNECT_E_NOCONNECTION);
  EXPECT_EQ(wrong.Connect(appointment.get()), E_NOINTERFACE);
}

// The sink destroys itself inside its own handler; the first send is cancelled through the
// by-reference argument 1, and the second send finds no receiver and returns false.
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

TEST(OutlookModel, MakeDateGivesAutomationDates) {
  // Automation dates count days from 1899-12-30 with the hour as a fraction: 46082 days plus 9/24
  // = 0.375.
  EXPECT_DOUBLE_EQ(MakeDate(2026, 3, 1, 9), 46082.375);
  // Before the epoch the fraction still adds to the magnitude: one day back and 6 hours gives -1 -
  // 0.25 = -1.25.
  EXPECT_DOUBLE_EQ(MakeDate(1899, 12, 29, 6), -1.25);
}

TEST(OutlookModel, InvitationAddsItsAppointmentToTheCalendarOnce) {
  auto calendar = MakeComObject<SimItems>();
  auto meeting = MakeComObject<SimMeetingItem>();
  meeting->appointment = MakeComObject<SimAppointment>();
  meeting->calendar = calendar;
  ComPtr<_AppointmentItem> first, second;
  // Passing VARIANT_FALSE returns the appointment without adding it to the calendar.
  ASSERT_EQ(meeting->GetAssociatedAppointment(VARIANT_FALSE, first.put()), S_OK);
  EXPECT_EQ(calendar->items.size(), 0u);
  ASSERT_EQ(meeting->GetAssociatedAppointment(VARIANT_TRUE, first.put()), S_OK);
  // A second add returns the same object and does not add a second calendar item.
  ASSERT_EQ(meeting->GetAssociatedAppointment(VARIANT_TRUE, second.put()), S_OK);
  EXPECT_EQ(first.get(), second.get());
  EXPECT_EQ(calendar->items.size(), 1u);
}

TEST(OutlookModel, GlobalAppointmentIdCarriesTheUidFromByte52) {
  const std::string hex = GlobalAppointmentIdFromUid("svc.example-12345-678");
  // The id is 52 header bytes, the 21 uid bytes and a terminating zero byte, so 74 bytes give 148
  // hex digits.
  ASSERT_EQ(hex.size(), (52u + 21u + 1u) * 2u);
  EXPECT_EQ(hex.substr(0, 8), "04000000");
  std::string uid;
  // Reading starts at hex digit 104, which is byte 52, and the i + 2 < size test stops before the
  // final zero byte.
  for (std::size_t i = 104; i + 2 < hex.size(); i += 2) uid += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
  EXPECT_EQ(uid, "svc.example-12345-678");
  EXPECT_EQ(hex.substr(hex.size() - 2), "00");
}

}  // namespace
