// Test certificate authority for the loopback stand-ins: a CA and a server
// certificate for 127.0.0.1 and localhost, made with the OpenSSL API.

#include "SimMeetingServer.h"

#include <filesystem>
#include <memory>
#include <string>

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

namespace velosim {
namespace {

namespace fs = std::filesystem;

// Deleters that let unique_ptr free OpenSSL objects on every early return below.
struct PkeyFree { void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); } };
struct X509Free { void operator()(X509* p) const { X509_free(p); } };
using PkeyPtr = std::unique_ptr<EVP_PKEY, PkeyFree>;
using X509Ptr = std::unique_ptr<X509, X509Free>;

// The context carries both issuer and subject, so values such as "hash" and "keyid:always" can
// read the right certificate's key. False if the value does not parse or the extension cannot be
// added.
bool AddExt(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  if (!ext) return false;
  bool ok = X509_add_ext(cert, ext, -1) == 1;
  X509_EXTENSION_free(ext);
  return ok;
}

X509Ptr MakeCert(EVP_PKEY* key, const char* commonName, long serial, X509* issuer, EVP_PKEY* issuerKey) {
  X509Ptr cert(X509_new());
  if (!cert) return nullptr;
  // Version value 2 means X.509 v3, required for the extensions added below.
  X509_set_version(cert.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), serial);
  // Valid from one hour ago, which tolerates small clock differences, until 3650 days ahead.
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 3650L * 24 * 3600);
  X509_set_pubkey(cert.get(), key);
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "O", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("Velo Test"), -1, -1, 0);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(commonName), -1, -1, 0);
  X509* signer = issuer ? issuer : cert.get();
  X509_set_issuer_name(cert.get(), X509_get_subject_name(signer));
  bool ok = true;
  if (!issuer) {
    ok = ok && AddExt(cert.get(), signer, NID_basic_constraints, "critical,CA:TRUE");
    ok = ok && AddExt(cert.get(), signer, NID_key_usage, "critical,keyCertSign,cRLSign");
    ok = ok && AddExt(cert.get(), signer, NID_subject_key_identifier, "hash");
  } else {
    ok = ok && AddExt(cert.get(), signer, NID_basic_constraints, "critical,CA:FALSE");
    ok = ok && AddExt(cert.get(), signer, NID_key_usage, "critical,digitalSignature,keyEncipherment");
    ok = ok && AddExt(cert.get(), signer, NID_ext_key_usage, "serverAuth");
    // Covers both names a loopback client may connect with.
    ok = ok && AddExt(cert.get(), signer, NID_subject_alt_name, "DNS:localhost,IP:127.0.0.1");
    ok = ok && AddExt(cert.get(), signer, NID_subject_key_identifier, "hash");
    // Copies the issuer's subject key identifier, which is why the CA branch adds one with "hash".
    ok = ok && AddExt(cert.get(), signer, NID_authority_key_identifier, "keyid:always");
  }
  // Any failed extension, or a failed SHA-256 signature, yields null rather than a partial
  // certificate.
  if (!ok || X509_sign(cert.get(), issuerKey ? issuerKey : key, EVP_sha256()) <= 0) return nullptr;
  return cert;
}

bool WriteCert(const std::string& path, X509* cert) {
  BIO* bio = BIO_new_file(path.c_str(), "w");
  if (!bio) return false;
  bool ok = PEM_write_bio_X509(bio, cert) == 1;
  BIO_free(bio);
  return ok;
}

// The key is written unencrypted. Permissions are narrowed to the owner after writing, and a
// failure to do so is ignored.
bool WriteKey(const std::string& path, EVP_PKEY* key) {
  BIO* bio = BIO_new_file(path.c_str(), "w");
  if (!bio) return false;
  bool ok = PEM_write_bio_PrivateKey(bio, key, nullptr, nullptr, 0, nullptr, nullptr) == 1;
  BIO_free(bio);
  std::error_code ec;
  fs::permissions(path, fs::perms::owner_read | fs::perms::owner_write, ec);
  return ok;
}

}  // namespace

// All four files present means the existing set is reused. If even one is missing, both keys and
// both certificates are made anew and all four files overwritten, so the server certificate always
// matches the CA on disk.
bool EnsureTestCertificates(const std::string& folder, std::string* error) {
  auto fail = [&](const std::string& why) {
    if (error) *error = why;
    return false;
  };
  fs::path dir(folder);
  std::error_code ec;
  fs::create_directories(dir, ec);
  const std::string ca = (dir / "ca.pem").string(), caKey = (dir / "ca-key.pem").string();
  const std::string srv = (dir / "server.pem").string(), srvKey = (dir / "server-key.pem").string();
  if (fs::exists(ca) && fs::exists(caKey) && fs::exists(srv) && fs::exists(srvKey)) return true;

  PkeyPtr caPkey(EVP_EC_gen("P-256"));
  PkeyPtr srvPkey(EVP_EC_gen("P-256"));
  if (!caPkey || !srvPkey) return fail("key generation failed");
  X509Ptr caCert = MakeCert(caPkey.get(), "Velo Test CA", 1, nullptr, nullptr);
  if (!caCert) return fail("CA certificate failed");
  X509Ptr srvCert = MakeCert(srvPkey.get(), "127.0.0.1", 2, caCert.get(), caPkey.get());
  if (!srvCert) return fail("server certificate failed");
  // Writing stops at the first failure, which can leave a partial set. The next call regenerates
  // everything because a file is missing.
  if (!WriteKey(caKey, caPkey.get()) || !WriteCert(ca, caCert.get()) || !WriteKey(srvKey, srvPkey.get()) ||
      !WriteCert(srv, srvCert.get()))
    return fail("cannot write certificates to " + folder);
  return true;
}

}  // namespace velosim
