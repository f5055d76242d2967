// One collection cycle's desktop probes on X11: the front application and
// window title (two xdotool children and the process table) and the
// clipboard (one xclip child); and one screenshot of the whole screen with
// its perceptual hash. Needs a display: bench/desktop_probes.sh starts a
// private 2560x1600 one with a window and a clipboard text and runs this.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include "halvora/core/config.hpp"
#include "halvora/observations/sources/active_app.hpp"
#include "halvora/observations/sources/clipboard_source.hpp"
#include "halvora/observations/sources/desktop_tools.hpp"
#include "halvora/observations/sources/perceptual_hash.hpp"
#include "halvora/platform/clock.hpp"
#include "halvora/platform/process_runner.hpp"

namespace halvora {
namespace {

// Every case needs the display that bench/desktop_probes.sh starts.
bool display_missing(benchmark::State& state) {
  const char* display = std::getenv("DISPLAY");
  if (display != nullptr && *display != '\0') return false;
  state.SkipWithError("no DISPLAY: run bench/desktop_probes.sh");
  return true;
}

void BM_DesktopProbeCycle(benchmark::State& state) {
  if (display_missing(state)) return;
  const Config config;
  ActiveAppTracker tracker(std::make_unique<X11DesktopTools>(system_process_runner()), config,
                           system_clock());
  ClipboardSource clipboard(tracker);
  for (auto _ : state) {
    const ActiveApp active = tracker.active_app();
    benchmark::DoNotOptimize(active);
    auto copied = clipboard.collect_clipboard();
    if (active.app == "Unknown" || !copied) {
      state.SkipWithError("the probes found no window or no clipboard text");
      return;
    }
    benchmark::DoNotOptimize(copied);
  }
}
// Real time: the cost is in the children, which the CPU timer does not see.
BENCHMARK(BM_DesktopProbeCycle)->Unit(benchmark::kMillisecond)->MinTime(3.0)->UseRealTime();

// What a screenshot costs before the vision call: `import` writes the root
// window as a PNG (argument 1), and the hash decodes it shrunk. Argument 0
// hashes one capture over and over, for the share of each part.
void BM_CaptureAndHash(benchmark::State& state) {
  if (display_missing(state)) return;
  const bool capture_each_time = state.range(0) == 1;
  X11DesktopTools tools(system_process_runner());
  const std::filesystem::path png = std::filesystem::temp_directory_path() /
                                    ("halvora-bench-screen-" + std::to_string(::getpid()) + ".png");
  if (!capture_each_time) benchmark::DoNotOptimize(tools.capture_screen(png));
  for (auto _ : state) {
    if (capture_each_time) benchmark::DoNotOptimize(tools.capture_screen(png));
    const Result<std::uint64_t> hash = perceptual_hash(png);
    if (!hash) {
      state.SkipWithError(("capture or hash failed: " + hash.error().message).c_str());
      break;
    }
    benchmark::DoNotOptimize(hash.value());
  }
  std::error_code ignored;
  std::filesystem::remove(png, ignored);
}
BENCHMARK(BM_CaptureAndHash)
    ->Arg(1)
    ->Arg(0)
    ->Unit(benchmark::kMillisecond)
    ->MinTime(3.0)
    ->UseRealTime();

}  // namespace
}  // namespace halvora

BENCHMARK_MAIN();
