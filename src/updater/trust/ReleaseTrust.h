#pragma once
// What the updater needs to trust a release: Ed25519 signatures over the
// release file and SHA-256 digests of its files, both through OpenSSL, and
// the base64 and hex forms they travel in. Results, never exceptions; no
// logging (callers say what failed in their own log).

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace trust {

inline constexpr std::size_t kPublicKeyBytes = 32;
inline constexpr std::size_t kSignatureBytes = 64;
inline constexpr std::size_t kSha256Bytes = 32;

// Standard base64 with padding. Decoding is strict: white space only at the
// ends, length a multiple of four, nothing after the padding; nullopt
// otherwise.
std::string EncodeBase64(std::string_view bytes);
std::optional<std::string> DecodeBase64(std::string_view text);

// Lower-case hex of the SHA-256 digest.
std::string Sha256Hex(std::string_view data);
// The same of a file's bytes, read piece by piece; nullopt when it cannot be
// read.
std::optional<std::string> Sha256FileHex(const std::string& path);
// True for 64 hex digits (either case).
bool IsSha256Hex(std::string_view text);
// Digest texts compared without regard to the case of the hex digits.
bool SameSha256(std::string_view a, std::string_view b);

// An Ed25519 public key.
class PublicKey {
 public:
  // From base64 of the 32 raw bytes; nullopt when the text is not that.
  static std::optional<PublicKey> FromBase64(std::string_view text);
  static std::optional<PublicKey> FromRaw(std::string_view raw);
  // True only when `signature` (64 raw bytes) signs exactly `data`.
  bool Verify(std::string_view data, std::string_view signature) const;
  // True when base64 `signatureBase64` decodes to a signature of `data`.
  bool VerifyBase64(std::string_view data, std::string_view signatureBase64) const;
  std::string Raw() const;

  PublicKey(PublicKey&&) noexcept;
  PublicKey& operator=(PublicKey&&) noexcept;
  ~PublicKey();

 private:
  struct Impl;
  explicit PublicKey(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> m_impl;
};

// An Ed25519 private key (publisher side).
class PrivateKey {
 public:
  static std::optional<PrivateKey> Generate();
  // From the PEM (PKCS#8) text that ToPem writes; nullopt for anything else,
  // an Ed25519 key of another kind included.
  static std::optional<PrivateKey> FromPem(std::string_view pem);
  std::string ToPem() const;
  // The 64-byte signature of `data`; empty on failure.
  std::string Sign(std::string_view data) const;
  std::optional<PublicKey> Public() const;

  PrivateKey(PrivateKey&&) noexcept;
  PrivateKey& operator=(PrivateKey&&) noexcept;
  ~PrivateKey();

 private:
  struct Impl;
  explicit PrivateKey(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> m_impl;
};

}  // namespace trust
