#include "halvora/llm/image_prep.hpp"

#include <vips/vips.h>

#include <algorithm>
#include <array>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <variant>

#include "halvora/core/logging.hpp"
#include "halvora/core/vips_runtime.hpp"
#include "halvora/platform/files.hpp"

namespace halvora {
namespace {

namespace fs = std::filesystem;

// A picture claiming more pixels than any screen has (a decompression bomb)
// is refused before decoding.
constexpr long long kMaxPixels = 100'000'000;

std::shared_ptr<spdlog::logger> logger() { return get_logger("halvora.llm.image_prep"); }

using Image = VipsImageRef;

// One failed step: what it was and libvips's own words.
struct Failure {
  std::string message;
};

Failure vips_failure(std::string_view step) {
  return Failure{std::string(step) + ": " + take_vips_error()};
}


// Decoded, sRGB, 8 bits, exactly three bands, alpha flattened onto white.
std::variant<Image, Failure> to_rgb(const std::string& data) {
  Image image(vips_image_new_from_buffer(data.data(), data.size(), "", "access",
                                         VIPS_ACCESS_SEQUENTIAL, "fail_on", VIPS_FAIL_ON_ERROR,
                                         nullptr));
  if (!image) return vips_failure("decode");
  const long long pixels = static_cast<long long>(vips_image_get_width(image.get())) *
                           vips_image_get_height(image.get());
  if (pixels > kMaxPixels) return Failure{"image claims " + std::to_string(pixels) + " pixels"};

  auto srgb = run_vips([&](VipsImage** out) {
    return vips_colourspace(image.get(), out, VIPS_INTERPRETATION_sRGB, nullptr);
  });
  if (!srgb) return vips_failure("convert to sRGB");
  image = std::move(*srgb);

  if (vips_image_hasalpha(image.get())) {
    const std::array<double, 3> white{255.0, 255.0, 255.0};
    VipsArrayDouble* background = vips_array_double_new(white.data(), 3);
    auto flat = run_vips([&](VipsImage** out) {
      return vips_flatten(image.get(), out, "background", background, nullptr);
    });
    vips_area_unref(reinterpret_cast<VipsArea*>(background));
    if (!flat) return vips_failure("flatten alpha");
    image = std::move(*flat);
  }
  if (vips_image_get_format(image.get()) != VIPS_FORMAT_UCHAR) {
    auto cast =
        run_vips([&](VipsImage** out) { return vips_cast_uchar(image.get(), out, nullptr); });
    if (!cast) return vips_failure("cast to 8 bits");
    image = std::move(*cast);
  }
  if (vips_image_get_bands(image.get()) > 3) {
    auto bands = run_vips(
        [&](VipsImage** out) { return vips_extract_band(image.get(), out, 0, "n", 3, nullptr); });
    if (!bands) return vips_failure("drop extra bands");
    image = std::move(*bands);
  }
  if (vips_image_get_bands(image.get()) != 3) return Failure{"not an RGB image after conversion"};
  return image;
}

// Width 800 and height floor(h * 800 / w) (at least 1), Lanczos-3.
std::variant<Image, Failure> shrink(Image image) {
  const int width = vips_image_get_width(image.get());
  const int height = vips_image_get_height(image.get());
  if (width <= kVisionMaxWidth) return image;
  const int target_height =
      std::max(1, static_cast<int>(static_cast<long long>(height) * kVisionMaxWidth / width));
  auto resized = run_vips([&](VipsImage** out) {
    return vips_resize(image.get(), out, static_cast<double>(kVisionMaxWidth) / width, "vscale",
                       static_cast<double>(target_height) / height, "kernel", VIPS_KERNEL_LANCZOS3,
                       nullptr);
  });
  if (!resized) return vips_failure("resize");
  if (vips_image_get_width(resized->get()) != kVisionMaxWidth ||
      vips_image_get_height(resized->get()) != target_height) {
    return Failure{"resize gave " + std::to_string(vips_image_get_width(resized->get())) + "x" +
                   std::to_string(vips_image_get_height(resized->get()))};
  }
  return std::move(*resized);
}

std::variant<std::string, Failure> encode_jpeg(const Image& image) {
  void* buffer = nullptr;
  std::size_t length = 0;
  if (vips_jpegsave_buffer(image.get(), &buffer, &length, "Q", kVisionJpegQuality, "strip", 1,
                           nullptr) != 0) {
    g_free(buffer);
    return vips_failure("encode JPEG");
  }
  std::string jpeg(static_cast<const char*>(buffer), length);
  g_free(buffer);
  return jpeg;
}

// A JPEG no wider than the model's limit is already in the model's form
// (the screen source writes its captures so): encoding it again would only
// cost time and detail.
bool already_prepared(const std::string& data) {
  if (data.size() < 3 || data.compare(0, 3, "\xff\xd8\xff") != 0) return false;
  const Image header(vips_image_new_from_buffer(data.data(), data.size(), "", "access",
                                                VIPS_ACCESS_SEQUENTIAL, nullptr));
  if (!header) {
    static_cast<void>(take_vips_error());  // converted (and reported) below
    return false;
  }
  return vips_image_get_width(header.get()) <= kVisionMaxWidth;
}

std::variant<std::string, Failure> convert(const std::string& data) {
  if (!vips_ready()) return Failure{"libvips is not available"};
  if (already_prepared(data)) return data;
  auto rgb = to_rgb(data);
  if (auto* failure = std::get_if<Failure>(&rgb)) return std::move(*failure);
  auto small = shrink(std::move(std::get<Image>(rgb)));
  if (auto* failure = std::get_if<Failure>(&small)) return std::move(*failure);
  return encode_jpeg(std::get<Image>(small));
}

}  // namespace

PreparedImage prepare_image_data(std::string data) {
  auto jpeg = convert(data);
  if (auto* failure = std::get_if<Failure>(&jpeg)) {
    logger()->warn("image_prep: sending the image unconverted ({})", failure->message);
    return PreparedImage{"image/png", std::move(data)};
  }
  return PreparedImage{"image/jpeg", std::move(std::get<std::string>(jpeg))};
}

PreparedImage prepare_image(const fs::path& path) {
  std::error_code ec;
  const fs::file_status status = fs::status(path, ec);
  if (ec || !fs::is_regular_file(status)) {
    throw std::runtime_error("screenshot " + path.string() + " is not a readable file" +
                             (ec ? ": " + ec.message() : std::string()));
  }
  const std::uintmax_t size = fs::file_size(path, ec);
  if (ec || size > kMaxImageFileBytes) {
    throw std::runtime_error("screenshot " + path.string() + " is too large or unreadable (" +
                             (ec ? ec.message() : std::to_string(size) + " bytes") + ")");
  }
  std::optional<std::string> data = read_file(path);
  if (!data || data->size() > kMaxImageFileBytes) {
    throw std::runtime_error("screenshot " + path.string() + " could not be read");
  }
  return prepare_image_data(std::move(*data));
}

}  // namespace halvora
