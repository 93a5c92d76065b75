#pragma once
// Reads meetings of the service back from mail-client items. A meeting reaches
// the calendar as an invitation whose iCalendar UID is "domain-hostid-eventid";
// the mail client keeps that UID inside the appointment's global appointment
// id, from byte 52 on. Nothing is ever written into an item.
//
// Called on the mail client's UI thread only.

#include <cstdint>
#include <string>
#include <vector>

#include "OutlookHost.h"

enum RecurState : std::int32_t {
  RECUR_NO = 0,   // not recurring
  RECUR_ALL = 1,  // the whole series
  RECUR_ONE = 2,  // one occurrence (or an exception) of a series
};

// One appointment as the add-in sees it. Texts are UTF-8.
struct MeetInfo {
  std::string strDomain;
  std::string strHostId;
  std::string strEventId;
  std::int64_t llStartTime = 0;  // seconds since 1970
  std::string strStartTime;      // "%d-%02d-%02d %02d:%02d:%02d", local wall clock
  std::int32_t nRecurState = RECUR_NO;
  bool bNoEndDate = false;
  bool bCanceled = false;
  std::string strStartDate;         // first day of the series, "yyyy-mm-dd"
  std::string strEndDate;           // last day; empty without end date
  std::string strPatternStartTime;  // daily start, "hh:mm:ss"
  std::string strPatternEndTime;    // daily end; empty without end date
};

// What canModifyConf checks against: the bound account and the deployment's
// two meeting domains.
struct ModifyRules {
  bool accountBound = false;
  std::int32_t userId = -1;
  std::string now;  // the current local time as a date text
  std::string cloudDomainSuffix;
  std::string ownDomainSuffix;
};

// Defaults of the deployment settings "CloudDomainSuffix" and
// "OwnDomainSuffix" (RequestInterfaces.ini, section "Interface").
inline constexpr const char* kDefaultCloudDomainSuffix = "orra.example";
inline constexpr const char* kDefaultOwnDomainSuffix = "tessel.example";

// The item shown in an item window (an _Inspector).
bool readMeetingInfo(IDispatch* pInspector, MeetInfo& info);
// One appointment; true when its UID could be decoded.
bool readMeetInfo(_AppointmentItem* pAppointment, MeetInfo& info);
std::int32_t getRecurrencingState(_AppointmentItem* pAppointment);
// Global appointment id (hex text) -> domain, host id, event id.
// 0 on success, -1 odd length, -2 too short, -3 not three parts.
int convertEventIdAndHostId(const std::string& strValue, std::vector<std::string>& parts);
// Whether "Update Meeting" may be offered: a meeting of the service, hosted
// by the bound user, not cancelled and not yet begun (a series: its last
// occurrence not yet begun). The first form asks the platform and the clock.
bool canModifyConf(const MeetInfo& info);
bool canModifyConf(const MeetInfo& info, const ModifyRules& rules);
// The user's answer to a received meeting: 1 accepted, 0 declined, -1 other.
int GetConfAnswerStauts(IDispatch* pItem);

// Helpers shared with the add-in's other parts.
// "%d-%02d-%02d %02d:%02d:%02d" of an automation date; empty when it is out of range.
std::string FormatDateText(DATE date);
// The current local time as a date text.
std::string NowDateText();
// The decimal number a text starts with (blanks and a sign allowed), 0 when none;
// saturates at the 64-bit range.
std::int64_t LeadingInt64(const std::string& text);
// The rules of this deployment and user, now.
ModifyRules CurrentModifyRules();
