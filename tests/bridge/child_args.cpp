// Stands in for a started program: records its arguments (NUL-separated, the
// count first) and whether it was started hidden, in
// $VELO_MACHINE_ROOT/child_args.out, then exits.
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

int main(int argc, char** argv) {
  const char* root = std::getenv("VELO_MACHINE_ROOT");
  if (!root) return 2;
  const std::string out = std::string(root) + "/child_args.out";
  {
    std::ofstream f(out + ".tmp", std::ios::binary);
    const char* hidden = std::getenv("VELO_START_HIDDEN");
    f << (argc - 1) << '\0' << (hidden ? hidden : "") << '\0';
    for (int i = 1; i < argc; ++i) f << argv[i] << '\0';
  }
  // Appears complete or not at all.
  return std::rename((out + ".tmp").c_str(), out.c_str()) == 0 ? 0 : 1;
}
