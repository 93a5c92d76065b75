/*
 * Tests COrraHelper, which starts the client program named by the installDir registry value and
 * passes it one JSON request as a hidden argument. It also tracks request ids, reads JSON replies
 * into create, modify and account-info records, masks secrets in its log lines, and checks whether
 * the client is installed, old or running. Each test gets a fresh machine root, with the client's
 * registry key removed before and after. TakeLog moves past earlier tests, so each test sees only
 * its own log lines. Starts go to a RecordingProcesses, whose calls expose the exact program,
 * argument and options; only the last test starts a real program. The helper keeps pointers to the
 * fixture's account and password and reads them again at every request.
 */
#include "OrraHelper.h"
#include "PluginLog.h"

#include <gtest/gtest.h>
#include <json/json.h>

#include <chrono>
#include <climits>
#include <filesystem>
#include <functional>
#include <memory>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "BridgeTestSupport.h"
#include "MachineRoot.h"
#include "Registry.h"

namespace {

namespace fs = std::filesystem;
using bridgetest::RecordingProcesses;
using bridgetest::TakeLog;

class OrraHelperTest : public ::testing::Test {
 protected:
  // The registry is the machine's own on Windows: the client's key is
  // removed before and after each test.
  void SetUp() override {
    RemoveClientKey();
    // Drops log text left by earlier tests, so each test's log assertions see only its own lines.
    TakeLog();
  }
  void TearDown() override { RemoveClientKey(); }
  static void RemoveClientKey() {
    // The 64-bit view is used here and in SetInstallDir, so the key that is written is the one
    // that is removed.
    os::Registry::Default().DeleteTree(os::Hive::CurrentUser, "Software\\Orra", os::kReg64BitView);
  }

  std::string InstallFolder() const { return root.path() + "Program Files/Orra"; }

  // Records the client in the registry (value as given) and creates its program file.
  void Install(const std::string& installDir) {
    // The program file always goes into InstallFolder(), whatever value is recorded, so a test can
    // store a differently spelled path (such as one with a trailing slash) that still points at
    // this file.
    velotest::Spit(InstallFolder() + "/orra.exe", "client");
    SetInstallDir(installDir);
  }
  void SetInstallDir(const std::string& installDir) {
    auto key = os::Registry::Default().CreateKey(os::Hive::CurrentUser, "Software\\Orra", os::kReg64BitView);
    // An ASSERT inside a void helper returns only from the helper; the calling test goes on.
    ASSERT_TRUE(key);
    ASSERT_EQ(key->SetString("installDir", installDir), os::RegResult::Ok);
  }
  void WriteConfig(const std::string& xml) { velotest::Spit(InstallFolder() + "/Config.xml", xml); }

  // The JSON text of the i-th start.
  const std::string& Sent(std::size_t i) const { return processes.calls.at(i).args.at(0); }
  Json::Value SentJson(std::size_t i) const {
    Json::Value v;
    // A parse failure is a non-fatal expectation that prints the text; a null value is then
    // returned.
    EXPECT_TRUE(Json::Reader().parse(Sent(i), v)) << Sent(i);
    return v;
  }

  velotest::MachineRoot root;
  std::string account = "alice";
  std::string password = "s3cret";
  RecordingProcesses processes;
  // Declared after account and password so both exist before the helper takes their addresses;
  // assigning them later changes what the next request sends.
  COrraHelper helper{&account, &password, processes};
};

// ---- requests ----

TEST_F(OrraHelperTest, RequestIsTheStyledTextOfTheExpectedObjectAsOneHiddenArgument) {
  Install(InstallFolder());
  struct Case {
    const char* name;
    std::function<int(COrraHelper&)> send;
    Json::Value expected;
  };
  // The request id is always orlplug_1 here, because each case below uses a new helper.
  auto object = [](const char* appname, int type, const char* acc, const char* pwd, int bind) {
    Json::Value v(Json::objectValue);
    v["appname"] = appname;
    v["type"] = type;
    v["account"] = acc;
    v["password"] = pwd;
    v["bindflag"] = bind;
    v["request_id"] = "orlplug_1";
    return v;
  };
  Case cases[] = {
      {"create", [](COrraHelper& h) { return h.RequestCreateConf("VeloPlugins", true); },
       object("VeloPlugins", 1, "alice", "s3cret", 1)},
      {"modify", [](COrraHelper& h) { return h.RequestModifyConf("VeloPlugins", "123abc", false, 0x123456789LL); },
       object("VeloPlugins", 2, "alice", "s3cret", 0)},
      {"account", [](COrraHelper& h) { return h.RequestAccountInfo("Account Settings", true); },
       object("Account Settings", 3, "", "", 1)},
  };
  // Traced: 0x123456789 keeps its low 32 bits, 0x23456789, and "123abc" yields 123.
  cases[1].expected["starttime"] = 0x23456789;  // low 32 bits
  cases[1].expected["eventid"] = 123;           // leading digits

  for (const Case& c : cases) {
    // A new recorder and helper per case restart the id counter at 1 and make calls hold only this
    // case's start.
    RecordingProcesses recorder;
    COrraHelper fresh(&account, &password, recorder);
    EXPECT_EQ(c.send(fresh), 1);
    ASSERT_EQ(recorder.calls.size(), 1u) << c.name;
    const auto& call = recorder.calls[0];
    EXPECT_EQ(call.program, InstallFolder() + "/orra.exe") << c.name;
    ASSERT_EQ(call.args.size(), 1u) << c.name;
    // The text must equal the writer's output exactly; as the next test's literal shows, members
    // come out sorted by name, with three-space indents.
    EXPECT_EQ(call.args[0], Json::StyledWriter().write(c.expected)) << c.name;
    // Each request is started hidden and not waited for, with no working folder given.
    EXPECT_TRUE(call.options.hidden);
    EXPECT_FALSE(call.options.wait);
    EXPECT_TRUE(call.options.workingFolder.empty());
  }
}

TEST_F(OrraHelperTest, CreateRequestLiteralText) {
  Install(InstallFolder());
  helper.RequestCreateConf("VeloPlugins", false);
  // The exact spacing, the " : " separators and the final newline are all part of what the client
  // receives.
  EXPECT_EQ(Sent(0),
            "{\n"
            "   \"account\" : \"alice\",\n"
            "   \"appname\" : \"VeloPlugins\",\n"
            "   \"bindflag\" : 0,\n"
            "   \"password\" : \"s3cret\",\n"
            "   \"request_id\" : \"orlplug_1\",\n"
            "   \"type\" : 1\n"
            "}\n");
}

// Traced: "abc" and "" give 0, "-42" gives -42, and "99999999999" saturates to INT_MAX. Start
// 0xFFFFFFFF read as a signed 32-bit int is -1, and 0x180000000 keeps 0x80000000, which is
// INT_MIN; -5 keeps its low bits and stays -5.
TEST_F(OrraHelperTest, ModifySendsLeadingDigitsOfTheEventIdAndLow32BitsOfTheStart) {
  Install(InstallFolder());
  struct Case {
    const char* eventid;
    std::int64_t start;
    int sentEvent;
    int sentStart;
  } cases[] = {
      {"123abc", 1700000000, 123, 1700000000},
      {"abc", 0xFFFFFFFFLL, 0, -1},
      {"-42", -5, -42, -5},
      {"", 0x180000000LL, 0, INT_MIN},
      {"99999999999", 0, INT_MAX, 0},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    // One helper serves all cases, so the i-th case is the i-th recorded start.
    helper.RequestModifyConf("VeloPlugins", cases[i].eventid, true, cases[i].start);
    const Json::Value sent = SentJson(i);
    EXPECT_EQ(sent["eventid"].asInt(), cases[i].sentEvent) << cases[i].eventid;
    EXPECT_EQ(sent["starttime"].asInt(), cases[i].sentStart) << cases[i].start;
  }
}

TEST_F(OrraHelperTest, RequestIdsCountUpAndTheFirstOutstandingOneStaysCurrent) {
  Install(InstallFolder());
  helper.RequestCreateConf("VeloPlugins", true);
  helper.RequestModifyConf("VeloPlugins", "7", true, 0);
  helper.RequestAccountInfo("VeloPlugins", true);
  EXPECT_EQ(SentJson(0)["request_id"], "orlplug_1");
  EXPECT_EQ(SentJson(1)["request_id"], "orlplug_2");
  EXPECT_EQ(SentJson(2)["request_id"], "orlplug_3");
  // The current id stays the first one not yet answered; a "cur req" log line is written only when
  // a request becomes current.
  EXPECT_EQ(helper.GetCurrentRequestId(), "orlplug_1");
  const std::string log = TakeLog();
  EXPECT_NE(log.find("]\tRequestCreateConf() cur req:orlplug_1\r\n"), std::string::npos);
  EXPECT_EQ(log.find("cur req:orlplug_2"), std::string::npos);
  EXPECT_EQ(log.find("cur req:orlplug_3"), std::string::npos);

  // Once answered, the next request becomes current.
  EXPECT_TRUE(helper.ParseResponse(R"({"type":1,"errorCode":0,"request_id":"orlplug_1"})"));
  helper.RequestModifyConf("VeloPlugins", "7", true, 0);
  EXPECT_EQ(helper.GetCurrentRequestId(), "orlplug_4");
  EXPECT_NE(TakeLog().find("]\tRequestModifyConf() cur req:orlplug_4\r\n"), std::string::npos);

  RecordingProcesses recorder;
  COrraHelper settings(&account, &password, recorder);
  // A new helper with another prefix counts again from 1: orlset_1.
  settings.SetRequestIdPrefix("orlset_");
  settings.RequestAccountInfo("Account Settings", false);
  ASSERT_EQ(recorder.calls.size(), 1u);
  EXPECT_NE(recorder.calls[0].args[0].find("\"request_id\" : \"orlset_1\""), std::string::npos);
  EXPECT_NE(TakeLog().find("]\tRequestAccountInfo() cur req:orlset_1\r\n"), std::string::npos);
}

TEST_F(OrraHelperTest, RequestsResetOnlyTheRecordsTheyFill) {
  Install(InstallFolder());
  auto fillAll = [&] {
    // A type 1 reply with both account and password fills the create and account-info records; the
    // type 2 reply fills the modify record. The return values do not matter here.
    helper.ParseResponse(R"({"type":1,"errorCode":0,"request_id":"x","account":"a","password":"p"})");
    helper.ParseResponse(R"({"type":2,"errorCode":0,"request_id":"x"})");
    ASSERT_EQ(helper.GetCreateResult().errorCode, 0);
    ASSERT_EQ(helper.GetModifyResult().errorCode, 0);
    ASSERT_EQ(helper.GetAccountInfoResult().errorCode, 0);
  };
  fillAll();
  // A modify request resets only the modify record to -1, and an account-info request only its own
  // record; a create request resets all three.
  helper.RequestModifyConf("VeloPlugins", "1", true, 0);
  EXPECT_EQ(helper.GetCreateResult().errorCode, 0);
  EXPECT_EQ(helper.GetModifyResult().errorCode, -1);
  EXPECT_EQ(helper.GetAccountInfoResult().errorCode, 0);

  fillAll();
  helper.RequestAccountInfo("VeloPlugins", true);
  EXPECT_EQ(helper.GetCreateResult().errorCode, 0);
  EXPECT_EQ(helper.GetModifyResult().errorCode, 0);
  EXPECT_EQ(helper.GetAccountInfoResult().errorCode, -1);

  fillAll();
  helper.RequestCreateConf("VeloPlugins", true);
  EXPECT_EQ(helper.GetCreateResult().errorCode, -1);
  EXPECT_EQ(helper.GetModifyResult().errorCode, -1);
  EXPECT_EQ(helper.GetAccountInfoResult().errorCode, -1);

  fillAll();
  helper.ResetResults();
  EXPECT_EQ(helper.GetCreateResult().errorCode, -1);
  EXPECT_EQ(helper.GetModifyResult().errorCode, -1);
  EXPECT_EQ(helper.GetAccountInfoResult().errorCode, -1);
}

TEST_F(OrraHelperTest, AccountAndPasswordAreReadAtEachRequest) {
  Install(InstallFolder());
  helper.RequestCreateConf("VeloPlugins", true);
  account = "carol";
  password = "n3w";
  helper.RequestCreateConf("VeloPlugins", true);
  EXPECT_EQ(SentJson(0)["account"], "alice");
  EXPECT_EQ(SentJson(1)["account"], "carol");
  EXPECT_EQ(SentJson(1)["password"], "n3w");

  RecordingProcesses recorder;
  // Null account and password pointers are sent as empty strings.
  COrraHelper noAccount(nullptr, nullptr, recorder);
  noAccount.RequestCreateConf("VeloPlugins", true);
  ASSERT_EQ(recorder.calls.size(), 1u);
  EXPECT_NE(recorder.calls[0].args[0].find("\"account\" : \"\""), std::string::npos);
}

TEST_F(OrraHelperTest, NonAsciiTextsTravelAsJsonEscapesWhateverTheCodePage) {
  Install(InstallFolder());
  // The locale is set only for this test and is restored when locale goes out of scope; the sent
  // text must not depend on it.
  bridgetest::ScopedEnv locale("LC_ALL", "zh_CN.GB18030");
  account = "\xE5\xBC\xA0\xE4\xB8\x89";  // 张三
  password = "\xE5\xAF\x86\xE7\xA0\x81";  // 密码
  helper.RequestCreateConf("VeloPlugins", true);
  EXPECT_NE(Sent(0).find("\"account\" : \"\\u5f20\\u4e09\""), std::string::npos) << Sent(0);
  for (unsigned char c : Sent(0)) EXPECT_LT(c, 0x80);
  EXPECT_EQ(SentJson(0)["password"].asString(), password);

  // A UTF-16 reply is converted, and its account is stored as UTF-8.
  EXPECT_TRUE(helper.ParseResponse(u"{\"type\":3,\"errorCode\":0,\"account\":\"\u674E\u56DB\",\"password\":\"x\","
                                   u"\"request_id\":\"orlplug_1\"}"));
  EXPECT_EQ(helper.GetAccountInfoResult().account, "\xE6\x9D\x8E\xE5\x9B\x9B");  // 李四
}

// ---- logged copies ----

TEST_F(OrraHelperTest, LoggedRequestsMaskThePasswordMember) {
  Install(InstallFolder());
  struct Case {
    std::string account, password;
  } cases[] = {
      {"s3cret-team", "s3cret"},                  // the account stays as it is
      {"dave", "q\"uo\\te\xC3\xA4"},             // written escaped in the JSON
  };
  for (const Case& c : cases) {
    account = c.account;
    password = c.password;
    // Clearing the calls makes SentJson(0) this case's create request.
    processes.calls.clear();
    helper.RequestCreateConf("VeloPlugins", true);
    helper.RequestModifyConf("VeloPlugins", "5", true, 0);
    EXPECT_EQ(SentJson(0)["password"].asString(), c.password) << "the client gets it unmasked";
    const std::string log = TakeLog();
    // Logged requests have their line breaks written as "\n", so each request stays on one log
    // line.
    EXPECT_NE(log.find("]\tRequestCreateConf():{\\n"), std::string::npos) << log;
    EXPECT_NE(log.find("]\tRequestModifyConf():{\\n"), std::string::npos) << log;
    EXPECT_NE(log.find("\"password\" : \"******\""), std::string::npos) << log;
    // The quoted password must be gone, even though the unquoted account "s3cret-team" contains
    // the same text.
    EXPECT_EQ(log.find("\"s3cret\""), std::string::npos) << log;
    // Masking the password inside the account would tell the reader what it is.
    EXPECT_EQ(log.find("******-team"), std::string::npos) << log;
    EXPECT_NE(log.find("\"account\" : \"" + c.account + "\""), std::string::npos) << log;
    // Neither the escaped nor the typed form of the password may reach the log.
    EXPECT_EQ(log.find("uo\\\\te"), std::string::npos) << log;  // as escaped in the JSON
    EXPECT_EQ(log.find("uo\\te"), std::string::npos) << log;    // as typed
  }
}

TEST_F(OrraHelperTest, MaskedRequestHidesThePasswordMemberOnly) {
  // Masking the password's text elsewhere would tell the reader what it is.
  EXPECT_EQ(orra::MaskRequestForLog("{\"account\" : \"pw-pw\", \"password\" : \"pw\"}"),
            "{\"account\" : \"pw-pw\", \"password\" : \"******\"}");
  EXPECT_EQ(orra::MaskRequestForLog("{\"account\" : \"alice@corp.example\", \"password\" : \"a\\\"lice\"}"),
            "{\"account\" : \"alice@corp.example\", \"password\" : \"******\"}");
  EXPECT_EQ(orra::MaskRequestForLog("{\"password\" : \"\"}"), "{\"password\" : \"\"}");
}

TEST_F(OrraHelperTest, LoggedReplyIsCutToOneLineBeforeMasking) {
  // A reply of megabytes: only what one log line shows is masked.
  std::string reply = "{\"password\":\"Zq9\",\"pad\":\"";
  // Each fragment is 13 characters long, so the reply is about 2.6 million characters; all of them
  // sit inside the pad string.
  for (int i = 0; i < 200000; ++i) reply += "\"password\":1,";
  reply += "\"}";
  const std::string logged = orra::MaskReplyForLog(reply);
  EXPECT_LT(logged.size(), 2 * PluginLog::kLineBufferSize);
  // rfind at position 0 checks the prefix: the real password is masked, while the rest is cut well
  // before its end.
  EXPECT_EQ(logged.rfind("{\"password\":\"******\",\"pad\":\"", 0), 0u) << logged.substr(0, 80);
}

// A text as a log line holds it: line breaks written escaped.
std::string LoggedAs(std::string text) {
  // Each CR or LF becomes a two-character escape, and i += 2 moves past it; for example "a\nb"
  // becomes "a\\nb".
  for (std::size_t i = 0; (i = text.find_first_of("\r\n", i)) != std::string::npos; i += 2)
    text.replace(i, 1, text[i] == '\r' ? "\\r" : "\\n");
  return text;
}

TEST_F(OrraHelperTest, LoggedRepliesMaskPasswordAndSessionValues) {
  struct Case {
    std::string reply, logged;
  } cases[] = {
      {R"({"type":3,"errorCode":0,"account":"bob","password":"Zq9","sessionid":"SID77","request_id":"r"})",
       R"({"type":3,"errorCode":0,"account":"bob","password":"******","sessionid":"******","request_id":"r"})"},
      {"{\n   \"password\" : \"Zq\\\"9\",\n   \"type\" : 1\n}\n", "{\n   \"password\" : \"******\",\n   \"type\" : 1\n}\n"},
      {R"({"account":"password","password":"Zq9"})", R"({"account":"password","password":"******"})"},
      {R"({"type":1,"password":"","errorCode":3})", R"({"type":1,"password":"","errorCode":3})"},
      {R"({"password":"Zq9 cut off)", R"({"password":"******)"},
      {"not json password", "not json password"},
      // Numbers are read as text too: they are the secret all the same.
      {R"({"type":3,"password":987654321,"sessionid" : -9876543e2 ,"request_id":"r"})",
       R"({"type":3,"password":******,"sessionid" : ****** ,"request_id":"r"})"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(orra::MaskReplyForLog(c.reply), c.logged);
    // Each reply is also parsed, so its "recv from orra=" log line can be checked; the parse
    // result is ignored here.
    helper.ParseResponse(c.reply);
    const std::string log = TakeLog();
    EXPECT_NE(log.find("]\tCOrraHelper::ParseResponse(): recv from orra=" + LoggedAs(c.logged) + "\r\n"),
              std::string::npos)
        << log;
    // No fragment of any secret may appear anywhere in the log, including later error lines.
    EXPECT_EQ(log.find("Zq"), std::string::npos) << log;
    EXPECT_EQ(log.find("SID77"), std::string::npos) << log;
    EXPECT_EQ(log.find("987654"), std::string::npos) << log;
  }
}

TEST_F(OrraHelperTest, FailedStartIsLoggedWithTheMaskedRequest) {
  Install(InstallFolder());
  processes.startSucceeds = false;
  // The request still returns 1 when the program cannot be started; only the log shows the
  // failure, with the request masked.
  EXPECT_EQ(helper.RequestCreateConf("VeloPlugins", true), 1);
  const std::string log = TakeLog();
  EXPECT_NE(log.find("]\tApplication run fail: " + InstallFolder() + "/orra.exe, {\\n"), std::string::npos) << log;
  EXPECT_EQ(log.find("s3cret"), std::string::npos) << log;
}

// ---- replies ----

TEST_F(OrraHelperTest, TwoRequestsWithoutReplyKeepTheFirstIdAndAcceptOnlySuccessForTheSecond) {
  Install(InstallFolder());
  helper.RequestCreateConf("VeloPlugins", true);  // orlplug_1
  helper.RequestCreateConf("VeloPlugins", true);  // orlplug_2
  ASSERT_EQ(helper.GetCurrentRequestId(), "orlplug_1");

  // A failed reply to an id that is not current is stored but returns false and keeps the current
  // id.
  EXPECT_FALSE(helper.ParseResponse(R"({"type":1,"errorCode":5,"request_id":"orlplug_2"})"));
  EXPECT_EQ(helper.GetCurrentRequestId(), "orlplug_1");
  EXPECT_EQ(helper.GetCreateResult().errorCode, 5) << "stored, but the operation goes on";

  // A successful reply to any id clears the current id and returns true.
  EXPECT_TRUE(helper.ParseResponse(R"({"type":1,"errorCode":0,"request_id":"orlplug_2"})"));
  EXPECT_EQ(helper.GetCurrentRequestId(), "");
  EXPECT_EQ(helper.GetCreateResult().errorCode, 0);
  EXPECT_EQ(helper.GetCreateResult().request_id, "orlplug_2");
  const std::string log = TakeLog();
  // The two clearing paths log different lines: "retCode==0" for success on another id, "cur
  // reply" for a reply to the current id.
  EXPECT_NE(log.find("]\tretCode==0,clear cur reqid!\r\n"), std::string::npos);
  EXPECT_EQ(log.find("cur reply,clear"), std::string::npos);
}

TEST_F(OrraHelperTest, ReplyToTheCurrentRequestFinishesItEvenWhenItFailed) {
  Install(InstallFolder());
  helper.RequestModifyConf("VeloPlugins", "9", true, 0);
  // Any reply to the current id finishes it and returns true, even one carrying an error code.
  EXPECT_TRUE(helper.ParseResponse(R"({"type":2,"errorCode":12,"request_id":"orlplug_1"})"));
  EXPECT_EQ(helper.GetCurrentRequestId(), "");
  EXPECT_EQ(helper.GetModifyResult().errorCode, 12);
  EXPECT_EQ(helper.GetModifyResult().type, 2);
  EXPECT_NE(TakeLog().find("]\tcur reply,clear cur reqid!\r\n"), std::string::npos);
}

TEST_F(OrraHelperTest, CloseLoadingIsIgnoredAndChangesNothing) {
  Install(InstallFolder());
  helper.RequestCreateConf("VeloPlugins", true);
  // Both the narrow and the UTF-16 overloads log the text but neither parse it nor count it as a
  // reply.
  EXPECT_FALSE(helper.ParseResponse(std::string("CLOSELOADING")));
  EXPECT_FALSE(helper.ParseResponse(u"CLOSELOADING"));
  EXPECT_EQ(helper.GetCurrentRequestId(), "orlplug_1");
  EXPECT_EQ(helper.GetCreateResult().errorCode, -1);
  EXPECT_EQ(helper.GetAccountInfoResult().errorCode, -1);
  const std::string log = TakeLog();
  EXPECT_NE(log.find("recv from orra=CLOSELOADING\r\n"), std::string::npos);
  EXPECT_EQ(log.find("parse fail"), std::string::npos);
}

TEST_F(OrraHelperTest, CreateReplyCarryingAnAccountBindsItEvenWhenTheCreateFailed) {
  Install(InstallFolder());
  helper.RequestCreateConf("VeloPlugins", false);
  // When the reply carries both an account and a password, the account-info record is filled with
  // errorCode 0, whatever the create's own errorCode is.
  EXPECT_TRUE(helper.ParseResponse(
      R"({"type":1,"errorCode":7,"request_id":"orlplug_1","account":"bob@example.com","password":"pw"})"));
  EXPECT_EQ(helper.GetCreateResult().errorCode, 7);
  EXPECT_EQ(helper.GetCreateResult().type, 1);
  EXPECT_EQ(helper.GetAccountInfoResult().errorCode, 0);
  EXPECT_EQ(helper.GetAccountInfoResult().account, "bob@example.com");
  EXPECT_EQ(helper.GetAccountInfoResult().password, "pw");

  // Only one of the two: no account bound.
  helper.RequestCreateConf("VeloPlugins", false);
  EXPECT_TRUE(helper.ParseResponse(R"({"type":1,"errorCode":0,"request_id":"orlplug_2","account":"bob"})"));
  EXPECT_EQ(helper.GetCreateResult().errorCode, 0);
  EXPECT_EQ(helper.GetAccountInfoResult().errorCode, -1);
}

TEST_F(OrraHelperTest, AccountInfoReplyFillsTheRecord) {
  Install(InstallFolder());
  helper.RequestAccountInfo("VeloPlugins", true);
  // The reader accepts a comment inside the reply.
  EXPECT_TRUE(helper.ParseResponse(u"{ /* from the client */ \"type\" : 3, \"errorCode\" : 0, \"account\" : "
                                   u"\"bob\", \"password\" : \"pw\", \"sessionid\" : \"S1\", \"request_id\" : "
                                   u"\"orlplug_1\" }"));
  const AccountInfoResult& r = helper.GetAccountInfoResult();
  EXPECT_EQ(r.errorCode, 0);
  EXPECT_EQ(r.type, 3);
  EXPECT_EQ(r.account, "bob");
  EXPECT_EQ(r.password, "pw");
  EXPECT_EQ(r.sessionid, "S1");
  EXPECT_EQ(r.request_id, "orlplug_1");
  // The account-info request does not fill the create record, which stays at its reset value.
  EXPECT_EQ(helper.GetCreateResult().errorCode, -1);
}

TEST_F(OrraHelperTest, UnparsableReplyFinishesWithoutChangingAnything) {
  Install(InstallFolder());
  helper.RequestCreateConf("VeloPlugins", true);
  // The last one nests deeper than the JSON reader allows (it throws on it).
  const std::string deep = "{\"type\":1,\"x\":" + std::string(1500, '[') + std::string(1500, ']') + "}";
  // Each text counts as handled (true) but changes neither the current id nor any record, and logs
  // "parse fail".
  for (const std::string& text : {std::string("not json {"), std::string(), std::string("{\"type\":1,"), deep}) {
    EXPECT_TRUE(helper.ParseResponse(text)) << text;
    EXPECT_EQ(helper.GetCurrentRequestId(), "orlplug_1");
    EXPECT_EQ(helper.GetCreateResult().errorCode, -1);
    EXPECT_NE(TakeLog().find("]\tparse fail:\r\n"), std::string::npos) << text;
  }
}

TEST_F(OrraHelperTest, ReplyOfAnotherTypeCountsOnlyByItsId) {
  Install(InstallFolder());
  helper.RequestCreateConf("VeloPlugins", true);
  // A reply of an unknown type to another id logs "param error" and returns false.
  EXPECT_FALSE(helper.ParseResponse(R"({"type":9,"errorCode":0,"request_id":"other"})"));
  EXPECT_NE(TakeLog().find("]\tparam error:\r\n"), std::string::npos);
  EXPECT_EQ(helper.GetCurrentRequestId(), "orlplug_1");
  // With no type, the reply still finishes the current id, but no record is filled.
  EXPECT_TRUE(helper.ParseResponse(R"({"errorCode":0,"request_id":"orlplug_1"})"));  // type missing: 0
  EXPECT_EQ(helper.GetCurrentRequestId(), "");
  EXPECT_EQ(helper.GetCreateResult().errorCode, -1);
  EXPECT_EQ(helper.GetAccountInfoResult().errorCode, -1);
}

TEST_F(OrraHelperTest, MalformedMembersAreLoggedAndTheIdCheckStillDecides) {
  Install(InstallFolder());
  helper.RequestAccountInfo("VeloPlugins", true);
  struct Case {
    const char* reply;
    bool accepted;
  } cases[] = {
      {R"({"type":"three","request_id":"orlplug_1"})", false},  // nothing read: id "" is not current
      {R"([1,2,3])", false},
      {R"({"type":3,"errorCode":0,"account":{"x":1},"request_id":"orlplug_9"})", true},  // success read first
  };
  for (const Case& c : cases) {
    EXPECT_EQ(helper.ParseResponse(std::string(c.reply)), c.accepted) << c.reply;
    EXPECT_NE(TakeLog().find("]\tThe data from Orra maybe has err.\r\n"), std::string::npos) << c.reply;
  }
  EXPECT_EQ(helper.GetAccountInfoResult().errorCode, 0);
  EXPECT_EQ(helper.GetCurrentRequestId(), "");
}

TEST_F(OrraHelperTest, CopyDataTextStopsAtTheNulOrAtTheBlockEnd) {
  auto block = [](std::u16string_view units) {
    // The buffer holds exactly the given units, so any read past the byte count would leave the
    // allocation.
    auto buf = std::make_unique<char16_t[]>(units.size());  // exactly the block, nothing after it
    std::copy(units.begin(), units.end(), buf.get());
    return buf;
  };
  auto withNul = block(std::u16string_view(u"abc\0zzz", 7));
  // 7 units make 14 bytes; reading stops at the NUL and gives "abc".
  EXPECT_EQ(COrraHelper::TextFromCopyData(withNul.get(), 7 * 2), u"abc");
  auto noNul = block(u"abc");
  EXPECT_EQ(COrraHelper::TextFromCopyData(noNul.get(), 3 * 2), u"abc");
  // Traced: 5 bytes hold two whole units and half of a third, so "ab"; 1 byte holds no whole unit.
  EXPECT_EQ(COrraHelper::TextFromCopyData(noNul.get(), 5), u"ab") << "half a unit is dropped";
  EXPECT_EQ(COrraHelper::TextFromCopyData(noNul.get(), 1), u"");
  EXPECT_EQ(COrraHelper::TextFromCopyData(noNul.get(), 0), u"");
  EXPECT_EQ(COrraHelper::TextFromCopyData(nullptr, 8), u"");

  Install(InstallFolder());
  helper.RequestCreateConf("VeloPlugins", true);
  const std::u16string reply =
      std::u16string(u"{\"type\":1,\"errorCode\":0,\"request_id\":\"orlplug_1\"}") + u'\0' + u"garbage";
  // The reply is read only up to the embedded NUL, so the trailing garbage is ignored.
  EXPECT_TRUE(helper.ParseResponse(reply)) << "read up to the NUL";
  EXPECT_EQ(helper.GetCreateResult().errorCode, 0);
  // "CLOSELOADING" ahead of a NUL is still recognised and ignored.
  EXPECT_FALSE(helper.ParseResponse(std::u16string(u"CLOSELOADING\0{}", 15)));
}

// ---- client detection ----

TEST_F(OrraHelperTest, MissingKeyOrValueMeansNotInstalled) {
  // With no key the path is empty and the client counts as not installed; the log names the
  // missing key and the missing file.
  EXPECT_EQ(helper.GetOrraInstallPath(), "");
  EXPECT_FALSE(helper.IsOrraInstall());
  std::string log = TakeLog();
  EXPECT_NE(log.find("]\tCOrraHelper::GetOrraInstallPath()\r\n"), std::string::npos);
  EXPECT_NE(log.find("]\tOrra does not install.key[Software\\Orra] does not exist\r\n"), std::string::npos);
  EXPECT_NE(log.find("]\tOrra does not install.file deos not exist\r\n"), std::string::npos);

  auto key = os::Registry::Default().CreateKey(os::Hive::CurrentUser, "Software\\Orra", os::kReg64BitView);
  ASSERT_TRUE(key);
  // A key with no value, a DWORD value and a value that is too long all give an empty path.
  EXPECT_EQ(helper.GetOrraInstallPath(), "");
  ASSERT_EQ(key->SetDword("installDir", 1), os::RegResult::Ok);  // not a string
  EXPECT_EQ(helper.GetOrraInstallPath(), "");
  // Traced: 1 + 259 gives 260 characters, which is rejected; below, 1 + 258 gives 259 characters,
  // which is returned whole.
  ASSERT_EQ(key->SetString("installDir", "/" + std::string(259, 'd')), os::RegResult::Ok);  // 260 with NUL: too long
  EXPECT_EQ(helper.GetOrraInstallPath(), "");
  log = TakeLog();
  // The key exists now, so only the missing-value line is logged.
  EXPECT_EQ(log.find("key[Software\\Orra]"), std::string::npos);
  EXPECT_NE(log.find("]\tOrra does not install.valuename[installDir] does not exist\r\n"), std::string::npos);

  ASSERT_EQ(key->SetString("installDir", "/" + std::string(258, 'd')), os::RegResult::Ok);
  EXPECT_EQ(helper.GetOrraInstallPath(), "/" + std::string(258, 'd'));
}

TEST_F(OrraHelperTest, NotInstalledPathsHaveAnEmptyFolderAndRequestsOnlyLogTheFailedStart) {
  EXPECT_FALSE(helper.IsOrraVersionOld());
  std::string log = TakeLog();
  // With no install folder the config path falls back to "/Config.xml".
  EXPECT_NE(log.find("]\tOrra config file:/Config.xml\r\n"), std::string::npos) << log;
  EXPECT_NE(log.find("]\tconfig file does not install.file deos not exist\r\n"), std::string::npos) << log;

  processes.startSucceeds = false;  // there is no client to start
  // The program path falls back to "/orra.exe"; the start fails, and the request still returns 1.
  EXPECT_EQ(helper.RequestCreateConf("VeloPlugins", true), 1);
  EXPECT_EQ(helper.GetOrraAppPath(), "/orra.exe");
  log = TakeLog();
  EXPECT_NE(log.find("]\tOrra app:/orra.exe\r\n"), std::string::npos) << log;
  EXPECT_NE(log.find("]\tApplication run fail: /orra.exe, {\\n"), std::string::npos) << log;
  EXPECT_EQ(log.find("s3cret"), std::string::npos);

  // The program path is filled once: the next request does not look again.
  EXPECT_EQ(helper.RequestCreateConf("VeloPlugins", true), 1);
  log = TakeLog();
  EXPECT_EQ(log.find("COrraHelper::IsOrraInstall()"), std::string::npos) << log;
  EXPECT_NE(log.find("]\tApplication run fail: /orra.exe, {\\n"), std::string::npos) << log;
}

TEST_F(OrraHelperTest, InstallDirWithTrailingSeparatorGivesADoubledSeparatorThatStillExists) {
  Install(InstallFolder() + "/");
  EXPECT_TRUE(helper.IsOrraInstall());
  // The path is the stored value plus "/orra.exe", so a trailing slash becomes doubled.
  EXPECT_EQ(helper.GetOrraAppPath(), InstallFolder() + "//orra.exe");
  EXPECT_NE(TakeLog().find("]\tOrra app:" + InstallFolder() + "//orra.exe\r\n"), std::string::npos);
}

TEST_F(OrraHelperTest, InstallFolderIsReadUntilFoundAndThenKept) {
  EXPECT_FALSE(helper.IsOrraInstall());
  Install(InstallFolder());
  EXPECT_TRUE(helper.IsOrraInstall()) << "installed while running";
  EXPECT_EQ(helper.GetInstallFolder(), InstallFolder());

  // Once found, the folder is kept and later registry changes are ignored, but the program file's
  // existence is checked on every call.
  SetInstallDir(root.path() + "elsewhere");
  EXPECT_TRUE(helper.IsOrraInstall()) << "the found folder is kept";
  fs::remove(InstallFolder() + "/orra.exe");
  EXPECT_FALSE(helper.IsOrraInstall()) << "an uninstall shows through the missing file";
  fs::create_directories(InstallFolder() + "/orra.exe");
  // The program must be a file; a folder with the program's name does not count.
  EXPECT_FALSE(helper.IsOrraInstall()) << "a folder is not the program";
}

TEST_F(OrraHelperTest, VersionIsOldWhenItsGroupsCompareBelow2_2_4_80) {
  Install(InstallFolder());
  struct Case {
    const char* xml;
    bool old;
  } cases[] = {
      {R"(<?xml version="1.0"?><release version="2.2.4.79"/>)", true},
      {R"(<?xml version="1.0"?><release version="2.2.4.80"/>)", false},
      {R"(<release version="3.0.0.0"><file name="orra.exe"/></release>)", false},  // digits 3000, yet newer
      {R"(<release version="2.2.10.1"/>)", false},                                 // digits 22101, yet newer
      {R"(<release version="2.3.0.0"/>)", false},
      {R"(<release version="2.2.4.100"/>)", false},
      {R"(<release version="2.2.3.999"/>)", true},
      {R"(<release version="1.99.99.99"/>)", true},
      {R"(<release version="2.2.4"/>)", true},          // missing groups are 0
      {R"(<release version="2.2.5"/>)", false},
      {R"(<release version="2.2.4.80.1"/>)", false},
      {R"(<release version="2.2.4.80-beta"/>)", false},  // a group's leading digits
      {R"(<release version="10.0.0.0"/>)", false},
      {R"(<release version="99999999999.0.0.0"/>)", false},
      {R"(<release version="beta"/>)", true},  // no digits
      {R"(<release/>)", true},
      {R"(<config><release version="1.0.0.0"/></config>)", false},  // root is not "release"
      {R"(<release version="1.0)", false},                          // not XML
  };
  for (const Case& c : cases) {
    WriteConfig(c.xml);
    EXPECT_EQ(helper.IsOrraVersionOld(), c.old) << c.xml;
  }
  // The config path is the install folder plus "/Config.xml".
  EXPECT_EQ(helper.GetOrraConfigPath(), InstallFolder() + "/Config.xml");
  const std::string log = TakeLog();
  EXPECT_NE(log.find("]\tOrra config file:" + InstallFolder() + "/Config.xml\r\n"), std::string::npos);
  EXPECT_NE(log.find("]\tlocal version is: 2.2.4.79\r\n"), std::string::npos);
  EXPECT_NE(log.find("]\tlocal version is: 22480\r\n"), std::string::npos);
  EXPECT_NE(log.find("]\tlocal version is: 3000\r\n"), std::string::npos);
  EXPECT_EQ(log.find("]\tlocal version is: 22479\r\n"), std::string::npos);
  EXPECT_NE(log.find("]\tfailed to find local xml\r\n"), std::string::npos);
  EXPECT_NE(log.find("]\tCOrraHelper::IsOrraInstall()\r\n"), std::string::npos);

  fs::remove(InstallFolder() + "/Config.xml");
  // With the config file gone, the version is not counted as old, and the missing file is logged.
  EXPECT_FALSE(helper.IsOrraVersionOld());
  EXPECT_NE(TakeLog().find("]\tconfig file does not install.file deos not exist\r\n"), std::string::npos);
}

TEST_F(OrraHelperTest, OnlyTheExactImageNameCountsAsRunning) {
  // The match is exact and case-sensitive: different case and longer names do not count.
  processes.running = {"Orra.exe", "ORRA.EXE", "orra.exe.old"};
  EXPECT_FALSE(helper.IsOrraRunning());
  processes.running.push_back("orra.exe");
  EXPECT_TRUE(helper.IsOrraRunning());
  EXPECT_NE(TakeLog().find("]\tCOrraHelper::IsOrraRunning()\r\n"), std::string::npos);
}

TEST(OrraLeadingInt, ReadsTheLeadingSignedDigits) {
  struct Case {
    const char* text;
    int value;
  } cases[] = {{"123abc", 123}, {"abc", 0}, {"", 0},          {"  -17x", -17},
               {"+5", 5},       {"22480", 22480}, {"99999999999", INT_MAX}, {"-99999999999", INT_MIN}};
  // Leading spaces are skipped and one sign is read; values beyond int saturate at INT_MAX or
  // INT_MIN, and no digits give 0.
  for (const Case& c : cases) EXPECT_EQ(orra::LeadingInt(c.text), c.value) << c.text;
}

// The real start: orra.exe gets the JSON request as its one and only argument.
TEST_F(OrraHelperTest, RealClientGetsTheRequestAsItsOnlyArgument) {
  VELO_SKIP_WITHOUT_MACHINE_ROOT();  // the stand-in client reports into it
  fs::create_directories(InstallFolder());
  // The test binary child_args is copied in as the client, and the two-argument constructor below
  // is used without a recorder, so the program is really started.
  fs::copy_file(velotest::TestBinDir() + "bridge/child_args", InstallFolder() + "/orra.exe");
  SetInstallDir(InstallFolder());
  // Spaces, quotes and "$(x)" in the password check that it reaches the child unchanged inside the
  // single argument.
  password = "pa ss \"$(x)\"";
  COrraHelper real(&account, &password);
  ASSERT_EQ(real.RequestCreateConf("VeloPlugins", true), 1);

  const std::string out = root.path() + "child_args.out";
  // The start does not wait, so the test polls for the output file for up to 500 × 20 ms, which is
  // 10 s.
  for (int i = 0; i < 500 && !fs::exists(out); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  ASSERT_TRUE(fs::exists(out)) << "the client was not started";
  const std::string recorded = velotest::Slurp(out);
  // This drops the four-byte header checked on the next line and the file's final byte, leaving
  // the JSON text.
  const std::string json = recorded.substr(4, recorded.size() - 5);
  EXPECT_EQ(recorded.substr(0, 4), std::string("1\0" "1\0", 4)) << "one argument, started hidden";
  Json::Value v;
  ASSERT_TRUE(Json::Reader().parse(json, v)) << json;
  EXPECT_EQ(v["password"].asString(), password);
  EXPECT_EQ(v["request_id"].asString(), "orlplug_1");
}

}  // namespace
