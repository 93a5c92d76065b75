// Text conversions on Windows: UTF-8/UTF-16 by the same rules as everywhere
// (so both builds accept and reject the same input), the ANSI code page and
// fixed code pages through the system's converters.

#include "Text.h"

#include <windows.h>

namespace os {

namespace {

constexpr char32_t kReplacement = 0xFFFD;

// One code point at s[i]; the number of bytes used, 0 when malformed
// (overlong, surrogate, out of range, cut short).
std::size_t DecodeUtf8(std::string_view s, std::size_t i, char32_t& cp) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  if (b0 < 0x80) { cp = b0; return 1; }
  std::size_t len;
  char32_t min;
  if ((b0 & 0xE0) == 0xC0) { len = 2; cp = b0 & 0x1F; min = 0x80; }
  else if ((b0 & 0xF0) == 0xE0) { len = 3; cp = b0 & 0x0F; min = 0x800; }
  else if ((b0 & 0xF8) == 0xF0) { len = 4; cp = b0 & 0x07; min = 0x10000; }
  else return 0;
  if (i + len > s.size()) return 0;
  for (std::size_t k = 1; k < len; ++k) {
    const auto b = static_cast<unsigned char>(s[i + k]);
    if ((b & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (b & 0x3F);
  }
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  return len;
}

// One code point at s[i] of UTF-16; 0 for a lone surrogate.
std::size_t DecodeUtf16(std::u16string_view s, std::size_t i, char32_t& cp) {
  const char16_t u = s[i];
  if (u < 0xD800 || u > 0xDFFF) { cp = u; return 1; }
  if (u <= 0xDBFF && i + 1 < s.size() && s[i + 1] >= 0xDC00 && s[i + 1] <= 0xDFFF) {
    cp = 0x10000 + ((static_cast<char32_t>(u) - 0xD800) << 10) + (s[i + 1] - 0xDC00);
    return 2;
  }
  return 0;
}

void AppendUtf16(std::u16string& out, char32_t cp) {
  if (cp >= 0x10000) {
    cp -= 0x10000;
    out.push_back(static_cast<char16_t>(0xD800 + (cp >> 10)));
    out.push_back(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
  } else {
    out.push_back(static_cast<char16_t>(cp));
  }
}

void AppendUtf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

template <class Out, class In>
std::optional<Out> Convert(In in, bool lossy, std::size_t (*decode)(In, std::size_t, char32_t&),
                           void (*append)(Out&, char32_t)) {
  Out out;
  out.reserve(in.size());
  for (std::size_t i = 0; i < in.size();) {
    char32_t cp;
    const std::size_t n = decode(in, i, cp);
    if (!n && !lossy) return std::nullopt;
    append(out, n ? cp : kReplacement);
    i += n ? n : 1;
  }
  return out;
}

bool AnsiIsUtf8() { return ::GetACP() == CP_UTF8; }

// Bytes of `page` to UTF-16; nullopt for bytes the page does not define.
std::optional<std::u16string> PageToUtf16(std::string_view bytes, UINT page) {
  if (bytes.empty()) return std::u16string();
  if (bytes.size() > 0x7FFFFFFF) return std::nullopt;
  const int inLen = static_cast<int>(bytes.size());
  DWORD flags = MB_ERR_INVALID_CHARS;
  int n = ::MultiByteToWideChar(page, flags, bytes.data(), inLen, nullptr, 0);
  // A few stateful pages take no flags at all.
  if (n == 0 && ::GetLastError() == ERROR_INVALID_FLAGS) {
    flags = 0;
    n = ::MultiByteToWideChar(page, flags, bytes.data(), inLen, nullptr, 0);
  }
  if (n <= 0) return std::nullopt;
  std::wstring wide(static_cast<std::size_t>(n), L'\0');
  if (::MultiByteToWideChar(page, flags, bytes.data(), inLen, wide.data(), n) != n) return std::nullopt;
  return std::u16string(wide.begin(), wide.end());
}

// UTF-16 to the ANSI page. Strict: nullopt when a character has no exact
// form there (no best-fit look-alikes). Lossy: such units become '?'.
std::optional<std::string> Utf16ToAnsiPage(std::u16string_view utf16, bool lossy) {
  if (utf16.empty()) return std::string();
  std::wstring wide(utf16.begin(), utf16.end());
  if (lossy)
    for (wchar_t& u : wide)
      if (u >= 0xD800 && u <= 0xDFFF) u = L'?';  // no ANSI page holds these units
  const int inLen = static_cast<int>(wide.size());
  BOOL usedDefault = FALSE;
  const int n = ::WideCharToMultiByte(CP_ACP, WC_NO_BEST_FIT_CHARS, wide.data(), inLen, nullptr, 0, "?",
                                      &usedDefault);
  if (n <= 0) return std::nullopt;
  std::string out(static_cast<std::size_t>(n), '\0');
  if (::WideCharToMultiByte(CP_ACP, WC_NO_BEST_FIT_CHARS, wide.data(), inLen, out.data(), n, "?", &usedDefault) != n)
    return std::nullopt;
  if (usedDefault && !lossy) return std::nullopt;
  return out;
}

}  // namespace

std::optional<std::u16string> Utf8ToUtf16(std::string_view utf8) {
  return Convert<std::u16string, std::string_view>(utf8, false, DecodeUtf8, AppendUtf16);
}

std::optional<std::string> Utf16ToUtf8(std::u16string_view utf16) {
  return Convert<std::string, std::u16string_view>(utf16, false, DecodeUtf16, AppendUtf8);
}

std::u16string Utf8ToUtf16Lossy(std::string_view utf8) {
  return *Convert<std::u16string, std::string_view>(utf8, true, DecodeUtf8, AppendUtf16);
}

std::string Utf16ToUtf8Lossy(std::u16string_view utf16) {
  return *Convert<std::string, std::u16string_view>(utf16, true, DecodeUtf16, AppendUtf8);
}

std::string AnsiCodePage() {
  const UINT page = ::GetACP();
  return page == CP_UTF8 ? std::string("UTF-8") : "CP" + std::to_string(page);
}

std::optional<std::string> Utf16ToAnsi(std::u16string_view utf16) {
  if (AnsiIsUtf8()) return Utf16ToUtf8(utf16);
  if (!Utf16ToUtf8(utf16)) return std::nullopt;  // lone surrogates
  return Utf16ToAnsiPage(utf16, false);
}

std::optional<std::u16string> AnsiToUtf16(std::string_view ansi) {
  if (AnsiIsUtf8()) return Utf8ToUtf16(ansi);
  return PageToUtf16(ansi, CP_ACP);
}

std::optional<std::string> Utf8ToAnsi(std::string_view utf8) {
  auto wide = Utf8ToUtf16(utf8);
  if (!wide) return std::nullopt;
  if (AnsiIsUtf8()) return std::string(utf8);
  return Utf16ToAnsiPage(*wide, false);
}

std::optional<std::string> AnsiToUtf8(std::string_view ansi) {
  if (AnsiIsUtf8()) {
    if (!Utf8ToUtf16(ansi)) return std::nullopt;
    return std::string(ansi);
  }
  auto wide = PageToUtf16(ansi, CP_ACP);
  if (!wide) return std::nullopt;
  return Utf16ToUtf8(*wide);
}

std::optional<std::string> CodePageToUtf8(std::string_view text, unsigned codePage) {
  if (codePage == 65001) {
    if (!Utf8ToUtf16(text)) return std::nullopt;
    return std::string(text);
  }
  if (codePage == 0 || codePage > 65535 || !::IsValidCodePage(codePage)) return std::nullopt;
  auto wide = PageToUtf16(text, codePage);
  if (!wide) return std::nullopt;
  return Utf16ToUtf8(*wide);
}

std::string Utf8ToAnsiLossy(std::string_view utf8) {
  std::u16string wide = Utf8ToUtf16Lossy(utf8);
  for (char16_t& u : wide)
    if (u == 0xFFFD) u = u'?';
  if (AnsiIsUtf8()) return Utf16ToUtf8Lossy(wide);
  auto r = Utf16ToAnsiPage(wide, true);
  return r ? *r : std::string(wide.size(), '?');
}

std::size_t Utf16Length(std::string_view utf8) {
  std::size_t units = 0;
  for (std::size_t i = 0; i < utf8.size();) {
    char32_t cp;
    const std::size_t n = DecodeUtf8(utf8, i, cp);
    units += (n && cp >= 0x10000) ? 2 : 1;
    i += n ? n : 1;
  }
  return units;
}

std::string TruncateUtf16Units(std::string_view utf8, std::size_t maxUnits) {
  std::size_t units = 0;
  std::size_t i = 0;
  while (i < utf8.size()) {
    char32_t cp;
    const std::size_t n = DecodeUtf8(utf8, i, cp);
    const std::size_t u = (n && cp >= 0x10000) ? 2 : 1;
    if (units + u > maxUnits) break;
    units += u;
    i += n ? n : 1;
  }
  return std::string(utf8.substr(0, i));
}

bool EqualsNoCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

std::string ToLowerAscii(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

}  // namespace os
