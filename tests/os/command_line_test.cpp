// Command lines: how the system's programs split one into arguments, and
// that a started program gets back exactly the arguments it was given
// (on Windows the starter quotes them into one command line).

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "FileSystem.h"
#include "MachineRoot.h"
#include "Process.h"

namespace {

TEST(SplitCommandLine, BlanksQuotesAndBackslashes) {
  struct Case { const char* line; std::vector<std::string> args; };
  const Case cases[] = {
      {"", {}},
      {"  a   b\tc  ", {"a", "b", "c"}},
      {"\"a b\" c", {"a b", "c"}},
      {"a\"b c\"d", {"ab cd"}},
      {"\"\"", {""}},
      {"a \"\" b", {"a", "", "b"}},
      {"a\\\\b", {"a\\\\b"}},
      {"a\\\"b", {"a\"b"}},
      {"a\\\\\"b c\"", {"a\\b c"}},
      {"a\\\\\\\"b", {"a\\\"b"}},
      {"\"C:\\Program Files\\x\\\\\" next", {"C:\\Program Files\\x\\", "next"}},
      {"-json \"{\\\"k\\\": \\\"v w\\\"}\"", {"-json", "{\"k\": \"v w\"}"}},
  };
  for (const auto& c : cases) EXPECT_EQ(os::SplitCommandLine(c.line), c.args) << c.line;
}

// The arguments child_argv wrote, one per line as "<length>:<bytes>".
std::vector<std::string> ReadArguments(const std::string& file) {
  std::vector<std::string> args;
  const std::string text = velotest::Slurp(file);
  std::size_t i = 0;
  while (i < text.size()) {
    const std::size_t colon = text.find(':', i);
    if (colon == std::string::npos) break;
    const std::size_t length = std::stoul(text.substr(i, colon - i));
    args.push_back(text.substr(colon + 1, length));
    i = colon + 1 + length + 1;  // and the line's end
  }
  return args;
}

TEST(CommandLine, StartedProgramGetsEveryArgumentBackExactly) {
  velotest::MachineRoot root;
  const std::string out = root.path() + "argv.txt";
  velotest::SetEnv("VELO_ARGS_OUT", out);
  const std::vector<std::string> args = {
      "plain", "two words", "", "tab\there", "quote\"inside", "\"quoted\"", "trailing\\", "trailing two\\\\",
      "back\\\"slash", "C:\\Program Files\\x\\", "{\"k\": \"v w\"}", "a\\\\b", " lead", "-url=https://h/p?a=1&b=2",
      // Beyond any single-byte code page: the program's own argv would lose them on Windows.
      "Gr\xC3\xBC\xC3\x9F" "e \xE4\xBC\x9A\xE8\xAE\xAE", "C:\\Users\\\xE6\x9D\x8E\\Setting.ini",
  };
  os::StartOptions options;
  options.wait = true;
  options.hidden = true;
  const auto r = os::Processes::Default().Start(velotest::TestBinDir() + "os/child_argv", args, options);
  velotest::SetEnv("VELO_ARGS_OUT", std::nullopt);
  ASSERT_TRUE(r.started) << r.error;
  EXPECT_EQ(r.exitCode, 0);
  auto got = ReadArguments(out);
  ASSERT_FALSE(got.empty());
  got.erase(got.begin());  // the program itself
  EXPECT_EQ(got, args);
}

}  // namespace
