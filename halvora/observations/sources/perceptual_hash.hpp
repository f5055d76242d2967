// A 64-bit perceptual hash of an image (the DCT "pHash"): similar pictures
// get hashes a few bits apart, so an unchanged screen can be told from a new
// one without sending either to the vision model. The same pixels always
// give the same hash.
#pragma once

#include <cstdint>
#include <filesystem>

#include "halvora/base/result.hpp"
#include "halvora/platform/pixels.hpp"

namespace halvora {

// Decodes the image (large images are shrunk while loading, so a huge file
// costs bounded time and memory), turns it grey, scales it to 32x32, takes
// its 2-D DCT and sets one bit per coefficient of the 8x8 lowest
// frequencies that lies above their median. Fails with a message naming
// the file when it cannot be decoded.
Result<std::uint64_t> perceptual_hash(const std::filesystem::path& image);

// The same hash of a screen in memory, without encoding or decoding a
// file: the pixels are shrunk straight to the 32x32 grey picture. Agrees
// with the hash of the same screen saved as PNG within a bit or two.
Result<std::uint64_t> perceptual_hash(const BgrxPixels& pixels);

// The number of bits in which two hashes differ (0 to 64).
int hamming_distance(std::uint64_t a, std::uint64_t b);

}  // namespace halvora
