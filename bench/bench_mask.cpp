// Masking secrets in a reply before it is logged: our one-pass masking of the
// whole text and of what a log line shows, beside std::regex_replace, which
// is what one would reach for. The reply is the worst case a reviewer met:
// repeated "password" members.

#include <benchmark/benchmark.h>

#include <regex>
#include <string>

#include "OrraHelper.h"
#include "SecretMask.h"

namespace {

std::string Reply(std::size_t bytes) {
  std::string reply = "{\"pad\":[";
  while (reply.size() < bytes) reply += "{\"password\":1},";
  reply += "{}]}";
  return reply;
}

void BM_MaskJsonMembersWhole(benchmark::State& state) {
  const std::string reply = Reply(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(MaskJsonMembers(reply, {"password", "sessionid"}));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(reply.size()));
}

void BM_MaskReplyForLogLine(benchmark::State& state) {
  const std::string reply = Reply(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(orra::MaskReplyForLog(reply));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(reply.size()));
}

void BM_StdRegexReplaceWhole(benchmark::State& state) {
  const std::string reply = Reply(static_cast<std::size_t>(state.range(0)));
  const std::regex member(R"re(("(password|sessionid)"\s*:\s*)("[^"]*"|[^,}\]\s]+))re");
  for (auto _ : state) benchmark::DoNotOptimize(std::regex_replace(reply, member, "$1\"******\""));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(reply.size()));
}

}  // namespace

BENCHMARK(BM_MaskJsonMembersWhole)->Arg(64 << 10)->Arg(1 << 20)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_MaskReplyForLogLine)->Arg(64 << 10)->Arg(1 << 20)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_StdRegexReplaceWhole)->Arg(64 << 10)->Arg(1 << 20)->Unit(benchmark::kMicrosecond);

BENCHMARK_MAIN();
