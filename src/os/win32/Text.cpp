// Text conversions on Windows: the ANSI code page and fixed code pages through
// the system's converters (UTF-8/UTF-16 are in TextCodec.cpp, shared by both
// builds so that they accept and reject the same input).

#include "Text.h"

#include <windows.h>

namespace os {

namespace {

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

}  // namespace os
