#include "UpdateSteps.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>

#include <pugixml.hpp>
#include <unzip.h>

#include "FileStream.h"
#include "FileSystem.h"
#include "Ini.h"
#include "ReleaseVerification.h"
#include "Text.h"
#include "UpdHelpers.h"
#include "UpdResult.h"
#include "UpdateLog.h"
#include "UpdateStop.h"

namespace {

namespace fs = std::filesystem;

std::mutex g_contextLock;

bool Exists(const std::string& path) {
  std::error_code ec;
  return fs::exists(fs::symlink_status(os::FsPath(path), ec));
}

bool IsRegularFile(const std::string& path) {
  std::error_code ec;
  return fs::is_regular_file(fs::symlink_status(os::FsPath(path), ec));
}

// The package is read by its UTF-8 name: the reader's own file functions
// would take the name in the ANSI code page on Windows.
voidpf OpenArchiveFile(voidpf, const void* name, int mode) {
  if (!name || (mode & ZLIB_FILEFUNC_MODE_READWRITEFILTER) != ZLIB_FILEFUNC_MODE_READ) return nullptr;
  return os::OpenFile(static_cast<const char*>(name), "rb").release();
}

unzFile OpenArchive(const std::string& path) {
  zlib_filefunc64_def functions;
  // The standard streams' reading, seeking and closing, over a stream opened here.
  fill_fopen64_filefunc(&functions);
  functions.zopen64_file = &OpenArchiveFile;
  return unzOpen2_64(path.c_str(), &functions);
}

// A release file is a few lines; anything far larger is not one.
constexpr std::size_t kMaxReleaseFileBytes = 1 << 20;

// The file named `name` in `folder`, compared without regard to case as the
// system's file names are; the name as given when there is none.
std::string ResolveNoCase(const std::string& folder, const std::string& name) {
  if (auto entries = os::ListDirectory(folder)) {
    for (const auto& e : *entries)
      if (e.name == name) return folder + e.name;
    for (const auto& e : *entries)
      if (os::EqualsNoCase(e.name, name)) return folder + e.name;
  }
  return folder + name;
}

bool HasProgramExtension(const std::string& path) {
  const std::string lower = os::ToLowerAscii(path);
  for (const char* ext : {".exe", ".dll", ".so"})
    if (lower.size() >= std::string(ext).size() && lower.compare(lower.size() - std::string(ext).size(), std::string::npos, ext) == 0)
      return true;
  return false;
}

// Writes `from` beside `to` and renames it over `to`: a running program keeps
// the file it mapped, and a crash midway leaves the old or the new file,
// never a cut one. The new file gets the old one's permissions (or the usual
// ones of a new program file or data file).
bool WriteBeside(const std::string& from, const std::string& to, std::string& temp) {
  std::error_code ec;
  temp = to + ".velo-new";
  const fs::path tempPath = os::FsPath(temp), toPath = os::FsPath(to);
  fs::remove(tempPath, ec);
  fs::create_directories(toPath.parent_path(), ec);
  if (!fs::copy_file(os::FsPath(from), tempPath, fs::copy_options::overwrite_existing, ec) || ec) {
    fs::remove(tempPath, ec);
    return false;
  }
  fs::perms mode = HasProgramExtension(to) ? fs::perms(0755) : fs::perms(0644);
  if (IsRegularFile(to)) mode = fs::status(toPath, ec).permissions();
  fs::permissions(tempPath, mode, ec);
  return true;
}

enum class Replaced { Yes, RenameRefused, Failed };

// Replaces `to` by `from`. When the system refuses the rename over the target
// (a file in use on some systems), the target is moved aside to ".bak" first,
// as the installed file of a running program must be.
Replaced ReplaceFile(const std::string& from, const std::string& to) {
  std::string temp;
  if (!WriteBeside(from, to, temp)) return Replaced::Failed;
  if (os::RenameFile(temp, to)) return Replaced::Yes;
  const std::string backup = to + ".bak";
  const std::string name = os::BaseName(to);
  os::DeleteFile(backup);
  if (!os::RenameFile(to, backup)) {
    BRISK_LOG(4, "failed to rename file %s", name.c_str());
    BRISK_LOG(4, "failed to rename file %s:", name.c_str());
    os::DeleteFile(temp);
    return Replaced::RenameRefused;
  }
  BRISK_LOG(4, "将目标文件重命名 %s", name.c_str());
  if (os::RenameFile(temp, to)) return Replaced::Yes;
  os::RenameFile(backup, to);  // never leave the target missing
  os::DeleteFile(temp);
  return Replaced::Failed;
}

}  // namespace

ReleaseFile ParseReleaseFile(std::string_view text) {
  ReleaseFile r;
  pugi::xml_document doc;
  r.readable = static_cast<bool>(doc.load_buffer(text.data(), text.size()));
  if (!r.readable) return r;
  pugi::xml_node release = doc.child("release");
  r.hasRelease = static_cast<bool>(release);
  if (!release) return r;
  r.version = release.attribute("version").value();
  for (pugi::xml_node file = release.child("file"); file; file = file.next_sibling("file")) {
    const std::string path = file.attribute("path").value();
    if (path.empty()) break;
    if (!IsContainedPath(path)) {
      r.refused = path;
      r.files.clear();
      break;
    }
    r.files.push_back({NormalisePath(path), path, file.attribute(kReleaseHashAttribute).value()});
  }
  return r;
}

ReleaseFile LoadReleaseFile(const std::string& path) {
  const std::optional<std::string> text = os::ReadFile(path, kMaxReleaseFileBytes);
  return text ? ParseReleaseFile(*text) : ReleaseFile{};
}

UpdaterContext& Updater() {
  static UpdaterContext context;
  return context;
}

void ResetUpdater() {
  std::lock_guard<std::mutex> guard(g_contextLock);
  UpdaterContext& c = Updater();
  c.profileFolder.clear();
  c.installFolder.clear();
  c.productCode = 0;
  c.localVersion.clear();
  c.remoteVersion.clear();
  c.downloadList.clear();
  c.finished = 0;
  c.releaseKey.reset();
  c.verifiedReleaseSha256.clear();
  c.releaseHashes.clear();
}

int ReadProductCode(const std::string& installFolder) {
  const bool office = installFolder.find("ffice\\") != std::string::npos ||
                      installFolder.find("ffice/") != std::string::npos;
  const std::string file = installFolder + "RequestInterfaces.ini";
  if (!os::FileExists(file)) return 0;
  const std::string v = CIni(file).ReadString("version", "SCLversion", "");
  if (!office) {
    if (v == "fastness") return 4;
    if (v == "unit") return 5;
    if (v == "appoint") return 6;
    if (v == "meet") return 7;
  } else {
    if (v == "fastness") return 0;
    if (v == "unit") return 1;
    if (v == "meet") return 2;
  }
  return 0;
}

std::string NormalisePath(const std::string& relativePath) {
  std::string p = relativePath;
  for (char& c : p)
    if (c == '\\') c = '/';
  return p;
}

bool IsContainedPath(const std::string& relativePath) {
  const std::string p = NormalisePath(relativePath);
  if (p.empty() || p[0] == '/') return false;
  if (p.size() >= 2 && p[1] == ':') return false;  // a drive letter
  std::size_t start = 0;
  while (start <= p.size()) {
    const std::size_t end = std::min(p.find('/', start), p.size());
    const std::string element = p.substr(start, end - start);
    // A trailing '/' (a folder entry) leaves one empty last element.
    if (element.empty() && end != p.size()) return false;
    if (element == "." || element == "..") return false;
    for (unsigned char c : element)
      if (c < 0x20 || c == ':') return false;
    if (end == p.size()) break;
    start = end + 1;
  }
  return true;
}

bool IsPlainVersion(const std::string& version) {
  if (version.empty() || version.size() > 64) return false;
  if (!std::isalnum(static_cast<unsigned char>(version[0]))) return false;
  if (version.find("..") != std::string::npos) return false;
  for (unsigned char ch : version)
    if (!std::isalnum(ch) && ch != '.' && ch != '_' && ch != '-') return false;
  return true;
}

bool DownloadXmlFileFunc() {
  UpdaterContext& c = Updater();
  // First of all: with an unusable key nothing of the installation changes.
  if (!LoadReleaseKey(c)) return false;
  const std::string local = c.LocalReleaseFile();
  if (!os::FileExists(local)) {
    for (const char* name : {"outlookConfig.xml", "fastnessConfig.xml", "unitConfig.xml", "meetConfig.xml"}) {
      const std::string templ = c.BinFolder() + name;
      if (os::FileExists(templ)) {
        os::RenameFile(templ, local);
        break;
      }
    }
  }

  const std::string cache = c.CacheFolder();
  BRISK_LOG(4, "create cache directory=%s", cache.c_str());
  if (os::IsDirectory(cache)) {
    BRISK_LOG(4, "update dircectory has existed!");
  } else if (!os::CreateDirectory(cache, os::FileMode::OwnerOnly)) {
    BRISK_LOG(2, "failed to create %s", cache.c_str());
    return false;
  }
  // What the cache holds is not for other users' eyes.
  os::SetOwnerOnly(cache);

  CUrlMonikerDownloadImpl download;
  std::string checkUrl;
  {
    CCurrentUserScope user;
    ReadUpgradeCheckUrl(checkUrl);
  }
  if (checkUrl.empty()) {
    BRISK_LOG(4, "Do not get Update Version URL!");
    return false;
  }
  if (!IsWebAddress(checkUrl)) {
    BRISK_LOG(2, "refused the update address %s: only http:// and https:// are used", checkUrl.c_str());
    return false;
  }
  std::string address = checkUrl + "?yhy_p=" + DeploymentLetter("4", "d");
  if (c.productCode >= 0 && c.productCode <= 2) address += "&a=8&s=1&sk=1";
  else if (c.productCode >= 4 && c.productCode <= 7) address += "&a=10&s=1&sk=1";
  BRISK_LOG(4, "Current Deployment Type is %s", "4");

  const std::string remote = c.RemoteReleaseFile();
  os::DeleteFile(remote);
  download.SetMaxBytes(kMaxReleaseFileBytes);
  if (download.Download(address, remote, 0) == CUrlMonikerDownloadImpl::kSuccess && os::FileExists(remote)) {
    BRISK_LOG(4, "download xml from %s succeeded!", address.c_str());
  } else {
    BRISK_LOG(2, "Failed to download xml from %s", address.c_str());
    return false;
  }
  // Nothing of an unsigned release file is believed, its version included.
  if (c.releaseKey && !VerifyReleaseSignature(c, address, remote)) return false;

  BRISK_LOG(4, "DownloadXmlFileFunc() begin read local xml...%s", local.c_str());
  const ReleaseFile localRelease = LoadReleaseFile(local);
  c.localVersion = localRelease.version;
  if (!localRelease.readable) {
    BRISK_LOG(4, "failed to find local xml");
  } else if (c.localVersion.empty()) {
    BRISK_LOG(4, "failed to read local xml version");
  } else {
    BRISK_LOG(4, "DownloadXmlFileFunc() local version is: %s", c.localVersion.c_str());
  }

  if (os::FileExists(c.InstallJournal())) {
    // An earlier run stopped inside its install (killed, power lost): some
    // files may be of the new release already. Installing it again, whatever
    // the release file says, completes the installation.
    BRISK_LOG(2, "the update to %s did not finish; it is installed again",
              os::ReadFile(c.InstallJournal(), 256).value_or("").c_str());
    c.localVersion.clear();
  }

  BRISK_LOG(4, "DownloadXmlFileFunc() begin read remote xml... %s", remote.c_str());
  const ReleaseFile remoteRelease = LoadReleaseFile(remote);
  if (!remoteRelease.readable) {
    BRISK_LOG(4, "failed to find remote xml");
    return false;
  }
  BRISK_LOG(4, "DownloadXmlFileFunc() begin FindElem()...");
  if (remoteRelease.hasRelease) {
    BRISK_LOG(4, "DownloadXmlFileFunc() begin GetAttrib()...");
    c.remoteVersion = remoteRelease.version;
    if (c.remoteVersion.empty())
      BRISK_LOG(4, "failed to read remote xml version");
    else
      BRISK_LOG(4, "remote version is: %s", c.remoteVersion.c_str());
  }
  BRISK_LOG(4, "DownloadXmlFileFunc() after read remote xml");
  if (c.remoteVersion.empty()) {
    // Nothing to install from a release without a version.
    BRISK_LOG(2, "the remote release file names no version");
    return false;
  }
  if (!IsPlainVersion(c.remoteVersion)) {
    // The version becomes part of file names in the bin folder.
    BRISK_LOG(2, "refused the remote release version %s: not a plain version text", c.remoteVersion.c_str());
    return false;
  }
  if (!os::EqualsNoCase(c.remoteVersion, c.localVersion)) return true;
  BRISK_LOG(4, "the versions are same, no need to update, exit");
  return false;
}

bool DoDownload() {
  UpdaterContext& c = Updater();
  BRISK_LOG(4, "DoDownload begin");
  const ReleaseFile release = LoadReleaseFile(c.RemoteReleaseFile());
  if (!release.readable) {
    BRISK_LOG(4, "failed to get download list");
    return false;
  }
  if (!release.hasRelease) return false;
  if (c.releaseKey && !ReleaseFileUnchanged(c)) return false;
  c.downloadList.clear();
  c.releaseHashes.clear();
  if (!release.refused.empty()) {
    BRISK_LOG(2, "refused the release file entry %s: it leaves the install folder", release.refused.c_str());
    return false;
  }
  for (const ReleaseEntry& file : release.files) {
    if (c.releaseKey) {
      // A signed release names the digest of every file it installs.
      const auto known = c.releaseHashes.find(file.path);
      if (!trust::IsSha256Hex(file.sha256) ||
          (known != c.releaseHashes.end() && !trust::SameSha256(known->second, file.sha256))) {
        BRISK_LOG(2, "the release file entry %s carries no valid sha256; nothing is installed", file.given.c_str());
        c.downloadList.clear();
        c.releaseHashes.clear();
        return false;
      }
      c.releaseHashes[file.path] = file.sha256;
    }
    c.downloadList.push_back({file.path, c.remoteVersion});
  }
  if (c.downloadList.empty()) {
    BRISK_LOG(2, "the remote release file lists no file");
    return false;
  }

  std::string downUrl;
  {
    CCurrentUserScope user;
    ReadUpgradeDownUrl(downUrl);
  }
  for (std::size_t at; (at = downUrl.find("http://")) != std::string::npos;) downUrl.erase(at, 7);
  if (downUrl.empty()) {
    BRISK_LOG(4, "Do not get Download URL!");
    return false;
  }
  if (downUrl.find("://") != std::string::npos && !IsWebAddress(downUrl)) {
    BRISK_LOG(2, "refused the package address %s: only http:// and https:// are used", downUrl.c_str());
    return false;
  }
  const std::string deployment = GetDeploymentType(c.profileFolder);
  BRISK_LOG(4, "the current Deployment Type is: %s", deployment.c_str());
  const std::string address = downUrl + "?yhy_p=" + DeploymentLetter(deployment, "c");

  const std::string archive = c.ArchiveFile();
  os::DeleteFile(archive);
  int status = 0;
  HttpOperator http;
  if (http.RequestDownload(address, "80", archive, c.downloadList, &status, nullptr) != kUpdOk) {
    BRISK_LOG(4, "failed to download files");
    return false;
  }
  bool refused = false;
  ExtractOptions extract;
  extract.wanted = &c.downloadList;
  extract.maxTotalBytes = UnpackLimitFor(os::FileSize(archive).value_or(0));
  if (!ExtractArchive(archive, c.PackageFolder(), &refused, extract)) return false;
  if (refused) {
    // A package that tries to write outside its folder is not the server's
    // release: none of it is installed.
    BRISK_LOG(2, "the package is refused: it holds entries outside the update cache");
    return false;
  }
  BRISK_LOG(4, "DoDownload end");
  return true;
}

std::uint64_t UnpackLimitFor(std::uint64_t archiveBytes) {
  // Program files and pictures shrink to a half or a third; a far higher
  // ratio is a package made to fill the disk.
  constexpr std::uint64_t kRatio = 20;
  constexpr std::uint64_t kFloor = std::uint64_t(64) << 20;
  if (archiveBytes > UINT64_MAX / kRatio) return UINT64_MAX;
  return std::max(kFloor, archiveBytes * kRatio);
}

bool ExtractArchive(const std::string& archive, const std::string& folder, bool* refusedEntries,
                    const ExtractOptions& options) {
  struct UnzCloser {
    void operator()(void* z) const { unzClose(z); }
  };
  std::unique_ptr<void, UnzCloser> zip(OpenArchive(archive));
  if (!zip) {
    BRISK_LOG(2, "failed to open the package %s", archive.c_str());
    return false;
  }
  std::vector<char> buffer(256 * 1024);
  std::uint64_t unpacked = 0;
  for (int r = unzGoToFirstFile(zip.get()); r == UNZ_OK; r = unzGoToNextFile(zip.get())) {
    if (UpdateStopRequested()) return false;
    unz_file_info64 info;
    if (unzGetCurrentFileInfo64(zip.get(), &info, nullptr, 0, nullptr, 0, nullptr, 0) != UNZ_OK) continue;
    if (info.size_filename > kMaxEntryNameBytes) {
      BRISK_LOG(2, "refused a package entry with a name of %lu bytes", static_cast<unsigned long>(info.size_filename));
      if (refusedEntries) *refusedEntries = true;
      continue;
    }
    // The reader leaves a name that fills its buffer unterminated: the
    // length comes from the entry, not from a terminator.
    std::string entry(info.size_filename, '\0');
    if (!entry.empty() && unzGetCurrentFileInfo64(zip.get(), nullptr, entry.data(), static_cast<uLong>(entry.size()),
                                                  nullptr, 0, nullptr, 0) != UNZ_OK)
      continue;
    if (!IsContainedPath(entry)) {
      BRISK_LOG(2, "refused the package entry %s: it leaves the update cache", entry.c_str());
      if (refusedEntries) *refusedEntries = true;
      continue;
    }
    std::string relative = NormalisePath(entry);
    if (options.wanted) {
      // Only what the release asked for: an entry beside it could replace
      // anything of the cache or fill the disk.
      const DownloadEntry* listed = nullptr;
      for (const DownloadEntry& e : *options.wanted)
        if (os::EqualsNoCase(e.path, relative)) listed = &e;
      if (!listed) {
        if (relative.empty() || relative.back() != '/')
          BRISK_LOG(4, "the package entry %s is not in the download list; it is not unpacked", entry.c_str());
        continue;
      }
      relative = listed->path;
    }
    const std::string target = folder + relative;
    if (!target.empty() && target.back() == '/') {
      os::CreateDirectories(target, os::FileMode::OwnerOnly);
      continue;
    }
    os::CreateDirectories(os::DirName(target), os::FileMode::OwnerOnly);
    if (unzOpenCurrentFile(zip.get()) != UNZ_OK) {
      BRISK_LOG(2, "failed to extract %s", entry.c_str());
      continue;
    }
    bool ok = true;
    bool tooLarge = false;
    {
      os::DeleteFile(target);
      os::UniqueFile out = os::OpenFile(target, "wb");
      if (out) os::SetOwnerOnly(target);
      ok = out != nullptr;
      while (ok) {
        const int n = unzReadCurrentFile(zip.get(), buffer.data(), static_cast<unsigned>(buffer.size()));
        if (n < 0 || UpdateStopRequested()) ok = false;
        if (n <= 0) break;
        unpacked += static_cast<std::uint64_t>(n);
        if (unpacked > options.maxTotalBytes) {
          ok = false;
          tooLarge = true;
          break;
        }
        if (std::fwrite(buffer.data(), 1, static_cast<std::size_t>(n), out.get()) != static_cast<std::size_t>(n))
          ok = false;
      }
      if (out && std::fflush(out.get()) != 0) ok = false;
    }
    // The check sum is compared when the entry is closed.
    if (unzCloseCurrentFile(zip.get()) != UNZ_OK) ok = false;
    if (!ok) {
      os::DeleteFile(target);
      BRISK_LOG(2, "failed to extract %s", entry.c_str());
    }
    if (tooLarge) {
      BRISK_LOG(2, "the package unpacks to more than %llu bytes; it is refused",
                static_cast<unsigned long long>(options.maxTotalBytes));
      return false;
    }
  }
  return !UpdateStopRequested();
}

bool DoUpdate() {
  UpdaterContext& c = Updater();
  BRISK_LOG(4, "DoUpdate begin");
  const std::string cache = c.CacheFolder();
  if (!os::IsDirectory(cache)) return false;
  const std::string package = c.PackageFolder();
  const std::string target = c.installFolder;
  BRISK_LOG(4, "将目标路径： %s", target.c_str());

  // Nothing is touched unless every listed file came with the package.
  bool complete = true;
  for (const DownloadEntry& e : c.downloadList) {
    if (!IsContainedPath(e.path) || !IsRegularFile(package + e.path)) {
      BRISK_LOG(4, "%sdoesn't exist", e.path.c_str());
      complete = false;
    }
  }
  if (!complete) {
    BRISK_LOG(2, "the package lacks files of the release; the installation is left as it is");
    c.downloadList.clear();
    return false;
  }
  if (c.releaseKey && !VerifyPackageFiles(c)) {
    // A package that is not what the publisher signed is not kept either.
    c.downloadList.clear();
    if (!DeleteDirectoryEx(cache)) BRISK_LOG(4, "failed to delete update cache");
    return false;
  }

  // Written before the first file is touched and removed when the run has
  // finished: a run that dies in between is completed by the next one.
  os::CreateDirectories(os::DirName(c.InstallJournal()));
  if (!os::WriteFileAtomic(c.InstallJournal(), c.remoteVersion)) {
    BRISK_LOG(2, "cannot write %s; the installation is left as it is", c.InstallJournal().c_str());
    c.downloadList.clear();
    return false;
  }

  bool allInPlace = true;
  for (const DownloadEntry& e : c.downloadList) {
    if (UpdateStopRequested()) {
      allInPlace = false;
      break;
    }
    const Replaced r = ReplaceFile(package + e.path, target + e.path);
    if (r == Replaced::Yes) {
      BRISK_LOG(4, "复制文件 %s", e.path.c_str());
      if (&e == &c.downloadList.front()) UpdateHoldPoint("DoUpdate.first");
      continue;
    }
    allInPlace = false;
    if (r == Replaced::Failed) break;  // the remaining entries are not copied
  }

  if (allInPlace) {
    // Resources files that the release does not list go, now that the listed
    // ones are in place.
    const std::string resources = target + "Resources/";
    if (auto entries = os::ListDirectory(resources)) {
      for (const auto& f : *entries) {
        if (f.isDirectory) continue;
        bool listed = false;
        for (const DownloadEntry& e : c.downloadList)
          if (os::EqualsNoCase(e.path, "Resources/" + f.name)) listed = true;
        if (!listed) os::DeleteFile(resources + f.name);
      }
    }
  }
  c.downloadList.clear();
  if (!allInPlace) {
    BRISK_LOG(2, "not every file of the release could be put in place; the installed release stays recorded");
    return false;
  }

  UpdateHoldPoint("DoUpdate.release");
  // The release file goes last: only a complete update moves the version on.
  if (ReplaceFile(c.RemoteReleaseFile(), c.LocalReleaseFile()) == Replaced::Yes) {
    BRISK_LOG(4, "复制文件成功：%s", "Config.xml");
    BRISK_LOG(4, "DoUpdate end");
    return true;
  }
  BRISK_LOG(4, "复制文件失败：%s", "Config.xml");
  return false;
}

std::string VersionSuffix(const std::string& remoteVersion) {
  const std::size_t at = remoteVersion.rfind('_');
  return at == std::string::npos ? remoteVersion : remoteVersion.substr(at + 1);
}

std::vector<std::string> AddinVariants(bool perUser, bool outlook32) {
  if (perUser && outlook32) return {"VeloPlugins_User", "VeloPlugins64_user", "VeloPlugins", "VeloPlugins64"};
  if (perUser) return {"VeloPlugins64_User", "VeloPlugins_user", "VeloPlugins", "VeloPlugins64"};
  if (outlook32) return {"VeloPlugins", "VeloPlugins_user", "VeloPlugins64_user", "VeloPlugins64"};
  return {"VeloPlugins64", "VeloPlugins_user", "VeloPlugins64_user", "VeloPlugins"};
}

bool DoRegister() {
  UpdaterContext& c = Updater();
  UpdateHoldPoint("DoRegister.begin");
  const std::string suffix = VersionSuffix(c.remoteVersion);
  const std::string bin = c.BinFolder();
  const std::vector<std::string> variants = AddinVariants(IsUserAddin(kOutlookKey32), GetOutlookBitnessFlag() == 1);

  bool ok = true;
  const std::string& main = variants.front();
  const std::string mainVersioned = ResolveNoCase(bin, main + "_" + suffix + ".dll");
  const std::string canonical = ResolveNoCase(bin, main + ".dll");
  BRISK_LOG(4, "chDllName=%s", mainVersioned.c_str());
  if (IsRegularFile(mainVersioned)) {
    const std::string backup = ResolveNoCase(bin, main + "_bak.dll");
    // The installed library is kept as the backup by a copy: its own name is
    // never missing, so a run that dies here leaves a library to load.
    if (IsRegularFile(canonical)) {
      std::string backupTemp;
      if (!WriteBeside(canonical, backup, backupTemp) || !os::RenameFile(backupTemp, backup)) {
        os::DeleteFile(backupTemp);
        BRISK_LOG(2, "cannot keep %s as %s", os::BaseName(canonical).c_str(), os::BaseName(backup).c_str());
      }
    }
    UpdateHoldPoint("DoRegister.main");
    std::string temp;
    bool placed = WriteBeside(mainVersioned, canonical, temp);
    if (placed && !os::RenameFile(temp, canonical)) {
      // Systems that refuse to replace a loaded library let it be renamed:
      // the loaded file takes the backup's name, the new one its place.
      placed = false;
      os::DeleteFile(backup);
      if (Exists(canonical) && os::RenameFile(canonical, backup)) {
        placed = os::RenameFile(temp, canonical);
        if (!placed) os::RenameFile(backup, canonical);
      }
    }
    if (placed) {
      os::DeleteFile(mainVersioned);
    } else {
      os::DeleteFile(temp);
      BRISK_LOG(2, "failed to put %s in place; the installed library stays", os::BaseName(canonical).c_str());
      ok = false;
    }
  } else {
    BRISK_LOG(4, "no %s in the release; the installed library stays", os::BaseName(mainVersioned).c_str());
  }

  for (std::size_t i = 1; i < variants.size(); ++i) {
    const std::string versioned = ResolveNoCase(bin, variants[i] + "_" + suffix + ".dll");
    if (!IsRegularFile(versioned)) continue;
    const std::string target = ResolveNoCase(bin, variants[i] + ".dll");
    std::string temp;
    if (WriteBeside(versioned, target, temp) && os::RenameFile(temp, target)) {
      os::DeleteFile(versioned);
    } else {
      os::DeleteFile(temp);
      BRISK_LOG(2, "failed to put %s in place", os::BaseName(target).c_str());
    }
  }
  return ok;
}

bool DeleteDirectoryEx(const std::string& path) {
  if (path.size() < 4) return false;  // never a drive root or "/"
  if (!Exists(path)) return true;
  const std::string folder = os::WithTrailingSeparator(path);
  std::error_code ec;
  bool ok = true;
  for (fs::directory_iterator it(os::FsPath(folder), ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = os::FsPathText(it->path().filename());
    if (name == "." || name == "..") continue;
    if (!ok) continue;  // the enumeration runs to its end
    const std::string child = folder + name;
    // A link is removed itself, never followed.
    if (it->is_directory(ec) && !it->is_symlink(ec)) {
      ok = DeleteDirectoryEx(child);
    } else {
      ok = fs::remove(os::FsPath(child), ec) && !ec;
    }
  }
  if (ec || !ok) return false;
  return fs::remove(os::FsPath(folder), ec) && !ec;
}

int DoUpdateFunc() {
  UpdaterContext& c = Updater();
  BRISK_LOG(4, "begin DownloadXmlFileFunc");
  if (!DownloadXmlFileFunc()) {
    if (!DeleteDirectoryEx(c.CacheFolder())) BRISK_LOG(4, "failed to delete update cache");
    return 0;
  }
  if (UpdateStopRequested()) return 0;
  BRISK_LOG(4, "begin DoDownload");
  if (!DoDownload()) {
    BRISK_LOG(4, "failed to download update file");
    // A cut or refused package is of no use to the next run.
    if (!DeleteDirectoryEx(c.CacheFolder())) BRISK_LOG(4, "failed to delete update cache");
    return 0;
  }
  if (UpdateStopRequested()) return 0;
  BRISK_LOG(4, "begin DoUpdate");
  if (!DoUpdate()) {
    BRISK_LOG(4, "替换文件失败");
    if (!DeleteDirectoryEx(c.CacheFolder())) BRISK_LOG(4, "failed to delete update cache");
    return 0;
  }
  BRISK_LOG(4, "begin DoRegister");
  const bool registered = DoRegister();
  UpdateHoldPoint("DoUpdateFunc.registered");
  BRISK_LOG(4, "begin DeleteDirectoryEx");
  if (!DeleteDirectoryEx(c.CacheFolder())) BRISK_LOG(4, "failed to delete update cache");
  if (!UpdateAccount()) BRISK_LOG(2, "Update account failed");
  if (!registered) {
    // Without the release file the next run sees a version difference and
    // installs the library again.
    os::DeleteFile(c.LocalReleaseFile());
    BRISK_LOG(2, "the add-in library was not replaced; the next run tries again");
    return 0;
  }
  os::DeleteFile(c.InstallJournal());
  c.finished = 1;
  BRISK_LOG(4, "succeed to finish update");
  return 0;
}
