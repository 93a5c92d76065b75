// The add-in library as the mail client meets it: registered, found in the
// registry, loaded and driven by the mail-client stand-in OUTLOOK.exe. The
// library is never linked into this test.

#include <gtest/gtest.h>
#include <json/json.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "KernelObjects.h"
#include "MachineRoot.h"
#include "PluginsPlatform.h"
#include "Process.h"
#include "ProgramHelpers.h"
#include "Registry.h"
#include "SimMeetingServer.h"
#include "SystemRun.h"

namespace {

namespace fs = std::filesystem;
using velotest::BinDir;
using velotest::Slurp;
using velotest::Spit;

// Upper bound for each run of OUTLOOK.exe; RunHost and Play add a failure when the host does not
// end within it.
constexpr std::chrono::milliseconds kHostLimit{60000};

// A whole hive as text: "path" -> "value name=type:data" lines ("" names the default).
using HiveDump = std::map<std::string, std::map<std::string, std::string>>;

// Renders a value as "s:" plus its bytes for strings and "d:" plus the decimal number for DWORDs;
// every other type becomes "other", so the expectations only cover these two.
std::string ValueText(const os::RegValue& v) {
  switch (v.type) {
    case os::RegType::String: return "s:" + std::string(v.data.begin(), v.data.end());
    case os::RegType::Dword: {
      std::uint32_t n = 0;
      // Reads up to four bytes little-endian, highest first: bytes 03 00 00 00 give 3; missing
      // bytes count as zero, so a short value still yields a number.
      for (int i = 3; i >= 0; --i) n = (n << 8) | (i < static_cast<int>(v.data.size()) ? v.data[i] : 0);
      return "d:" + std::to_string(n);
    }
    default: return "other";
  }
}

// Walks a key depth first: stores its values under its path, then recurses into each subkey with
// the path joined by a backslash; a key that does not open is skipped.
void DumpKey(os::Hive hive, const std::string& path, HiveDump& out) {
  auto key = os::Registry::Default().OpenKey(hive, path);
  if (!key) return;
  // out[path] makes an entry even for keys without values, so empty keys show up as empty maps and
  // take part in comparisons.
  auto& values = out[path];
  std::vector<os::RegValue> vs;
  key->EnumValues(vs);
  for (const auto& v : vs) values[v.name] = ValueText(v);
  std::vector<std::string> subs;
  key->EnumSubKeys(subs);
  // At the root the path is empty, so subkeys go under their bare names.
  for (const auto& s : subs) DumpKey(hive, path.empty() ? s : path + "\\" + s, out);
}

HiveDump Dump(os::Hive hive) {
  HiveDump out;
  DumpKey(hive, "", out);
  // The root itself is dropped, so an empty hive dumps as an empty map.
  out.erase("");
  return out;
}

using velotest::HostRun;
using velotest::JsonLines;

class AddinHost : public ::testing::Test {
 protected:
  // The test machine's user is tester; the flag decides whether that user is an administrator,
  // which machine-wide registration needs.
  explicit AddinHost(bool administrator = false) : root("tester", administrator) {}

  // The library as an installation puts it: the user's plug-in folder.
  std::string InstallLibrary() {
    const std::string folder = root.path() + "Users/tester/TesselOrraPlugins/bin/";
    fs::create_directories(folder);
    const std::string path = folder + "VeloPlugins.dll";
    fs::copy_file(BinDir() + "VeloPlugins.dll", path, fs::copy_options::overwrite_existing);
    return path;
  }

  // exitCode keeps HostRun's default when the host did not start or end, and the failure is added
  // without stopping the test.
  HostRun RunHost(const std::vector<std::string>& args) {
    HostRun run;
    const auto code = velotest::RunProgram(BinDir() + "OUTLOOK.exe", args, kHostLimit);
    if (!code) ADD_FAILURE() << "OUTLOOK.exe did not start or did not end";
    else run.exitCode = *code;
    return run;
  }

  HostRun Register(const std::string& library, bool install, bool perUser) {
    std::vector<std::string> args = {install ? "--regserver" : "--unregserver", library};
    if (perUser) args.push_back("--user");
    return RunHost(args);
  }
  // DllInstall with a command line of the caller's choice.
  HostRun Install(const std::string& library, bool install, const std::string& commandLine) {
    // The command line reaches DllInstall as given, so the per-user word can be tested directly.
    return RunHost({install ? "--regserver" : "--unregserver", library, "--cmdline", commandLine});
  }

  // Plays a scenario; the report is read back.
  HostRun Play(const Json::Value& scenario) {
    HostRun run = velotest::PlayOutlook(root.path(), scenario, kHostLimit);
    if (run.exitCode < 0) ADD_FAILURE() << "OUTLOOK.exe did not start or did not end";
    return run;
  }

  std::string PluginLog() {
    std::string all;
    // Joins every file of the plug-in log folder; empty when the add-in never made the folder.
    const std::string folder = root.path() + "Users/tester/TesselOrraPlugins/VeloPluginsLog/";
    if (!fs::exists(folder)) return all;
    for (const auto& e : fs::directory_iterator(folder)) all += Slurp(e.path().string());
    return all;
  }

  velotest::MachineRoot root;
};

// What registration writes below the class root, for the library at `path`.
HiveDump ExpectedClasses(const std::string& prefix, const std::string& path) {
  const std::string clsid = "{F8880AF7-D574-4586-84DE-6D339EA35296}";
  const std::string libid = "{33191EFD-7E69-4740-AA79-1A15A3F03434}";
  const std::string iid = "{9A50D31A-4239-43BE-8C7E-45EA281FAB37}";
  const std::string psFactory = "{00020424-0000-0000-C000-000000000046}";
  // The library's folder with its trailing slash, expected as HELPDIR.
  const std::string folder = path.substr(0, path.find_last_of('/') + 1);
  // On a 32-bit build this is win32 again; the two map entries then share a key and collapse into
  // one with the same value.
  const std::string platform = sizeof(void*) == 8 ? "win64" : "win32";
  return {
      {prefix + "AppID", {}},
      {prefix + "AppID\\{E3806C49-A86A-4632-941D-E9416DE2D661}", {{"", "s:VeloPlugins"}}},
      {prefix + "AppID\\VeloPlugins.DLL", {{"AppID", "s:{E3806C49-A86A-4632-941D-E9416DE2D661}"}}},
      {prefix + "VeloPlugins.Connect.1", {{"", "s:Connect Class"}}},
      {prefix + "VeloPlugins.Connect.1\\CLSID", {{"", "s:" + clsid}}},
      {prefix + "VeloPlugins.Connect", {{"", "s:Connect Class"}}},
      {prefix + "VeloPlugins.Connect\\CLSID", {{"", "s:" + clsid}}},
      {prefix + "VeloPlugins.Connect\\CurVer", {{"", "s:VeloPlugins.Connect.1"}}},
      {prefix + "CLSID", {}},
      {prefix + "CLSID\\" + clsid, {{"", "s:Connect Class"}}},
      {prefix + "CLSID\\" + clsid + "\\ProgID", {{"", "s:VeloPlugins.Connect.1"}}},
      {prefix + "CLSID\\" + clsid + "\\VersionIndependentProgID", {{"", "s:VeloPlugins.Connect"}}},
      {prefix + "CLSID\\" + clsid + "\\Programmable", {}},
      {prefix + "CLSID\\" + clsid + "\\InprocServer32", {{"", "s:" + path}, {"ThreadingModel", "s:Apartment"}}},
      {prefix + "CLSID\\" + clsid + "\\TypeLib", {{"", "s:" + libid}}},
      {prefix + "TypeLib", {}},
      {prefix + "TypeLib\\" + libid, {{"", "s:Connect Class"}}},
      // Script 104 names the version key "0"; registering the type library
      // gives it the library's help string.
      {prefix + "TypeLib\\" + libid + "\\1.0", {{"", "s:VeloPlugins 1.0 Type Library"}}},
      {prefix + "TypeLib\\" + libid + "\\1.0\\0", {{"", "s:0"}}},
      {prefix + "TypeLib\\" + libid + "\\1.0\\0\\win32", {{"", "s:" + path}}},
      {prefix + "TypeLib\\" + libid + "\\1.0\\0\\" + platform, {{"", "s:" + path}}},
      {prefix + "TypeLib\\" + libid + "\\1.0\\FLAGS", {{"", "s:0"}}},
      {prefix + "TypeLib\\" + libid + "\\1.0\\HELPDIR", {{"", "s:" + folder}}},
      {prefix + "Interface", {}},
      {prefix + "Interface\\" + iid, {{"", "s:ICallbackInterface"}}},
      {prefix + "Interface\\" + iid + "\\ProxyStubClsid", {{"", "s:" + psFactory}}},
      {prefix + "Interface\\" + iid + "\\ProxyStubClsid32", {{"", "s:" + psFactory}}},
      {prefix + "Interface\\" + iid + "\\TypeLib", {{"", "s:" + libid}, {"Version", "s:1.0"}}},
  };
}

const std::string kTitle = "Orra-Outlook \xE6\x8F\x92\xE4\xBB\xB6";  // the Chinese text, as Unicode

HiveDump ExpectedOutlookKeys() {
  // The add-in's key in the user hive, with LoadBehavior as a DWORD and both texts as kTitle.
  return {
      {"Software\\Microsoft", {}},
      {"Software\\Microsoft\\Office", {}},
      {"Software\\Microsoft\\Office\\Outlook", {}},
      {"Software\\Microsoft\\Office\\Outlook\\Addins", {}},
      {"Software\\Microsoft\\Office\\Outlook\\Addins\\VeloPlugins.Connect",
       {{"Description", "s:" + kTitle}, {"FriendlyName", "s:" + kTitle}, {"LoadBehavior", "d:3"}}},
  };
}

TEST_F(AddinHost, PerUserRegistrationWritesExactlyTheScriptsKeysAndRemovalKeepsTheSharedOnes) {
  const std::string library = InstallLibrary();
  ASSERT_EQ(Register(library, true, true).exitCode, 0);
  HiveDump expected = ExpectedClasses("Software\\Classes\\", library);
  // Dump records every key on the way down, so the parents of the class root appear as empty keys.
  expected["Software"] = {};
  expected["Software\\Classes"] = {};
  for (auto& [k, v] : ExpectedOutlookKeys()) expected[k] = v;
  EXPECT_EQ(Dump(os::Hive::CurrentUser), expected);
  // Per-user registration writes nothing machine-wide.
  EXPECT_TRUE(Dump(os::Hive::LocalMachine).empty());

  // Registering again gives the same keys (replaced keys are rewritten, not doubled).
  ASSERT_EQ(Register(library, true, true).exitCode, 0);
  EXPECT_EQ(Dump(os::Hive::CurrentUser), expected);

  ASSERT_EQ(Register(library, false, true).exitCode, 0);
  // After removal only the shared parent keys remain, all empty; every key naming the library is
  // gone.
  const HiveDump kept = {
      {"Software", {}},
      {"Software\\Classes", {}},
      {"Software\\Classes\\AppID", {}},
      {"Software\\Classes\\CLSID", {}},
      {"Software\\Classes\\TypeLib", {}},
      {"Software\\Classes\\Interface", {}},
      {"Software\\Microsoft", {}},
      {"Software\\Microsoft\\Office", {}},
      {"Software\\Microsoft\\Office\\Outlook", {}},
      {"Software\\Microsoft\\Office\\Outlook\\Addins", {}},
  };
  EXPECT_EQ(Dump(os::Hive::CurrentUser), kept);
}

class AddinHostAdministrator : public AddinHost {
 protected:
  AddinHostAdministrator() : AddinHost(true) {}
};

TEST_F(AddinHostAdministrator, MachineWideRegistrationPutsTheAppIdInTheMachinesClasses) {
  const std::string library = InstallLibrary();
  ASSERT_EQ(Register(library, true, false).exitCode, 0);
  const HiveDump machine = Dump(os::Hive::LocalMachine);
  const HiveDump user = Dump(os::Hive::CurrentUser);
  const std::string appId = "Software\\Classes\\AppID\\{E3806C49-A86A-4632-941D-E9416DE2D661}";
  ASSERT_TRUE(machine.count(appId));
  EXPECT_EQ(machine.at(appId).at(""), "s:VeloPlugins");
  EXPECT_EQ(machine.at("Software\\Classes\\AppID\\VeloPlugins.DLL").at("AppID"),
            "s:{E3806C49-A86A-4632-941D-E9416DE2D661}");
  EXPECT_FALSE(user.count(appId));
  // Script 104 is the user's whatever the flag.
  EXPECT_TRUE(user.count("Software\\Classes\\CLSID\\{F8880AF7-D574-4586-84DE-6D339EA35296}\\InprocServer32"));
  EXPECT_EQ(user.at("Software\\Microsoft\\Office\\Outlook\\Addins\\VeloPlugins.Connect").at("LoadBehavior"), "d:3");

  ASSERT_EQ(Register(library, false, false).exitCode, 0);
  // The AppID subkey goes while the shared AppID parent stays in the machine hive.
  EXPECT_FALSE(Dump(os::Hive::LocalMachine).count(appId));
  EXPECT_TRUE(Dump(os::Hive::LocalMachine).count("Software\\Classes\\AppID"));
  EXPECT_FALSE(Dump(os::Hive::CurrentUser).count("Software\\Microsoft\\Office\\Outlook\\Addins\\VeloPlugins.Connect"));
}

TEST_F(AddinHostAdministrator, DllInstallTakesOnlyTheWordUserAsPerUser) {
  const std::string library = InstallLibrary();
  const std::string appId = "Software\\Classes\\AppID\\{E3806C49-A86A-4632-941D-E9416DE2D661}";
  const struct {
    const char* commandLine;
    bool perUser;
  } cases[] = {{"user", true}, {"USER", true}, {"users", false}, {"", false}};
  for (const auto& c : cases) {
    ASSERT_EQ(Install(library, true, c.commandLine).exitCode, 0) << c.commandLine;
    // Each case installs and then removes, so the next one starts with no AppID in either hive.
    EXPECT_EQ(Dump(os::Hive::CurrentUser).count(appId) == 1, c.perUser) << c.commandLine;
    EXPECT_EQ(Dump(os::Hive::LocalMachine).count(appId) == 1, !c.perUser) << c.commandLine;
    ASSERT_EQ(Install(library, false, c.commandLine).exitCode, 0) << c.commandLine;
    EXPECT_FALSE(Dump(os::Hive::CurrentUser).count(appId)) << c.commandLine;
    EXPECT_FALSE(Dump(os::Hive::LocalMachine).count(appId)) << c.commandLine;
  }
}

// Registered for the user, as the installer leaves it.
class AddinLoaded : public AddinHost {
 protected:
  void SetUp() override { ASSERT_EQ(Register(InstallLibrary(), true, true).exitCode, 0); }

  // A scenario with the host's version and an empty step list that tests append to.
  static Json::Value Scenario(const Json::Value& version) {
    Json::Value s(Json::objectValue);
    s["version"] = version;
    s["steps"] = Json::Value(Json::arrayValue);
    return s;
  }
  static Json::Value Step(const std::string& what, const std::string& key = "", const std::string& value = "") {
    // A step without arguments when no key is given.
    return key.empty() ? velotest::Step(what) : velotest::Step(what, key, value);
  }
  // The plug-in folder of a user who is not an administrator.
  std::string DataFolder() const { return root.path() + "Users/tester/TesselOrraPlugins/"; }
};

TEST_F(AddinLoaded, MailClientsBeforeThe2007ReleaseAreRefusedAndNothingIsSetUp) {
  const struct {
    Json::Value version;
    const char* code;
  } cases[] = {{Json::Value(11), "Office Version is 5"}, {Json::Value(Json::nullValue), "Office Version is 0"}};
  for (const auto& c : cases) {
    // Cleared so each case reads only its own log.
    fs::remove_all(DataFolder() + "VeloPluginsLog");
    const HostRun run = Play(Scenario(c.version));
    ASSERT_EQ(run.report["addins"].size(), 1u);
    const Json::Value& addin = run.report["addins"][0];
    EXPECT_EQ(addin["loaded"].asBool(), true);
    // The connection is refused with this result, so the host never asks for the ribbon document.
    EXPECT_EQ(addin["onConnection"].asString(), "0x00000001") << c.code;
    EXPECT_FALSE(addin.isMember("getCustomUI"));
    // Nothing was started that would keep the library loaded.
    EXPECT_EQ(addin["dllCanUnloadNow"].asString(), "0x00000000");
    const std::string log = PluginLog();
    EXPECT_NE(log.find(c.code), std::string::npos);
    EXPECT_NE(log.find("NOT supported Outlook version : lower than Office 2007)"), std::string::npos);
    EXPECT_EQ(log.find("AdviseExplorer"), std::string::npos);
  }
}

TEST_F(AddinLoaded, TheCurrentMailClientGetsTheRibbonOnlyAndAValidDocument) {
  Json::Value scenario = Scenario(16);
  // The screenshot goes into the machine root and is checked last.
  scenario["steps"].append(Step("screenshot", "path", "ribbon16.png"));
  const HostRun run = Play(scenario);
  EXPECT_EQ(run.exitCode, 0);
  const Json::Value& addin = run.report["addins"][0];
  EXPECT_EQ(addin["onConnection"].asString(), "0x00000000");
  EXPECT_FALSE(addin.isMember("slowConnection"));
  EXPECT_EQ(addin["getCustomUI"].asString(), "0x00000000");
  EXPECT_EQ(addin["customUIErrors"].size(), 0u);
  // onLoad is keyed by ribbon id; only the explorer ribbon was loaded here.
  EXPECT_EQ(addin["onLoad"]["Microsoft.Outlook.Explorer"].asString(), "0x00000000");
  const std::string xml = addin["customUI"].asString();
  EXPECT_NE(xml.find("label=\"Schedule Meeting and Meeting Room\""), std::string::npos) << xml;
  EXPECT_NE(xml.find("screentip=\"Lumen Calendar - Account Settings\""), std::string::npos);
  const std::string log = PluginLog();
  EXPECT_NE(log.find("OnConnection() VeloPlugins.dll,VERSION=1.0.0.45"), std::string::npos);
  EXPECT_NE(log.find("Office Version is 9"), std::string::npos);
  EXPECT_NE(log.find("OnRibbonLoad() m_pRibbonUI save success!"), std::string::npos);
  // This version uses the ribbon alone, so no explorer events are advised.
  EXPECT_EQ(log.find("AdviseExplorer"), std::string::npos);
  EXPECT_TRUE(fs::exists(root.path() + "ribbon16.png"));
}

TEST_F(AddinLoaded, RibbonTextsComeInBothLanguagesAndAreEscaped) {
  // Chinese from the system language, with the built-in texts.
  const char* oldLang = std::getenv("LANG");
  const std::string saved = oldLang ? oldLang : "";
  setenv("LANG", "zh_CN.UTF-8", 1);
  HostRun run = Play(Scenario(16));
  if (oldLang) setenv("LANG", saved.c_str(), 1); else unsetenv("LANG");
  std::string xml = run.report["addins"][0]["customUI"].asString();
  EXPECT_NE(xml.find("label=\"\xE5\xAE\x89\xE6\x8E\x92\xE4\xBC\x9A\xE8\xAE\xAE\xE5\x92\x8C\xE4\xBC\x9A\xE8\xAE\xAE\xE5\xAE\xA4\""),
            std::string::npos) << xml;  // "schedule meeting and meeting room"
  EXPECT_EQ(run.report["addins"][0]["customUIErrors"].size(), 0u);

  // An English language file whose texts carry XML's special characters.
  Spit(DataFolder() + "lang1033.ini", "[OUTLOOK_UI]\r\ntsrl=R&D <Calendar>\r\ncreateConf=Book \"now\"\r\n");
  run = Play(Scenario(16));
  const Json::Value& addin = run.report["addins"][0];
  EXPECT_EQ(addin["customUIErrors"].size(), 0u) << addin["customUIErrors"].toStyledString();
  xml = addin["customUI"].asString();
  // &, <, > and " become entity references, so the ribbon document parses without errors.
  EXPECT_NE(xml.find("label=\"R&amp;D &lt;Calendar&gt;\""), std::string::npos) << xml;
  EXPECT_NE(xml.find("label=\"Book &quot;now&quot;\""), std::string::npos) << xml;
}

TEST_F(AddinLoaded, The2007ReleaseGetsTheCommandBarAndTheRibbonInItemWindows) {
  Json::Value scenario = Scenario(12);
  Json::Value item(Json::objectValue);
  item["name"] = "note";
  item["kind"] = "mail";
  scenario["items"].append(item);
  // Screenshot, a click on each command-bar button by caption, opening a mail item whose window
  // asks for the ribbon, then closing the explorer, which unadvises.
  scenario["steps"].append(Step("screenshot", "path", "bar12.png"));
  scenario["steps"].append(Step("commandbar_click", "caption", "Schedule Meeting and Meeting Room"));
  scenario["steps"].append(Step("commandbar_click", "caption", "Lumen Calendar"));
  scenario["steps"].append(Step("open", "item", "note"));
  scenario["steps"].append(Step("explorer_close"));
  const HostRun run = Play(scenario);
  EXPECT_EQ(run.exitCode, 0) << run.report.toStyledString();
  const Json::Value& addin = run.report["addins"][0];
  EXPECT_EQ(addin["onConnection"].asString(), "0x00000000");
  EXPECT_EQ(addin["getCustomUI"].asString(), "0x00000000");  // asked for when the item window opened
  EXPECT_FALSE(addin["onLoad"].isMember("Microsoft.Outlook.Explorer"));
  const std::string log = PluginLog();
  // The lines prove the command bar was installed, both buttons reached the controller and the
  // explorer close was handled.
  for (const char* line : {"Office Version is 6", "CEventWrapper->AdviseExplorer", "CEventSink::InstallCommandBars",
                           "CExplorerEventSink::OnBtnClick_ReserveConf", "OnCreateConf(",
                           "CExplorerEventSink::OnBtnClick_TesselLogo", "onRibbonDlgBoxClk(",
                           "CExplorerEventSink::OnCloseExplorer", "CEventWrapper::UnAdviseExplorer->"})
    EXPECT_NE(log.find(line), std::string::npos) << line;
  EXPECT_EQ(log.find("Failed to"), std::string::npos);
}

TEST_F(AddinLoaded, The2007ReleaseStartedForOneItemAdvisesNoExplorer) {
  Json::Value scenario = Scenario(12);
  // The host starts with no explorer window, so there is nothing to install command bars on.
  scenario["explorer"] = false;
  const HostRun run = Play(scenario);
  EXPECT_EQ(run.report["addins"][0]["onConnection"].asString(), "0x00000000");
  const std::string log = PluginLog();
  EXPECT_EQ(log.find("InstallCommandBars"), std::string::npos);
}

// A host that keeps the add-in's pictures past the add-in object and frees
// every library that says it may go: the library must not say so while its
// pictures live, and the host must come through releasing them.
TEST_F(AddinLoaded, PicturesTheHostKeepsHoldTheLibraryLoaded) {
  const struct {
    const char* name;
    Json::Value version;
    bool keepImages;
    const char* canUnload;
    bool freed;
  } cases[] = {
      {"ribbon images kept", Json::Value(16), true, "0x00000001", false},
      {"command-bar pictures", Json::Value(12), false, "0x00000001", false},
      {"nothing handed out", Json::Value(11), false, "0x00000000", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Json::Value scenario = Scenario(c.version);
    // The host frees unused libraries after releasing the add-in; keepImages holds the ribbon
    // images past that point.
    scenario["freeUnusedLibraries"] = true;
    scenario["keepImages"] = c.keepImages;
    const HostRun run = Play(scenario);
    // Releasing what it kept after the unload decision crashes the host when
    // the library went too early. (A library that did go leaves its
    // process-wide objects unreachable, which the leak checker of a
    // sanitizer build reports in the exit code: only the failures count then.)
    if (c.freed) EXPECT_EQ(run.report["failures"].asInt(), 0) << run.report.toStyledString();
    else EXPECT_EQ(run.exitCode, 0) << run.report.toStyledString();
    ASSERT_EQ(run.report["addins"].size(), 1u);
    const Json::Value& addin = run.report["addins"][0];
    // The unload answer is 0x00000001 while pictures live and 0x00000000 when nothing was handed
    // out, the only case where the library is freed.
    EXPECT_EQ(addin["dllCanUnloadNow"].asString(), c.canUnload);
    EXPECT_EQ(addin["libraryFreed"].asBool(), c.freed);
  }
}

// The add-in at work inside the stand-in host, against the other stand-ins:
// the Orra client (orra.exe, installed in the machine root), the meeting
// service (in this process) and the settings program (child_setting under the
// settings program's name). Message boxes the add-in shows are recorded.
class AddinAtWork : public AddinLoaded {
 protected:
  static constexpr const char* kAccount = "alice";
  static constexpr const char* kPassword = "pw-1";
  static constexpr int kUserId = 1001;

  void SetUp() override {
    AddinLoaded::SetUp();
    // Clients of earlier tests must be gone, so IsProcessRunning checks see only this test's.
    ASSERT_TRUE(velotest::WaitUntil([] { return !IsProcessRunning("orra.exe"); }, std::chrono::milliseconds(10000)));
    ASSERT_TRUE(server.Start());
    server.AddAccount(velosim::MakeAccount(kAccount, kPassword, kUserId));
    ASSERT_TRUE(server.WriteRequestInterfaces(DataFolder() + "RequestInterfaces.ini"));
    // child_setting sits under the settings program's name in the data folder, where the add-in
    // starts it.
    const std::string setting = DataFolder() + "bin/VeloSetting.exe";
    fs::copy_file(velotest::TestBinDir() + "/e2e/child_setting", setting, fs::copy_options::overwrite_existing);
    started = root.path() + "started.jsonl";
    boxes = root.path() + "boxes.jsonl";
    setenv("VELO_TEST_RECORD_FILE", started.c_str(), 1);
    setenv("VELO_URL_HANDLER", setting.c_str(), 1);
    // The host records the add-in's message boxes into this file.
    setenv("VELO_MESSAGEBOX_RECORD", boxes.c_str(), 1);
    // What the settings program does is each test's own choice.
    unsetenv("VELO_TEST_SETTING_LOGIN");
    unsetenv("VELO_TEST_SETTING_RESULT");
  }
  void TearDown() override {
    // The clients the add-in started have answered and gone.
    EXPECT_TRUE(velotest::WaitUntil([] { return !IsProcessRunning("orra.exe"); }, std::chrono::milliseconds(10000)));
    unsetenv("VELO_TEST_RECORD_FILE");
    unsetenv("VELO_URL_HANDLER");
    unsetenv("VELO_MESSAGEBOX_RECORD");
    unsetenv("VELO_TEST_SETTING_LOGIN");
    unsetenv("VELO_TEST_SETTING_RESULT");
  }

  // The client stand-in, answering as `script` says (per request type).
  void InstallClient(const std::string& script = "{}") {
    // The trailing slash lets file names be appended directly, as in replies.jsonl.
    client = root.path() + "Orra/";
    os::StartOptions wait;
    wait.wait = true;
    const auto r = os::Processes::Default().Start(
        BinDir() + "orra.exe", {"--install", client, "--version", "2.2.4.80", "--script", script}, wait);
    ASSERT_TRUE(r.started && r.exitCode == 0);
  }
  // The account bound, and logged in once (its user id stored), as the
  // settings program leaves it.
  void Login() {
    // A separate platform in this process logs in once and stops its heartbeat, leaving the stored
    // account and user id for the add-in inside the host.
    CPluginsPlatform platform;
    platform.Init(nullptr);
    platform.GetHeartBeat().SetIntervals({60000, 60000});
    ASSERT_EQ(platform.SaveAccountAndLogin(kAccount, kPassword), 1);
    platform.WaitLoginEnd();
    platform.GetHeartBeat().StopHeartBeat();
  }

  // Adds "do" to the step's members and returns the step.
  static Json::Value Do(const std::string& what, Json::Value members = Json::Value(Json::objectValue)) {
    members["do"] = what;
    return members;
  }
  // Clicks in the explorer window unless another window is named.
  static Json::Value Click(const std::string& control, const std::string& window = "explorer") {
    Json::Value step(Json::objectValue);
    step["control"] = control;
    step["window"] = window;
    return Do("click", step);
  }
  // Runs the host's event loop until the client's answer was delivered (the
  // client records it once its copy data was taken).
  Json::Value WaitReply() const {
    // Waits until the replies file holds a newline, meaning one complete record was written.
    Json::Value step(Json::objectValue);
    step["path"] = client + "replies.jsonl";
    step["contains"] = "\n";
    step["timeout_ms"] = 20000;
    return Do("wait_file", step);
  }
  // Waits on the start records file, up to 20 s.
  Json::Value WaitStarted() const {
    Json::Value step(Json::objectValue);
    step["path"] = started;
    step["timeout_ms"] = 20000;
    return Do("wait_file", step);
  }
  static Json::Value Wait(int ms) {
    Json::Value step(Json::objectValue);
    step["ms"] = ms;
    return Do("wait", step);
  }
  // An appointment of the service's calendar, with its invitation.
  static void AddMeeting(Json::Value& scenario, const std::string& uid, const char* meetingStatus,
                         const char* start = "2031-05-01 10:00:00") {
    // The appointment is named weekly and the invitation, named invite, points at it by name;
    // tests open the one and answer the other.
    Json::Value appointment(Json::objectValue);
    appointment["name"] = "weekly";
    appointment["kind"] = "appointment";
    appointment["uid"] = uid;
    appointment["start"] = start;
    appointment["meetingStatus"] = meetingStatus;
    appointment["responseStatus"] = "notResponded";
    scenario["items"].append(appointment);
    Json::Value invitation(Json::objectValue);
    invitation["name"] = "invite";
    invitation["kind"] = "meeting";
    invitation["appointment"] = "weekly";
    scenario["items"].append(invitation);
  }

  // The requests the client received, parsed.
  std::vector<Json::Value> ClientRequests() const {
    // No type filter here: every parsed request counts.
    std::vector<Json::Value> out;
    for (const Json::Value& record : JsonLines(client + "requests.jsonl")) {
      Json::Value request;
      if (Json::Reader().parse(record["raw"].asString(), request)) out.push_back(request);
    }
    return out;
  }
  std::vector<std::string> StartedArgs() const {
    std::vector<std::string> out;
    for (const Json::Value& r : JsonLines(started)) out.push_back(r["args"].size() ? r["args"][0].asString() : "");
    return out;
  }

  velosim::SimMeetingServer server;
  std::string client = "/nonexistent/", started, boxes;
};

TEST_F(AddinAtWork, CreateButtonReachesTheClientAndItsAnswerFinishesTheOperation) {
  InstallClient();
  Login();
  Json::Value scenario = Scenario(16);
  // CustomButton1 is the create button of the explorer ribbon.
  scenario["steps"].append(Click("CustomButton1"));
  scenario["steps"].append(WaitReply());
  // The extra wait leaves time for the finish step to log after the reply was recorded.
  scenario["steps"].append(Wait(300));
  const HostRun run = Play(scenario);
  EXPECT_EQ(run.exitCode, 0) << run.report.toStyledString();
  const auto requests = ClientRequests();
  ASSERT_EQ(requests.size(), 1u) << Slurp(client + "requests.jsonl");
  EXPECT_EQ(requests[0]["type"].asInt(), 1);
  EXPECT_EQ(requests[0]["bindflag"].asInt(), 1);
  EXPECT_EQ(requests[0]["appname"].asString(), "VeloPlugins");
  EXPECT_EQ(requests[0]["account"].asString(), kAccount);
  const auto replies = JsonLines(client + "replies.jsonl");
  ASSERT_EQ(replies.size(), 1u);
  EXPECT_EQ(replies[0]["status"].asString(), "ok") << replies[0].toStyledString();
  const std::string log = PluginLog();
  EXPECT_NE(log.find("OnCreateConf() orrainst,bind"), std::string::npos);
  EXPECT_NE(log.find("OnOperateFinish() create conference! "), std::string::npos) << log;
  EXPECT_TRUE(JsonLines(boxes).empty());
}

TEST_F(AddinAtWork, UpdateButtonOfTheOrganisersMeetingSendsItsEventToTheClient) {
  InstallClient();
  Login();
  Json::Value scenario = Scenario(16);
  // The uid carries the logged-in user's id and event 678, which the modify request must carry.
  AddMeeting(scenario, "meet.orra.example-" + std::to_string(kUserId) + "-678", "meeting");
  scenario["steps"].append(Do("open", [] {
    Json::Value m(Json::objectValue);
    m["item"] = "weekly";
    return m;
  }()));
  Json::Value expect(Json::objectValue);
  expect["window"] = "weekly";
  expect["control"] = "CustomButton3";
  expect["enabled"] = true;
  // The button must be enabled before the click.
  scenario["steps"].append(Do("expect", expect));
  scenario["steps"].append(Click("CustomButton3", "weekly"));
  scenario["steps"].append(WaitReply());
  scenario["steps"].append(Wait(300));
  const HostRun run = Play(scenario);
  EXPECT_EQ(run.exitCode, 0) << run.report.toStyledString();
  const auto requests = ClientRequests();
  ASSERT_EQ(requests.size(), 1u) << Slurp(client + "requests.jsonl");
  EXPECT_EQ(requests[0]["type"].asInt(), 2);
  EXPECT_EQ(requests[0]["eventid"].asInt(), 678);
  // (Its session flag tells whether the add-in's own login at connection had
  // ended by the click: the controller's tables cover both.)
  const std::string log = PluginLog();
  EXPECT_NE(log.find("eventid[678]"), std::string::npos) << log;
  EXPECT_NE(log.find("OnOperateFinish() modify conference! "), std::string::npos) << log;
  EXPECT_TRUE(JsonLines(boxes).empty());
}

// The update button of an item window: offered for the organiser's meeting
// that is still to come, not for one that is over.
TEST_F(AddinAtWork, UpdateMeetingIsOfferedOnlyUntilTheMeetingStarts) {
  InstallClient();
  Login();
  const struct {
    const char* start;
    bool enabled;
  } cases[] = {{"2020-01-01 10:00:00", false}, {"2031-05-01 10:00:00", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.start);
    Json::Value scenario = Scenario(16);
    AddMeeting(scenario, "meet.orra.example-" + std::to_string(kUserId) + "-678", "meeting", c.start);
    Json::Value open(Json::objectValue);
    open["item"] = "weekly";
    scenario["steps"].append(Do("open", open));
    Json::Value expect(Json::objectValue);
    expect["window"] = "weekly";
    expect["control"] = "CustomButton3";
    expect["enabled"] = c.enabled;
    scenario["steps"].append(Do("expect", expect));
    const HostRun run = Play(scenario);
    EXPECT_EQ(run.exitCode, 0) << run.report.toStyledString();
  }
  // Neither case clicks, so no request reached the client.
  EXPECT_TRUE(ClientRequests().empty());
}

// An item window opened for one account, then the user binds another in the
// settings program: the update click is refused with the account message and
// the window's button stays disabled.
TEST_F(AddinAtWork, UpdateMeetingIsDisabledAfterAnAccountSwitch) {
  InstallClient();
  Login();
  // bob exists on the service, so the settings program can log in as him.
  server.AddAccount(velosim::MakeAccount("bob", "pw-2", 2002));
  setenv("VELO_TEST_SETTING_LOGIN", "bob\npw-2", 1);
  Json::Value scenario = Scenario(16);
  AddMeeting(scenario, "meet.orra.example-" + std::to_string(kUserId) + "-678", "meeting");
  Json::Value open(Json::objectValue);
  open["item"] = "weekly";
  scenario["steps"].append(Do("open", open));
  Json::Value expect(Json::objectValue);
  expect["window"] = "weekly";
  expect["control"] = "CustomButton3";
  expect["enabled"] = true;
  scenario["steps"].append(Do("expect", expect));
  // The settings program binds bob and tells the add-in.
  scenario["steps"].append(Click("tsmenudlg1"));
  Json::Value saved(Json::objectValue);
  saved["path"] = DataFolder() + "Setting.ini";
  // Waits until Setting.ini names bob, then a second for the notice to reach the add-in.
  saved["contains"] = "AccountName=bob";
  saved["timeout_ms"] = 20000;
  scenario["steps"].append(Do("wait_file", saved));
  scenario["steps"].append(Wait(1000));
  scenario["steps"].append(Click("CustomButton3", "weekly"));
  scenario["steps"].append(Wait(300));
  // The same expect step, now requiring the disabled state.
  expect["enabled"] = false;
  scenario["steps"].append(Do("expect", expect));
  const HostRun run = Play(scenario);
  EXPECT_EQ(run.exitCode, 0) << run.report.toStyledString();
  const auto shown = JsonLines(boxes);
  ASSERT_EQ(shown.size(), 1u);
  // The English texts, as the host runs without a Chinese locale.
  EXPECT_EQ(shown[0]["text"].asString(), "The request failed, maybe you have changed account!");
  EXPECT_EQ(shown[0]["caption"].asString(), "Lumen Calendar");
  EXPECT_TRUE(ClientRequests().empty()) << "no modify request for the other account's window";
  const std::string log = PluginLog();
  EXPECT_NE(log.find("OnOperateFinish() AccountSwitched,read new param from ini,and start heartbeat! "),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("CConnect::refreshToolBar"), std::string::npos);
}

TEST_F(AddinAtWork, SettingsButtonStartsTheSettingsProgramWhoseNoticeFinishesTheOperation) {
  InstallClient();
  Login();
  Json::Value scenario = Scenario(16);
  scenario["steps"].append(Click("tsmenudlg1"));
  scenario["steps"].append(WaitStarted());
  scenario["steps"].append(Wait(1000));
  const HostRun run = Play(scenario);
  EXPECT_EQ(run.exitCode, 0) << run.report.toStyledString();
  const auto args = StartedArgs();
  ASSERT_EQ(args.size(), 1u);
  EXPECT_EQ(args[0], "__tsparam-outlook-noauto?1");
  const std::string log = PluginLog();
  EXPECT_NE(log.find("onRibbonDlgBoxClk() bind, orra not running, open setting dialog!"), std::string::npos) << log;
  // The settings program's notice (operation 1, success) reached the add-in's window.
  EXPECT_NE(log.find("CCOrraDialog::OnSettingFinish() wParam[0x1],lparam[0x1]"), std::string::npos) << log;
  EXPECT_TRUE(ClientRequests().empty());
}

TEST_F(AddinAtWork, InvitationAnswersReachTheMeetingServiceAndTentativeSendsNothing) {
  const struct {
    const char* step;
    int status;  // the answer sent; -1: none
  } cases[] = {{"accept", 1}, {"decline", 0}, {"tentative", -1}};
  Login();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.step);
    server.ClearRequests();
    Json::Value scenario = Scenario(16);
    // The uid names user 77, not the logged-in one, with the meeting received; answers go through
    // an outbox file.
    AddMeeting(scenario, "meet.orra.example-77-678", "received");
    Json::Value answer(Json::objectValue);
    answer["item"] = "invite";
    scenario["steps"].append(Do(c.step, answer));
    if (c.status >= 0) {
      // The answer leaves the outbox once the service has taken it.
      Json::Value sent(Json::objectValue);
      sent["path"] = DataFolder() + "ConfAnswerOutbox.json";
      sent["contains"] = "answers";
      // The outbox still has its answers key but no event id, meaning the queued answer was
      // removed once the service took it.
      sent["lacks"] = "eventId";
      sent["timeout_ms"] = 20000;
      scenario["steps"].append(Do("wait_file", sent));
    }
    scenario["steps"].append(Wait(200));
    const HostRun run = Play(scenario);
    EXPECT_EQ(run.exitCode, 0) << run.report.toStyledString();
    const auto sent = server.RequestsTo(velosim::SimInterface::ConfAnswer);
    // A tentative answer sends nothing.
    if (c.status < 0) {
      EXPECT_TRUE(sent.empty());
      continue;
    }
    ASSERT_EQ(sent.size(), 1u);
    Json::Value body;
    ASSERT_TRUE(Json::Reader().parse(sent[0].body, body)) << sent[0].body;
    // The event id comes from the uid, status is 1 for accept and 0 for decline, and userId is the
    // logged-in user.
    EXPECT_EQ(body["eventId"].asInt64(), 678);
    EXPECT_EQ(body["status"].asInt(), c.status);
    EXPECT_EQ(body["userId"].asInt64(), kUserId);
  }
  // A meeting of another calendar system is never answered.
  server.ClearRequests();
  Json::Value scenario = Scenario(16);
  // A uid with another prefix is not answered.
  AddMeeting(scenario, "calendar.other.example-77-678", "received");
  Json::Value answer(Json::objectValue);
  answer["item"] = "invite";
  scenario["steps"].append(Do("accept", answer));
  scenario["steps"].append(Wait(200));
  EXPECT_EQ(Play(scenario).exitCode, 0);
  EXPECT_TRUE(server.RequestsTo(velosim::SimInterface::ConfAnswer).empty());
}

// The user turns the add-in off and on again in one mail-client process while
// its login thread is still busy after the login (waiting for the update
// service it started to create its events): the new connection stays within
// the mail client's limit, nothing calls into the released object, and the
// new connection logs in again.
TEST_F(AddinAtWork, ConnectingAgainInTheSameProcessStaysWithinTheLimitAndLogsInAgain) {
  Login();
  // child_setting under the update service's name, so each start of the service is recorded with
  // its arguments.
  fs::create_directories(DataFolder() + "Update");
  fs::copy_file(velotest::TestBinDir() + "/e2e/child_setting", DataFolder() + "Update/orra_bkupdserv.exe",
                fs::copy_options::overwrite_existing);
  server.ClearRequests();
  Json::Value scenario = Scenario(16);
  scenario["steps"].append(WaitStarted());  // the first login has asked for the service
  scenario["steps"].append(Do("reconnect"));
  Json::Value again(Json::objectValue);
  again["path"] = started;
  // One record's end directly followed by a second identical "-i installoutlook" record, so the
  // file holds two service starts.
  again["contains"] = "installoutlook\"]}\n{\"args\":[\"-i\",\"installoutlook\"]}";
  again["timeout_ms"] = 20000;
  scenario["steps"].append(Do("wait_file", again));  // and the second one too
  const HostRun run = Play(scenario);
  EXPECT_EQ(run.exitCode, 0) << run.report.toStyledString();
  ASSERT_EQ(run.report["steps"].size(), 3u);
  EXPECT_TRUE(run.report["steps"][1]["ok"].asBool()) << run.report["steps"][1].toStyledString();
  // The reconnect's connection call must finish within 1000 ms.
  EXPECT_LE(run.report["steps"][1]["onConnectionMs"].asDouble(), 1000.0);
  EXPECT_EQ(run.report["addins"][0]["onConnection"].asString(), "0x00000000");
  // One login per connection, two in all.
  EXPECT_EQ(server.CountOf(velosim::SimInterface::Login), 2u);
  const std::string log = PluginLog();
  std::size_t connections = 0;
  // Counts each connection line by searching again from one past the previous match.
  for (std::size_t at = log.find("OnConnection() VeloPlugins.dll"); at != std::string::npos;
       at = log.find("OnConnection() VeloPlugins.dll", at + 1))
    ++connections;
  EXPECT_EQ(connections, 2u);
}

TEST_F(AddinAtWork, OnceAnotherProcessSetTheRestartEventEveryClickShowsTheRestartBox) {
  InstallClient();
  Login();
  // The updater, another process, has set the event before the mail client started.
  auto restart = os::KernelObjects::Default().CreateEvent("Global\\Orra_OutlookRestart", true, false);
  ASSERT_TRUE(restart);
  ASSERT_TRUE(restart->Set());
  Json::Value scenario = Scenario(16);
  for (int round = 0; round < 2; ++round) {
    scenario["steps"].append(Click("CustomButton1"));
    scenario["steps"].append(Click("tsmenudlg1"));
  }
  scenario["steps"].append(Wait(300));
  const HostRun run = Play(scenario);
  EXPECT_EQ(run.exitCode, 0) << run.report.toStyledString();
  const auto shown = JsonLines(boxes);
  // Two buttons in two rounds, 2 × 2 = 4 boxes.
  ASSERT_EQ(shown.size(), 4u);
  for (const Json::Value& box : shown) {
    EXPECT_EQ(box["text"].asString(), "Your plug-ins have been updated. Please restart OUTLOOK first.");
    EXPECT_EQ(box["caption"].asString(), "Lumen Calendar");
    // Style 0 offers the OK button only.
    EXPECT_EQ(box["style"].asUInt(), 0u);  // OK only
  }
  EXPECT_TRUE(ClientRequests().empty());
  EXPECT_TRUE(StartedArgs().empty());
}

}  // namespace
