#include "halvora/observations/sources/screen_image.hpp"

#include <algorithm>
#include <string>

#include "halvora/core/vision_image.hpp"
#include "halvora/observations/sources/screen_rgb.hpp"

namespace halvora {
namespace {

Status vips_status(const char* step) {
  return Status::failure(std::string(step) + ": " + take_vips_error());
}

}  // namespace

Result<VipsImageRef> rgb_view(const BgrxPixels& pixels) {
  if (!vips_ready()) return Error{"libvips is not available", {}};
  if (pixels.data == nullptr || pixels.width <= 0 || pixels.height <= 0 ||
      pixels.stride != static_cast<std::size_t>(pixels.width) * 4) {
    return Error{"not a whole image of 4 bytes a pixel", {}};
  }
  VipsImageRef bgrx(vips_image_new_from_memory(
      pixels.data, pixels.stride * static_cast<std::size_t>(pixels.height), pixels.width,
      pixels.height, 4, VIPS_FORMAT_UCHAR));
  if (!bgrx) return Error{"read: " + take_vips_error(), {}};
  // Bands 2, 1, 0: red, green, blue; the fourth byte is unused.
  VipsImage* bands[3] = {nullptr, nullptr, nullptr};
  for (int i = 0; i < 3; ++i) {
    if (vips_extract_band(bgrx.get(), &bands[i], 2 - i, nullptr) != 0) {
      for (VipsImage* band : bands) {
        if (band != nullptr) g_object_unref(band);
      }
      return Error{"take a colour: " + take_vips_error(), {}};
    }
  }
  auto rgb = run_vips([&](VipsImage** out) { return vips_bandjoin(bands, out, 3, nullptr); });
  for (VipsImage* band : bands) g_object_unref(band);
  if (!rgb) return Error{"join colours: " + take_vips_error(), {}};
  // Joined bands are "multiband" to libvips; they are sRGB colour.
  auto srgb = run_vips([&](VipsImage** out) {
    return vips_copy(rgb->get(), out, "interpretation", VIPS_INTERPRETATION_sRGB, nullptr);
  });
  if (!srgb) return Error{"label colours: " + take_vips_error(), {}};
  return std::move(*srgb);
}

const char* screen_image_extension(ScreenImageForm form) {
  return form == ScreenImageForm::kPng ? ".png" : ".jpg";
}

Status write_screen_image(const BgrxPixels& pixels, const std::filesystem::path& file,
                          ScreenImageForm form) {
  Result<VipsImageRef> rgb = rgb_view(pixels);
  if (!rgb) return Status::failure(rgb.error().message);
  if (form == ScreenImageForm::kPng) {
    if (vips_pngsave(rgb->get(), file.c_str(), "compression", 6, nullptr) != 0) {
      return vips_status("encode PNG");
    }
    return {};
  }
  VipsImageRef image = std::move(rgb).value();
  const int width = vips_image_get_width(image.get());
  const int height = vips_image_get_height(image.get());
  if (width > kVisionMaxWidth) {
    // As the vision model's preparation scales a decoded screenshot.
    const int target_height =
        std::max(1, static_cast<int>(static_cast<long long>(height) * kVisionMaxWidth / width));
    auto small = run_vips([&](VipsImage** out) {
      return vips_resize(image.get(), out, static_cast<double>(kVisionMaxWidth) / width, "vscale",
                         static_cast<double>(target_height) / height, "kernel",
                         VIPS_KERNEL_LANCZOS3, nullptr);
    });
    if (!small) return vips_status("resize");
    image = std::move(*small);
  }
  if (vips_jpegsave(image.get(), file.c_str(), "Q", kVisionJpegQuality, "strip", 1, nullptr) != 0) {
    return vips_status("encode JPEG");
  }
  return {};
}

}  // namespace halvora
