// Image fixtures for the screen tests, made and read with libvips.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

#include "halvora/base/result.hpp"

namespace halvora::testing {

// A PNG of random grey noise: a real image, well over 1 KiB.
std::string noise_png(int width, int height);

// A test-only image hash (8x8 average hash): each bit says whether one cell
// of the picture is brighter than the picture's mean. Unchanged pictures
// hash alike; a large new window flips the bits of the cells it covers.
// The screen tests inject it in place of the product's perceptual hash.
Result<std::uint64_t> average_hash(const std::filesystem::path& image);

}  // namespace halvora::testing
