#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace recorder::testing {

struct Wav {
  std::uint16_t format = 0;
  std::uint16_t channels = 0;
  std::uint32_t sample_rate = 0;
  std::uint16_t bits = 0;
  std::vector<std::int16_t> samples;

  double seconds() const {
    return sample_rate == 0 ? 0 : static_cast<double>(samples.size()) / sample_rate;
  }
  // RMS of the samples between the two times, scaled to [-1, 1].
  double rms(double from_seconds, double to_seconds) const;
  double rms() const { return rms(0, seconds()); }
};

// Reads a WAV file strictly: every size in the header must fit in the file.
// nullopt with `why` set for anything a careful reader would refuse.
std::optional<Wav> read_wav(const std::filesystem::path& path, std::string& why);

// Writes 16 kHz mono PCM samples as a WAV file.
void write_wav(const std::filesystem::path& path, const std::vector<std::int16_t>& samples);

// `seconds` of a 440 Hz tone at `amplitude` (0..1) or of digital silence.
std::vector<std::int16_t> tone(double seconds, double amplitude);
std::vector<std::int16_t> silence(double seconds);

}  // namespace recorder::testing
