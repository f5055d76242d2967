// One collection cycle's desktop probes on X11: the front application and
// window title (two xdotool children and the process table) and the
// clipboard (one xclip child). Needs a display: bench/desktop_probes.sh
// starts a private one with a window and a clipboard text and runs this.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <memory>

#include "halvora/core/config.hpp"
#include "halvora/observations/sources/active_app.hpp"
#include "halvora/observations/sources/clipboard_source.hpp"
#include "halvora/observations/sources/desktop_tools.hpp"
#include "halvora/platform/clock.hpp"
#include "halvora/platform/process_runner.hpp"

namespace halvora {
namespace {

void BM_DesktopProbeCycle(benchmark::State& state) {
  const char* display = std::getenv("DISPLAY");
  if (display == nullptr || *display == '\0') {
    state.SkipWithError("no DISPLAY: run bench/desktop_probes.sh");
    return;
  }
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

}  // namespace
}  // namespace halvora

BENCHMARK_MAIN();
