/*
 * Tests the os text conversions: strict UTF-8/UTF-16 conversions that return an empty optional on
 * malformed input, lossy variants that substitute U+FFFD, length and truncation counted in UTF-16
 * units, and conversions through the locale's code page or a numbered one. ScopedEnv sets LC_ALL
 * for the locale-dependent tests and puts the old value back on destruction, so one test's locale
 * never reaches the next.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>

#include "MachineRoot.h"
#include "Text.h"

namespace {

// Sets an environment variable for one test and restores it afterwards.
class ScopedEnv {
 public:
  // The old value is captured before it is overwritten; a null value unsets the variable instead
  // of setting it.
  ScopedEnv(const char* name, const char* value) : m_name(name) {
    if (const char* old = std::getenv(name)) m_old = old;
    velotest::SetEnv(name, value ? std::optional<std::string>(value) : std::nullopt);
  }
  // An m_old of nullopt unsets the variable again, so one that was absent before stays absent.
  ~ScopedEnv() {
    velotest::SetEnv(m_name, m_old);
  }

 private:
  // Only the pointer is kept, so the name must outlive the object; every caller here passes a
  // string literal.
  const char* m_name;
  std::optional<std::string> m_old;
};

TEST(Text, Utf8Utf16RoundTrip) {
  const std::string samples[] = {"", "plain", "\xE4\xBC\x9A\xE8\xAE\xAE", "emoji \xF0\x9F\x98\x80 end", "\xC3\xA9t\xC3\xA9"};
  for (const auto& s : samples) {
    auto u16 = os::Utf8ToUtf16(s);
    ASSERT_TRUE(u16) << s;
    auto back = os::Utf16ToUtf8(*u16);
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, s);
  }
  // A code point above U+FFFF takes two UTF-16 units, a surrogate pair.
  EXPECT_EQ(*os::Utf8ToUtf16("\xF0\x9F\x98\x80"), std::u16string(u"\xD83D\xDE00"));
}

TEST(Text, StrictRejectsMalformedAndLossyReplaces) {
  struct Case { std::string in; std::u16string lossy; };
  const Case cases[] = {
      {"a\xFF" "b", u"a\xFFFD" "b"},          // invalid byte
      {"\xC0\xAF", u"\xFFFD\xFFFD"},           // overlong
      {"\xED\xA0\x80", u"\xFFFD\xFFFD\xFFFD"},  // encoded surrogate
      {"\xE4\xBC", u"\xFFFD\xFFFD"},           // cut short
      {"\xF4\x90\x80\x80", u"\xFFFD\xFFFD\xFFFD\xFFFD"},  // beyond U+10FFFF
  };
  for (const auto& c : cases) {
    EXPECT_FALSE(os::Utf8ToUtf16(c.in)) << c.in;
    // In these cases the lossy form emits one U+FFFD per rejected byte; for example, the two-byte
    // overlong sequence gives two.
    EXPECT_EQ(os::Utf8ToUtf16Lossy(c.in), c.lossy) << c.in;
  }
  // A high surrogate with no low one after it fails the strict conversion, and the lossy one
  // writes U+FFFD's three UTF-8 bytes in its place.
  const std::u16string loneHigh = u"x\xD800y";
  EXPECT_FALSE(os::Utf16ToUtf8(loneHigh));
  EXPECT_EQ(os::Utf16ToUtf8Lossy(loneHigh), "x\xEF\xBF\xBDy");
  EXPECT_FALSE(os::Utf16ToUtf8(std::u16string(u"\xDC00")));
}

TEST(Text, Utf16LengthAndTruncationKeepSurrogatePairs) {
  const std::string text = "ab\xF0\x9F\x98\x80\xE4\xBC\x9A";  // a b U+1F600 U+4F1A
  // U+1F600 needs two units, so the count is 1 + 1 + 2 + 1 = 5.
  EXPECT_EQ(os::Utf16Length(text), 5u);
  struct Case { std::size_t units; std::string expected; };
  // Three units would split the pair, so the pair is dropped entirely and "ab" remains; any count
  // past the length returns the whole text.
  const Case cases[] = {{0, ""}, {2, "ab"}, {3, "ab"}, {4, "ab\xF0\x9F\x98\x80"}, {5, text}, {99, text}};
  for (const auto& c : cases) EXPECT_EQ(os::TruncateUtf16Units(text, c.units), c.expected) << c.units;
}

TEST(Text, CLocaleIsUtf8) {
  VELO_SKIP_ON_WINDOWS("the ANSI code page follows the locale on POSIX only");
  ScopedEnv all("LC_ALL", "C");
  // Under LC_ALL=C the code page reports UTF-8, so UTF-8 passes through unchanged and an invalid
  // byte fails.
  EXPECT_EQ(os::AnsiCodePage(), "UTF-8");
  EXPECT_EQ(*os::Utf8ToAnsi("\xE4\xBC\x9A"), "\xE4\xBC\x9A");
  EXPECT_EQ(*os::AnsiToUtf16("\xE4\xBC\x9A"), u"\x4F1A");
  EXPECT_FALSE(os::AnsiToUtf8("\xFF"));
}

TEST(Text, ChineseCodePageConvertsThroughIconv) {
  VELO_SKIP_ON_WINDOWS("the ANSI code page follows the locale on POSIX only");
  // The locale need not be installed: its name gives the character set.
  ScopedEnv all("LC_ALL", "zh_CN.GB18030");
  EXPECT_EQ(os::AnsiCodePage(), "GB18030");
  const std::string gbk = "\xBB\xE1\xD2\xE9";  // U+4F1A U+8BAE in GB18030
  EXPECT_EQ(*os::AnsiToUtf8(gbk), "\xE4\xBC\x9A\xE8\xAE\xAE");
  EXPECT_EQ(*os::Utf8ToAnsi("\xE4\xBC\x9A\xE8\xAE\xAE"), gbk);
  EXPECT_EQ(*os::Utf16ToAnsi(u"\x4F1A"), "\xBB\xE1");
  EXPECT_FALSE(os::Utf8ToAnsi("\xFF"));
}

TEST(Text, FixedCodePageIgnoresTheLocale) {
  // Not skipped on Windows: the numbered code page decides the result, and an invalid byte, a
  // cut-off character or code page 0 give no result.
  ScopedEnv all("LC_ALL", "C");
  struct Case { std::string text; unsigned codePage; std::optional<std::string> expected; };
  const Case cases[] = {
      {"Orra-Outlook \xB2\xE5\xBC\xFE", 936, "Orra-Outlook \xE6\x8F\x92\xE4\xBB\xB6"},  // "plug-in" in GBK
      {"caf\xE9", 1252, "caf\xC3\xA9"},
      {"\xE4\xBC\x9A", 65001, "\xE4\xBC\x9A"},
      {"\xFF", 65001, std::nullopt},
      {"\xB2", 936, std::nullopt},  // cut-off double-byte character
      {"abc", 0, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(os::CodePageToUtf8(c.text, c.codePage), c.expected) << c.codePage;
}

TEST(Text, CaseFoldingIsAsciiOnly) {
  EXPECT_TRUE(os::EqualsNoCase("Orra.EXE", "orra.exe"));
  EXPECT_FALSE(os::EqualsNoCase("orra.exe", "orra.ex"));
  EXPECT_FALSE(os::EqualsNoCase("\xC3\x89", "\xC3\xA9"));  // E-acute vs e-acute stays distinct
  // Only ASCII letters change; the bytes of non-ASCII characters are left untouched.
  EXPECT_EQ(os::ToLowerAscii("AbC-\xC3\x89"), "abc-\xC3\x89");
}

}  // namespace
