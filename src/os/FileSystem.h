#pragma once
// Files and folders. Paths use '/'. Results, never exceptions.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace os {

struct DirEntry {
  std::string name;        // bare name
  bool isDirectory = false;
  std::uint64_t size = 0;  // bytes, files only
};

enum class FileMode {
  Shared,     // readable by everyone, as files usually are
  OwnerOnly,  // readable and writable by the owner only (secrets)
};

bool FileExists(const std::string& path);        // a file or folder exists
bool IsDirectory(const std::string& path);
bool CanReadWrite(const std::string& path);      // exists and is readable and writable
std::optional<std::uint64_t> FileSize(const std::string& path);
// What tells that a folder's list of entries changed: its identity and the
// time of its last change (an entry added, removed or renamed). Two equal
// stamps of a folder mean the same entries (their sizes may differ).
struct ChangeStamp {
  std::uint64_t device = 0, inode = 0;
  std::int64_t changedNs = 0;
  bool operator==(const ChangeStamp&) const = default;
};
std::optional<ChangeStamp> ChangeStampOf(const std::string& path);
// Creates the folder and every missing parent. True when it exists afterwards.
bool CreateDirectories(const std::string& path, FileMode mode = FileMode::Shared);
bool CreateDirectory(const std::string& path, FileMode mode = FileMode::Shared);
bool DeleteFile(const std::string& path);
bool RemoveTree(const std::string& path);
bool RenameFile(const std::string& from, const std::string& to);
bool CopyFile(const std::string& from, const std::string& to);
// Entries of a folder ("." and ".." left out); nullopt when it cannot be read.
std::optional<std::vector<DirEntry>> ListDirectory(const std::string& path);

// Largest file ReadFile returns unless the caller says otherwise.
inline constexpr std::size_t kMaxReadFileBytes = std::size_t(32) << 20;

// The whole file. Only regular files are read, opened without blocking (a
// FIFO, device or socket planted under the name is refused), and at most
// maxBytes: nullopt for a larger file.
std::optional<std::string> ReadFile(const std::string& path, std::size_t maxBytes = kMaxReadFileBytes);
// Replaces the file atomically (temporary file in the same folder, then rename).
// Durable: the data reaches the disk before the rename; Runtime: for state that
// lives only while the machine runs (nothing to keep over a power loss), the
// rename alone, without waiting for the disk.
enum class Durability { Durable, Runtime };
bool WriteFileAtomic(const std::string& path, std::string_view data, FileMode mode = FileMode::Shared,
                     Durability durability = Durability::Durable);
// Opens the file for writing without sharing (an exclusive lock held while
// open), creating it when missing (OwnerOnly: readable by its owner only, an
// existing file of ours tightened), and appends the data.
bool AppendToFile(const std::string& path, std::string_view data, FileMode mode = FileMode::Shared,
                  std::uint64_t* sizeAfter = nullptr);  // the file's size once written
// Creates the file only when no file of that name exists (in one step, so
// two processes never both get it), held without sharing while the data is
// written.
enum class NewFileResult { Created, Exists, Failed };
NewFileResult CreateNewFile(const std::string& path, std::string_view data, FileMode mode = FileMode::Shared);
// True when the file exists with every write permission off: such a file is
// read-only for everybody, its owner and administrators included, as a file
// with the read-only attribute is.
bool IsReadOnlyFile(const std::string& path);
// True when the file can be opened for writing now (not read-only, not held
// without sharing).
bool CanOpenForWriting(const std::string& path);
// Makes a file or folder of the calling user readable by its owner only.
// Never follows a link: false for a link or for another user's file.
bool SetOwnerOnly(const std::string& path);

// Files that hold secrets live in a folder of the user's own. The folder is
// created owner-only when missing; an existing one must be a real folder (not
// a link) of the calling user and loses every right of others. False, with
// the reason in `why`, otherwise: nothing of ours goes into a folder someone
// else controls.
//
// Inside the calling user's profile folder every step from the profile folder
// down is walked without following links and must be the user's (a linked
// "data" folder one level up would otherwise send the files elsewhere); a
// folder outside it is walked from the folder right above.
bool PrepareOwnerOnlyFolder(const std::string& folder, std::string* why = nullptr);
// The same, walking down from `base`, which is trusted as it is.
bool PrepareOwnerOnlyFolderBelow(const std::string& base, const std::string& folder, std::string* why = nullptr);
// For a process with administrator rights about to work in a folder on behalf
// of `user` (delete old files, say): true when `folder` lies inside that
// user's profile folder and every step from there down to it is a real folder
// (not a link) of that user (outside a machine root, where users are real
// accounts).
bool IsPlainFolderOfUser(const std::string& folder, const std::string& user);
// True when nothing is at `path`, or a regular file or folder (not a link) of
// the calling user is; else false with the reason.
bool CheckOwnEntry(const std::string& path, std::string* why = nullptr);
// Prepares the folder as above, then creates the file when missing, without
// following a link, and makes it readable by its owner only. False, with the
// reason, for a link or another user's file.
bool PrepareOwnerOnlyFile(const std::string& path, std::string* why = nullptr);

// Path helpers.
std::string BaseName(std::string_view path);     // after the last '/' or '\'
std::string DirName(std::string_view path);      // up to and including the last separator
std::string WithTrailingSeparator(std::string_view path);

}  // namespace os
