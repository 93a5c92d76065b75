/*
 * Loads an optional Ed25519 release key from the machine registry, checks a downloaded release
 * file against a detached base64 signature fetched from beside its address, and later checks the
 * cache against what was verified. The run's UpdaterContext carries the state between these steps.
 * LoadReleaseKey fills releaseKey. VerifyReleaseSignature records the SHA-256 of the exact
 * verified bytes in verifiedReleaseSha256. ReleaseFileUnchanged and VerifyPackageFiles compare the
 * cache with that digest and with releaseHashes. LoadReleaseKey must therefore run before any
 * verification, and VerifyReleaseSignature before the two cache checks.
 */
#include "ReleaseVerification.h"

#include "FileSystem.h"
#include "Registry.h"
#include "UpdRegistry.h"
#include "UpdateLog.h"
#include "UpdateStop.h"

namespace {

// A signature is 88 base64 characters; anything much longer is not one.
constexpr std::size_t kMaxSignatureFileBytes = 4096;

const std::string& KeyPlace() {
  static const std::string place = std::string("HKEY_LOCAL_MACHINE\\") + kOutlookKey32;
  return place;
}

bool RefuseKey(const char* why) {
  BRISK_LOG(2, "%s of %s cannot be used (%s); nothing is installed", kReleasePublicKeyValue, KeyPlace().c_str(), why);
  return false;
}

}  // namespace

bool LoadReleaseKey(UpdaterContext& c) {
  // Cleared first, so a failed load never leaves an earlier run's key in place.
  c.releaseKey.reset();
  os::RegResult opened = os::RegResult::Ok;
  auto key = os::Registry::Default().OpenKey(os::Hive::LocalMachine, kOutlookKey32, os::kReg64BitView, &opened);
  std::string text;
  // When the key cannot be opened, the code OpenKey reported is judged as if the read had returned
  // it.
  const os::RegResult read = key ? key->QueryString(kReleasePublicKeyValue, text) : opened;
  // NotFound is the only outcome that succeeds without a key; this is the unverified mode.
  if (read == os::RegResult::NotFound) {
    BRISK_LOG(2, "releases are not verified: %s has no %s", KeyPlace().c_str(), kReleasePublicKeyValue);
    return true;
  }
  if (read == os::RegResult::WrongType) return RefuseKey("not a text value");
  if (read != os::RegResult::Ok) return RefuseKey("the registry cannot be read");
  c.releaseKey = trust::PublicKey::FromBase64(text);
  if (!c.releaseKey) return RefuseKey("not base64 of a 32-byte Ed25519 public key");
  return true;
}

std::string SignatureAddress(const std::string& address) {
  std::string sig = address;
  const std::size_t end = sig.find_first_of("?#");
  sig.insert(end == std::string::npos ? sig.size() : end, ".sig");
  return sig;
}

bool VerifyReleaseSignature(UpdaterContext& c, const std::string& address, const std::string& releaseFile) {
  // Cleared first, so a failed check leaves no digest that a later cache check could match.
  c.verifiedReleaseSha256.clear();
  const std::string sigAddress = SignatureAddress(address);
  const std::string sigFile = releaseFile + ".sig";
  // A leftover signature file is removed before the download and again after reading, so one from
  // an earlier run is never taken as this one's.
  os::DeleteFile(sigFile);
  std::optional<std::string> signature;
  CUrlMonikerDownloadImpl download;
  download.SetMaxBytes(kMaxSignatureFileBytes);
  if (download.Download(sigAddress, sigFile, 0) == CUrlMonikerDownloadImpl::kSuccess) {
    signature = os::ReadFile(sigFile, kMaxSignatureFileBytes);
    if (!signature) BRISK_LOG(2, "the release signature from %s is no signature", sigAddress.c_str());
  } else {
    BRISK_LOG(2, "failed to download the release signature from %s", sigAddress.c_str());
  }
  os::DeleteFile(sigFile);
  const std::optional<std::string> release = os::ReadFile(releaseFile);
  // A missing signature, an unreadable release file, a missing key or a bad signature all fail the
  // same way; the release file is deleted so nothing of it is used later.
  if (!signature || !release || !c.releaseKey || !c.releaseKey->VerifyBase64(*release, *signature)) {
    if (signature && release) BRISK_LOG(2, "the signature from %s does not sign this release file", sigAddress.c_str());
    BRISK_LOG(2, "release signature invalid");
    os::DeleteFile(releaseFile);
    return false;
  }
  // The digest is of the very bytes that were verified, so a file replaced in the cache afterwards
  // shows up as a mismatch.
  c.verifiedReleaseSha256 = trust::Sha256Hex(*release);
  BRISK_LOG(4, "release signature verified");
  return true;
}

bool ReleaseFileUnchanged(const UpdaterContext& c) {
  const std::optional<std::string> now = trust::Sha256FileHex(c.RemoteReleaseFile());
  if (now && trust::SameSha256(*now, c.verifiedReleaseSha256)) return true;
  BRISK_LOG(2, "the release file in the update cache is not the one whose signature was verified");
  return false;
}

bool VerifyPackageFiles(const UpdaterContext& c) {
  if (!ReleaseFileUnchanged(c)) return false;
  bool ok = true;
  // Every file is checked rather than stopping at the first mismatch, so each bad file is logged.
  // A path the release names no digest for counts as a mismatch; only a stop request ends the loop
  // early.
  for (const DownloadEntry& e : c.downloadList) {
    if (UpdateStopRequested()) return false;
    const auto expected = c.releaseHashes.find(e.path);
    const std::optional<std::string> actual = trust::Sha256FileHex(c.PackageFolder() + e.path);
    if (expected == c.releaseHashes.end() || !actual || !trust::SameSha256(*actual, expected->second)) {
      BRISK_LOG(2, "%s does not match its sha256 in the signed release file", e.path.c_str());
      ok = false;
    }
  }
  if (!ok) BRISK_LOG(2, "the package does not match the signed release; the installation is left as it is");
  return ok;
}
