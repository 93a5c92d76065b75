// Reading meetings back from mail-client items, on in-memory items built from
// real iCalendar UIDs.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>
#include <vector>

#include "ItemReader.h"
#include "OutlookModel.h"
#include "PlatformTestLog.h"

namespace {

using namespace simoutlook;
using platformtest::LogCapture;

// Upper-case hex, two digits per byte, high nibble first; the byte 0x1F gives "1F".
std::string Hex(const std::string& bytes) {
  static const char* digits = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : bytes) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

struct ConvertCase {
  std::string name;
  std::string text;
  int result;
  std::vector<std::string> parts;
  std::string logged;
};

// Each case feeds a hex text to convertEventIdAndHostId and checks its return code. The parts are
// checked only on success, and a log line when one is given. The codes are -1 for odd length, -2
// for 51 bytes and -3 for fewer than three parts.
TEST(ItemReaderConvert, DecodesTheUidOrSaysWhyNot) {
  platformtest::LogFolder();
  // A 52-byte prefix for the cases whose hex is built by hand, placed ahead of the UID text.
  const std::string header(52, '\x01');
  // A lower-cased copy, to check that hex digits a to f are read like A to F.
  std::string lower = GlobalAppointmentIdFromUid("svc.example-1-2");
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  // With hyphens in the domain, the last two hyphens separate host and event id, so "a-b-c-d"
  // splits into "a-b", "c" and "d".
  const std::vector<ConvertCase> cases = {
      {"odd length", std::string(103, 'A'), -1, {}, "strValue.length should be paired! [103]"},
      {"51 bytes", std::string(102, 'A'), -2, {}, "---error: k=51,posLen=36!"},
      {"three parts", GlobalAppointmentIdFromUid("svc.example-12345-678"), 0, {"svc.example", "12345", "678"},
       "域名-hostID-eventID:svc.example-12345-678"},
      {"hyphens in the domain", GlobalAppointmentIdFromUid("a-b-c-d"), 0, {"a-b", "c", "d"}, "[2]:d"},
      {"two parts", GlobalAppointmentIdFromUid("12345-678"), -3, {}, "[12345-678]can't split 3 parts"},
      {"empty host id", GlobalAppointmentIdFromUid("a--7"), 0, {"a", "", "7"}, "[1]:"},
      {"lower-case hex", lower, 0, {"svc.example", "1", "2"}, ""},
      // G0 is 16*16 modulo 256 = 0: the UID ends right there.
      {"G0 gives a NUL", Hex(header + "d-1-2") + "G0" + Hex("9"), 0, {"d", "1", "2"}, ""},
      {"no NUL at the end", Hex(header + "x-5-6"), 0, {"x", "5", "6"}, ""},
  };
  for (const ConvertCase& c : cases) {
    LogCapture log;
    // Seeded with a stale entry, so a success must replace the vector's contents and not append to
    // them.
    std::vector<std::string> parts{"stale"};
    EXPECT_EQ(convertEventIdAndHostId(c.text, parts), c.result) << c.name;
    if (c.result == 0) {
      EXPECT_EQ(parts, c.parts) << c.name;
    }
    if (!c.logged.empty()) {
      EXPECT_TRUE(log.Has(c.logged)) << c.name << "\n" << log.Text();
    }
  }
}

// Builds an appointment whose id is encoded from the given UID, with its start and status; the
// status defaults to a received meeting.
ComPtr<SimAppointment> Appointment(const std::string& uid, DATE start, OlMeetingStatus status = olMeetingReceived) {
  auto a = MakeComObject<SimAppointment>();
  a->globalAppointmentId = GlobalAppointmentIdFromUid(uid);
  a->start = start;
  a->meetingStatus = status;
  return a;
}

// A time zone for the test's duration: one with daylight saving, so that
// summer and winter starts can be told apart.
class ScopedTimeZone {
 public:
  // Keeps any previous TZ, then sets the new zone and calls tzset so the C library's local-time
  // conversions follow it at once.
  explicit ScopedTimeZone(const char* tz) {
    if (const char* old = std::getenv("TZ")) m_old = old;
    ::setenv("TZ", tz, 1);
    ::tzset();
  }
  // Puts back the old TZ, or removes TZ if there was none, and calls tzset again so later tests
  // see the process's own zone.
  ~ScopedTimeZone() {
    if (m_old) ::setenv("TZ", m_old->c_str(), 1);
    else ::unsetenv("TZ");
    ::tzset();
  }

 private:
  // Empty when TZ was unset before, which the destructor restores as an unset TZ.
  std::optional<std::string> m_old;
};

// Standard time one hour east of UTC, summer time from the last Sunday of
// March (02:00 becomes 03:00) to the last Sunday of October.
constexpr const char* kZoneWithSummerTime = "CET-1CEST,M3.5.0,M10.5.0/3";
// Standard time is one hour east of UTC, so this is subtracted to turn a wall clock read as
// standard time into UTC seconds.
constexpr std::int64_t kStandardOffset = 3600;

// The wall clock read as standard time of that zone, computed from the
// calendar alone.
std::int64_t AsStandardTime(int y, unsigned mo, unsigned d, int h, int mi, int s) {
  using namespace std::chrono;
  const sys_days date{year{y} / month{mo} / day{d}};
  // sys_days counts days since 1970-01-01. 2026-03-01 is day 20513, so 09:00 gives 20513*86400 +
  // 32400 - 3600 = 1772352000, the number SingleMeeting checks.
  return date.time_since_epoch().count() * 86400LL + h * 3600LL + mi * 60LL + s - kStandardOffset;
}

// Every case expects the wall clock minus exactly one hour, even in summer. The skipped spring
// hour and the doubled autumn hour must each still give one defined value.
TEST(ItemReaderRead, StartTimeIsTheWallClockReadAsStandardTime) {
  ScopedTimeZone zone(kZoneWithSummerTime);
  const struct {
    const char* name;
    int y, mo, d, h, mi;
  } cases[] = {
      {"winter", 2026, 1, 15, 9, 0},
      {"summer", 2026, 7, 1, 9, 0},  // not an hour earlier, as summer time would give
      {"in the spring gap", 2026, 3, 29, 2, 30},  // a value of its own, never 0 (the whole series)
      {"the hour after the gap", 2026, 3, 29, 3, 30},
      {"autumn, twice on the clock", 2026, 10, 25, 2, 30},
  };
  for (const auto& c : cases) {
    auto a = Appointment("svc.example-12345-678", MakeDate(c.y, c.mo, c.d, c.h, c.mi, 0));
    MeetInfo info;
    ASSERT_TRUE(readMeetInfo(a.get(), info)) << c.name;
    EXPECT_EQ(info.llStartTime, AsStandardTime(c.y, c.mo, c.d, c.h, c.mi, 0)) << c.name;
    char text[32];
    // The text form must repeat the wall clock unchanged, as YYYY-MM-DD HH:MM:SS with zero
    // padding.
    std::snprintf(text, sizeof text, "%d-%02d-%02d %02d:%02d:00", c.y, c.mo, c.d, c.h, c.mi);
    EXPECT_EQ(info.strStartTime, text) << c.name;
  }
}

TEST(ItemReaderRead, SingleMeeting) {
  ScopedTimeZone zone(kZoneWithSummerTime);
  auto a = Appointment("svc.example-12345-678", MakeDate(2026, 3, 1, 9, 0, 0));
  LogCapture log;
  MeetInfo info;
  ASSERT_TRUE(readMeetInfo(a.get(), info));
  EXPECT_EQ(info.strDomain, "svc.example");
  EXPECT_EQ(info.strHostId, "12345");
  EXPECT_EQ(info.strEventId, "678");
  EXPECT_EQ(info.strStartTime, "2026-03-01 09:00:00");
  EXPECT_EQ(info.llStartTime, AsStandardTime(2026, 3, 1, 9, 0, 0));
  EXPECT_EQ(info.llStartTime, 1772352000);  // 2026-03-01 08:00:00 UTC
  EXPECT_EQ(info.nRecurState, RECUR_NO);
  EXPECT_FALSE(info.bCanceled);
  EXPECT_TRUE(log.Has("readMeetInfo() eStatus[3] bCanceled[false]!"));
  // The expected line stops at the bracket, so the rest of that log line is not pinned.
  EXPECT_TRUE(log.Has("readMeetInfo() 2 strHostId[12345] strEventId[678] strStartTime[2026-03-01 09:00:00]["));
  EXPECT_FALSE(log.Has("bIsRecurring"));
}

// An invitation's UID is logged as received: line breaks in it must not
// start lines of their own in the plugin log.
TEST(ItemReaderRead, AUidWithLineBreaksStaysOnItsLogLines) {
  // Shaped like a log line's own header. Placed after a CR LF in the UID, it would stand as a line
  // of its own if the UID were logged raw.
  const std::string forged = "00:00:00.000,0x00000000,04,Connect.cpp[1]\tforged";
  auto a = Appointment("svc.example-12345-678\r\n" + forged, MakeDate(2026, 3, 1, 9, 0, 0));
  LogCapture log;
  MeetInfo info;
  ASSERT_TRUE(readMeetInfo(a.get(), info));
  // The parsed event id keeps the raw CR LF. Only the log shows it escaped as \r\n, with the tab
  // as \t.
  EXPECT_EQ(info.strEventId, "678\r\n" + forged) << "the value itself is kept";
  EXPECT_TRUE(log.Has("域名-hostID-eventID:svc.example-12345-678\\r\\n"
                      "00:00:00.000,0x00000000,04,Connect.cpp[1]\\tforged"))
      << log.Text();
  // Nowhere in the log may a real line break be directly followed by the forged text.
  EXPECT_EQ(log.Text().find("\n" + forged), std::string::npos) << log.Text();
}

// A cancelled series master. The pattern's dates come back as date strings and its times as time
// strings. With noEndDate set, the end date and end time come back empty.
TEST(ItemReaderRead, SeriesWithAndWithoutEndDate) {
  auto a = Appointment("svc.example-1-2", MakeDate(2026, 6, 1, 10, 0, 0), olMeetingCanceled);
  a->isRecurring = true;
  a->recurrenceState = olApptMaster;
  a->pattern = MakeComObject<SimRecurrencePattern>();
  a->pattern->occurrences = 30;
  a->pattern->patternStartDate = MakeDate(2026, 6, 1);
  a->pattern->patternEndDate = MakeDate(2026, 6, 30);
  // The pattern's times sit on 1899-12-30, the zero day of the DATE type, so only the time of day
  // counts. The log shows the full stamp while the fields keep only HH:MM:SS.
  a->pattern->startTime = MakeDate(1899, 12, 30, 10, 0, 0);
  a->pattern->endTime = MakeDate(1899, 12, 30, 11, 30, 0);
  LogCapture log;
  MeetInfo info;
  ASSERT_TRUE(readMeetInfo(a.get(), info));
  EXPECT_TRUE(info.bCanceled);
  EXPECT_EQ(info.nRecurState, RECUR_ALL);
  EXPECT_EQ(info.strStartDate, "2026-06-01");
  EXPECT_EQ(info.strEndDate, "2026-06-30");
  EXPECT_EQ(info.strPatternStartTime, "10:00:00");
  EXPECT_EQ(info.strPatternEndTime, "11:30:00");
  EXPECT_FALSE(info.bNoEndDate);
  EXPECT_TRUE(log.Has("readMeetInfo() eStatus[5] bCanceled[true]!"));
  EXPECT_TRUE(log.Has("getRecurrencingState() st[1] RECUR_ALL"));
  EXPECT_TRUE(log.Has("readMeetInfo() pattern! strStartDate[2026-06-01 00:00:00] strEndDate[2026-06-30 00:00:00] "
                      "strStartTime[1899-12-30 10:00:00] strEndTime[1899-12-30 11:30:00] lOccurrences[30]"));

  a->pattern->noEndDate = true;
  MeetInfo open;
  ASSERT_TRUE(readMeetInfo(a.get(), open));
  EXPECT_TRUE(open.bNoEndDate);
  EXPECT_EQ(open.strEndDate, "");
  EXPECT_EQ(open.strPatternEndTime, "");
  EXPECT_TRUE(log.Has("readMeetInfo() bNoEndDate!"));
}

TEST(ItemReaderRead, FailedReadsAndForeignUids) {
  // A failed read of either the id or the start must make readMeetInfo return false.
  for (const char* read : {"GlobalAppointmentID", "Start"}) {
    auto a = Appointment("svc.example-1-2", MakeDate(2026, 1, 1));
    a->Fail(read);
    MeetInfo info;
    EXPECT_FALSE(readMeetInfo(a.get(), info)) << read;
  }
  auto foreign = MakeComObject<SimAppointment>();
  // A UID not in domain-host-event form. The conversion fails, yet the start time is still read
  // and logged.
  foreign->globalAppointmentId = GlobalAppointmentIdFromUid("040000008200E00074C5B7101A82E008");
  foreign->start = MakeDate(2026, 1, 1, 8);
  LogCapture log;
  MeetInfo info;
  EXPECT_FALSE(readMeetInfo(foreign.get(), info));
  EXPECT_TRUE(log.Has("readMeetInfo() 2 convertEventIdAndHostId failed! strGlAppId["));
  EXPECT_TRUE(log.Has("strStartTime[2026-01-01 08:00:00]"));
}

// A master maps to RECUR_ALL; an occurrence or an exception maps to RECUR_ONE. An unknown value
// such as 9 maps to RECUR_NO with its own "0" log line.
TEST(ItemReaderRead, RecurrenceStates) {
  const struct {
    OlRecurrenceState value;
    std::int32_t state;
    const char* line;
  } cases[] = {
      {olApptNotRecurring, RECUR_NO, "getRecurrencingState() st[0] RECUR_NO"},
      {olApptMaster, RECUR_ALL, "getRecurrencingState() st[1] RECUR_ALL"},
      {olApptOccurrence, RECUR_ONE, "getRecurrencingState() st[2] RECUR_ONE"},
      {olApptException, RECUR_ONE, "getRecurrencingState() st[3] RECUR_ONE"},
      {static_cast<OlRecurrenceState>(9), RECUR_NO, "getRecurrencingState() 0 st[9] RECUR_NO"},
  };
  for (const auto& c : cases) {
    auto a = MakeComObject<SimAppointment>();
    a->recurrenceState = c.value;
    LogCapture log;
    EXPECT_EQ(getRecurrencingState(a.get()), c.state);
    EXPECT_TRUE(log.Has(c.line)) << c.line;
  }
}

// readMeetingInfo is tried on null, on an object that is not an inspector, and on inspectors
// showing no item, a mail, an appointment and an invitation. Only the last two succeed.
TEST(ItemReaderInspector, EveryKindOfItemWindow) {
  LogCapture log;
  MeetInfo info;
  EXPECT_FALSE(readMeetingInfo(nullptr, info));
  EXPECT_TRUE(log.Has("readMeetingInfo() pCtrl == NULL"));

  auto notAnInspector = MakeComObject<SimMailItem>();
  EXPECT_FALSE(readMeetingInfo(notAnInspector.get(), info));
  EXPECT_TRUE(log.Has("readMeetingInfo() Failed to query interface of Outlook::_Inspector"));

  auto empty = MakeComObject<SimInspector>();
  EXPECT_FALSE(readMeetingInfo(empty.get(), info));
  EXPECT_TRUE(log.Has("readMeetingInfo() Failed to get current item of _Inspector"));

  auto mailWindow = MakeComObject<SimInspector>();
  // A mail item as the shown item must be refused, with the mail log line.
  mailWindow->currentItem = ComPtr<IDispatch>(notAnInspector.get());
  EXPECT_FALSE(readMeetingInfo(mailWindow.get(), info));
  EXPECT_TRUE(log.Has("readMeetingInfo() spMailItem!=NULL,  It is a mail!"));

  auto appointmentWindow = MakeComObject<SimInspector>();
  appointmentWindow->currentItem = ComPtr<IDispatch>(Appointment("svc.example-7-8", MakeDate(2026, 1, 2)).get());
  MeetInfo a;
  EXPECT_TRUE(readMeetingInfo(appointmentWindow.get(), a));
  EXPECT_EQ(a.strEventId, "8");
  EXPECT_TRUE(log.Has("readMeetingInfo() spAppointmentItem!=NULL,  It is Appointment!"));

  // An invitation in the mail list: its appointment is put into the calendar and read.
  auto calendar = MakeComObject<SimItems>();
  auto invitation = MakeComObject<SimMeetingItem>();
  invitation->appointment = Appointment("svc.example-7-9", MakeDate(2026, 1, 3));
  invitation->calendar = calendar;
  auto invitationWindow = MakeComObject<SimInspector>();
  invitationWindow->currentItem = ComPtr<IDispatch>(invitation.get());
  MeetInfo m;
  EXPECT_TRUE(readMeetingInfo(invitationWindow.get(), m));
  EXPECT_EQ(m.strEventId, "9");
  // Reading the invitation puts its appointment into the calendar exactly once.
  EXPECT_EQ(calendar->items.size(), 1u);
  EXPECT_TRUE(log.Has("readMeetingInfo() spMeetingItem!=NULL,  It is conf mail!"));

  // If the invitation's appointment cannot be fetched, the read fails.
  invitation->Fail("GetAssociatedAppointment");
  EXPECT_FALSE(readMeetingInfo(invitationWindow.get(), m));
}

struct ModifyCase {
  std::string name;
  MeetInfo info;
  ModifyRules rules;
  bool result;
  std::string logged;
};

// Builds a meeting with only domain, host, start and a fixed event id "1" set; everything else
// keeps its default.
MeetInfo Meeting(const std::string& domain, const std::string& host, const std::string& start) {
  MeetInfo m;
  m.strDomain = domain;
  m.strHostId = host;
  m.strEventId = "1";
  m.strStartTime = start;
  return m;
}

TEST(ItemReaderModify, DecisionTable) {
  // Base rules: a bound account with user id 12345, and "now" one second before the single
  // meeting's start.
  ModifyRules rules;
  rules.accountBound = true;
  rules.userId = 12345;
  rules.now = "2026-03-01 08:59:59";
  rules.cloudDomainSuffix = ".cloud.example";
  rules.ownDomainSuffix = "svc.example";
  // The single meeting's domain ends with the own suffix and its host equals the user id, so it
  // passes every check before the time check.
  const MeetInfo single = Meeting("a.svc.example", "12345", "2026-03-01 09:00:00");

  // Each lambda copies its input, applies one change and returns the copy, leaving the base values
  // untouched for the other cases.
  auto with = [](MeetInfo m, auto change) {
    change(m);
    return m;
  };
  auto rulesWith = [&](auto change) {
    ModifyRules r = rules;
    change(r);
    return r;
  };
  // A series ending 2026-06-30 and starting at 10:00, so its last start is "2026-06-30 10:00:00",
  // as the series cases' log shows.
  MeetInfo series = with(single, [](MeetInfo& m) {
    m.nRecurState = RECUR_ALL;
    m.strEndDate = "2026-06-30";
    m.strPatternStartTime = "10:00:00";
  });

  // The time check is strict: a start equal to "now" already refuses. A cancelled meeting is
  // refused even with a foreign domain. The cloud suffix ignores case, and a domain equal to the
  // own suffix passes while "example" does not. Host ids compare by their leading number, so "" is
  // 0 and "-1x" is -1.
  const std::vector<ModifyCase> cases = {
      {"single, before its start", single, rules, true, "线上B域名:a.svc.example"},
      {"single, at its start", single, rulesWith([](ModifyRules& r) { r.now = "2026-03-01 09:00:00"; }), false, ""},
      {"cancelled", with(single, [](MeetInfo& m) { m.bCanceled = true; m.strDomain = "other"; }), rules, false, ""},
      {"cloud domain, case ignored", with(single, [](MeetInfo& m) { m.strDomain = "X.CLOUD.Example"; }), rules, true,
       "线上A域名:X.CLOUD.Example"},
      {"foreign domain", with(single, [](MeetInfo& m) { m.strDomain = "calendar.other"; }), rules, false,
       "canModifyConf() domainName invalid! [calendar.other]"},
      {"domain equal to the suffix", with(single, [](MeetInfo& m) { m.strDomain = "svc.example"; }), rules, true, ""},
      {"domain shorter than the suffix", with(single, [](MeetInfo& m) { m.strDomain = "example"; }), rules, false,
       "domainName invalid! [example]"},
      {"no account", single, rulesWith([](ModifyRules& r) { r.accountBound = false; }), false,
       "canModifyConf() not BindAccount"},
      {"another host", with(single, [](MeetInfo& m) { m.strHostId = "999"; }), rules, false,
       "canModifyConf() hostid not equals, email's hostid[999], local userid[12345]"},
      {"empty host id is 0", with(single, [](MeetInfo& m) { m.strHostId = ""; }),
       rulesWith([](ModifyRules& r) { r.userId = 0; }), true, ""},
      {"negative user id", with(single, [](MeetInfo& m) { m.strHostId = "-1x"; }),
       rulesWith([](ModifyRules& r) { r.userId = -1; }), true, ""},
      {"series before its last start", series, rulesWith([](ModifyRules& r) { r.now = "2026-06-30 09:59:59"; }), true,
       "period,noEndDate,compare now[2026-06-30 09:59:59] lastBeginTime[2026-06-30 10:00:00] result[-1]"},
      {"series at its last start", series, rulesWith([](ModifyRules& r) { r.now = "2026-06-30 10:00:00"; }), false,
       "result[0]"},
      {"series without end", with(series, [](MeetInfo& m) { m.bNoEndDate = true; }),
       rulesWith([](ModifyRules& r) { r.now = "2030-01-01 00:00:00"; }), true, ""},
      {"one occurrence compares its own start", with(single, [](MeetInfo& m) { m.nRecurState = RECUR_ONE; }), rules,
       true, ""},
  };
  for (const ModifyCase& c : cases) {
    LogCapture log;
    // The log line is checked only for cases that name one.
    EXPECT_EQ(canModifyConf(c.info, c.rules), c.result) << c.name;
    if (!c.logged.empty()) {
      EXPECT_TRUE(log.Has(c.logged)) << c.name << "\n" << log.Text();
    }
  }
}

// For a received meeting, accepted gives 1, declined 0 and tentative -1. Any other meeting status,
// a failed read, a mail item or null all give -1.
TEST(ItemReaderAnswer, ResponseOfAReceivedMeeting) {
  const struct {
    OlMeetingStatus status;
    OlResponseStatus response;
    const char* failRead;
    int result;
    const char* logged;
  } cases[] = {
      {olMeetingReceived, olResponseAccepted, nullptr, 1, nullptr},
      {olMeetingReceived, olResponseDeclined, nullptr, 0, nullptr},
      {olMeetingReceived, olResponseTentative, nullptr, -1, nullptr},
      {olMeeting, olResponseAccepted, nullptr, -1, "GetConfAnswerStauts:: get_MeetingStatus() fail"},
      {olMeetingReceived, olResponseAccepted, "MeetingStatus", -1, "GetConfAnswerStauts:: get_MeetingStatus() fail"},
      {olMeetingReceived, olResponseAccepted, "ResponseStatus", -1, "GetConfAnswerStauts:: get_ResponseStatus() fail"},
  };
  for (const auto& c : cases) {
    auto a = MakeComObject<SimAppointment>();
    a->meetingStatus = c.status;
    a->responseStatus = c.response;
    if (c.failRead) a->Fail(c.failRead);
    LogCapture log;
    EXPECT_EQ(GetConfAnswerStauts(a.get()), c.result);
    if (c.logged) {
      EXPECT_TRUE(log.Has(c.logged)) << c.logged;
    }
  }
  auto mail = MakeComObject<SimMailItem>();
  EXPECT_EQ(GetConfAnswerStauts(mail.get()), -1);
  EXPECT_EQ(GetConfAnswerStauts(nullptr), -1);
}

TEST(ItemReaderHelpers, LeadingNumbers) {
  const struct {
    const char* text;
    std::int64_t value;
  } cases[] = {{"12345", 12345}, {"", 0},  {"abc", 0}, {"42x", 42}, {" -7", -7},
               {"+9", 9},        {"99999999999999999999", INT64_MAX}, {"-99999999999999999999", INT64_MIN}};
  // The expected values: leading space and a sign are read; digits stop at the first other
  // character; no digits give 0; too large a value is held at INT64_MAX or INT64_MIN.
  for (const auto& c : cases) EXPECT_EQ(LeadingInt64(c.text), c.value) << c.text;
}

}  // namespace
