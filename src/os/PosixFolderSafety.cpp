// Folder checks on POSIX: lstat on every step, owner from the user database.

#include "FolderSafety.h"

#include <sys/stat.h>

#include "FileSystem.h"
#include "Locations.h"
#include "posix/UserDetail.h"

namespace os {

bool IsPlainFolderOfUser(const std::string& folder, const std::string& user) {
  if (user.empty() || folder.empty()) return false;
  std::string profile = Locations::Default().ProfileFolderOf(user);
  std::string target = WithTrailingSeparator(folder);
  if (profile.empty() || target.compare(0, profile.size(), profile) != 0) return false;
  // Each step below the profile folder, the profile folder itself included.
  std::string path = profile;
  std::size_t at = profile.size();
  for (;;) {
    std::string step = path;
    while (step.size() > 1 && step.back() == '/') step.pop_back();
    struct stat st {};
    if (::lstat(step.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return false;
    if (at >= target.size()) {
      if (!detail::MachineRootPath().empty()) return true;
      const auto ids = detail::IdsOf(user);
      return ids && st.st_uid == ids->uid;
    }
    const std::size_t next = target.find('/', at);
    const std::string name = target.substr(at, next - at);
    if (name.empty() || name == "." || name == "..") return false;
    path += name + "/";
    at = next + 1;
  }
}

}  // namespace os
