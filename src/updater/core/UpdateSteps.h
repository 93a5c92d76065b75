#pragma once
// The steps of one update run and the state they share: the version check
// and package download (DownloadXmlFileFunc, DoDownload), the install
// (DoUpdate, DoRegister, DeleteDirectoryEx) and the worker that runs them in
// order (DoUpdateFunc). Messages go to the update log, module "Brisk".

#include <atomic>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "DownloadTransport.h"
#include "ReleaseTrust.h"

// Process-wide state of the run, set by the program entry before the worker
// starts and then used by the worker alone.
struct UpdaterContext {
  std::string profileFolder;   // the console user's profile folder
  std::string installFolder;   // ends with '/'
  int productCode = 0;         // 0..2 Office editions, 4..7 Outlook editions
  std::string localVersion, remoteVersion;
  std::vector<DownloadEntry> downloadList;
  std::atomic<int> finished{0};
  // The publisher's key from the machine's registry; without one releases
  // are installed unverified. With one: the digest of the release file whose
  // signature was verified, and the digest of every listed file it names.
  std::optional<trust::PublicKey> releaseKey;
  std::string verifiedReleaseSha256;
  std::map<std::string, std::string> releaseHashes;

  std::string LocalReleaseFile() const { return installFolder + "Config.xml"; }
  std::string CacheFolder() const { return installFolder + "update_cache/"; }
  std::string RemoteReleaseFile() const { return CacheFolder() + "Config.xml"; }
  std::string ArchiveFile() const { return CacheFolder() + "tmp.zip"; }
  // Where the package is unpacked: a folder of its own, so that no entry of
  // the archive can replace the remote release file or the archive itself.
  std::string PackageFolder() const { return CacheFolder() + "package/"; }
  std::string BinFolder() const { return installFolder + "bin/"; }
  // Present while an install is under way (holds the release being installed).
  std::string InstallJournal() const { return installFolder + "Update/installing"; }
};
UpdaterContext& Updater();
// Clears the state (tests run several updates in one process).
void ResetUpdater();

// "RequestInterfaces.ini" [version] "SCLversion" of the install folder as a
// product code (0 when unknown).
int ReadProductCode(const std::string& installFolder);

// True for a path from outside (release file, archive entry) that stays
// inside the folder it is taken relative to: no absolute path, drive letter,
// "." or ".." element, empty element; '\' counts as a separator.
bool IsContainedPath(const std::string& relativePath);
// The same path with '\' turned into '/'.
std::string NormalisePath(const std::string& relativePath);

// What a release file says. `readable`: the text is XML; `hasRelease`: it has
// a "release" element, whose "version" is `version`. `files`: the "file"
// elements in order, up to the first without a "path"; when a path leaves the
// install folder (see IsContainedPath) the list is empty and `refused` names
// that path.
struct ReleaseEntry {
  std::string path;    // '\' turned into '/'
  std::string given;   // as the file writes it
  std::string sha256;  // its digest attribute, when it has one
  bool operator==(const ReleaseEntry&) const = default;
};
struct ReleaseFile {
  bool readable = false;
  bool hasRelease = false;
  std::string version;
  std::vector<ReleaseEntry> files;
  std::string refused;
};
ReleaseFile ParseReleaseFile(std::string_view text);
// The release file at `path`; not readable when missing or too large.
ReleaseFile LoadReleaseFile(const std::string& path);

// True for a release version that can stand in a file name: 1 to 64
// characters, letters, digits, '.', '_' and '-', beginning with a letter or
// digit, no "..".
bool IsPlainVersion(const std::string& version);

bool DownloadXmlFileFunc();
bool DoDownload();

// The longest archive entry name taken, in bytes.
inline constexpr std::size_t kMaxEntryNameBytes = 4095;
struct ExtractOptions {
  // Only the entries this list names are unpacked (each under the list's own
  // spelling of its path); nullptr: every entry.
  const std::vector<DownloadEntry>* wanted = nullptr;
  // The unpacked bytes of all entries together; more fails the extraction.
  std::uint64_t maxTotalBytes = UINT64_MAX;
};
// Extracts the entries of the archive below `folder`. Entries that would land
// outside it, or whose names are longer than kMaxEntryNameBytes, are refused,
// logged and reported in `refusedEntries`. False when the archive cannot be
// read or unpacks to more than the limit (the caller then removes the folder).
bool ExtractArchive(const std::string& archive, const std::string& folder, bool* refusedEntries = nullptr,
                    const ExtractOptions& options = {});
// The most a package of `archiveBytes` may unpack to.
std::uint64_t UnpackLimitFor(std::uint64_t archiveBytes);
bool DoUpdate();
// False when the main add-in library could not be put in place (the run then
// does not count as finished, so the next run retries).
bool DoRegister();
bool DeleteDirectoryEx(const std::string& path);
// The version suffix of the versioned add-in libraries.
std::string VersionSuffix(const std::string& remoteVersion);
// Main variant first, then the others in order.
std::vector<std::string> AddinVariants(bool perUser, bool outlook32);

// The worker: runs the steps in order, sets the finished flag at the end.
int DoUpdateFunc();
