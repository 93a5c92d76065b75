#pragma once
// Checks on a folder that a process with administrator rights is about to
// work in on behalf of a user (delete old files, say): a link planted there
// would otherwise send the work into a folder the user may not touch.

#include <string>

namespace os {

// True when `folder` lies inside `user`'s profile folder, it and every folder
// on the way from the profile folder down to it is a real folder (not a link),
// and it belongs to that user (outside a machine root, where users are real
// accounts).
bool IsPlainFolderOfUser(const std::string& folder, const std::string& user);

}  // namespace os
