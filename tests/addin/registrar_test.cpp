// The registry script reader: what it accepts, what it refuses, and how a
// script's kept and replaced keys behave in the registry.

#include <gtest/gtest.h>

#include "MachineRoot.h"
#include "Registrar.h"
#include "Registry.h"

namespace {

// Reads the key's unnamed (default) value through the registry wrapper. Returns an empty string
// when the key can't be opened, so a missing key and an empty default look the same to callers.
std::string DefaultOf(os::Hive hive, const std::string& path) {
  std::string text;
  if (auto key = os::Registry::Default().OpenKey(hive, path)) key->QueryString("", text);
  return text;
}

// True exactly when OpenKey hands back a non-null key. Presence is all it checks; values are not
// read.
bool Exists(os::Hive hive, const std::string& path) { return os::Registry::Default().OpenKey(hive, path) != nullptr; }

TEST(Registrar, RefusesMalformedScripts) {
  struct Case {
    const char* script;
    const char* why;
  } cases[] = {
      {"HKXX { }", "root key expected"},
      {"HKCU { Key = s 'open }", "unclosed quoted text"},
      {"HKCU { Key { }", "missing '}'"},
      {"HKCU { Key = q 'x' }", "unknown value type"},
      {"HKCU { Key { val N = d 'x1' } }", "bad number"},
      {"HKCU { Key { val N = d 4294967296 } }", "out of range"},
      {"HKCU { Key { val N = b 'abc' } }", "bad hex bytes"},
      {"HKCU { 'a\\b' }", "bad key name"},
      {"HKCU { Key = s '%NOPE%' }", "unknown replacement"},
      {"HKCU { Key = s '%MODULE }", "unclosed '%'"},
      {"HKCU { {F8880AF7} = s 'x' }", "key name expected"},  // a braced name must be quoted
  };
  // Each malformed script must fail to load, and its error must contain the case's `why` text. No
  // roots may survive the failed load, so a script that breaks halfway leaves no partial result.
  for (const auto& c : cases) {
    CRegistrarScript script;
    std::string error;
    // Only MODULE is given as a replacement, so '%NOPE%' fails as unknown while '%MODULE' fails
    // only for its missing closing '%'.
    EXPECT_FALSE(script.Load(c.script, 65001, {{"MODULE", "/x.dll"}}, &error)) << c.script;
    EXPECT_NE(error.find(c.why), std::string::npos) << c.script << " -> " << error;
    EXPECT_TRUE(script.roots().empty());
  }
  // A separate check with another code page and no replacements. Only the failure is checked here;
  // the error text is not.
  CRegistrarScript script;
  std::string error;
  EXPECT_FALSE(script.Load("HKCU { K = s '\xB2' }", 936, {}, &error));  // cut-off double-byte character
}

TEST(Registrar, ReplacementsKeepTheirQuotesInsideTheText) {
  velotest::MachineRoot root;
  CRegistrarScript script;
  std::string error;
  // A path with a quote must not end the quoted text and open a new key.
  ASSERT_TRUE(script.Load("HKCU { Software { Lib = s '%MODULE%' } }", 65001,
                          {{"MODULE", "/home/o'neil/x' } Evil { '.dll"}}, &error))
      << error;
  // perUserClasses is false, and the script's root is HKCU anyway, so the key lands straight under
  // the current user's Software.
  ASSERT_EQ(script.Register(os::Registry::Default(), false), os::RegResult::Ok);
  // The whole substituted path, quotes and braces included, becomes the default value. No 'Evil'
  // key appears, so the replacement text was never parsed as script.
  EXPECT_EQ(DefaultOf(os::Hive::CurrentUser, "Software\\Lib"), "/home/o'neil/x' } Evil { '.dll");
  EXPECT_FALSE(Exists(os::Hive::CurrentUser, "Software\\Evil"));
}

TEST(Registrar, KeptKeysStayReplacedKeysLoseTheirContents) {
  velotest::MachineRoot root;
  auto& reg = os::Registry::Default();
  // Left-overs of another component and of an older registration.
  reg.CreateKey(os::Hive::CurrentUser, "Software\\Classes\\Shared\\Other");
  // 'Stale' stands in for an older registration under the key the script will force-remove.
  // 'Other' belongs to someone else under the kept parent.
  reg.CreateKey(os::Hive::CurrentUser, "Software\\Classes\\Shared\\Mine\\Stale")->SetString("", "old");

  // 'NoRemove Shared' keeps Shared on unregister, and 'ForceRemove Mine' wipes Mine's old contents
  // before writing. 'd 0x10' should read back as 16, and "b '00ff'" as the two bytes 0x00 and
  // 0xFF.
  const char* text = R"(HKCR
{
	NoRemove Shared
	{
		ForceRemove Mine = s 'Mine'
		{
			val Count = d 0x10
			val Blob = b '00ff'
			Sub = s 'sub'
		}
		Plain
		{
			Deeper = s 'deeper'
		}
	}
})";
  CRegistrarScript script;
  std::string error;
  ASSERT_TRUE(script.Load(text, 65001, {}, &error)) << error;
  // With perUserClasses true, the HKCR root is written under the current user's Software\Classes,
  // which is why every check below uses that base.
  ASSERT_EQ(script.Register(reg, /*perUserClasses=*/true), os::RegResult::Ok);

  const std::string base = "Software\\Classes\\Shared\\";
  // Stale existed before registration and is gone now, because ForceRemove cleared Mine before
  // rewriting it.
  EXPECT_FALSE(Exists(os::Hive::CurrentUser, base + "Mine\\Stale"));  // replaced
  EXPECT_EQ(DefaultOf(os::Hive::CurrentUser, base + "Mine"), "Mine");
  EXPECT_EQ(DefaultOf(os::Hive::CurrentUser, base + "Mine\\Sub"), "sub");
  std::uint32_t count = 0;
  std::vector<std::uint8_t> blob;
  auto mine = reg.OpenKey(os::Hive::CurrentUser, base + "Mine");
  ASSERT_TRUE(mine);
  EXPECT_EQ(mine->QueryDword("Count", count), os::RegResult::Ok);
  EXPECT_EQ(count, 16u);
  EXPECT_EQ(mine->QueryBinary("Blob", blob), os::RegResult::Ok);
  EXPECT_EQ(blob, (std::vector<std::uint8_t>{0x00, 0xFF}));
  EXPECT_EQ(DefaultOf(os::Hive::CurrentUser, base + "Plain\\Deeper"), "deeper");

  // Mine and Plain are removed, while Shared stays because it is marked NoRemove.
  ASSERT_EQ(script.Unregister(reg, true), os::RegResult::Ok);
  EXPECT_TRUE(Exists(os::Hive::CurrentUser, base + "Other"));  // kept parent, foreign child
  EXPECT_FALSE(Exists(os::Hive::CurrentUser, base + "Mine"));
  // Plain carried no removal flag and held only keys the script wrote, yet unregistering still
  // deletes it.
  EXPECT_FALSE(Exists(os::Hive::CurrentUser, base + "Plain"));
  // Unregistering twice finds nothing to do and is no failure.
  EXPECT_EQ(script.Unregister(reg, true), os::RegResult::Ok);
}

}  // namespace
