#include "ItemReader.h"

#include <algorithm>
#include <cstdio>
#include <limits>

#include "ComSupport.h"
#include "OutlookLateBound.h"
#include "PluginLog.h"
#include "PluginsPlatform.h"
#include "Text.h"
#include "Time.h"

namespace {

// The UID text starts after the 40-byte header, the marker and the version.
constexpr std::size_t kUidOffset = 52;
// The count that the too-short line reports as the position length.
constexpr int kPosLen = 36;

int HexDigitValue(char c) {
  if (c >= 'A' && c <= 'Z') return c - 55;
  if (c >= 'a' && c <= 'z') return c - 87;
  if (c >= '0' && c <= '9') return c - 48;
  return 0;
}

bool EndsWithNoCase(const std::string& text, const std::string& suffix) {
  if (suffix.empty() || text.size() < suffix.size()) return false;
  return os::EqualsNoCase(std::string_view(text).substr(text.size() - suffix.size()), suffix);
}

int CompareNoCase(const std::string& a, const std::string& b) {
  const std::string la = os::ToLowerAscii(a), lb = os::ToLowerAscii(b);
  return la < lb ? -1 : la > lb ? 1 : 0;
}

// The low 32 bits, as the log lines show them.
long Low32(std::int64_t v) { return static_cast<long>(static_cast<std::int32_t>(static_cast<std::uint32_t>(v))); }

bool StartToUnix(DATE date, std::int64_t& out) {
  SYSTEMTIME st{};
  if (!VariantTimeToSystemTime(date, &st)) return false;
  // Taken as standard time, whatever the date: the client computes the
  // occurrence from this value with the same rule. It also gives every wall
  // clock time a value, a time in the spring gap included.
  return os::StandardLocalToUnix({st.wYear, st.wMonth, st.wDay, st.wHour, st.wMinute, st.wSecond, 0}, out);
}

std::string Head(const std::string& s, std::size_t n) { return s.substr(0, std::min(n, s.size())); }
std::string Tail(const std::string& s, std::size_t n) { return s.size() <= n ? s : s.substr(s.size() - n); }

}  // namespace

std::string FormatDateText(DATE date) {
  SYSTEMTIME st{};
  if (!VariantTimeToSystemTime(date, &st)) return {};
  char buf[64];
  std::snprintf(buf, sizeof buf, "%d-%02d-%02d %02d:%02d:%02d", st.wYear, st.wMonth, st.wDay, st.wHour, st.wMinute,
                st.wSecond);
  return buf;
}

std::string NowDateText() {
  const os::LocalTime t = os::Now();
  char buf[64];
  std::snprintf(buf, sizeof buf, "%d-%02d-%02d %02d:%02d:%02d", t.year, t.month, t.day, t.hour, t.minute, t.second);
  return buf;
}

std::int64_t LeadingInt64(const std::string& text) {
  std::size_t i = 0;
  while (i < text.size() && (text[i] == ' ' || text[i] == '\t')) ++i;
  bool negative = false;
  if (i < text.size() && (text[i] == '-' || text[i] == '+')) negative = text[i++] == '-';
  std::uint64_t value = 0;
  const std::uint64_t limit = negative ? std::uint64_t(std::numeric_limits<std::int64_t>::max()) + 1
                                       : std::uint64_t(std::numeric_limits<std::int64_t>::max());
  for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
    const unsigned digit = static_cast<unsigned>(text[i] - '0');
    if (value > (limit - digit) / 10) {
      value = limit;
      break;
    }
    value = value * 10 + digit;
  }
  if (negative) return value == limit ? std::numeric_limits<std::int64_t>::min() : -static_cast<std::int64_t>(value);
  return static_cast<std::int64_t>(value);
}

bool readMeetingInfo(IDispatch* pCtrl, MeetInfo& info) {
  if (!pCtrl) {
    LOG_ERROR("readMeetingInfo() pCtrl == NULL");
    return false;
  }
  auto inspector = OutlookObject<_Inspector>(pCtrl);
  if (!inspector) {
    LOG_ERROR("readMeetingInfo() Failed to query interface of Outlook::_Inspector");
    return false;
  }
  ComPtr<IDispatch> item;
  if (FAILED(inspector->get_CurrentItem(item.put())) || !item) {
    LOG_ERROR("readMeetingInfo() Failed to get current item of _Inspector");
    return false;
  }
  auto appointment = OutlookObject<_AppointmentItem>(item.get());
  auto mail = OutlookObject<_MailItem>(item.get());
  auto meeting = OutlookObject<_MeetingItem>(item.get());

  bool result = false;
  if (meeting) {
    LOG_INFO("readMeetingInfo() spMeetingItem!=NULL,  It is conf mail!");
    ComPtr<_AppointmentItem> associated;
    if (SUCCEEDED(meeting->GetAssociatedAppointment(VARIANT_TRUE, associated.put())) && associated)
      result = readMeetInfo(associated.get(), info);
  } else if (appointment) {
    LOG_INFO("readMeetingInfo() spAppointmentItem!=NULL,  It is Appointment!");
    result = readMeetInfo(appointment.get(), info);
  }
  if (mail) LOG_INFO("readMeetingInfo() spMailItem!=NULL,  It is a mail!");
  return result;
}

bool readMeetInfo(_AppointmentItem* appointment, MeetInfo& info) {
  if (!appointment) return false;
  OlMeetingStatus status = olNonMeeting;
  appointment->get_MeetingStatus(&status);
  info.bCanceled = status == olMeetingCanceled || status == olMeetingReceivedAndCanceled;
  LOG_INFO("readMeetInfo() eStatus[%d] bCanceled[%s]!", static_cast<int>(status), info.bCanceled ? "true" : "false");

  VARIANT_BOOL recurring = VARIANT_FALSE;
  if (SUCCEEDED(appointment->get_IsRecurring(&recurring)) && recurring != VARIANT_FALSE) {
    LOG_INFO("readMeetInfo() bIsRecurring!");
    info.nRecurState = getRecurrencingState(appointment);
    ComPtr<RecurrencePattern> pattern;
    if (SUCCEEDED(appointment->GetRecurrencePattern(pattern.put())) && pattern) {
      LONG occurrences = 0;
      VARIANT_BOOL noEndDate = VARIANT_FALSE;
      DATE patternEnd = 0, patternStart = 0, endTime = 0, startTime = 0;
      pattern->get_Occurrences(&occurrences);
      pattern->get_NoEndDate(&noEndDate);
      pattern->get_PatternEndDate(&patternEnd);
      pattern->get_PatternStartDate(&patternStart);
      pattern->get_EndTime(&endTime);
      pattern->get_StartTime(&startTime);
      const std::string startDate = FormatDateText(patternStart), endDate = FormatDateText(patternEnd);
      const std::string startText = FormatDateText(startTime), endText = FormatDateText(endTime);
      LOG_INFO("readMeetInfo() pattern! strStartDate[%s] strEndDate[%s] strStartTime[%s] strEndTime[%s] "
               "lOccurrences[%ld]",
               startDate.c_str(), endDate.c_str(), startText.c_str(), endText.c_str(), static_cast<long>(occurrences));
      info.strStartDate = Head(startDate, 10);
      info.strPatternStartTime = Tail(startText, 8);
      if (noEndDate != VARIANT_FALSE) {
        LOG_INFO("readMeetInfo() bNoEndDate!");
        info.bNoEndDate = true;
      } else {
        info.bNoEndDate = false;
        info.strEndDate = Head(endDate, 10);
        info.strPatternEndTime = Tail(endText, 8);
      }
    }
  }

  ComBstr globalId;
  DATE start = 0;
  if (FAILED(appointment->get_GlobalAppointmentID(globalId.put())) || FAILED(appointment->get_Start(&start)))
    return false;
  info.strStartTime = FormatDateText(start);
  std::int64_t seconds = 0;
  info.llStartTime = StartToUnix(start, seconds) ? seconds : 0;

  const std::string strGlAppId = globalId.Utf8();
  std::vector<std::string> parts;
  if (convertEventIdAndHostId(strGlAppId, parts) == 0) {
    info.strDomain = parts[0];
    info.strHostId = parts[1];
    info.strEventId = parts[2];
    LOG_INFO("readMeetInfo() 2 strHostId[%s] strEventId[%s] strStartTime[%s][%ld]", info.strHostId.c_str(),
             info.strEventId.c_str(), info.strStartTime.c_str(), Low32(info.llStartTime));
    return true;
  }
  LOG_INFO("readMeetInfo() 2 convertEventIdAndHostId failed! strGlAppId[%s] strStartTime[%s]", strGlAppId.c_str(),
           info.strStartTime.c_str());
  return false;
}

std::int32_t getRecurrencingState(_AppointmentItem* appointment) {
  OlRecurrenceState st = olApptNotRecurring;
  if (appointment) appointment->get_RecurrenceState(&st);
  const int value = static_cast<int>(st);
  switch (value) {
    case olApptMaster:
      LOG_INFO("getRecurrencingState() st[%d] RECUR_ALL", value);
      return RECUR_ALL;
    case olApptOccurrence:
    case olApptException:
      LOG_INFO("getRecurrencingState() st[%d] RECUR_ONE", value);
      return RECUR_ONE;
    case olApptNotRecurring:
      LOG_INFO("getRecurrencingState() st[%d] RECUR_NO", value);
      return RECUR_NO;
    default:
      LOG_INFO("getRecurrencingState() 0 st[%d] RECUR_NO", value);
      return RECUR_NO;
  }
}

int convertEventIdAndHostId(const std::string& strValue, std::vector<std::string>& parts) {
  if (strValue.size() % 2 != 0) {
    LOG_ERROR("convertEventIdAndHostId(%s) ---error: strValue.length should be paired! [%d]", strValue.c_str(),
              static_cast<int>(strValue.size()));
    return -1;
  }
  std::string bytes;
  bytes.reserve(strValue.size() / 2);
  for (std::size_t i = 0; i < strValue.size(); i += 2)
    bytes.push_back(static_cast<char>((HexDigitValue(strValue[i]) * 16 + HexDigitValue(strValue[i + 1])) & 0xFF));
  if (bytes.size() < kUidOffset) {
    LOG_ERROR("convertEventIdAndHostId(%s) ---error: k=%d,posLen=%d!", strValue.c_str(),
              static_cast<int>(bytes.size()), kPosLen);
    return -2;
  }
  std::string raw = bytes.substr(kUidOffset);
  raw = raw.substr(0, raw.find('\0'));
  // The UID is in the system's ANSI code page.
  std::string uid = raw.empty() ? std::string() : os::AnsiToUtf8(raw).value_or(std::string());
  if (uid.empty() && !raw.empty()) uid = os::Utf16ToUtf8Lossy(os::Utf8ToUtf16Lossy(raw));

  LOG_INFO("域名-hostID-eventID:%s", uid.c_str());
  parts.clear();
  std::string rest = uid;
  for (int i = 0; i < 2; ++i) {
    const std::size_t hyphen = rest.rfind('-');
    if (hyphen == std::string::npos) break;
    parts.push_back(rest.substr(hyphen + 1));
    rest.erase(hyphen);
  }
  parts.push_back(rest);
  std::reverse(parts.begin(), parts.end());
  for (std::size_t i = 0; i < parts.size(); ++i)
    LOG_INFO("解析:域名-hostID-eventID[%d]:%s", static_cast<int>(i), parts[i].c_str());
  if (parts.size() != 3) {
    LOG_ERROR("convertEventIdAndHostId() ---error: [%s]can't split 3 parts", uid.c_str());
    return -3;
  }
  return 0;
}

ModifyRules CurrentModifyRules() {
  CPluginsPlatform& platform = CPluginsPlatform::GetPlatform();
  ModifyRules rules;
  rules.accountBound = platform.IsAccountBound();
  rules.userId = platform.GetUserID();
  rules.now = NowDateText();
  CInterfaceFile& file = platform.GetServerHelper().GetInterfaceFile();
  rules.cloudDomainSuffix = file.ReadString("Interface", "CloudDomainSuffix", kDefaultCloudDomainSuffix);
  rules.ownDomainSuffix = file.ReadString("Interface", "OwnDomainSuffix", kDefaultOwnDomainSuffix);
  return rules;
}

bool canModifyConf(const MeetInfo& info) {
  if (info.bCanceled) return false;  // no need to read the settings
  return canModifyConf(info, CurrentModifyRules());
}

bool canModifyConf(const MeetInfo& info, const ModifyRules& rules) {
  if (info.bCanceled) return false;
  if (EndsWithNoCase(info.strDomain, rules.cloudDomainSuffix)) {
    LOG_INFO("线上A域名:%s", info.strDomain.c_str());
  } else if (EndsWithNoCase(info.strDomain, rules.ownDomainSuffix)) {
    LOG_INFO("线上B域名:%s", info.strDomain.c_str());
  } else {
    LOG_ERROR("canModifyConf() domainName invalid! [%s]", info.strDomain.c_str());
    return false;
  }
  if (!rules.accountBound) {
    LOG_ERROR("canModifyConf() not BindAccount");
    return false;
  }
  if (LeadingInt64(info.strHostId) != static_cast<std::int64_t>(rules.userId)) {
    LOG_ERROR("canModifyConf() hostid not equals, email's hostid[%s], local userid[%d]", info.strHostId.c_str(),
              rules.userId);
    return false;
  }
  if (info.nRecurState != RECUR_ALL) return CompareNoCase(rules.now, info.strStartTime) < 0;
  if (info.bNoEndDate) return true;
  const std::string lastBeginTime = info.strEndDate + " " + info.strPatternStartTime;
  const int result = CompareNoCase(rules.now, lastBeginTime);
  LOG_INFO("period,noEndDate,compare now[%s] lastBeginTime[%s] result[%d]", rules.now.c_str(), lastBeginTime.c_str(),
           result);
  return result < 0;
}

int GetConfAnswerStauts(IDispatch* item) {
  auto appointment = OutlookObject<_AppointmentItem>(item);
  if (!appointment) return -1;
  OlMeetingStatus status = olNonMeeting;
  if (FAILED(appointment->get_MeetingStatus(&status)) || status != olMeetingReceived) {
    LOG_INFO("GetConfAnswerStauts:: get_MeetingStatus() fail");
    return -1;
  }
  OlResponseStatus response = olResponseNone;
  if (FAILED(appointment->get_ResponseStatus(&response))) {
    LOG_INFO("GetConfAnswerStauts:: get_ResponseStatus() fail");
    return -1;
  }
  if (response == olResponseAccepted) return 1;
  if (response == olResponseDeclined) return 0;
  return -1;
}
