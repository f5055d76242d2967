// One collection cycle's desktop probes on X11: the front application and
// window title and the clipboard, asked of the X server over the probe's
// connection; and one capture of the whole screen in memory with its
// perceptual hash (and, for a kept screen, its one encoding). Needs a
// display: bench/desktop_probes.sh starts a private 2560x1600 one with a
// window and a clipboard text and runs this.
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
#include "halvora/observations/sources/screen_image.hpp"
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

std::unique_ptr<DesktopTools> x11_tools() {
  return make_x11_desktop_tools(std::getenv("DISPLAY"), system_process_runner());
}

void BM_DesktopProbeCycle(benchmark::State& state) {
  if (display_missing(state)) return;
  const Config config;
  ActiveAppTracker tracker(x11_tools(), config, system_clock());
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
// Real time: part of the cost is the X server's and the clipboard owner's.
BENCHMARK(BM_DesktopProbeCycle)->Unit(benchmark::kMillisecond)->MinTime(3.0)->UseRealTime();

// What a changed screen costs this process before the vision call: the
// capture into memory and its hash (argument 0); argument 1 adds the one
// encoding of a kept screen, straight in the vision model's form.
void BM_CaptureAndHash(benchmark::State& state) {
  if (display_missing(state)) return;
  const bool encode = state.range(0) == 1;
  std::unique_ptr<DesktopTools> tools = x11_tools();
  const std::filesystem::path jpeg = std::filesystem::temp_directory_path() /
                                     ("halvora-bench-screen-" + std::to_string(::getpid()) + ".jpg");
  for (auto _ : state) {
    bool ok = true;
    const ToolAnswer answer = tools->capture_pixels([&](const BgrxPixels& pixels) {
      const Result<std::uint64_t> hash = perceptual_hash(pixels);
      ok = hash.ok();
      if (ok) benchmark::DoNotOptimize(hash.value());
      if (ok && encode) ok = write_screen_image(pixels, jpeg, ScreenImageForm::kVisionJpeg).ok();
    });
    if (answer.status != ToolStatus::kOk || !ok) {
      state.SkipWithError(("capture or hash failed: " + answer.error).c_str());
      break;
    }
  }
  std::error_code ignored;
  std::filesystem::remove(jpeg, ignored);
}
// CPU of this whole process (libvips works on threads of its own); the X
// server's copy into shared memory is the server's.
BENCHMARK(BM_CaptureAndHash)
    ->Arg(0)
    ->Arg(1)
    ->Unit(benchmark::kMillisecond)
    ->MinTime(3.0)
    ->MeasureProcessCPUTime();

}  // namespace
}  // namespace halvora

BENCHMARK_MAIN();
