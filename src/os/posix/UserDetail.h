#pragma once
// Private helpers for users and machine locations on POSIX.

#include <optional>
#include <string>

namespace os::detail {

// $VELO_MACHINE_ROOT with a trailing '/', or empty. Read at every call.
std::string MachineRootPath();
// Name of the process's effective user from the user database.
std::string RealUserName();
// Home folder of a user from the user database (for the process's own user,
// $HOME wins); with a trailing '/'; empty when unknown.
std::string HomeOf(const std::string& user);
// The uid/gid of a user; nullopt when the user is unknown.
struct UserIds {
  unsigned uid = 0;
  unsigned gid = 0;
};
std::optional<UserIds> IdsOf(const std::string& user);

// Makes `folder` a folder that only the effective user may enter: created with
// mode 0700 when missing; an existing one must be a real folder (not a link)
// of that user, and loses any rights of others. False when it is not ours
// (someone else made it first where everybody may create, as in /tmp).
bool EnsurePrivateFolder(const std::string& folder);

}  // namespace os::detail
