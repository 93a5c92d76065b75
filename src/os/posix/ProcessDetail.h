#pragma once
// Private helpers of the POSIX process services, exposed for their tests.

#include <string_view>

namespace os::detail {

// From the text of /proc/self/mountinfo: true when the proc file system
// mounted at /proc (the last mount there, the one in use) hides other users'
// processes (hidepid other than 0/off).
bool MountInfoHidesProcesses(std::string_view mountinfo);

}  // namespace os::detail
