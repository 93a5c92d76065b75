#pragma once
// Text conversions. Programs keep UTF-8 in std::string; UTF-16 is used where a
// format counts UTF-16 code units. The "ANSI code page" is the character set of
// the process locale (LC_CTYPE), with the C/POSIX locale taken as UTF-8.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace os {

// Strict conversions: std::nullopt for malformed input.
std::optional<std::u16string> Utf8ToUtf16(std::string_view utf8);
std::optional<std::string> Utf16ToUtf8(std::u16string_view utf16);

// Lenient conversions: malformed sequences become U+FFFD ('?' in the ANSI page).
std::u16string Utf8ToUtf16Lossy(std::string_view utf8);
std::string Utf16ToUtf8Lossy(std::u16string_view utf16);

// The ANSI code page of this process (for example "UTF-8" or "GB18030").
std::string AnsiCodePage();
std::optional<std::string> Utf16ToAnsi(std::u16string_view utf16);
std::optional<std::u16string> AnsiToUtf16(std::string_view ansi);
std::optional<std::string> Utf8ToAnsi(std::string_view utf8);
std::optional<std::string> AnsiToUtf8(std::string_view ansi);
// As the system converts wide text for a log line: every UTF-16 unit that the
// page cannot hold (and every malformed byte) becomes '?'.
std::string Utf8ToAnsiLossy(std::string_view utf8);

// Text stored in a fixed Windows code page (936 Simplified Chinese, 1252
// Western, 65001 UTF-8, ...) to UTF-8, whatever the process locale is.
// std::nullopt for an unknown code page or malformed input.
std::optional<std::string> CodePageToUtf8(std::string_view text, unsigned codePage);

// Number of UTF-16 code units that the UTF-8 text takes.
std::size_t Utf16Length(std::string_view utf8);
// The first maxUnits UTF-16 code units of the UTF-8 text (a surrogate pair is
// never split).
std::string TruncateUtf16Units(std::string_view utf8, std::size_t maxUnits);

// Case-insensitive comparison as the system uses it for names (ASCII folding).
bool EqualsNoCase(std::string_view a, std::string_view b);
std::string ToLowerAscii(std::string_view s);

}  // namespace os
