// Cost of one INI read and one INI write on a settings file of 200 keys: every
// call opens and parses the whole file, and a write replaces it atomically.

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "FileSystem.h"
#include "Profile.h"

namespace fs = std::filesystem;

namespace {

constexpr int kKeys = 200;

// A temporary folder with Setting.ini holding kKeys keys in one section.
class IniFixture {
 public:
  IniFixture() {
    std::string tmpl = (fs::temp_directory_path() / "velo-bench-ini-XXXXXX").string();
    if (!mkdtemp(tmpl.data())) return;
    m_folder = tmpl + "/";
    std::string text = "[Other]\r\nx=1\r\n\r\n[Account]\r\n";
    for (int i = 0; i < kKeys; ++i) text += "Key" + std::to_string(i) + "=value number " + std::to_string(i) + "\r\n";
    if (!os::WriteFileAtomic(File(), text)) m_folder.clear();
  }
  ~IniFixture() {
    std::error_code ec;
    if (!m_folder.empty()) fs::remove_all(m_folder, ec);
  }
  bool ok() const { return !m_folder.empty(); }
  std::string File() const { return m_folder + "Setting.ini"; }

 private:
  std::string m_folder;
};

void BM_IniGetString(benchmark::State& state) {
  IniFixture ini;
  if (!ini.ok()) {
    state.SkipWithError("no temporary folder");
    return;
  }
  const std::string key = "key" + std::to_string(state.range(0));
  auto& profile = os::Profile::Default();
  for (auto _ : state) {
    benchmark::DoNotOptimize(profile.GetString("ACCOUNT", key, "", ini.File(), 260));
  }
  state.counters["keyIndex"] = static_cast<double>(state.range(0));
}
BENCHMARK(BM_IniGetString)->Arg(1)->Arg(kKeys - 2);

void BM_IniWriteString(benchmark::State& state) {
  IniFixture ini;
  if (!ini.ok()) {
    state.SkipWithError("no temporary folder");
    return;
  }
  auto& profile = os::Profile::Default();
  int n = 0;
  for (auto _ : state) {
    // A changing value so that every call really rewrites the file.
    if (!profile.WriteString("Account", "Key150", std::to_string(n++), ini.File())) {
      state.SkipWithError("write failed");
      break;
    }
  }
}
BENCHMARK(BM_IniWriteString);

}  // namespace

BENCHMARK_MAIN();
