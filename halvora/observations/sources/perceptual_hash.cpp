// The DCT hash. The image is decoded through libvips's thumbnail operation,
// which shrinks while it decodes (on load for formats that can, in a
// streamed pass for PNG), so the whole picture is never held in memory. The
// grey 32x32 result goes through an orthonormal 2-D DCT-II, of which only
// the 8x8 lowest frequencies are kept: coefficient (row frequency r, column
// frequency c) gives bit r * 8 + c, set when it is above the median of all
// 64, the DC term included (the usual pHash form; the DC bit is then set for
// every image that is not black, which costs one bit of the 64).
//
// Determinism: every libvips step used here computes each output pixel from
// its inputs alone, so the thread count cannot change a result, and the DCT
// below runs in a fixed order. Coefficients that are zero in exact
// arithmetic (a flat image's whole AC part) come out of the sums as
// rounding noise of either sign; they are set to zero so that their bits
// do not depend on how the compiler arranged the floating-point operations.
#include "halvora/observations/sources/perceptual_hash.hpp"

#include <vips/vips.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstddef>
#include <cstring>
#include <memory>
#include <numbers>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "halvora/core/vips_runtime.hpp"

namespace halvora {
namespace {

namespace fs = std::filesystem;

constexpr std::size_t kSide = 32;  // the grey image the DCT sees
constexpr std::size_t kKept = 8;   // low frequencies kept per axis
constexpr int kSideInt = static_cast<int>(kSide);
// Far above the rounding noise of a 32x32 sum of 16-bit values, far below
// any coefficient a real difference between pixels produces.
constexpr double kNoiseFloor = 1e-6;

using Image = VipsImageRef;
using Source = std::unique_ptr<VipsSource, VipsObjectUnref>;

// `what` names the picture: a file's path, or "the screen".
Error failure(std::string_view what, std::string_view step, std::string cause) {
  return Error{"perceptual hash of " + std::string(what) + ": " + std::string(step) + ": " +
                   std::move(cause),
               {}};
}


// The orthonormal DCT-II basis for the kept frequencies:
// kBasis[k][n] = a(k) cos((2n + 1) k pi / 64).
using Basis = std::array<std::array<double, kSide>, kKept>;
const Basis& basis() {
  static const Basis table = [] {
    Basis b{};
    for (std::size_t k = 0; k < kKept; ++k) {
      const double scale = std::sqrt((k == 0 ? 1.0 : 2.0) / static_cast<double>(kSide));
      for (std::size_t n = 0; n < kSide; ++n) {
        b[k][n] = scale * std::cos(static_cast<double>((2 * n + 1) * k) * std::numbers::pi /
                                   static_cast<double>(2 * kSide));
      }
    }
    return b;
  }();
  return table;
}

// `pixels` is 32x32, row-major. Returns the kept 8x8 coefficients,
// row frequency first.
std::array<double, kKept * kKept> low_frequencies(const std::vector<double>& pixels) {
  const Basis& b = basis();
  // Along each row first (column frequencies), then down the columns.
  std::array<std::array<double, kKept>, kSide> rows{};
  for (std::size_t y = 0; y < kSide; ++y) {
    for (std::size_t c = 0; c < kKept; ++c) {
      double sum = 0.0;
      for (std::size_t x = 0; x < kSide; ++x) sum += b[c][x] * pixels[y * kSide + x];
      rows[y][c] = sum;
    }
  }
  std::array<double, kKept * kKept> out{};
  for (std::size_t r = 0; r < kKept; ++r) {
    for (std::size_t c = 0; c < kKept; ++c) {
      double sum = 0.0;
      for (std::size_t y = 0; y < kSide; ++y) sum += b[r][y] * rows[y][c];
      out[r * kKept + c] = std::abs(sum) < kNoiseFloor ? 0.0 : sum;
    }
  }
  return out;
}

std::uint64_t hash_of(const std::array<double, kKept * kKept>& coefficients) {
  std::array<double, kKept * kKept> sorted = coefficients;
  std::sort(sorted.begin(), sorted.end());
  const double median = (sorted[31] + sorted[32]) / 2.0;
  std::uint64_t hash = 0;
  for (std::size_t i = 0; i < coefficients.size(); ++i) {
    if (coefficients[i] > median) hash |= std::uint64_t{1} << i;
  }
  return hash;
}

// A thumbnail's grey values, exactly 32x32, row-major.
Result<std::vector<double>> grey_values(Image image, std::string_view path) {
  auto grey = run_vips([&](VipsImage** out) {
    return vips_colourspace(image.get(), out, VIPS_INTERPRETATION_B_W, nullptr);
  });
  if (!grey) return failure(path, "convert to grey", take_vips_error());
  Image current = std::move(*grey);

  if (vips_image_hasalpha(current.get())) {
    // Transparent parts count as white, as they do for the vision model.
    const double white =
        vips_image_get_interpretation(current.get()) == VIPS_INTERPRETATION_GREY16 ? 65535.0
                                                                                    : 255.0;
    VipsArrayDouble* background = vips_array_double_new(&white, 1);
    auto flat = run_vips([&](VipsImage** out) {
      return vips_flatten(current.get(), out, "background", background, "max_alpha", white,
                          nullptr);
    });
    vips_area_unref(reinterpret_cast<VipsArea*>(background));
    if (!flat) return failure(path, "flatten alpha", take_vips_error());
    current = std::move(*flat);
  }
  if (vips_image_get_bands(current.get()) > 1) {
    auto band = run_vips([&](VipsImage** out) {
      return vips_extract_band(current.get(), out, 0, nullptr);
    });
    if (!band) return failure(path, "take the grey band", take_vips_error());
    current = std::move(*band);
  }
  // Rounding in the thumbnail's scale can leave a side one pixel off.
  const int width = vips_image_get_width(current.get());
  const int height = vips_image_get_height(current.get());
  if (width != kSideInt || height != kSideInt) {
    auto exact = run_vips([&](VipsImage** out) {
      return vips_resize(current.get(), out, static_cast<double>(kSide) / width, "vscale",
                         static_cast<double>(kSide) / height, nullptr);
    });
    if (!exact) return failure(path, "resize", take_vips_error());
    current = std::move(*exact);
  }
  auto doubles = run_vips([&](VipsImage** out) {
    return vips_cast(current.get(), out, VIPS_FORMAT_DOUBLE, nullptr);
  });
  if (!doubles) return failure(path, "convert to numbers", take_vips_error());
  current = std::move(*doubles);
  if (vips_image_get_width(current.get()) != kSideInt ||
      vips_image_get_height(current.get()) != kSideInt) {
    return failure(path, "resize",
                   "got " + std::to_string(vips_image_get_width(current.get())) + "x" +
                       std::to_string(vips_image_get_height(current.get())));
  }

  std::size_t size = 0;
  void* memory = vips_image_write_to_memory(current.get(), &size);
  if (memory == nullptr) return failure(path, "decode", take_vips_error());
  std::vector<double> pixels(kSide * kSide);
  const bool whole = size == pixels.size() * sizeof(double);
  if (whole) std::memcpy(pixels.data(), memory, size);
  g_free(memory);
  if (!whole) {
    return failure(path, "decode",
                   "unexpected pixel buffer of " + std::to_string(size) + " bytes");
  }
  return pixels;
}

// The file as 32x32 grey values, row-major.
Result<std::vector<double>> grey_thumbnail(const fs::path& path) {
  // A source rather than a file name: libvips reads "[...]" at the end of a
  // file name as load options, and a path must stay a path.
  Source source(vips_source_new_from_file(path.c_str()));
  if (!source) return failure(path.string(), "open", take_vips_error());

  // A damaged or cut-short file fails instead of hashing as whatever part
  // of it decoded. The loader only learns this through its option string:
  // the thumbnail's own "fail_on" does not reach a loader reading a source.
  auto image = run_vips([&](VipsImage** out) {
    return vips_thumbnail_source(source.get(), out, kSideInt, "height", kSideInt, "size",
                                 VIPS_SIZE_FORCE, "option_string", "fail_on=error", nullptr);
  });
  if (!image) return failure(path.string(), "decode", take_vips_error());
  return grey_values(std::move(*image), path.string());
}

// The screen's mean colour in each of 32x32 cells, red, green, blue, row
// by row. Every pixel counts in exactly one cell (cells differ by at most
// one pixel a side when the screen does not divide evenly). One pass over
// the capture where it lies: no copy, no decoder, a few milliseconds for a
// 2560x1600 screen where a general resampler takes tens.
std::vector<std::uint8_t> cell_means(const BgrxPixels& pixels) {
  const auto width = static_cast<std::size_t>(pixels.width);
  const auto height = static_cast<std::size_t>(pixels.height);
  // Cell column c covers pixels [edge[c], edge[c + 1]): contiguous runs,
  // which the compiler sums in wide registers.
  std::array<std::size_t, kSide + 1> edge{};
  for (std::size_t c = 0; c <= kSide; ++c) edge[c] = (c * width + kSide - 1) / kSide;
  std::vector<std::uint64_t> sums(kSide * kSide * 3, 0);
  std::vector<std::uint64_t> counts(kSide * kSide, 0);
  for (std::size_t y = 0; y < height; ++y) {
    const std::size_t row_cell = y * kSide / height * kSide;
    const std::uint8_t* line = pixels.data + y * pixels.stride;
    for (std::size_t c = 0; c < kSide; ++c) {
      std::uint32_t red = 0;
      std::uint32_t green = 0;
      std::uint32_t blue = 0;
      for (std::size_t x = edge[c]; x < edge[c + 1]; ++x) {
        blue += line[x * 4];
        green += line[x * 4 + 1];
        red += line[x * 4 + 2];
      }
      const std::size_t cell = row_cell + c;
      sums[cell * 3] += red;
      sums[cell * 3 + 1] += green;
      sums[cell * 3 + 2] += blue;
      counts[cell] += edge[c + 1] - edge[c];
    }
  }
  std::vector<std::uint8_t> means(sums.size());
  for (std::size_t i = 0; i < sums.size(); ++i) {
    const std::uint64_t count = counts[i / 3];
    means[i] = static_cast<std::uint8_t>((sums[i] + count / 2) / count);
  }
  return means;
}

// A screen in memory, the same way: each cell's mean colour (a box filter,
// where the file's thumbnail adds a short Lanczos step), then grey through
// the same conversion as a file's thumbnail.
Result<std::vector<double>> grey_thumbnail(const BgrxPixels& pixels) {
  constexpr std::string_view kWhat = "the screen";
  if (pixels.data == nullptr || pixels.width < kSideInt || pixels.height < kSideInt ||
      pixels.stride < static_cast<std::size_t>(pixels.width) * 4) {
    return failure(kWhat, "read", "not a whole image of 4 bytes a pixel, 32 or more a side");
  }
  const std::vector<std::uint8_t> means = cell_means(pixels);
  Image raw(vips_image_new_from_memory(means.data(), means.size(), kSideInt, kSideInt, 3,
                                       VIPS_FORMAT_UCHAR));
  if (!raw) return failure(kWhat, "read", take_vips_error());
  auto rgb = run_vips([&](VipsImage** out) {
    return vips_copy(raw.get(), out, "interpretation", VIPS_INTERPRETATION_sRGB, nullptr);
  });
  if (!rgb) return failure(kWhat, "label colours", take_vips_error());
  // Evaluated here, while `means` still holds the pixels.
  return grey_values(std::move(*rgb), kWhat);
}

}  // namespace

Result<std::uint64_t> perceptual_hash(const fs::path& image) {
  std::error_code ec;
  const fs::file_status status = fs::status(image, ec);
  if (ec) return Error::from_code(ec, "perceptual hash of " + image.string());
  if (!fs::is_regular_file(status)) {
    return failure(image.string(), "open", "not a regular file");
  }
  if (!vips_ready()) return failure(image.string(), "decode", "libvips is not available");
  Result<std::vector<double>> pixels = grey_thumbnail(image);
  if (!pixels) return pixels.error();
  return hash_of(low_frequencies(*pixels));
}

Result<std::uint64_t> perceptual_hash(const BgrxPixels& pixels) {
  if (!vips_ready()) return failure("the screen", "read", "libvips is not available");
  Result<std::vector<double>> grey = grey_thumbnail(pixels);
  if (!grey) return grey.error();
  return hash_of(low_frequencies(*grey));
}

int hamming_distance(std::uint64_t a, std::uint64_t b) { return std::popcount(a ^ b); }

}  // namespace halvora
