#include "halvora/observations/sources/perceptual_hash.hpp"

#include <gtest/gtest.h>
#include <vips/vips.h>

#include <algorithm>
#include <bit>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "halvora/core/vips_runtime.hpp"
#include "tests/support/temp_dir.hpp"

namespace halvora {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

struct Rgb {
  std::uint8_t r, g, b;
};

// A picture drawn in rectangles, like a desktop: enough structure for the
// hash to see layout, cheap to vary by a few pixels.
class Canvas {
 public:
  Canvas(int width, int height, int bands = 3)
      : width_(width), height_(height), bands_(bands),
        pixels_(static_cast<std::size_t>(width * height * bands), 255) {}

  void fill(int x, int y, int w, int h, Rgb colour, std::uint8_t alpha = 255) {
    for (int row = std::max(0, y); row < std::min(height_, y + h); ++row) {
      for (int col = std::max(0, x); col < std::min(width_, x + w); ++col) {
        std::uint8_t* p = &pixels_[static_cast<std::size_t>((row * width_ + col) * bands_)];
        p[0] = colour.r;
        p[1] = colour.g;
        p[2] = colour.b;
        if (bands_ == 4) p[3] = alpha;
      }
    }
  }

  // Lines of "words": dark bars of varying length, the same for a seed.
  void text(int x, int y, int w, int h, Rgb ink, unsigned seed) {
    for (int line = y; line + 8 <= y + h; line += 18) {
      int col = x;
      while (true) {
        seed = seed * 1103515245u + 12345u;
        const int word = 12 + static_cast<int>((seed >> 16) % 60);
        if (col + word > x + w) break;
        fill(col, line, word, 8, ink);
        col += word + 7;
      }
    }
  }

  // The picture as an X server hands over a screen: blue, green, red and
  // one unused byte a pixel.
  std::vector<std::uint8_t> bgrx() const {
    std::vector<std::uint8_t> out(static_cast<std::size_t>(width_ * height_) * 4, 0);
    for (std::size_t i = 0; i < static_cast<std::size_t>(width_ * height_); ++i) {
      const std::uint8_t* p = &pixels_[i * static_cast<std::size_t>(bands_)];
      out[i * 4] = p[2];
      out[i * 4 + 1] = p[1];
      out[i * 4 + 2] = p[0];
      out[i * 4 + 3] = 0x5a;  // whatever the server left there
    }
    return out;
  }
  int width() const { return width_; }
  int height() const { return height_; }

  void save(const fs::path& path) const {
    ASSERT_TRUE(vips_ready());
    VipsImage* image = vips_image_new_from_memory(pixels_.data(), pixels_.size(), width_, height_,
                                                  bands_, VIPS_FORMAT_UCHAR);
    ASSERT_NE(image, nullptr) << vips_error_buffer();
    const int saved = vips_pngsave(image, path.c_str(), "compression", 1, nullptr);
    g_object_unref(image);
    ASSERT_EQ(saved, 0) << vips_error_buffer();
  }

 private:
  int width_, height_, bands_;
  std::vector<std::uint8_t> pixels_;
};

// The desktop every case starts from: a menu bar with a clock, one
// document window, a dock.
Canvas desktop(int bands = 3) {
  Canvas c(1280, 800, bands);
  c.fill(0, 0, 1280, 800, {58, 96, 140});
  c.fill(0, 0, 1280, 24, {236, 236, 236});
  c.text(12, 8, 400, 10, {30, 30, 30}, 7);
  c.fill(0, 740, 1280, 60, {40, 40, 48});
  for (int i = 0; i < 9; ++i) c.fill(380 + i * 58, 748, 46, 46, {200, static_cast<std::uint8_t>(120 + i * 12), 80});
  c.fill(160, 80, 900, 620, {255, 255, 255});
  c.fill(160, 80, 900, 28, {222, 222, 222});
  c.text(200, 130, 820, 540, {20, 20, 20}, 42);
  return c;
}

void draw_clock(Canvas& c, unsigned minute) { c.text(1190, 8, 80, 10, {30, 30, 30}, minute); }

Result<std::uint64_t> hash_of(const Canvas& canvas, const TempDir& dir, const std::string& name) {
  const fs::path path = dir / name;
  canvas.save(path);
  return perceptual_hash(path);
}

TEST(PerceptualHashTest, SamePixelsHashTheSameEveryTime) {
  TempDir dir;
  const Canvas picture = desktop();
  const Result<std::uint64_t> first = hash_of(picture, dir, "a.png");
  const Result<std::uint64_t> copy = hash_of(picture, dir, "b.png");
  const Result<std::uint64_t> again = perceptual_hash(dir / "a.png");
  ASSERT_TRUE(first.ok()) << first.error().message;
  ASSERT_TRUE(copy.ok() && again.ok());
  EXPECT_EQ(*first, *copy);
  EXPECT_EQ(*first, *again);
  EXPECT_EQ(hamming_distance(*first, *copy), 0);
  // A hash with almost every bit alike would make any two screens "similar".
  EXPECT_GT(std::popcount(*first), 16);
  EXPECT_LT(std::popcount(*first), 48);
}

TEST(PerceptualHashTest, SmallChangesStayUnderEightBits) {
  TempDir dir;
  Canvas base = desktop();
  draw_clock(base, 1);
  const Result<std::uint64_t> reference = hash_of(base, dir, "base.png");
  ASSERT_TRUE(reference.ok()) << reference.error().message;

  struct Case {
    const char* name;
    void (*change)(Canvas&);
  };
  const Case cases[] = {
      {"cursor", [](Canvas& c) { c.fill(700, 400, 12, 19, {0, 0, 0}); }},
      {"clock", [](Canvas& c) {
         c.fill(1190, 6, 80, 14, {236, 236, 236});
         draw_clock(c, 2);
       }},
      {"cursor_and_clock", [](Canvas& c) {
         c.fill(300, 650, 12, 19, {0, 0, 0});
         c.fill(1190, 6, 80, 14, {236, 236, 236});
         draw_clock(c, 3);
       }},
      {"one_more_word", [](Canvas& c) { c.fill(200, 652, 60, 8, {20, 20, 20}); }},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.name);
    Canvas changed = base;
    test.change(changed);
    const Result<std::uint64_t> hash = hash_of(changed, dir, std::string(test.name) + ".png");
    ASSERT_TRUE(hash.ok()) << hash.error().message;
    EXPECT_LT(hamming_distance(*reference, *hash), 8);
  }
}

TEST(PerceptualHashTest, ADifferentWindowIsOverEightBits) {
  TempDir dir;
  const Result<std::uint64_t> reference = hash_of(desktop(), dir, "base.png");
  ASSERT_TRUE(reference.ok()) << reference.error().message;

  struct Case {
    const char* name;
    void (*change)(Canvas&);
  };
  const Case cases[] = {
      {"dark_editor_on_the_left", [](Canvas& c) {
         c.fill(0, 24, 1280, 716, {58, 96, 140});
         c.fill(0, 24, 700, 716, {30, 30, 34});
         c.text(40, 60, 620, 660, {120, 200, 120}, 5);
       }},
      {"two_windows_side_by_side", [](Canvas& c) {
         c.fill(0, 24, 1280, 716, {58, 96, 140});
         c.fill(20, 40, 600, 680, {255, 255, 255});
         c.text(40, 80, 560, 620, {20, 20, 20}, 9);
         c.fill(660, 40, 600, 680, {24, 24, 24});
         c.fill(680, 60, 560, 300, {180, 60, 60});
       }},
      {"window_closed", [](Canvas& c) { c.fill(0, 24, 1280, 716, {58, 96, 140}); }},
      {"full_screen_video", [](Canvas& c) {
         c.fill(0, 0, 1280, 800, {0, 0, 0});
         c.fill(0, 100, 1280, 600, {150, 170, 90});
         c.fill(400, 200, 300, 400, {230, 200, 170});
       }},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.name);
    Canvas changed = desktop();
    test.change(changed);
    const Result<std::uint64_t> hash = hash_of(changed, dir, std::string(test.name) + ".png");
    ASSERT_TRUE(hash.ok()) << hash.error().message;
    EXPECT_GT(hamming_distance(*reference, *hash), 8);
  }
}

// The screen hashed where it was captured agrees with the same screen
// written as PNG and hashed from the file, and keeps its own sameness.
TEST(PerceptualHashTest, PixelsInMemoryHashLikeTheirPng) {
  TempDir dir;
  struct Case {
    const char* name;
    void (*change)(Canvas&);
  };
  const Case cases[] = {
      {"desktop", [](Canvas&) {}},
      {"clock", [](Canvas& c) {
         c.fill(1190, 6, 80, 14, {236, 236, 236});
         draw_clock(c, 2);
       }},
      {"dark_editor_on_the_left", [](Canvas& c) {
         c.fill(0, 24, 700, 716, {30, 30, 34});
         c.text(40, 60, 620, 660, {120, 200, 120}, 5);
       }},
      {"window_closed", [](Canvas& c) { c.fill(0, 24, 1280, 716, {58, 96, 140}); }},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.name);
    Canvas picture = desktop();
    test.change(picture);
    const std::vector<std::uint8_t> memory = picture.bgrx();
    const BgrxPixels pixels{picture.width(), picture.height(),
                            static_cast<std::size_t>(picture.width()) * 4, memory.data()};
    const Result<std::uint64_t> from_memory = perceptual_hash(pixels);
    const Result<std::uint64_t> from_file = hash_of(picture, dir, std::string(test.name) + ".png");
    ASSERT_TRUE(from_memory.ok()) << from_memory.error().message;
    ASSERT_TRUE(from_file.ok()) << from_file.error().message;
    EXPECT_LE(hamming_distance(*from_memory, *from_file), 2);
    EXPECT_EQ(*perceptual_hash(pixels), *from_memory);
  }
  const BgrxPixels torn{1280, 800, 1280 * 3, nullptr};
  EXPECT_FALSE(perceptual_hash(torn).ok());
}

TEST(PerceptualHashTest, AlphaIsFlattenedOntoWhite) {
  TempDir dir;
  const Result<std::uint64_t> rgb = hash_of(desktop(3), dir, "rgb.png");
  const Result<std::uint64_t> opaque = hash_of(desktop(4), dir, "opaque.png");
  ASSERT_TRUE(rgb.ok() && opaque.ok());
  EXPECT_EQ(*rgb, *opaque);

  // A transparent window (dark pixels, alpha 0) looks like a white one.
  Canvas with_hole = desktop(4);
  with_hole.fill(0, 24, 640, 716, {0, 0, 0}, 0);
  Canvas white = desktop(3);
  white.fill(0, 24, 640, 716, {255, 255, 255});
  const Result<std::uint64_t> hole = hash_of(with_hole, dir, "hole.png");
  const Result<std::uint64_t> painted = hash_of(white, dir, "white.png");
  ASSERT_TRUE(hole.ok() && painted.ok());
  EXPECT_EQ(*hole, *painted);
}

// A checkerboard of four quarters, made lazily so no side of it is ever
// held whole in memory; saved as a 1-bit PNG so the file stays small.
void save_quarters(const fs::path& path, int side) {
  ASSERT_TRUE(vips_ready());
  VipsImage* xy = nullptr;
  ASSERT_EQ(vips_xyz(&xy, side, side, nullptr), 0);
  VipsImage* x = nullptr;
  VipsImage* y = nullptr;
  ASSERT_EQ(vips_extract_band(xy, &x, 0, nullptr), 0);
  ASSERT_EQ(vips_extract_band(xy, &y, 1, nullptr), 0);
  VipsImage* right = nullptr;
  VipsImage* lower = nullptr;
  VipsImage* board = nullptr;
  ASSERT_EQ(vips_moreeq_const1(x, &right, side / 2.0, nullptr), 0);
  ASSERT_EQ(vips_moreeq_const1(y, &lower, side / 2.0, nullptr), 0);
  ASSERT_EQ(vips_boolean(right, lower, &board, VIPS_OPERATION_BOOLEAN_EOR, nullptr), 0);
  const int saved = vips_pngsave(board, path.c_str(), "bitdepth", 1, "compression", 1, nullptr);
  for (VipsImage* image : {xy, x, y, right, lower, board}) g_object_unref(image);
  ASSERT_EQ(saved, 0) << vips_error_buffer();
}

TEST(PerceptualHashTest, AHugeImageIsShrunkWhileDecoding) {
  TempDir dir;
  save_quarters(dir / "huge.png", 16384);
  save_quarters(dir / "small.png", 512);
  const Result<std::uint64_t> huge = perceptual_hash(dir / "huge.png");
  const Result<std::uint64_t> small = perceptual_hash(dir / "small.png");
  ASSERT_TRUE(huge.ok()) << huge.error().message;
  ASSERT_TRUE(small.ok()) << small.error().message;
  EXPECT_EQ(hamming_distance(*huge, *small), 0);
  // Decoded whole, the grey pixels alone would take 256 MiB of libvips's
  // own buffers; streamed, it needs a few rows at a time.
  EXPECT_LT(vips_tracked_get_mem_highwater(), std::size_t{64} << 20);
}

TEST(PerceptualHashTest, APathIsNeverReadAsLoadOptions) {
  TempDir dir;
  const Result<std::uint64_t> plain = hash_of(desktop(), dir, "shot.png");
  const Result<std::uint64_t> bracketed = hash_of(desktop(), dir, "shot.png[shrink=2]");
  ASSERT_TRUE(plain.ok());
  ASSERT_TRUE(bracketed.ok()) << bracketed.error().message;
  EXPECT_EQ(*plain, *bracketed);
}

TEST(PerceptualHashTest, WhatIsNotAnImageFailsNamingTheFile) {
  TempDir dir;
  desktop().save(dir / "whole.png");
  const std::string png = testing::read_text(dir / "whole.png");
  testing::write_text(dir / "empty.png", "");
  testing::write_text(dir / "notes.png", "these are notes, not pixels\n");
  testing::write_text(dir / "truncated.png", png.substr(0, png.size() / 2));
  fs::create_directory(dir / "folder.png");

  struct Case {
    const char* file;
    const char* cause;  // part of the message
  };
  const Case errors[] = {
      {"missing.png", "No such file or directory"},
      {"empty.png", "decode"},
      {"notes.png", "decode"},
      {"truncated.png", "decode"},
      {"folder.png", "not a regular file"},
  };
  for (const Case& test : errors) {
    SCOPED_TRACE(test.file);
    const fs::path path = dir / test.file;
    const Result<std::uint64_t> hash = perceptual_hash(path);
    ASSERT_FALSE(hash.ok());
    EXPECT_NE(hash.error().message.find("perceptual hash of " + path.string() + ": "),
              std::string::npos)
        << hash.error().message;
    EXPECT_NE(hash.error().message.find(test.cause), std::string::npos) << hash.error().message;
    EXPECT_STREQ(vips_error_buffer(), "");
  }
}

TEST(PerceptualHashTest, HammingDistanceCountsDifferingBits) {
  struct Case {
    std::uint64_t a, b;
    int distance;
  };
  const Case cases[] = {
      {0, 0, 0},
      {0x8000'0000'0000'0001, 0x8000'0000'0000'0001, 0},
      {0, 1, 1},
      {0x8000'0000'0000'0000, 0, 1},
      {0xF0, 0x0F, 8},
      {0, ~std::uint64_t{0}, 64},
  };
  for (const Case& test : cases) {
    EXPECT_EQ(hamming_distance(test.a, test.b), test.distance) << test.a << " " << test.b;
    EXPECT_EQ(hamming_distance(test.b, test.a), test.distance);
  }
}

}  // namespace
}  // namespace halvora
