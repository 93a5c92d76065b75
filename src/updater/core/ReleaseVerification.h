#pragma once
// Signed releases. The updater runs with administrator rights, but the
// addresses it fetches from come from a file the console user can write; so
// an administrator can set the publisher's Ed25519 public key, and from then
// on only a release file signed with it, and only files whose SHA-256 it
// names, are installed.
//
//   HKEY_LOCAL_MACHINE\SOFTWARE\Tessel\Orra-OutlookAddins
//     "ReleasePublicKey"  base64 of the 32 raw key bytes (text value)
//   <version-check address with ".sig" after its path>
//                         base64 of the signature over the release file's bytes
//   <file path="..." sha256="<hex>"/>   in the release file, per file
//
// Without the value the updater installs unverified releases, as servers
// that know nothing of signatures expect, and says so once per run.

#include <string>

#include "UpdateSteps.h"

inline constexpr const char* kReleasePublicKeyValue = "ReleasePublicKey";
inline constexpr const char* kReleaseHashAttribute = "sha256";

// Reads the key into the run's state. False, logged, when the value is
// present but unusable (not a text, not base64 of a 32-byte Ed25519 key, the
// registry unreadable): the run must install nothing then, never fall back
// to unverified releases.
bool LoadReleaseKey(UpdaterContext& c);

// The signature's address: ".sig" appended to the path of `address`, in
// front of its query or fragment ("http://h/u/Config.xml?x=1" gives
// "http://h/u/Config.xml.sig?x=1").
std::string SignatureAddress(const std::string& address);

// Fetches the detached signature for the release file downloaded from
// `address` and checks it over the file's exact bytes. On failure logs
// "release signature invalid" and removes the release file.
bool VerifyReleaseSignature(UpdaterContext& c, const std::string& address, const std::string& releaseFile);

// True when the release file in the cache is still the one whose signature
// was verified.
bool ReleaseFileUnchanged(const UpdaterContext& c);

// Every file of the download list in the update cache against the digest the
// signed release file names for it; each mismatch logged.
bool VerifyPackageFiles(const UpdaterContext& c);
