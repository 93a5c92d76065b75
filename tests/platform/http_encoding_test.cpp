// Form encoding of the HTTP client and the masks applied to logged texts.

#include <gtest/gtest.h>

#include "LumenHttpRequest.h"
#include "ServiceSecrets.h"

namespace {

// Tests helpers of CLumenHttpRequest and ServiceSecrets without any network. UrlEncode
// percent-encodes a fixed reserved set as uppercase hex and passes every other byte through,
// non-ASCII included. BuildParamString joins the params sorted by key, with keys and values
// encoded. The header map keeps duplicate names. MaskSecretsForLog replaces session and password
// values in forms, URLs, JSON and plain text with six asterisks. The CA bundle and timeouts are
// process-wide statics, and the test restores them.
TEST(UrlEncodeTest, ReservedSetIsPercentEncodedAndTheRestKept) {
  const struct {
    std::string in, out;
  } cases[] = {
      {"a b", "a%20b"},
      {"a&b", "a%26b"},
      {"~-._", "~-._"},
      {"AZaz09", "AZaz09"},
      {" !#$%&'\"()*+,/:;=?@[\\]{}", "%20%21%23%24%25%26%27%22%28%29%2A%2B%2C%2F%3A%3B%3D%3F%40%5B%5C%5D%7B%7D"},
      {"<>|^`", "<>|^`"},  // outside the reserved set
      {"\xE4\xB8\xAD\xC3\xA9", "\xE4\xB8\xAD\xC3\xA9"},  // non-ASCII goes out as UTF-8, unencoded
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(CLumenHttpRequest::UrlEncode(c.in), c.out) << c.in;
}

// SetParam takes the value first, then the key. A repeated key replaces the earlier value, and
// keys are encoded too: "a b" becomes "a%20b".
TEST(UrlEncodeTest, ParamStringIsSortedEncodedAndReplacesValues) {
  CLumenHttpRequest request("https://h/x", "");
  EXPECT_EQ(request.BuildParamString(), "");
  request.SetParam("x y", "user_account");
  request.SetParam("p&w=1", "password");
  request.SetParam("3", "client_type");
  request.SetParam("old", "notify");
  request.SetParam("0", "notify");
  EXPECT_EQ(request.BuildParamString(), "client_type=3&notify=0&password=p%26w%3D1&user_account=x%20y");
  request.SetParam("v", "a b");
  EXPECT_EQ(request.BuildParamString().substr(0, 6), "a%20b=");
}

// Headers are ordered by name, and equal names keep the order they were added in.
TEST(UrlEncodeTest, HeadersKeepEveryPairInNameOrder) {
  CLumenHttpRequest request;
  request.AddHeader("X-B", "1");
  request.AddHeader("X-A", "first");
  request.AddHeader("X-A", "second");
  ASSERT_EQ(request.GetHeaders().size(), 3u);
  auto it = request.GetHeaders().begin();
  EXPECT_EQ(it->first + "=" + it->second, "X-A=first");
  ++it;
  EXPECT_EQ(it->first + "=" + it->second, "X-A=second");
  request.SetUrlAndBody("https://a/b", "k=v");
  EXPECT_EQ(request.GetUrl(), "https://a/b");
  EXPECT_EQ(request.GetBody(), "k=v");
}

// Only whole key names are masked, so a_session_id stays as it is. A quoted JSON value is masked
// whole, escaped quote included, and so is a bare number.
TEST(SecretMaskTest, MasksValuesInFormsJsonAndPlainText) {
  const struct {
    std::string in, out;
  } cases[] = {
      {"client_type=3&password=abc%26d&user_account=u", "client_type=3&password=******&user_account=u"},
      {"https://h/p?session_id=XYZ&user_id=5", "https://h/p?session_id=******&user_id=5"},
      {"a_session_id=keep", "a_session_id=keep"},
      {R"({"code":0,"data":[{"session_id" : "s3cr\"et","user_id":7}]})",
       R"({"code":0,"data":[{"session_id" : "******","user_id":7}]})"},
      {R"({"sessionId":12345, "userId":1})", R"({"sessionId":******, "userId":1})"},
      {"no secrets here", "no secrets here"},
  };
  for (const auto& c : cases) EXPECT_EQ(MaskSecretsForLog(c.in), c.out) << c.in;
  // An extra secret is masked both raw and in its URL-encoded form.
  EXPECT_EQ(MaskSecretsForLog("x=my pw&y=my%20pw", {"my pw"}), "x=******&y=******");
  // An empty pattern leaves the text unchanged.
  EXPECT_EQ(MaskOccurrences("abcabc", ""), "abcabc");
}

TEST(HttpSettingsTest, ProcessWideSettingsAreKept) {
  const std::string oldBundle = CLumenHttpRequest::GetCABundle();
  CLumenHttpRequest::SetCABundle("/x/ca.pem");
  EXPECT_EQ(CLumenHttpRequest::GetCABundle(), "/x/ca.pem");
  CLumenHttpRequest::SetCABundle(oldBundle);

  const long connect = CLumenHttpRequest::GetConnectTimeoutMs(), total = CLumenHttpRequest::GetTotalTimeoutMs();
  EXPECT_EQ(connect, CLumenHttpRequest::kDefaultConnectTimeoutMs);
  EXPECT_EQ(total, CLumenHttpRequest::kDefaultTotalTimeoutMs);
  // A value of 0 keeps the current setting, so only the connect timeout changes here.
  CLumenHttpRequest::SetTimeouts(1500, 0);  // 0 keeps the current value
  EXPECT_EQ(CLumenHttpRequest::GetConnectTimeoutMs(), 1500);
  EXPECT_EQ(CLumenHttpRequest::GetTotalTimeoutMs(), total);
  CLumenHttpRequest::SetTimeouts(connect, total);
}

}  // namespace
