// Reports how it was started, for the process tests: its arguments (length
// prefixed, byte for byte), whether stdin and the output are /dev/null,
// VELO_START_HIDDEN, the working folder, its user ids, $HOME and $USER. Written to $VELO_ARGS_OUT. Then
// sleeps $VELO_CHILD_SLEEP_MS and exits with $VELO_CHILD_EXIT.

#include <cstdio>
#include <cstdlib>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "FileSystem.h"
#include "Time.h"

int main(int argc, char** argv) {
  if (const char* out = std::getenv("VELO_ARGS_OUT")) {
    std::string report;
    for (int i = 0; i < argc; ++i) {
      const std::string a = argv[i];
      report += "arg " + std::to_string(a.size()) + ":" + a + "\n";
    }
    auto isNull = [](int fd) {
      struct stat st, null;
      return ::fstat(fd, &st) == 0 && ::stat("/dev/null", &null) == 0 && st.st_rdev == null.st_rdev &&
             S_ISCHR(st.st_mode);
    };
    report += std::string("stdin-null ") + (isNull(0) ? "1" : "0") + "\n";
    report += std::string("output-null ") + (isNull(1) && isNull(2) ? "1" : "0") + "\n";
    const char* hidden = std::getenv("VELO_START_HIDDEN");
    report += std::string("hidden ") + (hidden ? hidden : "") + "\n";
    char cwd[4096];
    report += std::string("cwd ") + (::getcwd(cwd, sizeof cwd) ? cwd : "?") + "\n";
    report += "uid " + std::to_string(::getuid()) + " " + std::to_string(::geteuid()) + "\n";
    for (const char* name : {"HOME", "USER"}) {
      const char* value = std::getenv(name);
      report += std::string(name) + " " + (value ? value : "") + "\n";
    }
    if (!os::WriteFileAtomic(out, report)) return 3;
  }
  if (const char* ms = std::getenv("VELO_CHILD_SLEEP_MS")) os::SleepMillis(static_cast<std::uint32_t>(std::atoi(ms)));
  const char* code = std::getenv("VELO_CHILD_EXIT");
  return code ? std::atoi(code) : 0;
}
