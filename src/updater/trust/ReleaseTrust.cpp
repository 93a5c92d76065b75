/*
 * Wraps OpenSSL for release checks: strict base64 and hex codecs, SHA-256 of memory or a streamed
 * file, and Ed25519 keys behind pimpl classes that own an EVP_PKEY. Every OpenSSL failure path
 * goes through Failed, which empties the thread's error queue before returning the caller's empty
 * result. PublicKey objects come only from FromRaw, which FromBase64 and PrivateKey::Public also
 * reach, so each public key passed the 32-byte length check. Signing and verifying are one-shot
 * calls with no digest, as Ed25519 requires.
 */
#include "ReleaseTrust.h"

#include <vector>

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include "FileStream.h"

namespace trust {
namespace {

// Deleters that let unique_ptr free each OpenSSL object on every return path, including the early
// failure returns.
struct PkeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct MdCtxFree {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};
struct PkeyCtxFree {
  void operator()(EVP_PKEY_CTX* c) const { EVP_PKEY_CTX_free(c); }
};
struct BioFree {
  void operator()(BIO* b) const { BIO_free(b); }
};
using PkeyPtr = std::unique_ptr<EVP_PKEY, PkeyFree>;
using MdCtxPtr = std::unique_ptr<EVP_MD_CTX, MdCtxFree>;

const unsigned char* Bytes(std::string_view s) { return reinterpret_cast<const unsigned char*>(s.data()); }

// Nothing of a failed check may linger in the thread's error queue, where
// the next TLS exchange of the transport would find it.
template <typename T>
T Failed(T value) {
  ERR_clear_error();
  return value;
}

// '=' is deliberately excluded; DecodeBase64 counts the padding separately and checks only the
// characters before it.
bool IsBase64Char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/';
}

bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// Each byte becomes the digit of its high nibble followed by the digit of its low nibble, so 0xAB
// becomes "ab" and the output is twice the input length.
std::string Hex(const unsigned char* data, std::size_t size) {
  static const char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(size * 2);
  for (std::size_t i = 0; i < size; ++i) {
    out += kDigits[data[i] >> 4];
    out += kDigits[data[i] & 0x0F];
  }
  return out;
}

}  // namespace

std::string EncodeBase64(std::string_view bytes) {
  if (bytes.empty()) return {};
  // EVP_EncodeBlock writes four characters per started group of three bytes plus a terminating
  // NUL, so 5 bytes need 4*((5+2)/3)+1 = 9 chars; the resize then keeps the 8 returned.
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), Bytes(bytes), static_cast<int>(bytes.size()));
  out.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
  return out;
}

std::optional<std::string> DecodeBase64(std::string_view text) {
  while (!text.empty() && IsBlank(text.front())) text.remove_prefix(1);
  while (!text.empty() && IsBlank(text.back())) text.remove_suffix(1);
  if (text.empty() || text.size() % 4 != 0) return std::nullopt;
  std::size_t padding = 0;
  if (text.back() == '=') ++padding;
  // Only the last two characters can count as padding, so padding is 0, 1 or 2.
  if (text[text.size() - 2] == '=') ++padding;
  // Every character before the padding must be in the alphabet, which rejects an '=' or a blank in
  // the middle.
  for (std::size_t i = 0; i < text.size() - padding; ++i)
    if (!IsBase64Char(text[i])) return std::nullopt;
  // A count of one that came from the second-to-last character means a data character follows the
  // padding, as in "AB=C", which is refused.
  if (padding == 1 && text[text.size() - 2] == '=') return std::nullopt;
  // EVP_DecodeBlock yields three bytes per four characters and counts padding as zero bytes, so
  // the length must match exactly; afterwards the padding bytes are cut off, so 8 chars with one
  // '=' decode to 6 and keep 5.
  std::string out(text.size() / 4 * 3, '\0');
  const int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()), Bytes(text), static_cast<int>(text.size()));
  if (n < 0 || static_cast<std::size_t>(n) != out.size()) return Failed(std::optional<std::string>());
  out.resize(out.size() - padding);
  return out;
}

std::string Sha256Hex(std::string_view data) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  // An empty string signals failure; it never passes IsSha256Hex.
  if (EVP_Digest(data.data(), data.size(), digest, &size, EVP_sha256(), nullptr) != 1) return Failed(std::string());
  return Hex(digest, size);
}

std::optional<std::string> Sha256FileHex(const std::string& path) {
  std::ifstream in = os::OpenInputStream(path);
  if (!in) return std::nullopt;
  MdCtxPtr ctx(EVP_MD_CTX_new());
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1) return Failed(std::optional<std::string>());
  // The file is hashed in 256 KiB pieces, so its size does not set the memory used.
  std::vector<char> buffer(256 * 1024);
  while (in) {
    in.read(buffer.data(), static_cast<std::streamsize>(buffer.size()));
    // The last read usually stops short and fails the stream, but gcount still reports the partial
    // piece, so that piece is hashed before the loop ends.
    const std::streamsize n = in.gcount();
    if (n > 0 && EVP_DigestUpdate(ctx.get(), buffer.data(), static_cast<std::size_t>(n)) != 1)
      return Failed(std::optional<std::string>());
  }
  // End of file also leaves the stream false, so only bad(), a real read error, rejects the
  // digest.
  if (in.bad()) return std::nullopt;
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  if (EVP_DigestFinal_ex(ctx.get(), digest, &size) != 1) return Failed(std::optional<std::string>());
  return Hex(digest, size);
}

bool IsSha256Hex(std::string_view text) {
  if (text.size() != kSha256Bytes * 2) return false;
  for (char c : text)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) return false;
  return true;
}

bool SameSha256(std::string_view a, std::string_view b) {
  // Malformed input is never equal, even to identical text; both sides must be 64 hex digits.
  if (!IsSha256Hex(a) || !IsSha256Hex(b)) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    // Upper-case digits are folded to lower case, so "AB" and "ab" compare equal.
    const char x = (a[i] >= 'A' && a[i] <= 'F') ? static_cast<char>(a[i] - 'A' + 'a') : a[i];
    const char y = (b[i] >= 'A' && b[i] <= 'F') ? static_cast<char>(b[i] - 'A' + 'a') : b[i];
    if (x != y) return false;
  }
  return true;
}

// ---- PublicKey

struct PublicKey::Impl {
  PkeyPtr key;
};

PublicKey::PublicKey(std::unique_ptr<Impl> impl) : m_impl(std::move(impl)) {}
PublicKey::PublicKey(PublicKey&&) noexcept = default;
PublicKey& PublicKey::operator=(PublicKey&&) noexcept = default;
PublicKey::~PublicKey() = default;

std::optional<PublicKey> PublicKey::FromRaw(std::string_view raw) {
  // Only exactly 32 bytes are accepted, before OpenSSL is called.
  if (raw.size() != kPublicKeyBytes) return std::nullopt;
  PkeyPtr key(EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, Bytes(raw), raw.size()));
  if (!key) return Failed(std::optional<PublicKey>());
  auto impl = std::make_unique<Impl>();
  impl->key = std::move(key);
  return PublicKey(std::move(impl));
}

std::optional<PublicKey> PublicKey::FromBase64(std::string_view text) {
  const std::optional<std::string> raw = DecodeBase64(text);
  if (!raw) return std::nullopt;
  return FromRaw(*raw);
}

bool PublicKey::Verify(std::string_view data, std::string_view signature) const {
  // A moved-from key or a signature that is not 64 bytes is refused without calling OpenSSL.
  if (!m_impl || signature.size() != kSignatureBytes) return false;
  MdCtxPtr ctx(EVP_MD_CTX_new());
  // Digest and engine are null because Ed25519 hashes internally and only supports the one-shot
  // EVP_DigestVerify below.
  if (!ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, m_impl->key.get()) != 1) return Failed(false);
  if (EVP_DigestVerify(ctx.get(), Bytes(signature), signature.size(), Bytes(data), data.size()) != 1) return Failed(false);
  return true;
}

bool PublicKey::VerifyBase64(std::string_view data, std::string_view signatureBase64) const {
  const std::optional<std::string> signature = DecodeBase64(signatureBase64);
  return signature && Verify(data, *signature);
}

std::string PublicKey::Raw() const {
  if (!m_impl) return {};
  std::string raw(kPublicKeyBytes, '\0');
  std::size_t size = raw.size();
  // Returns empty on failure, so callers can test emptiness instead of handling an optional.
  if (EVP_PKEY_get_raw_public_key(m_impl->key.get(), reinterpret_cast<unsigned char*>(raw.data()), &size) != 1 ||
      size != kPublicKeyBytes)
    return Failed(std::string());
  return raw;
}

// ---- PrivateKey

struct PrivateKey::Impl {
  PkeyPtr key;
};

PrivateKey::PrivateKey(std::unique_ptr<Impl> impl) : m_impl(std::move(impl)) {}
PrivateKey::PrivateKey(PrivateKey&&) noexcept = default;
PrivateKey& PrivateKey::operator=(PrivateKey&&) noexcept = default;
PrivateKey::~PrivateKey() = default;

std::optional<PrivateKey> PrivateKey::Generate() {
  std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree> ctx(EVP_PKEY_CTX_new_id(EVP_PKEY_ED25519, nullptr));
  EVP_PKEY* raw = nullptr;
  if (!ctx || EVP_PKEY_keygen_init(ctx.get()) != 1 || EVP_PKEY_keygen(ctx.get(), &raw) != 1)
    return Failed(std::optional<PrivateKey>());
  auto impl = std::make_unique<Impl>();
  impl->key.reset(raw);
  return PrivateKey(std::move(impl));
}

std::optional<PrivateKey> PrivateKey::FromPem(std::string_view pem) {
  std::unique_ptr<BIO, BioFree> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  if (!bio) return Failed(std::optional<PrivateKey>());
  // No pass phrase callback: an encrypted key is refused, never prompted for.
  PkeyPtr key(PEM_read_bio_PrivateKey(bio.get(), nullptr, [](char*, int, int, void*) { return 0; }, nullptr));
  // The type check refuses keys of any other algorithm that the PEM reader would otherwise load.
  if (!key || EVP_PKEY_id(key.get()) != EVP_PKEY_ED25519) return Failed(std::optional<PrivateKey>());
  auto impl = std::make_unique<Impl>();
  impl->key = std::move(key);
  return PrivateKey(std::move(impl));
}

std::string PrivateKey::ToPem() const {
  if (!m_impl) return {};
  std::unique_ptr<BIO, BioFree> bio(BIO_new(BIO_s_mem()));
  // No cipher is passed, so the PEM is unencrypted, which is what FromPem, with its refusing
  // pass-phrase callback, can read back.
  if (!bio || PEM_write_bio_PrivateKey(bio.get(), m_impl->key.get(), nullptr, nullptr, 0, nullptr, nullptr) != 1)
    return Failed(std::string());
  char* data = nullptr;
  const long size = BIO_get_mem_data(bio.get(), &data);
  // The bytes are copied into a string before the BIO that owns them is freed at return.
  return size > 0 ? std::string(data, static_cast<std::size_t>(size)) : std::string();
}

std::string PrivateKey::Sign(std::string_view data) const {
  if (!m_impl) return {};
  MdCtxPtr ctx(EVP_MD_CTX_new());
  std::string signature(kSignatureBytes, '\0');
  std::size_t size = signature.size();
  if (!ctx || EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, m_impl->key.get()) != 1 ||
      EVP_DigestSign(ctx.get(), reinterpret_cast<unsigned char*>(signature.data()), &size, Bytes(data), data.size()) != 1 ||
      size != kSignatureBytes)
    return Failed(std::string());
  return signature;
}

std::optional<PublicKey> PrivateKey::Public() const {
  if (!m_impl) return std::nullopt;
  unsigned char raw[kPublicKeyBytes];
  std::size_t size = sizeof raw;
  if (EVP_PKEY_get_raw_public_key(m_impl->key.get(), raw, &size) != 1 || size != kPublicKeyBytes)
    return Failed(std::optional<PublicKey>());
  // Rebuilding through FromRaw gives a separate key object holding only the public half.
  return PublicKey::FromRaw(std::string_view(reinterpret_cast<const char*>(raw), size));
}

}  // namespace trust
