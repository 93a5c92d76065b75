/*
 * Converts GUIDs to and from their braced text form on every platform, and on non-Windows builds
 * supplies the BSTR, VARIANT and date conversions that oleaut32 provides on Windows. A BSTR is a
 * malloc'd block with a header in front of the text, so SysFreeString and SysStringLen step back
 * from the text pointer to reach it. VariantClear and VariantCopy build on those to free or
 * duplicate owned strings and to release or add interface references. Dates pass through a count
 * of days since 1970-01-01, shifted by a fixed offset to the automation base date.
 */
#include "ComBase.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

std::string GuidToString(const GUID& g) {
  // The braced form is 38 characters, so 40 leaves room for the NUL.
  char buf[40];
  std::snprintf(buf, sizeof buf, "{%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X}", static_cast<unsigned>(g.Data1), g.Data2, g.Data3,
                g.Data4[0], g.Data4[1], g.Data4[2], g.Data4[3], g.Data4[4], g.Data4[5], g.Data4[6], g.Data4[7]);
  return buf;
}

namespace {
int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Performs no bounds check: the caller must ensure that pos + digits lies inside text, as
// GuidFromString does by requiring exactly 38 characters first.
bool ReadHex(std::string_view text, std::size_t pos, std::size_t digits, std::uint64_t& out) {
  out = 0;
  for (std::size_t i = 0; i < digits; ++i) {
    const int v = HexValue(text[pos + i]);
    if (v < 0) return false;
    out = out * 16 + static_cast<unsigned>(v);
  }
  return true;
}
}  // namespace

bool GuidFromString(std::string_view t, GUID& out) {
  // {8-4-4-4-12}
  if (t.size() != 38 || t.front() != '{' || t.back() != '}' || t[9] != '-' || t[14] != '-' || t[19] != '-' ||
      t[24] != '-')
    return false;
  std::uint64_t v = 0;
  GUID g{};
  if (!ReadHex(t, 1, 8, v)) return false;
  g.Data1 = static_cast<std::uint32_t>(v);
  if (!ReadHex(t, 10, 4, v)) return false;
  g.Data2 = static_cast<std::uint16_t>(v);
  if (!ReadHex(t, 15, 4, v)) return false;
  g.Data3 = static_cast<std::uint16_t>(v);
  // Start of each byte's two digits in the fourth and fifth groups; position 24 is skipped because
  // it holds the dash, so 20 and 22 give bytes 0 and 1 and 25 onwards give bytes 2 to 7.
  static constexpr std::size_t kBytePos[8] = {20, 22, 25, 27, 29, 31, 33, 35};
  for (int i = 0; i < 8; ++i) {
    if (!ReadHex(t, kBytePos[i], 2, v)) return false;
    g.Data4[i] = static_cast<std::uint8_t>(v);
  }
  // out is written only after every group has parsed, so a failed parse leaves it unchanged.
  out = g;
  return true;
}

#if !defined(_WIN32)
// The system provides everything below on Windows (oleaut32).

// BSTR layout: a 32-bit byte count in front of the text, a NUL after it.
namespace {
struct BstrHeader {
  std::uint32_t bytes;
  std::uint32_t pad;  // keeps the text aligned for 8-byte readers
};
}  // namespace

// Length counts code units, not bytes. For example, length 3 gives 6 bytes of text and a block of
// 8 + 6 + 2 = 16 bytes (header, text, terminator).
BSTR SysAllocStringLen(const OLECHAR* text, UINT length) {
  const std::size_t bytes = static_cast<std::size_t>(length) * sizeof(OLECHAR);
  // Refuses any length whose byte count would not fit the 32-bit header with room to spare.
  if (bytes > 0x7FFFFFF0u) return nullptr;
  void* block = std::malloc(sizeof(BstrHeader) + bytes + sizeof(OLECHAR));
  if (!block) return nullptr;
  auto* header = static_cast<BstrHeader*>(block);
  header->bytes = static_cast<std::uint32_t>(bytes);
  header->pad = 0;
  auto* str = reinterpret_cast<OLECHAR*>(header + 1);
  // A null text with a non-zero length yields a zeroed string of that length, which callers can
  // fill in afterwards.
  if (text && length) std::memcpy(str, text, bytes);
  else if (length) std::memset(str, 0, bytes);
  str[length] = 0;
  return str;
}

// Stops at the first NUL, so the result never holds an embedded NUL; a null text gives a null
// BSTR, which stands for the empty string.
BSTR SysAllocString(const OLECHAR* text) {
  if (!text) return nullptr;
  UINT n = 0;
  while (text[n]) ++n;
  return SysAllocStringLen(text, n);
}

void SysFreeString(BSTR text) {
  if (!text) return;
  std::free(reinterpret_cast<BstrHeader*>(text) - 1);
}

UINT SysStringLen(BSTR text) {
  if (!text) return 0;
  // Reads the stored byte count rather than scanning for a NUL, so strings with embedded NULs
  // report their full length.
  return (reinterpret_cast<BstrHeader*>(text) - 1)->bytes / sizeof(OLECHAR);
}

void VariantInit(VARIANT* v) {
  if (!v) return;
  std::memset(v, 0, sizeof *v);
  v->vt = VT_EMPTY;
}

// Only strings and interface pointers are owned; after freeing them the variant is reset to
// VT_EMPTY, so a second clear is harmless.
HRESULT VariantClear(VARIANT* v) {
  if (!v) return E_INVALIDARG;
  switch (v->vt) {
    case VT_BSTR:
      SysFreeString(v->bstrVal);
      break;
    case VT_DISPATCH:
      if (v->pdispVal) v->pdispVal->Release();
      break;
    case VT_UNKNOWN:
      if (v->punkVal) v->punkVal->Release();
      break;
    default:
      break;  // values and references own nothing
  }
  VariantInit(v);
  return S_OK;
}

HRESULT VariantCopy(VARIANT* dest, const VARIANT* src) {
  if (!dest || !src) return E_INVALIDARG;
  if (dest == src) return S_OK;
  // The copy is completed before dest is cleared, so a failed string allocation returns
  // E_OUTOFMEMORY with dest still unchanged.
  VARIANT copy = *src;
  switch (src->vt) {
    case VT_BSTR:
      if (src->bstrVal) {
        copy.bstrVal = SysAllocStringLen(src->bstrVal, SysStringLen(src->bstrVal));
        if (!copy.bstrVal) return E_OUTOFMEMORY;
      }
      break;
    case VT_DISPATCH:
      if (src->pdispVal) src->pdispVal->AddRef();
      break;
    case VT_UNKNOWN:
      if (src->punkVal) src->punkVal->AddRef();
      break;
    default:
      break;
  }
  VariantClear(dest);
  *dest = copy;
  return S_OK;
}

namespace {
// Days since 1970-01-01 of a proleptic Gregorian date, and back.
std::int64_t DaysFromCivil(std::int64_t y, unsigned m, unsigned d) {
  // Counts years from March, so the leap day falls at the end of the counted year; m <= 2 moves
  // January and February into the previous year.
  y -= m <= 2;
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

// Inverse of DaysFromCivil: it finds the 400-year era, then the year within it, then the
// March-based day, and finally moves January and February back into the following calendar year.
void CivilFromDays(std::int64_t z, std::int64_t& y, unsigned& m, unsigned& d) {
  z += 719468;
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  y = static_cast<std::int64_t>(yoe) + era * 400;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  d = doy - (153 * mp + 2) / 5 + 1;
  m = mp < 10 ? mp + 3 : mp - 9;
  y += m <= 2;
}

constexpr std::int64_t kEpochOffsetDays = 25569;  // 1899-12-30 -> 1970-01-01
constexpr double kMinDate = -657434.0;            // 0100-01-01
constexpr double kMaxDate = 2958465.99999999;     // 9999-12-31 23:59:59
}  // namespace

int VariantTimeToSystemTime(DATE vtime, SYSTEMTIME* st) {
  if (!st || !std::isfinite(vtime) || vtime < kMinDate || vtime > kMaxDate) return 0;
  // The whole part counts days from the base date; the fraction's size is the
  // time of day also before the base date (-1.25 is 1899-12-29 06:00).
  double whole = std::trunc(vtime);
  // Rounds the time of day to whole seconds. For example, 2.5 gives day 2 and 43200 seconds, which
  // is 1900-01-01 12:00:00.
  std::int64_t seconds = std::llround(std::fabs(vtime - whole) * 86400.0);
  std::int64_t day = static_cast<std::int64_t>(whole);
  // Rounding can reach a full day: 0.9999999999 rounds to 86400 seconds, so the result becomes
  // 00:00:00 on the next day.
  if (seconds >= 86400) {
    seconds -= 86400;
    day += 1;
  }
  std::int64_t y = 0;
  unsigned m = 0, d = 0;
  const std::int64_t unixDays = day - kEpochOffsetDays;
  CivilFromDays(unixDays, y, m, d);
  if (y < 100 || y > 9999) return 0;
  st->wYear = static_cast<WORD>(y);
  st->wMonth = static_cast<WORD>(m);
  st->wDay = static_cast<WORD>(d);
  // Adding 7 corrects the negative remainder that C++ gives for dates before 1970: day -1 gives
  // (-1 + 7 + 4) % 7 = 3, Wednesday.
  st->wDayOfWeek = static_cast<WORD>(((unixDays % 7) + 7 + 4) % 7);  // 1970-01-01 was a Thursday
  st->wHour = static_cast<WORD>(seconds / 3600);
  st->wMinute = static_cast<WORD>(seconds / 60 % 60);
  st->wSecond = static_cast<WORD>(seconds % 60);
  st->wMilliseconds = 0;
  return 1;
}

int SystemTimeToVariantTime(const SYSTEMTIME* st, DATE* vtime) {
  if (!st || !vtime) return 0;
  // February allows 29 here, and the leap-year test below then rejects it for common years.
  static constexpr unsigned kDaysIn[12] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (st->wYear < 100 || st->wYear > 9999 || st->wMonth < 1 || st->wMonth > 12 || st->wDay < 1 ||
      st->wDay > kDaysIn[st->wMonth - 1] || st->wHour > 23 || st->wMinute > 59 || st->wSecond > 59)
    return 0;
  const bool leap = (st->wYear % 4 == 0 && st->wYear % 100 != 0) || st->wYear % 400 == 0;
  if (st->wMonth == 2 && st->wDay == 29 && !leap) return 0;
  const std::int64_t day = DaysFromCivil(st->wYear, st->wMonth, st->wDay) + kEpochOffsetDays;
  const double frac = (st->wHour * 3600.0 + st->wMinute * 60.0 + st->wSecond) / 86400.0;
  *vtime = day >= 0 ? static_cast<double>(day) + frac : static_cast<double>(day) - frac;
  return 1;
}

#endif  // !_WIN32
