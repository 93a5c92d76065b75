// The libraries the suite's HTTPS and release signatures rest on, as this
// build links them: libcurl speaks HTTPS through OpenSSL and inflates with
// zlib; on Windows it carries no built-in CA bundle or folder (a path there
// would be one any user could plant), so the suite's own setting or the
// system's store decides whom to trust.

#include <gtest/gtest.h>

#include <curl/curl.h>
#include <openssl/evp.h>

#include <string>

#include "MachineRoot.h"

namespace {

TEST(Libraries, CurlSpeaksHttpsThroughOpenSslWithZlib) {
  const curl_version_info_data* v = curl_version_info(CURLVERSION_NOW);
  ASSERT_NE(v, nullptr);
  EXPECT_NE(v->features & CURL_VERSION_SSL, 0);
  EXPECT_NE(v->features & CURL_VERSION_LIBZ, 0);
  ASSERT_NE(v->ssl_version, nullptr);
  EXPECT_EQ(std::string(v->ssl_version).rfind("OpenSSL/", 0), 0u) << v->ssl_version;
  bool https = false;
  for (const char* const* p = v->protocols; p && *p; ++p) https = https || std::string(*p) == "https";
  EXPECT_TRUE(https);
  if (velotest::IsWindows()) {
    EXPECT_EQ(v->cainfo, nullptr) << v->cainfo;
    EXPECT_EQ(v->capath, nullptr) << v->capath;
  }
}

TEST(Libraries, OpenSslDigestsAsSpecified) {
  // SHA-256 of "abc" (FIPS 180-2, appendix B.1).
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  ASSERT_EQ(EVP_Digest("abc", 3, digest, &length, EVP_sha256(), nullptr), 1);
  static const char kHex[] = "0123456789abcdef";
  std::string hex;
  for (unsigned int i = 0; i < length; ++i) {
    hex += kHex[digest[i] >> 4];
    hex += kHex[digest[i] & 0xF];
  }
  EXPECT_EQ(hex, "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

}  // namespace
