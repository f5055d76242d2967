// What the process log's cleaning step costs per line: every line passes
// the credential scan and the escape of control and direction characters
// before any sink sees it. Lines as the monitor writes them (a source's
// warning, a cycle summary, a tool's error text), one with a credential, and
// a long hostile line of near misses.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "halvora/base/credentials.hpp"
#include "halvora/base/strings.hpp"

namespace halvora {
namespace {

const std::vector<std::string>& ordinary_lines() {
  static const std::vector<std::string> lines = {
      "Cycle complete: 14 signals, 3 page updates (people/ada-park, projects/roof-repair, "
      "events/2026-04-05/weekly-review)",
      "gws gmail users messages list failed (is:unread newer_than:1d): 503 Service Unavailable: "
      "the service is currently unavailable, retry later",
      "Clipboard collection failed: xclip timed out",
      "Skipping https://docs.google.com/document/d/1BxiMVs0XRA5nFMdKvBdBZjgmUUqptlbs74OgvE2upms/"
      "edit: not a transcript (md5 9e107d9d372bb6826bd81d3542a419d6)",
  };
  return lines;
}

void clean(benchmark::State& state, const std::vector<std::string>& lines) {
  std::size_t bytes = 0;
  for (auto _ : state) {
    for (const std::string& line : lines) {
      std::string out = escape_for_log(hide_credentials(line));
      benchmark::DoNotOptimize(out);
      bytes += line.size();
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(lines.size()));
}

void BM_CleanOrdinaryLogLines(benchmark::State& state) { clean(state, ordinary_lines()); }
BENCHMARK(BM_CleanOrdinaryLogLines);

void BM_CleanLineWithCredential(benchmark::State& state) {
  clean(state, {"gws failed: 401 Unauthorized\nAuthorization: Bearer ya29.a0AfH6SMBx-secret_token "
                "{\"id_token\": \"eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiIxMjM0In0.c2lnbmF0dXJl\"}"});
}
BENCHMARK(BM_CleanLineWithCredential);

// A megabyte of runs that each almost look like a name or a token.
void BM_CleanHostileLine(benchmark::State& state) {
  std::string line;
  while (line.size() < (std::size_t{1} << 20)) {
    line += "a-b-c-d-e-f-g-h AKIA eyJabcdefghij. token ";
  }
  clean(state, {line});
}
BENCHMARK(BM_CleanHostileLine)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace halvora
