// Parsing of the service's replies and the texts the requests are built from.

#include <gtest/gtest.h>

#include <json/json.h>

#include "PlatformTestLog.h"
#include "ServerHelper.h"

namespace {

using platformtest::LogCapture;

TEST(ParseReplyTest, LookupTable) {
  platformtest::LogFolder();
  // ok is the parser's return: 1 for success, 0 for failure. code and url are what the result
  // holds afterwards. Per the cases, a code given as a numeric string is read as a number. A
  // non-numeric or object code gives -1, while a missing code reads as 0. A data value that is not
  // an array yields no URL, a leading comment is accepted, and non-JSON or empty text gives -1.
  const struct {
    const char* text;
    int ok;
    int code;
    const char* url;
  } cases[] = {
      {R"({"code":0,"data":[{"uc_cluster_url":"https://c1.example"}]})", 1, 0, "https://c1.example"},
      {R"({"code":0,"data":[]})", 1, 0, ""},
      {R"({"code":0})", 1, 0, ""},
      {R"({"code":0,"data":{"uc_cluster_url":"https://x"}})", 1, 0, ""},  // not an array: no data
      {R"(/* comment */ {"code":0,"data":[{"uc_cluster_url":"https://c2"}]})", 1, 0, "https://c2"},
      {R"({"code":10100,"data":[]})", 0, 10100, ""},
      {R"({"code":"10127"})", 0, 10127, ""},
      {R"({"code":"abc","data":[{"uc_cluster_url":"https://bad"}]})", 0, -1, ""},  // no number: not a success
      {R"({"code":{"v":0}})", 0, -1, ""},
      {R"({"data":[{"uc_cluster_url":"https://c3"}]})", 1, 0, "https://c3"},  // missing code reads as 0
      {"<html>bad gateway</html>", 0, -1, ""},
      {"[1,2]", 0, -1, ""},
      {"", 0, -1, ""},
  };
  for (const auto& c : cases) {
    LookupResult r;
    EXPECT_EQ(CServerHelper::ParseLookupResponse(c.text, r), c.ok) << c.text;
    EXPECT_EQ(r.code, c.code) << c.text;
    EXPECT_EQ(r.uc_cluster_url, c.url) << c.text;
  }
}

// Each parser logs one line for text it cannot parse and another for a nonzero code. The
// conference-answer lines start with a tab instead of a function name.
TEST(ParseReplyTest, ParserMessages) {
  platformtest::LogFolder();
  LogCapture log;
  LookupResult lr;
  LoginResult li;
  ConfAnswerResult ca;
  ConfSettingInfo cs;
  ConfSettingUpdateResult cu;
  CServerHelper::ParseLookupResponse("x", lr);
  CServerHelper::ParseLookupResponse(R"({"code":7})", lr);
  CServerHelper::ParseLoginResponse("x", li);
  CServerHelper::ParseLoginResponse(R"({"code":5})", li);
  CServerHelper::ParseConfAnswerResponse("x", ca);
  CServerHelper::ParseConfAnswerResponse(R"({"code":9})", ca);
  CServerHelper::ParseConfSettingResponse("x", cs);
  CServerHelper::ParseConfSettingResponse(R"({"code":11})", cs);
  CServerHelper::ParseConfSettingUpdateResponse("x", cu);
  CServerHelper::ParseConfSettingUpdateResponse(R"({"code":12})", cu);
  for (const char* line : {"ParseLookupResponse() fail first!", "ParseLookupResponse() code is fail[7]",
                           "ParseLoginResponse() fail first", "ParseLoginResponse() code is fail[5]",
                           "\tfail first", "\tcode is fail[9]", "ParseConfSettingResponse() fail first",
                           "ParseConfSettingResponse() code is fail[11]", "ParseConfSettingUpdateResponse() fail first",
                           "ParseConfSettingUpdateResponse() code is fail[12]"})
    EXPECT_TRUE(log.Has(line)) << line;
  // The service's code is kept even when the parse fails.
  EXPECT_EQ(li.code, 5);
  EXPECT_EQ(ca.code, 9);
}

TEST(ParseReplyTest, LoginReadsDataAndKeepsUnicodeEscapesAsText) {
  LoginResult r;
  ASSERT_EQ(CServerHelper::ParseLoginResponse(
                R"({"code":0,"data":[{"user_id":1001,"session_id":"S\u00e9ss","upgradeserver":{)"
                R"("package_download_url":"https://d/\u4e2d","upgradeserver_url":"https://u","package_info_url":"https://i"}}]})",
                r),
            1);
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.user_id, 1001);
  EXPECT_EQ(r.session_id, "S//u00e9ss");
  EXPECT_EQ(r.package_download_url, "https://d///u4e2d");
  EXPECT_EQ(r.upgradeserver_url, "https://u");
  EXPECT_EQ(r.package_info_url, "https://i");

  LoginResult bare;
  // A user_id given as the string "77" still reads as 77. With no upgradeserver object, all three
  // URLs stay empty.
  ASSERT_EQ(CServerHelper::ParseLoginResponse(R"({"code":0,"data":[{"user_id":"77","session_id":"abc"}]})", bare), 1);
  EXPECT_EQ(bare.user_id, 77);
  EXPECT_EQ(bare.session_id, "abc");
  EXPECT_EQ(bare.package_download_url, "");
  EXPECT_EQ(bare.upgradeserver_url, "");
  EXPECT_EQ(bare.package_info_url, "");

  LoginResult odd;  // wrong member types read as 0 / "" rather than failing
  ASSERT_EQ(CServerHelper::ParseLoginResponse(R"({"code":0,"data":[{"user_id":[1],"upgradeserver":"x"}]})", odd), 1);
  EXPECT_EQ(odd.user_id, 0);
  EXPECT_EQ(odd.package_download_url, "");
}

TEST(ParseReplyTest, ConfSettingNeedsDataAndUpdateOnlyCode) {
  ConfSettingInfo info;
  EXPECT_EQ(CServerHelper::ParseConfSettingResponse(
                R"({"code":0,"data":[{"pass_type":2,"security_pass":2,"email_lang":1}]})", info),
            1);
  EXPECT_EQ(info.pass_type, 2);
  EXPECT_EQ(info.security_pass, 2);
  EXPECT_EQ(info.email_lang, 1);
  ConfSettingInfo empty;
  // The settings parse needs a non-empty data array. Code 0 with an empty array still fails, and
  // the code is kept as 0.
  EXPECT_EQ(CServerHelper::ParseConfSettingResponse(R"({"code":0,"data":[]})", empty), 0);
  EXPECT_EQ(empty.code, 0);

  ConfSettingUpdateResult u;
  // The update reply needs only a zero code.
  EXPECT_EQ(CServerHelper::ParseConfSettingUpdateResponse(R"({"code":0})", u), 1);
  ConfAnswerResult a;
  EXPECT_EQ(CServerHelper::ParseConfAnswerResponse(R"({"code":0,"data":[]})", a), 1);
}

TEST(RequestTextTest, ConfAnswerBodyKeepsOrderAndEscapesTheSession) {
  ConfAnswerInfo info;
  info.sessionId = "ab\"c\\d";
  // The value is 2^53 + 1, which a double cannot hold. The exact text below shows the id is
  // written as an integer.
  info.userId = 9007199254740993LL;
  info.shareUserId = -2;
  info.eventId = 3;
  info.status = 1;
  info.ori_start = 1700000000000LL;
  const std::string body = CServerHelper::BuildConfAnswerBody(info);
  // Keys come in a fixed order with ", " between members, and the quote and backslash in the
  // session are escaped.
  EXPECT_EQ(body,
            R"({"sessionId":"ab\"c\\d", "userId":9007199254740993, "shareUserId":-2, "eventId":3, "status":1, )"
            R"("ori_start":1700000000000})");
  Json::Value v;
  Json::CharReaderBuilder b;
  std::string err;
  std::unique_ptr<Json::CharReader> reader(b.newCharReader());
  // jsoncpp reads the body back to the original session, which confirms the escaping makes valid
  // JSON with six members.
  ASSERT_TRUE(reader->parse(body.data(), body.data() + body.size(), &v, &err)) << err;
  EXPECT_EQ(v["sessionId"].asString(), info.sessionId);
  EXPECT_EQ(v.size(), 6u);

  // The client info has a fixed field order and fixed values. Only the mac field comes from the
  // argument.
  EXPECT_EQ(CServerHelper::MakeClientInfo("01234-56789-plug"),
            "{\"lang\": \"zh_Hans\",\"mac\": \"01234-56789-plug\",\"client_id\": \"\",\"pin_number\": \"\","
            "\"version\": \"9.9.999\",\"store_type\": \"\",\"phone_number\": \"\",\"device_name\": \"PC\"}");
}

}  // namespace
