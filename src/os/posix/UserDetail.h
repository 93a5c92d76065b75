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

}  // namespace os::detail
