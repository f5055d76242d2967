#include "halvora/observations/sources/screen_image.hpp"

#include <gtest/gtest.h>
#include <vips/vips.h>

#include <array>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "halvora/core/vips_runtime.hpp"
#include "tests/support/temp_dir.hpp"

namespace halvora {
namespace {

using testing::TempDir;

// A screen as the X server hands it over: red on the left half, blue on the
// right, in blue-green-red-unused byte order.
std::vector<std::uint8_t> red_and_blue(int width, int height) {
  const auto w = static_cast<std::size_t>(width);
  const auto h = static_cast<std::size_t>(height);
  std::vector<std::uint8_t> bgrx(w * h * 4, 0x77);
  for (std::size_t y = 0; y < h; ++y) {
    for (std::size_t x = 0; x < w; ++x) {
      std::uint8_t* p = &bgrx[(y * w + x) * 4];
      const bool left = x < w / 2;
      p[0] = left ? 0 : 255;  // blue
      p[1] = 0;
      p[2] = left ? 255 : 0;  // red
    }
  }
  return bgrx;
}

std::array<double, 3> colour_at(VipsImage* image, int x, int y) {
  double* values = nullptr;
  int count = 0;
  EXPECT_EQ(vips_getpoint(image, &values, &count, x, y, nullptr), 0) << vips_error_buffer();
  std::array<double, 3> rgb{values[0], values[1], values[2]};
  g_free(values);
  return rgb;
}

// Written once, in the form asked for: the vision model's 800-pixel JPEG
// (a wide screen through the whole-factor shrink, a narrow one directly) or
// the full screen as PNG; the colours where they were.
TEST(ScreenImageTest, AKeptScreenIsWrittenOnceInTheFormAskedFor) {
  ASSERT_TRUE(vips_ready());
  struct Case {
    int width, height;
    ScreenImageForm form;
    int written_width, written_height;
  } cases[] = {
      {2560, 1600, ScreenImageForm::kVisionJpeg, 800, 500},
      {1366, 768, ScreenImageForm::kVisionJpeg, 800, 449},
      {640, 400, ScreenImageForm::kVisionJpeg, 640, 400},
      {1280, 800, ScreenImageForm::kPng, 1280, 800},
  };
  TempDir dir;
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.width) + "x" + std::to_string(c.height));
    const std::vector<std::uint8_t> bgrx = red_and_blue(c.width, c.height);
    const BgrxPixels pixels{c.width, c.height, static_cast<std::size_t>(c.width) * 4,
                            bgrx.data()};
    const auto file = dir / (std::to_string(c.width) + screen_image_extension(c.form));
    const Status written = write_screen_image(pixels, file, c.form);
    ASSERT_TRUE(written.ok()) << written.message();

    VipsImageRef image(vips_image_new_from_file(file.c_str(), nullptr));
    ASSERT_TRUE(image) << vips_error_buffer();
    EXPECT_EQ(std::string(vips_foreign_find_load(file.c_str())),
              c.form == ScreenImageForm::kPng ? "VipsForeignLoadPngFile" : "VipsForeignLoadJpegFile");
    EXPECT_EQ(vips_image_get_width(image.get()), c.written_width);
    EXPECT_EQ(vips_image_get_height(image.get()), c.written_height);
    const auto left = colour_at(image.get(), c.written_width / 4, c.written_height / 2);
    const auto right = colour_at(image.get(), c.written_width * 3 / 4, c.written_height / 2);
    EXPECT_GT(left[0], 200);
    EXPECT_LT(left[2], 50);
    EXPECT_LT(right[0], 50);
    EXPECT_GT(right[2], 200);
  }
}

}  // namespace
}  // namespace halvora
