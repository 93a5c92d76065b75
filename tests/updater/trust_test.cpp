// The release trust library (digests, base64, Ed25519) and the signature
// address the updater derives from the version-check address.

#include <string>

#include <gtest/gtest.h>

#include "MachineRoot.h"
#include "ReleaseTrust.h"
#include "ReleaseVerification.h"

namespace {

std::string FromHex(const std::string& hex) {
  std::string out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) out += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
  return out;
}

TEST(ReleaseTrust, Sha256OfKnownTexts) {
  EXPECT_EQ(trust::Sha256Hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(trust::Sha256Hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

TEST(ReleaseTrust, FileDigestEqualsDigestOfItsBytes) {
  velotest::MachineRoot root;
  // Larger than one read piece, with every byte value.
  std::string data;
  for (int i = 0; i < 700000; ++i) data += static_cast<char>((i * 7919) & 0xFF);
  velotest::Spit(root.path() + "big.bin", data);
  EXPECT_EQ(trust::Sha256FileHex(root.path() + "big.bin"), trust::Sha256Hex(data));
  EXPECT_FALSE(trust::Sha256FileHex(root.path() + "missing.bin"));
}

TEST(ReleaseTrust, DigestTextsCompareWithoutRegardToCase) {
  const std::string lower = trust::Sha256Hex("abc");
  std::string upper = lower;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_TRUE(trust::SameSha256(lower, upper));
  EXPECT_FALSE(trust::SameSha256(lower, trust::Sha256Hex("abd")));
  EXPECT_FALSE(trust::SameSha256(lower.substr(1), lower.substr(1)));  // 63 digits is no digest
  EXPECT_FALSE(trust::IsSha256Hex(lower.substr(0, 63) + "g"));
  EXPECT_FALSE(trust::IsSha256Hex(""));
}

TEST(ReleaseTrust, Base64DecodesStrictly) {
  struct Case {
    const char* text;
    bool ok;
    std::string bytes;
  };
  const Case cases[] = {
      {"YWJj", true, "abc"},
      {"YWI=", true, "ab"},
      {"YQ==", true, "a"},
      {" YWJj\r\n", true, "abc"},  // white space at the ends, as a pasted value has
      {"", false, ""},
      {"YWJ", false, ""},          // not a multiple of four
      {"YW Jj", false, ""},        // white space inside
      {"YW=j", false, ""},         // padding inside
      {"Y===", false, ""},
      {"YWJj!", false, ""},
      {"YWJ-", false, ""},         // the URL alphabet is not this one
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const auto decoded = trust::DecodeBase64(c.text);
    ASSERT_EQ(decoded.has_value(), c.ok);
    if (c.ok) {
      EXPECT_EQ(*decoded, c.bytes);
    }
  }
  const std::string all = FromHex("00ff10e3b0c44298fc1c149afbf4");
  EXPECT_EQ(trust::DecodeBase64(trust::EncodeBase64(all)), all);
}

// The first two test vectors of the Ed25519 definition: keys and signatures
// made elsewhere verify here.
TEST(ReleaseTrust, PublishedEd25519VectorsVerify) {
  struct Vector {
    const char* publicKey;
    const char* message;
    const char* signature;
  };
  const Vector vectors[] = {
      {"d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a", "",
       "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701cf9b46bd25bf5f0595bbe24655141438e7a100b"},
      {"3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c", "72",
       "92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da085ac1e43e15996e458f3613d0f11d8c387b2eaeb4302aeeb00d291612bb0c00"},
  };
  for (const Vector& v : vectors) {
    SCOPED_TRACE(v.publicKey);
    const auto key = trust::PublicKey::FromBase64(trust::EncodeBase64(FromHex(v.publicKey)));
    ASSERT_TRUE(key);
    const std::string message = FromHex(v.message);
    std::string signature = FromHex(v.signature);
    EXPECT_TRUE(key->Verify(message, signature));
    EXPECT_TRUE(key->VerifyBase64(message, trust::EncodeBase64(signature)));
    EXPECT_FALSE(key->Verify(message + "x", signature));
    signature[10] = static_cast<char>(signature[10] ^ 0x01);
    EXPECT_FALSE(key->Verify(message, signature));
  }
}

TEST(ReleaseTrust, MalformedPublicKeysAreRefused) {
  const std::string raw32(32, '\x07');
  for (const std::string& text : {std::string(), std::string("not base64!"), trust::EncodeBase64(raw32.substr(1)),
                                  trust::EncodeBase64(raw32 + "x"), trust::EncodeBase64(raw32).substr(1)}) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(trust::PublicKey::FromBase64(text));
  }
}

TEST(ReleaseTrust, SignedBytesVerifyAndNothingElseDoes) {
  const auto key = trust::PrivateKey::Generate();
  ASSERT_TRUE(key);
  // The key survives its file form.
  const auto reread = trust::PrivateKey::FromPem(key->ToPem());
  ASSERT_TRUE(reread);
  const auto pub = key->Public();
  ASSERT_TRUE(pub);
  const auto pubAgain = trust::PublicKey::FromBase64(trust::EncodeBase64(pub->Raw()));
  ASSERT_TRUE(pubAgain);

  const std::string release = "<release version=\"2\"><file path=\"bin/a.dll\" sha256=\"00\"/></release>\n";
  const std::string signature = reread->Sign(release);
  ASSERT_EQ(signature.size(), trust::kSignatureBytes);
  EXPECT_TRUE(pubAgain->Verify(release, signature));
  EXPECT_FALSE(pubAgain->Verify(release.substr(0, release.size() - 1), signature));  // one byte less
  EXPECT_FALSE(pubAgain->Verify(release, signature.substr(1)));
  EXPECT_FALSE(pubAgain->VerifyBase64(release, "AQ=="));
  const auto other = trust::PrivateKey::Generate();
  ASSERT_TRUE(other);
  EXPECT_FALSE(pubAgain->Verify(release, other->Sign(release)));

  EXPECT_FALSE(trust::PrivateKey::FromPem("-----BEGIN PRIVATE KEY-----\nAAAA\n-----END PRIVATE KEY-----\n"));
  EXPECT_FALSE(trust::PrivateKey::FromPem(""));
}

TEST(ReleaseTrust, SignatureAddressAppendsToThePath) {
  EXPECT_EQ(SignatureAddress("http://127.0.0.1:8080/update/Config.xml?yhy_p=d&a=10&s=1&sk=1"),
            "http://127.0.0.1:8080/update/Config.xml.sig?yhy_p=d&a=10&s=1&sk=1");
  EXPECT_EQ(SignatureAddress("https://u.example/r/Config.xml"), "https://u.example/r/Config.xml.sig");
  EXPECT_EQ(SignatureAddress("https://u.example/r/Config.xml#top"), "https://u.example/r/Config.xml.sig#top");
}

}  // namespace
