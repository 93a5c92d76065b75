// The UTF-8/UTF-16 codecs and ASCII case folding. They are written out by hand
// rather than left to the platform so that every build accepts and rejects
// the same input.

#include "Text.h"

namespace os {

namespace {

constexpr char32_t kReplacement = 0xFFFD;

// Decodes one code point at s[i]; returns the number of bytes used, 0 when the
// sequence is malformed (overlong, surrogate, out of range, cut short).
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

// Decodes one code point at s[i] of UTF-16; 0 for a lone surrogate.
std::size_t DecodeUtf16(std::u16string_view s, std::size_t i, char32_t& cp) {
  const char16_t u = s[i];
  if (u < 0xD800 || u > 0xDFFF) { cp = u; return 1; }
  if (u <= 0xDBFF && i + 1 < s.size() && s[i + 1] >= 0xDC00 && s[i + 1] <= 0xDFFF) {
    cp = 0x10000 + ((static_cast<char32_t>(u) - 0xD800) << 10) + (s[i + 1] - 0xDC00);
    return 2;
  }
  return 0;
}

// Converts code point by code point. A malformed sequence ends a strict
// conversion (nullopt) and becomes U+FFFD in a lossy one.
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
