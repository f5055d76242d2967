#include "halvora/observations/sources/screen_image.hpp"

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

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

namespace {

// The screen shrunk by a whole `factor` each way, each pixel the mean of
// its factor x factor block, in red, green, blue order: a picture a ninth
// or less of the capture's size, made in one pass where it lies.
struct Shrunk {
  int width = 0;
  int height = 0;
  std::vector<std::uint8_t> rgb;
};

Shrunk box_shrink(const BgrxPixels& pixels, int factor) {
  Shrunk out{pixels.width / factor, pixels.height / factor, {}};
  const auto width = static_cast<std::size_t>(out.width);
  const auto f = static_cast<std::size_t>(factor);
  out.rgb.resize(width * static_cast<std::size_t>(out.height) * 3);
  std::vector<std::uint32_t> row(width * 3);
  const std::uint32_t area = static_cast<std::uint32_t>(f * f);
  for (std::size_t y = 0; y < static_cast<std::size_t>(out.height); ++y) {
    std::fill(row.begin(), row.end(), 0U);
    for (std::size_t dy = 0; dy < f; ++dy) {
      const std::uint8_t* line = pixels.data + (y * f + dy) * pixels.stride;
      for (std::size_t x = 0; x < width; ++x) {
        const std::uint8_t* block = line + x * f * 4;
        for (std::size_t dx = 0; dx < f; ++dx) {
          row[x * 3] += block[dx * 4 + 2];
          row[x * 3 + 1] += block[dx * 4 + 1];
          row[x * 3 + 2] += block[dx * 4];
        }
      }
    }
    std::uint8_t* target = out.rgb.data() + y * width * 3;
    for (std::size_t i = 0; i < row.size(); ++i) {
      target[i] = static_cast<std::uint8_t>((row[i] + area / 2) / area);
    }
  }
  return out;
}

// Width 800 and height floor(h * 800 / w), Lanczos-3, as the vision model's
// preparation scales a decoded screenshot; then JPEG 75.
Status write_vision_jpeg(VipsImage* image, int full_width, int full_height,
                         const std::filesystem::path& file) {
  VipsImageRef small;
  if (full_width > kVisionMaxWidth) {
    const int target_height = std::max(
        1, static_cast<int>(static_cast<long long>(full_height) * kVisionMaxWidth / full_width));
    const int width = vips_image_get_width(image);
    const int height = vips_image_get_height(image);
    auto resized = run_vips([&](VipsImage** out) {
      return vips_resize(image, out, static_cast<double>(kVisionMaxWidth) / width, "vscale",
                         static_cast<double>(target_height) / height, "kernel",
                         VIPS_KERNEL_LANCZOS3, nullptr);
    });
    if (!resized) return vips_status("resize");
    small = std::move(*resized);
    image = small.get();
  }
  if (vips_jpegsave(image, file.c_str(), "Q", kVisionJpegQuality, "strip", 1, nullptr) != 0) {
    return vips_status("encode JPEG");
  }
  return {};
}

}  // namespace

Status write_screen_image(const BgrxPixels& pixels, const std::filesystem::path& file,
                          ScreenImageForm form) {
  // A screen at least twice the model's width is first shrunk by a whole
  // factor, cheaply and without a full-size copy; the model's own scaling
  // then has a picture barely larger than its result to work on.
  const int factor = pixels.width / kVisionMaxWidth;
  if (form == ScreenImageForm::kVisionJpeg && factor >= 2 && pixels.data != nullptr &&
      pixels.height >= factor && pixels.stride >= static_cast<std::size_t>(pixels.width) * 4) {
    if (!vips_ready()) return Status::failure("libvips is not available");
    const Shrunk shrunk = box_shrink(pixels, factor);
    VipsImageRef raw(vips_image_new_from_memory(shrunk.rgb.data(), shrunk.rgb.size(), shrunk.width,
                                                shrunk.height, 3, VIPS_FORMAT_UCHAR));
    if (!raw) return vips_status("read");
    auto rgb = run_vips([&](VipsImage** out) {
      return vips_copy(raw.get(), out, "interpretation", VIPS_INTERPRETATION_sRGB, nullptr);
    });
    if (!rgb) return vips_status("label colours");
    return write_vision_jpeg(rgb->get(), pixels.width, pixels.height, file);
  }
  Result<VipsImageRef> rgb = rgb_view(pixels);
  if (!rgb) return Status::failure(rgb.error().message);
  if (form == ScreenImageForm::kPng) {
    if (vips_pngsave(rgb->get(), file.c_str(), "compression", 6, nullptr) != 0) {
      return vips_status("encode PNG");
    }
    return {};
  }
  return write_vision_jpeg(rgb->get(), pixels.width, pixels.height, file);
}

}  // namespace halvora
