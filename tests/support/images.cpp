#include "tests/support/images.hpp"

#include <vips/vips.h>

#include <array>
#include <stdexcept>

#include "halvora/core/vips_runtime.hpp"

namespace halvora::testing {
namespace {

void ensure_vips() {
  if (!vips_ready()) throw std::runtime_error("libvips did not start");
}

}  // namespace

std::string noise_png(int width, int height) {
  ensure_vips();
  VipsImage* noise = nullptr;
  VipsImage* grey = nullptr;
  if (vips_gaussnoise(&noise, width, height, "mean", 128.0, "sigma", 60.0, nullptr) != 0 ||
      vips_cast_uchar(noise, &grey, nullptr) != 0) {
    throw std::runtime_error("cannot make a noise image");
  }
  void* buffer = nullptr;
  std::size_t length = 0;
  const int saved = vips_pngsave_buffer(grey, &buffer, &length, nullptr);
  g_object_unref(noise);
  g_object_unref(grey);
  if (saved != 0) throw std::runtime_error("cannot encode a PNG");
  std::string png(static_cast<const char*>(buffer), length);
  g_free(buffer);
  return png;
}

Result<std::uint64_t> average_hash(const std::filesystem::path& image) {
  ensure_vips();
  VipsImage* in = vips_image_new_from_file(image.c_str(), nullptr);
  if (in == nullptr) return Error{"cannot decode " + image.string(), {}};
  VipsImage* grey = nullptr;
  VipsImage* small = nullptr;
  VipsImage* bytes = nullptr;
  const bool ok = vips_colourspace(in, &grey, VIPS_INTERPRETATION_B_W, nullptr) == 0 &&
                  vips_resize(grey, &small, 8.0 / vips_image_get_width(grey), "vscale",
                              8.0 / vips_image_get_height(grey), nullptr) == 0 &&
                  vips_cast_uchar(small, &bytes, nullptr) == 0;
  std::array<double, 64> cells{};
  if (ok) {
    std::size_t size = 0;
    auto* data = static_cast<unsigned char*>(vips_image_write_to_memory(bytes, &size));
    const int bands = vips_image_get_bands(bytes);
    for (int i = 0; i < 64 && static_cast<std::size_t>(i * bands) < size; ++i) {
      cells[static_cast<std::size_t>(i)] = data[i * bands];
    }
    g_free(data);
  }
  for (VipsImage* img : {in, grey, small, bytes}) {
    if (img != nullptr) g_object_unref(img);
  }
  if (!ok) return Error{"cannot scale " + image.string(), {}};
  double mean = 0;
  for (const double cell : cells) mean += cell / 64.0;
  std::uint64_t hash = 0;
  for (std::size_t i = 0; i < 64; ++i) {
    if (cells[i] > mean) hash |= std::uint64_t{1} << i;
  }
  return hash;
}

}  // namespace halvora::testing
