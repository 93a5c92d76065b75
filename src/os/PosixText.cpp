// Text conversions: the ANSI code page and fixed code pages through iconv
// (UTF-8/UTF-16 are in TextCodec.cpp).

#include "Text.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <iconv.h>
#include <langinfo.h>
#include <locale.h>
#include <map>
#include <mutex>

#include "posix/TextDetail.h"

namespace os {

namespace {

bool IsUtf8Name(const std::string& cs) {
  std::string l = ToLowerAscii(cs);
  return l == "utf-8" || l == "utf8";
}

// Converts with iconv. `lossy`: an unconvertible input unit becomes
// `replacement` (already in the target encoding) and is skipped.
std::optional<std::string> Iconv(const std::string& to, const std::string& from, std::string_view in,
                                 std::size_t inUnit, bool lossy, std::string_view replacement) {
  iconv_t cd = iconv_open(to.c_str(), from.c_str());
  if (cd == reinterpret_cast<iconv_t>(-1)) return std::nullopt;
  std::string out;
  std::string buf(4096, '\0');
  char* src = const_cast<char*>(in.data());
  std::size_t srcLeft = in.size();
  bool ok = true;
  while (true) {
    char* dst = buf.data();
    std::size_t dstLeft = buf.size();
    const std::size_t r = srcLeft ? iconv(cd, &src, &srcLeft, &dst, &dstLeft) : iconv(cd, nullptr, nullptr, &dst, &dstLeft);
    out.append(buf.data(), buf.size() - dstLeft);
    if (r != static_cast<std::size_t>(-1)) {
      if (srcLeft == 0) {
        // Flush any shift state.
        dst = buf.data();
        dstLeft = buf.size();
        iconv(cd, nullptr, nullptr, &dst, &dstLeft);
        out.append(buf.data(), buf.size() - dstLeft);
        break;
      }
      continue;
    }
    if (errno == E2BIG) continue;
    if (!lossy) { ok = false; break; }
    // EILSEQ or EINVAL (cut short): replace one unit and go on.
    out.append(replacement);
    const std::size_t skip = std::min(inUnit, srcLeft);
    src += skip;
    srcLeft -= skip;
    if (srcLeft == 0) break;
  }
  iconv_close(cd);
  if (!ok) return std::nullopt;
  return out;
}

std::string_view AsBytes(std::u16string_view s) {
  return {reinterpret_cast<const char*>(s.data()), s.size() * sizeof(char16_t)};
}

std::u16string FromBytes(const std::string& s) {
  std::u16string out(s.size() / 2, u'\0');
  std::memcpy(out.data(), s.data(), out.size() * 2);
  return out;
}

const char* NativeUtf16() {
  const std::uint16_t probe = 1;
  return *reinterpret_cast<const unsigned char*>(&probe) == 1 ? "UTF-16LE" : "UTF-16BE";
}

// The code set named in a locale name such as "zh_CN.GB18030@mod".
std::string CodesetFromName(const std::string& name) {
  auto dot = name.find('.');
  if (dot == std::string::npos) return {};
  std::string cs = name.substr(dot + 1);
  auto at = cs.find('@');
  if (at != std::string::npos) cs.resize(at);
  return cs;
}

std::string CodePageOfLocale(const std::string& name);

}  // namespace

std::string AnsiCodePage() {
  // Ask for the environment's LC_CTYPE without touching the process's global
  // locale (setlocale is not thread-safe and belongs to the program).
  std::string name;
  for (const char* var : {"LC_ALL", "LC_CTYPE", "LANG"}) {
    const char* v = std::getenv(var);
    if (v && *v) { name = v; break; }
  }
  if (name.empty() || name == "C" || name == "POSIX") return "UTF-8";
  // Looking a locale up is slow and the answer for a name never changes.
  static std::mutex cacheMutex;
  static std::map<std::string, std::string> cache;
  {
    std::lock_guard<std::mutex> lock(cacheMutex);
    if (auto it = cache.find(name); it != cache.end()) return it->second;
  }
  std::string cs = CodePageOfLocale(name);
  std::lock_guard<std::mutex> lock(cacheMutex);
  cache[name] = cs;
  return cs;
}

namespace {

std::string CodePageOfLocale(const std::string& name) {
  std::string cs;
  if (locale_t loc = newlocale(LC_CTYPE_MASK, name.c_str(), static_cast<locale_t>(nullptr))) {
    if (const char* c = nl_langinfo_l(CODESET, loc)) cs = c;
    freelocale(loc);
  }
  // A locale that is not installed still names its character set.
  if (cs.empty()) cs = CodesetFromName(name);
  if (cs.empty() || cs == "ANSI_X3.4-1968" || cs == "ASCII" || cs == "US-ASCII") return "UTF-8";
  if (IsUtf8Name(cs)) return "UTF-8";
  return cs;
}

}  // namespace

std::optional<std::string> Utf16ToAnsi(std::u16string_view utf16) {
  const std::string cp = AnsiCodePage();
  if (IsUtf8Name(cp)) return Utf16ToUtf8(utf16);
  return Iconv(cp, NativeUtf16(), AsBytes(utf16), 2, false, {});
}

std::optional<std::u16string> AnsiToUtf16(std::string_view ansi) {
  const std::string cp = AnsiCodePage();
  if (IsUtf8Name(cp)) return Utf8ToUtf16(ansi);
  auto bytes = Iconv(NativeUtf16(), cp, ansi, 1, false, {});
  if (!bytes) return std::nullopt;
  return FromBytes(*bytes);
}

std::optional<std::string> Utf8ToAnsi(std::string_view utf8) {
  const std::string cp = AnsiCodePage();
  if (IsUtf8Name(cp)) {
    if (!Utf8ToUtf16(utf8)) return std::nullopt;
    return std::string(utf8);
  }
  if (!Utf8ToUtf16(utf8)) return std::nullopt;
  return Iconv(cp, "UTF-8", utf8, 1, false, {});
}

std::optional<std::string> AnsiToUtf8(std::string_view ansi) {
  const std::string cp = AnsiCodePage();
  if (IsUtf8Name(cp)) {
    if (!Utf8ToUtf16(ansi)) return std::nullopt;
    return std::string(ansi);
  }
  return Iconv("UTF-8", cp, ansi, 1, false, {});
}

std::optional<std::string> CodePageToUtf8(std::string_view text, unsigned codePage) {
  if (codePage == 65001) {
    if (!Utf8ToUtf16(text)) return std::nullopt;
    return std::string(text);
  }
  // iconv knows the Windows pages under their "CP" names (CP936, CP1252, ...).
  if (codePage == 0 || codePage > 65535) return std::nullopt;
  return Iconv("UTF-8", "CP" + std::to_string(codePage), text, 1, false, {});
}

std::string Utf8ToAnsiLossy(std::string_view utf8) {
  const std::string cp = AnsiCodePage();
  std::u16string wide = Utf8ToUtf16Lossy(utf8);
  for (char16_t& u : wide)
    if (u == 0xFFFD) u = u'?';
  if (IsUtf8Name(cp)) return Utf16ToUtf8Lossy(wide);
  auto r = Iconv(cp, NativeUtf16(), AsBytes(wide), 2, true, "?");
  return r ? *r : std::string(wide.size(), '?');
}

namespace detail {

std::string AnsiToUtf8Lossy(std::string_view ansi) {
  const std::string cp = AnsiCodePage();
  if (IsUtf8Name(cp)) return Utf16ToUtf8Lossy(Utf8ToUtf16Lossy(ansi));
  auto r = Iconv("UTF-8", cp, ansi, 1, true, "\xEF\xBF\xBD");
  return r ? *r : Utf16ToUtf8Lossy(Utf8ToUtf16Lossy(ansi));
}

}  // namespace detail

}  // namespace os
