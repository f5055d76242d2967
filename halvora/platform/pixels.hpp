// A screen's pixels in memory, as a capture hands them over: 8-bit blue,
// green, red and one unused byte per pixel, rows `stride` bytes apart (what
// a 24- or 32-bit TrueColor X server sends in its usual byte order). A view:
// the capture that made it owns the memory.
#pragma once

#include <cstddef>
#include <cstdint>

namespace halvora {

struct BgrxPixels {
  int width = 0;
  int height = 0;
  std::size_t stride = 0;
  const std::uint8_t* data = nullptr;
};

}  // namespace halvora
