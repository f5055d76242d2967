// A screen in memory as libvips sees it, for the units of this folder that
// hash or write it (the header names libvips types, so it stays theirs).
#pragma once

#include "halvora/base/result.hpp"
#include "halvora/core/vips_runtime.hpp"
#include "halvora/platform/pixels.hpp"

namespace halvora {

// The pixels in red, green, blue order, labelled sRGB, as a lazy libvips
// image over the capture's own memory: it must not outlive `pixels`.
Result<VipsImageRef> rgb_view(const BgrxPixels& pixels);

}  // namespace halvora
