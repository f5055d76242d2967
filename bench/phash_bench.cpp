// The perceptual hash of one screenshot, as the screen source computes it
// for every capture. The picture is a 2560x1600 desktop drawn once from a
// fixed seed (menu bar, windows of text, a photo-like gradient with grain so
// the PNG does not compress to almost nothing) and saved at libvips's default
// PNG compression, close to what a screenshot tool writes. Peak memory is
// read from outside: /usr/bin/time -v halvora_bench --benchmark_filter=Phash.
#include <benchmark/benchmark.h>
#include <unistd.h>
#include <vips/vips.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include "halvora/core/vips_runtime.hpp"
#include "halvora/observations/sources/perceptual_hash.hpp"

namespace halvora {
namespace {

namespace fs = std::filesystem;

constexpr int kWidth = 2560;
constexpr int kHeight = 1600;

class Screenshot {
 public:
  Screenshot() : pixels_(static_cast<std::size_t>(kWidth * kHeight * 3)) { draw(); }

  void save(const fs::path& path) const {
    if (!vips_ready()) throw std::runtime_error("libvips did not start");
    VipsImage* image = vips_image_new_from_memory(pixels_.data(), pixels_.size(), kWidth, kHeight,
                                                  3, VIPS_FORMAT_UCHAR);
    const int saved = image != nullptr ? vips_pngsave(image, path.c_str(), nullptr) : -1;
    if (image != nullptr) g_object_unref(image);
    if (saved != 0) throw std::runtime_error(std::string("saving failed: ") + vips_error_buffer());
  }

 private:
  void fill(int x, int y, int w, int h, std::uint8_t r, std::uint8_t g, std::uint8_t b) {
    for (int row = y; row < std::min(kHeight, y + h); ++row) {
      for (int col = x; col < std::min(kWidth, x + w); ++col) {
        std::uint8_t* p = &pixels_[static_cast<std::size_t>((row * kWidth + col) * 3)];
        p[0] = r;
        p[1] = g;
        p[2] = b;
      }
    }
  }

  unsigned next() {
    seed_ = seed_ * 1103515245u + 12345u;
    return seed_ >> 16;
  }

  void text(int x, int y, int w, int h) {
    for (int line = y; line + 14 <= y + h; line += 30) {
      for (int col = x;;) {
        const int word = 20 + static_cast<int>(next() % 110);
        if (col + word > x + w) break;
        fill(col, line, word, 14, 30, 30, 30);
        col += word + 12;
      }
    }
  }

  void draw() {
    fill(0, 0, kWidth, kHeight, 58, 96, 140);
    fill(0, 0, kWidth, 48, 236, 236, 236);
    text(24, 16, 900, 20);
    fill(240, 140, 1400, 1300, 255, 255, 255);
    fill(240, 140, 1400, 56, 222, 222, 222);
    text(300, 240, 1280, 1160);
    fill(1700, 300, 800, 1000, 30, 30, 34);
    // A photo: a gradient with grain, the part of a real screen PNG
    // compresses worst.
    for (int row = 360; row < 1240; ++row) {
      for (int col = 1740; col < 2460; ++col) {
        const int grain = static_cast<int>(next() % 24);
        std::uint8_t* p = &pixels_[static_cast<std::size_t>((row * kWidth + col) * 3)];
        p[0] = static_cast<std::uint8_t>((col - 1740) / 4 + grain);
        p[1] = static_cast<std::uint8_t>((row - 360) / 5 + grain);
        p[2] = static_cast<std::uint8_t>(90 + grain);
      }
    }
  }

  std::vector<std::uint8_t> pixels_;
  unsigned seed_ = 20261215;
};

const fs::path& screenshot_file() {
  static const fs::path path = [] {
    const fs::path dir =
        fs::temp_directory_path() / ("halvora_phash_bench_" + std::to_string(getpid()));
    fs::create_directories(dir);
    const fs::path file = dir / "screen.png";
    Screenshot().save(file);
    return file;
  }();
  return path;
}

void BM_PhashScreenshot(benchmark::State& state) {
  const fs::path& file = screenshot_file();
  std::uint64_t hash = 0;
  for (auto _ : state) {
    Result<std::uint64_t> result = perceptual_hash(file);
    if (!result) {
      state.SkipWithError(result.error().message.c_str());
      break;
    }
    hash = *result;
    benchmark::DoNotOptimize(hash);
  }
  state.counters["png_bytes"] = static_cast<double>(fs::file_size(file));
  state.SetLabel("2560x1600 PNG");
}
BENCHMARK(BM_PhashScreenshot)->Unit(benchmark::kMillisecond);

// Removes the generated screenshot when the program ends.
struct Cleanup {
  ~Cleanup() {
    std::error_code ec;
    // Best effort: a stale folder in the temporary area is harmless.
    fs::remove_all(fs::temp_directory_path(ec) /
                       ("halvora_phash_bench_" + std::to_string(getpid())),
                   ec);
  }
} cleanup;

}  // namespace
}  // namespace halvora
