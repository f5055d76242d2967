#include "core/level.hpp"

#include <cmath>
#include <cstdint>

namespace recorder {

double rms_s16le(std::span<const std::byte> bytes) {
  const std::size_t samples = bytes.size() / 2;
  if (samples == 0) return 0.0;
  double sum = 0.0;
  for (std::size_t i = 0; i < samples; ++i) {
    const auto low = static_cast<std::uint16_t>(bytes[2 * i]);
    const auto high = static_cast<std::uint16_t>(bytes[2 * i + 1]);
    const auto sample = static_cast<std::int16_t>(
        static_cast<std::uint16_t>(low | static_cast<std::uint16_t>(high << 8)));
    const float scaled = static_cast<float>(sample) / 32768.0f;
    sum += static_cast<double>(scaled * scaled);
  }
  return std::sqrt(sum / static_cast<double>(samples));
}

}  // namespace recorder
