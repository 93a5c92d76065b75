// orra_bkupd.exe: one update of the installed add-in, then exit. It takes no
// arguments. VELO_UPDATE_TIME_LIMIT_MS shortens the worker's time limit
// (tests and the demo).

#include <cstdlib>
#include <string>

#include "UpdateDriver.h"

int main(int, char**) {
  UpdaterRunOptions options;
  if (const char* limit = std::getenv("VELO_UPDATE_TIME_LIMIT_MS"); limit && *limit) {
    char* end = nullptr;
    const unsigned long ms = std::strtoul(limit, &end, 10);
    if (end && *end == '\0' && ms > 0 && ms < options.timeLimitMs) options.timeLimitMs = static_cast<std::uint32_t>(ms);
  }
  return RunUpdater(options);
}
