#pragma once

#include <cstddef>
#include <span>

namespace recorder {

inline constexpr float kSilenceThreshold = 0.005f;

// Root mean square of the bytes read as signed 16-bit little-endian samples,
// each scaled by 1/32768; 0 for fewer than two bytes.
double rms_s16le(std::span<const std::byte> bytes);

// Strictly louder than the silence threshold.
inline bool is_loud(double rms) { return rms > static_cast<double>(kSilenceThreshold); }

}  // namespace recorder
