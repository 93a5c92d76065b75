// Round trips between a reply window (class "OutlookPlugin", caption
// "VeloPlugins") and the Orra client stand-in, started for real by COrraHelper.
// The same tests run on Windows (under Wine), where the stand-in is a
// Windows program and its replies travel as the system's copy-data message.

#include <gtest/gtest.h>
#include <json/json.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "MachineRoot.h"
#include "MessageLoop.h"
#include "OrraHelper.h"
#include "PluginLog.h"
#include "Process.h"
#include "Registry.h"
#include "Text.h"
#include "Time.h"
#include "Window.h"

namespace {

namespace fs = std::filesystem;

// Upper bound for every wait on a reply or a recorded request made through PumpUntil, unless the
// call passes its own time-out.
constexpr std::uint32_t kReplyWaitMs = 15000;

// Runs the thread's message loop (the reply window's messages arrive
// through it) until `done` holds; false when the time-out passed first.
bool PumpUntil(const std::function<bool()>& done, std::uint32_t timeoutMs = kReplyWaitMs) {
  // The deadline is taken on the monotonic clock, so a change of the wall-clock time during a test
  // neither shortens nor stretches the wait.
  const std::uint64_t end = os::MonotonicMillis() + timeoutMs;
  // done is tested before the clock, so a condition that already holds returns true even with a
  // time-out of zero.
  while (!done()) {
    // The deadline is only checked between rounds, so a wait can run past it by up to one 20 ms
    // round.
    if (os::MonotonicMillis() >= end) return false;
    // Short rounds: some conditions are files the client writes, not messages.
    os::RunMessageLoopUntil(done, 20);
  }
  return true;
}

// The result of parse is not checked: a text that fails to parse gives back v as the reader left
// it, not an error.
Json::Value Parse(const std::string& text) {
  Json::Value v;
  Json::Reader().parse(text, v);
  return v;
}

// SetUp registers the reply window class and creates a window whose handler gives each copy-data
// block to helper.ParseResponse and records a Reply. It then saves the client's installDir value
// and installs the client at 2.2.4.80. TearDown destroys the window, waits for or ends every
// client that recorded a request, then puts back or deletes the registry key.
class OrraRoundTrip : public ::testing::Test {
 protected:
  // What the reply window saw, and the helper's state right after it.
  struct Reply {
    std::u16string text;
    // Byte count of the block as delivered; tests compare it with the text length to tell whether
    // a terminating NUL came along (twice the length without, twice plus 2 with).
    std::uint32_t cbData = 0;
    bool accepted = false;
    // Read inside the handler, right after parsing, so later replies cannot change what is
    // recorded for this one.
    std::string currentIdAfter;
    // -2 is only the starting value; in the tests -1 means the account record was not filled and 0
    // that it was.
    int accountErrorAfter = -2;
  };

  void SetUp() override {
    ASSERT_TRUE(ws.RegisterWindowClass("OutlookPlugin"));
    std::string error;
    window = ws.CreateWindow(
        "OutlookPlugin", "VeloPlugins",
        [this](std::uint32_t msg, std::uintptr_t, std::intptr_t, const os::CopyDataView* cd) -> std::intptr_t {
          // Only non-empty copy-data blocks that carry data reach the helper; every other message
          // returns 0 and leaves replies unchanged.
          if (msg != os::kWmCopyData || !cd || cd->cbData == 0 || !cd->lpData) return 0;
          Reply r;
          r.cbData = cd->cbData;
          r.text = COrraHelper::TextFromCopyData(cd->lpData, cd->cbData);
          // Parsing happens on the thread's message loop, so helper state changes only while
          // PumpUntil is pumping.
          r.accepted = helper.ParseResponse(r.text);
          r.currentIdAfter = helper.GetCurrentRequestId();
          r.accountErrorAfter = helper.GetAccountInfoResult().errorCode;
          replies.push_back(r);
          return 0;
        },
        &error);
    ASSERT_TRUE(window) << error;
    // The client's key is the machine's own on Windows: the test puts back what it found.
    savedInstallDir = ReadInstallDir();
    Install("2.2.4.80");
  }

  void TearDown() override {
    // The window goes first, so no block can reach the handler while the clients are being ended.
    window.reset();
    // Every client a test started ends with it.
    for (const auto& r : Requests()) {
      const auto pid = r["pid"].asUInt();
      if (!processes.WaitForExit(pid, 5000)) {
        processes.Terminate(pid);
        processes.WaitForExit(pid, 2000);
      }
    }
    auto& registry = os::Registry::Default();
    // A value found at SetUp is written back into the 64-bit view; otherwise the whole
    // Software\Orra tree is removed.
    if (savedInstallDir) {
      if (auto key = registry.CreateKey(os::Hive::CurrentUser, "Software\\Orra", os::kReg64BitView))
        key->SetString("installDir", *savedInstallDir);
    } else {
      registry.DeleteTree(os::Hive::CurrentUser, "Software\\Orra", os::kReg64BitView);
    }
  }

  // Gives nullopt both when the key is missing and when installDir cannot be read as a string, so
  // TearDown deletes the tree in either case.
  static std::optional<std::string> ReadInstallDir() {
    auto key = os::Registry::Default().OpenKey(os::Hive::CurrentUser, "Software\\Orra", os::kReg64BitView);
    if (!key) return std::nullopt;
    std::string value;
    if (key->QueryString("installDir", value) != os::RegResult::Ok) return std::nullopt;
    return value;
  }

  // Lies under this test's MachineRoot, so each test works in its own client folder.
  std::string InstallFolder() const { return root.path() + "Program Files/Orra"; }

  // Runs the client's own --install and waits for it to end. An ASSERT here only returns from
  // Install, so the calling test goes on after a failure.
  void Install(const std::string& version) {
    os::StartOptions wait;
    wait.wait = true;
    const auto r = processes.Start(velotest::BinDir() + "orra.exe",
                                   {"--install", InstallFolder(), "--version", version}, wait);
    ASSERT_TRUE(r.started) << r.error;
    ASSERT_EQ(r.exitCode, 0);
  }

  // The script is keyed by request type as the tests use it ("1" create, "2" modify, "3" account
  // info) and tells the client how to reply.
  void Script(const std::string& json) { velotest::Spit(InstallFolder() + "/orra_script.json", json); }

  // The requests the client recorded, oldest first.
  std::vector<Json::Value> Requests() const {
    // Re-reads requests.jsonl on every call, so while polling it shows what the clients have
    // written so far; blank lines are skipped.
    std::vector<Json::Value> out;
    std::istringstream lines(velotest::Slurp(InstallFolder() + "/requests.jsonl"));
    for (std::string line; std::getline(lines, line);)
      if (!line.empty()) out.push_back(Parse(line));
    return out;
  }
  // "raw" holds the request text exactly as the client received it; at() throws std::out_of_range
  // when fewer requests are recorded.
  Json::Value RequestJson(std::size_t i) const { return Parse(Requests().at(i)["raw"].asString()); }

  bool WaitReplies(std::size_t n) {
    // replies grows only inside the window handler, so this can only become true while the loop
    // pumps.
    return PumpUntil([&] { return replies.size() >= n; });
  }
  bool WaitRequests(std::size_t n) {
    // Requests() reads the file again on each round, which is why PumpUntil works in short rounds.
    return PumpUntil([&] { return Requests().size() >= n; });
  }
  // Waits until the client of request i has ended.
  void WaitClientEnded(std::size_t i) {
    // WaitForExit with 0 ms only polls; a value means the process has already ended.
    const auto pid = Requests().at(i)["pid"].asUInt();
    ASSERT_TRUE(PumpUntil([&] { return processes.WaitForExit(pid, 0).has_value(); }));
  }

  velotest::MachineRoot root;
  std::optional<std::string> savedInstallDir;
  os::WindowSystem& ws = os::WindowSystem::Default();
  os::Processes& processes = os::Processes::Default();
  std::string account = "alice";
  // The space and the quotes let the create test show that the password arrives unsplit and
  // unescaped.
  std::string password = "s3 \"cret\"";
  // account and password are declared before helper, so they exist when it receives their
  // addresses.
  COrraHelper helper{&account, &password};
  // Declared after helper and replies and reset first in TearDown, so the window's handler never
  // outlives what it uses.
  std::unique_ptr<os::Window> window;
  std::vector<Reply> replies;
};

TEST_F(OrraRoundTrip, CreateRequestTravelsAsOneArgumentAndItsReplyFinishesIt) {
  Script(R"({"1": {"errorCode": 0}})");
  EXPECT_EQ(helper.RequestCreateConf("VeloPlugins", true), 1);
  ASSERT_TRUE(WaitReplies(1));
  EXPECT_TRUE(replies[0].accepted);
  EXPECT_EQ(helper.GetCreateResult().errorCode, 0);
  EXPECT_EQ(helper.GetCreateResult().type, 1);
  EXPECT_EQ(helper.GetCreateResult().request_id, "orlplug_1");
  // A successful reply to the pending request clears the pending id.
  EXPECT_EQ(helper.GetCurrentRequestId(), "");

  // The styled JSON, line feeds and quotes included, arrived as the one and
  // only argument: no shell or command-line splitting touched it.
  const auto requests = Requests();
  ASSERT_EQ(requests.size(), 1u);
  // argc 1 shows the client received the whole request as a single argument.
  EXPECT_EQ(requests[0]["argc"].asInt(), 1);
  const std::string raw = requests[0]["raw"].asString();
  EXPECT_NE(raw.find('\n'), std::string::npos);
  const Json::Value sent = Parse(raw);
  EXPECT_EQ(sent["appname"].asString(), "VeloPlugins");
  EXPECT_EQ(sent["type"].asInt(), 1);
  EXPECT_EQ(sent["account"].asString(), "alice");
  EXPECT_EQ(sent["password"].asString(), "s3 \"cret\"");
  // bindflag follows the bool passed to the request: true gives 1 here, false gives 0 in the
  // account test.
  EXPECT_EQ(sent["bindflag"].asInt(), 1);
  EXPECT_EQ(sent["request_id"].asString(), "orlplug_1");
}

TEST_F(OrraRoundTrip, AccountInfoReplyFillsTheAccountRecord) {
  Script(R"({"3": {"account": "bob@example.com", "password": "pw-1", "sessionid": "sess-9"}})");
  helper.RequestAccountInfo("VeloPlugins", false);
  ASSERT_TRUE(WaitReplies(1));
  EXPECT_TRUE(replies[0].accepted);
  const auto& info = helper.GetAccountInfoResult();
  EXPECT_EQ(info.errorCode, 0);
  EXPECT_EQ(info.type, 3);
  EXPECT_EQ(info.account, "bob@example.com");
  EXPECT_EQ(info.password, "pw-1");
  EXPECT_EQ(info.sessionid, "sess-9");
  EXPECT_EQ(info.request_id, "orlplug_1");
  const Json::Value sent = RequestJson(0);
  EXPECT_EQ(sent["account"].asString(), "");  // the account request carries no account
  EXPECT_EQ(sent["password"].asString(), "");
  EXPECT_EQ(sent["bindflag"].asInt(), 0);
}

TEST_F(OrraRoundTrip, ModifySendsTheLeadingDigitsOfTheEventId) {
  Script(R"({"2": {"errorCode": 0}})");
  struct Case {
    const char* eventid;
    int sent;
  } cases[] = {{"4711abc", 4711}, {"abc", 0}, {"90210", 90210}};
  std::size_t n = 0;
  for (const auto& c : cases) {
    // The start time 2^32 + 5 is expected back as 5, its low 32 bits.
    helper.RequestModifyConf("VeloPlugins", c.eventid, false, (std::int64_t{1} << 32) + 5);
    ASSERT_TRUE(WaitReplies(++n)) << c.eventid;
    EXPECT_TRUE(replies.back().accepted) << c.eventid;
    EXPECT_EQ(helper.GetModifyResult().errorCode, 0);
    EXPECT_EQ(helper.GetModifyResult().type, 2);
    const Json::Value sent = RequestJson(n - 1);
    EXPECT_EQ(sent["eventid"].asInt(), c.sent) << c.eventid;
    EXPECT_EQ(sent["starttime"].asInt(), 5);
    EXPECT_EQ(sent["type"].asInt(), 2);
  }
}

TEST_F(OrraRoundTrip, TwoRequestsWithoutReplyKeepTheFirstIdUntilASuccess) {
  // Without a reply, orlplug_1 stays pending on the helper.
  Script(R"({"1": {"no_reply": true}})");
  helper.RequestCreateConf("VeloPlugins", false);
  ASSERT_TRUE(WaitRequests(1));
  // The first client has to end before the script changes, so it cannot read the next one.
  WaitClientEnded(0);
  Script(R"({"1": {"errorCode": 5}})");
  helper.RequestCreateConf("VeloPlugins", false);
  ASSERT_TRUE(WaitReplies(1));
  // The reply to orlplug_2 still fills the create result but leaves orlplug_1 pending.
  EXPECT_FALSE(replies[0].accepted) << "a failure for the second request is not the pending one";
  EXPECT_EQ(replies[0].currentIdAfter, "orlplug_1");
  EXPECT_EQ(helper.GetCreateResult().request_id, "orlplug_2");

  Script(R"({"1": {"errorCode": 0}})");
  helper.RequestCreateConf("VeloPlugins", false);
  ASSERT_TRUE(WaitReplies(2));
  // A success for orlplug_3, though not the pending id, is accepted and clears it.
  EXPECT_TRUE(replies[1].accepted) << "any success finishes the pending operation";
  EXPECT_EQ(replies[1].currentIdAfter, "");
  EXPECT_EQ(helper.GetCreateResult().request_id, "orlplug_3");
}

TEST_F(OrraRoundTrip, CloseLoadingIsIgnoredAndTheLaterReplyCounts) {
  // closeloading makes the client send CLOSELOADING before its real reply, so two blocks are
  // expected.
  Script(R"({"3": {"closeloading": true, "account": "dora", "password": "x"}})");
  helper.RequestAccountInfo("VeloPlugins", true);
  ASSERT_TRUE(WaitReplies(2));
  EXPECT_EQ(replies[0].text, u"CLOSELOADING");
  EXPECT_FALSE(replies[0].accepted);
  EXPECT_EQ(replies[0].currentIdAfter, "orlplug_1");
  // -1 after CLOSELOADING shows that this block filled nothing.
  EXPECT_EQ(replies[0].accountErrorAfter, -1);
  EXPECT_TRUE(replies[1].accepted);
  EXPECT_EQ(replies[1].accountErrorAfter, 0);
  EXPECT_EQ(helper.GetAccountInfoResult().account, "dora");
}

TEST_F(OrraRoundTrip, CreateReplyCarryingAnAccountBindsItEvenWhenTheCreateFailed) {
  Script(R"({"1": {"errorCode": 7, "account": "erin", "password": "pw-2"}})");
  helper.RequestCreateConf("VeloPlugins", true);
  ASSERT_TRUE(WaitReplies(1));
  // Accepted despite errorCode 7: the account carried in a create reply fills the account record
  // in any case.
  EXPECT_TRUE(replies[0].accepted);
  EXPECT_EQ(helper.GetCreateResult().errorCode, 7);
  EXPECT_EQ(helper.GetAccountInfoResult().errorCode, 0);
  EXPECT_EQ(helper.GetAccountInfoResult().account, "erin");
  EXPECT_EQ(helper.GetAccountInfoResult().password, "pw-2");
}

TEST_F(OrraRoundTrip, ForeignRequestIdCountsOnlyWhenItReportsSuccess) {
  struct Case {
    int errorCode;
    bool accepted;
    const char* currentIdAfter;
  } cases[] = {{3, false, "orlplug_1"}, {0, true, ""}};
  std::size_t n = 0;
  for (const auto& c : cases) {
    Script(R"({"2": {"foreign_request_id": "orlset_9", "errorCode": )" + std::to_string(c.errorCode) + "}}");
    helper.RequestModifyConf("VeloPlugins", "1", false, 0);
    ASSERT_TRUE(WaitReplies(++n));
    EXPECT_EQ(replies.back().accepted, c.accepted) << c.errorCode;
    EXPECT_EQ(replies.back().currentIdAfter, c.currentIdAfter) << c.errorCode;
    EXPECT_EQ(helper.GetModifyResult().errorCode, c.errorCode);
    EXPECT_EQ(helper.GetModifyResult().request_id, "orlset_9");
  }
}

TEST_F(OrraRoundTrip, ReplyWithoutTerminatorIsReadWithinItsBlock) {
  Script(R"({"3": {"no_nul": true, "account": "fay", "password": "pw-3"}})");
  helper.RequestAccountInfo("VeloPlugins", false);
  ASSERT_TRUE(WaitReplies(1));
  const Reply& r = replies[0];
  // Without a NUL the block is exactly twice the UTF-16 length; compare the large-reply test,
  // where 2 more bytes count the terminator.
  EXPECT_EQ(r.cbData, r.text.size() * 2) << "the whole block is text, no terminator";
  ASSERT_FALSE(r.text.empty());
  EXPECT_EQ(r.text.back(), u'}');
  EXPECT_TRUE(r.accepted);
  EXPECT_EQ(helper.GetAccountInfoResult().account, "fay");
}

TEST_F(OrraRoundTrip, VersionCheckReadsTheInstalledReleaseFile) {
  struct Case {
    const char* version;
    bool old;
  } cases[] = {{"2.2.4.79", true}, {"2.2.4.80", false}, {"3.0.0.0", false}, {"2.2.10.1", false}};
  for (const auto& c : cases) {
    Install(c.version);
    // A new helper for each case reads the release file that the latest Install left.
    COrraHelper fresh(&account, &password);
    EXPECT_TRUE(fresh.IsOrraInstall());
    EXPECT_EQ(fresh.IsOrraVersionOld(), c.old) << c.version;
  }
}

TEST_F(OrraRoundTrip, InstallFolderWithTrailingSeparatorStillReachesTheClient) {
  auto key = os::Registry::Default().CreateKey(os::Hive::CurrentUser, "Software\\Orra", os::kReg64BitView);
  ASSERT_TRUE(key);
  ASSERT_EQ(key->SetString("installDir", InstallFolder() + "/"), os::RegResult::Ok);
  ASSERT_TRUE(helper.IsOrraInstall());
  // installDir and "/orra.exe" are joined as they stand, giving a doubled separator, and the
  // client is still reached through that path.
  EXPECT_EQ(helper.GetOrraAppPath(), InstallFolder() + "//orra.exe");
  Script(R"({"3": {"account": "gus", "password": "pw-4"}})");
  helper.RequestAccountInfo("VeloPlugins", false);
  ASSERT_TRUE(WaitReplies(1));
  EXPECT_EQ(helper.GetAccountInfoResult().account, "gus");
}

TEST_F(OrraRoundTrip, StandInJoinsARequestSplitOverSeveralArguments) {
  Script(R"({"3": {"account": "hal", "password": "pw-5"}})");
  // Started directly with the request cut into four arguments; the client joins them back into one
  // text.
  const auto r = processes.Start(InstallFolder() + "/orra.exe",
                                 {"{\"appname\":", "\"VeloPlugins\",", "\"type\": 3,", "\"request_id\": \"orlplug_1\"}"});
  ASSERT_TRUE(r.started) << r.error;
  helper.RequestAccountInfo("VeloPlugins", false);  // makes orlplug_1 the pending id
  ASSERT_TRUE(WaitReplies(2));
  EXPECT_EQ(Requests().size(), 2u);
  int split = 0;
  // Exactly one of the two recorded requests came as four arguments, the one started by hand.
  for (const auto& req : Requests()) split += req["argc"].asInt() == 4 ? 1 : 0;
  EXPECT_EQ(split, 1);
  EXPECT_EQ(helper.GetAccountInfoResult().account, "hal");
}

// The client reads its request as the text it was given, whatever the
// system's ANSI code page could hold.
TEST_F(OrraRoundTrip, StandInReadsTextBeyondTheAnsiPageIntact) {
  Script(R"({"3": {"account": "kim", "password": "pw-8"}})");
  const std::string note = "Gr\xC3\xBC\xC3\x9F\x65 \xE6\x97\xA5\xE6\x9C\xAC \xF0\x9F\x93\x85";  // Grüße, two CJK, an emoji
  const std::string request =
      R"({"appname": "VeloPlugins", "type": 3, "request_id": "orlplug_1", "note": ")" + note + "\"}";
  // The helper's own request comes first to make orlplug_1 pending, and the request started by
  // hand reuses that id.
  helper.RequestAccountInfo("VeloPlugins", false);  // makes orlplug_1 the pending id
  ASSERT_TRUE(WaitReplies(1));
  const auto r = processes.Start(InstallFolder() + "/orra.exe", {request});
  ASSERT_TRUE(r.started) << r.error;
  ASSERT_TRUE(WaitRequests(2));
  // Compared byte for byte: the text reached the client unchanged.
  EXPECT_EQ(Requests()[1]["raw"].asString(), request);
  EXPECT_EQ(RequestJson(1)["note"].asString(), note);
  ASSERT_TRUE(WaitReplies(2));
}

TEST_F(OrraRoundTrip, OnlyAProcessNamedExactlyOrraExeCountsAsRunning) {
  VELO_SKIP_ON_WINDOWS("file names ignore case there: Orra.exe and orra.exe are one file");
  fs::copy_file(InstallFolder() + "/orra.exe", InstallFolder() + "/Orra.exe");
  // The client stays alive for 30 s without replying, so it is still running when IsOrraRunning is
  // asked.
  Script(R"({"3": {"no_reply": true, "stay_running_ms": 30000}})");
  const std::string request = R"({"appname": "VeloPlugins", "type": 3, "request_id": "manual_1"})";
  const auto other = processes.Start(InstallFolder() + "/Orra.exe", {request});
  ASSERT_TRUE(other.started) << other.error;
  ASSERT_TRUE(WaitRequests(1));
  EXPECT_TRUE(processes.IsRunning("Orra.exe"));
  // A running Orra.exe does not count: the process name has to match, case included.
  EXPECT_FALSE(helper.IsOrraRunning());

  helper.RequestAccountInfo("VeloPlugins", false);
  ASSERT_TRUE(WaitRequests(2));
  EXPECT_TRUE(helper.IsOrraRunning());
  // Ends both clients early; TearDown then only waits for them.
  for (const auto& r : Requests()) processes.Terminate(r["pid"].asUInt());
}

// Replies the helper cannot use, and blocks of every size the transport
// carries or refuses. The plugin log shows what was refused and why.
class OrraRoundTripLogged : public OrraRoundTrip {
 protected:
  void SetUp() override {
    // The base SetUp runs first, so the window and the installed client exist before the log is
    // created.
    OrraRoundTrip::SetUp();
    // One test per process (ctest): the log lies in this test's root.
    ASSERT_TRUE(CreatePluginLog(PLUGINLOG_SINK_FILE, "VeloPlugins", root.path() + "log/", kPluginLogMaxFileSize,
                                kPluginLogMaxTotalSize, kPluginLogLevelMask));
  }
  std::string Log() const {
    PluginLog* log = GetPluginLog();
    // An empty string when no plugin log exists.
    return log ? velotest::Slurp(log->currentFile()) : std::string();
  }
  // replies.jsonl is the client's own record of every reply it tried to send, with its status and
  // sent_bytes.
  std::vector<Json::Value> ClientReplies() const {
    std::vector<Json::Value> out;
    std::istringstream lines(velotest::Slurp(InstallFolder() + "/replies.jsonl"));
    for (std::string line; std::getline(lines, line);)
      if (!line.empty()) out.push_back(Parse(line));
    return out;
  }
};

TEST_F(OrraRoundTripLogged, MalformedRepliesAreLoggedAndFillNothing) {
  const char* texts[] = {"not json {", "{\"type\":1,", "[1, 2, 3]"};
  std::size_t n = 0;
  for (const char* text : texts) {
    Json::Value script;
    // raw makes the client send this text as its reply instead of building one.
    script["1"]["raw"] = text;
    Script(Json::FastWriter().write(script));
    helper.RequestCreateConf("VeloPlugins", true);
    ASSERT_TRUE(WaitReplies(++n)) << text;
    EXPECT_EQ(replies.back().text, os::Utf8ToUtf16Lossy(text));
    // -1 in both records shows that a malformed reply fills neither.
    EXPECT_EQ(helper.GetCreateResult().errorCode, -1) << text;
    EXPECT_EQ(helper.GetAccountInfoResult().errorCode, -1) << text;
    const std::string log = Log();
    EXPECT_NE(log.find(std::string("ParseResponse(): recv from orra=") + text), std::string::npos) << log;
  }
  // At least one of the three texts has to leave a parse failure line in the log.
  EXPECT_NE(Log().find("]\tparse fail:"), std::string::npos) << Log();
}

TEST_F(OrraRoundTripLogged, LargeReplyArrivesWholeAndOversizedOneIsRefusedAtTheClient) {
  // 1 MiB: within what every transport here carries between processes.
  Script(R"({"3": {"account": "ida", "password": "pw-6", "pad_to_bytes": 1048576}})");
  helper.RequestAccountInfo("VeloPlugins", false);
  ASSERT_TRUE(WaitReplies(1));
  EXPECT_GE(replies[0].cbData, 1048576u);
  // The 2 bytes beyond twice the text length are the terminating NUL.
  EXPECT_EQ(replies[0].cbData, replies[0].text.size() * 2 + 2);
  EXPECT_TRUE(replies[0].accepted);
  EXPECT_EQ(helper.GetAccountInfoResult().account, "ida");

  // Past the largest block a window accepts: the client's send fails and
  // says so in its record; the reply window sees nothing.
  Script(R"({"3": {"account": "jo", "password": "pw-7", "pad_to_bytes": )" +
         std::to_string(os::kMaxCopyDataBytes + 2) + "}}");
  helper.RequestAccountInfo("VeloPlugins", false);
  ASSERT_TRUE(WaitRequests(2));
  // Waits for the second client to end, so replies.jsonl already holds its record.
  WaitClientEnded(1);
  const auto sent = ClientReplies();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0]["status"].asString(), "ok");
  EXPECT_EQ(sent[1]["status"].asString(), "failed");
  // sent_bytes counts text units; times 2 for UTF-16 plus 2 for the NUL gives the block size that
  // was refused.
  EXPECT_GT(sent[1]["sent_bytes"].asUInt64() * 2 + 2, os::kMaxCopyDataBytes);  // UTF-16 and its NUL
  // This short pump is expected to time out: the oversized reply never reached the window.
  EXPECT_FALSE(PumpUntil([&] { return replies.size() > 1; }, 300));
  // The account record still holds the reply to the first request.
  EXPECT_EQ(helper.GetAccountInfoResult().account, "ida");
}

}  // namespace
