#include "support/wav_reader.hpp"

#include <cmath>
#include <fstream>
#include <iterator>
#include <numbers>

#include "core/wav_file.hpp"

namespace recorder::testing {
namespace {

std::uint32_t u32(const std::string& bytes, std::size_t at) {
  std::uint32_t value = 0;
  for (int i = 3; i >= 0; --i) {
    value = (value << 8) | static_cast<unsigned char>(bytes[at + static_cast<std::size_t>(i)]);
  }
  return value;
}

std::uint16_t u16(const std::string& bytes, std::size_t at) {
  return static_cast<std::uint16_t>(static_cast<unsigned char>(bytes[at]) |
                                    static_cast<unsigned char>(bytes[at + 1]) << 8);
}

}  // namespace

double Wav::rms(double from_seconds, double to_seconds) const {
  const auto first = static_cast<std::size_t>(std::max(0.0, from_seconds) * sample_rate);
  const auto last =
      std::min(samples.size(), static_cast<std::size_t>(std::max(0.0, to_seconds) * sample_rate));
  if (last <= first) return 0;
  double sum = 0;
  for (std::size_t i = first; i < last; ++i) {
    const double scaled = samples[i] / 32768.0;
    sum += scaled * scaled;
  }
  return std::sqrt(sum / static_cast<double>(last - first));
}

std::optional<Wav> read_wav(const std::filesystem::path& path, std::string& why) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    why = "cannot open " + path.string();
    return std::nullopt;
  }
  const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (bytes.size() < 12 || bytes.compare(0, 4, "RIFF") != 0 || bytes.compare(8, 4, "WAVE") != 0) {
    why = "no RIFF/WAVE header";
    return std::nullopt;
  }
  if (u32(bytes, 4) + 8ull > bytes.size()) {
    why = "RIFF size " + std::to_string(u32(bytes, 4)) + " beyond the file's " +
          std::to_string(bytes.size()) + " bytes";
    return std::nullopt;
  }
  Wav wav;
  bool have_format = false;
  std::size_t at = 12;
  while (at + 8 <= bytes.size()) {
    const std::string id = bytes.substr(at, 4);
    const std::uint64_t size = u32(bytes, at + 4);
    if (at + 8 + size > bytes.size()) {
      why = "chunk '" + id + "' of " + std::to_string(size) + " bytes runs past the file";
      return std::nullopt;
    }
    if (id == "fmt " && size >= 16) {
      wav.format = u16(bytes, at + 8);
      wav.channels = u16(bytes, at + 10);
      wav.sample_rate = u32(bytes, at + 12);
      wav.bits = u16(bytes, at + 22);
      have_format = true;
    } else if (id == "data") {
      if (!have_format) {
        why = "data before fmt";
        return std::nullopt;
      }
      for (std::size_t i = 0; i + 1 < size; i += 2) {
        wav.samples.push_back(static_cast<std::int16_t>(u16(bytes, at + 8 + i)));
      }
      return wav;
    }
    at += 8 + size + (size % 2);
  }
  why = "no data chunk";
  return std::nullopt;
}

void write_wav(const std::filesystem::path& path, const std::vector<std::int16_t>& samples) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  const auto header = wav_header(static_cast<std::uint32_t>(samples.size() * 2));
  out.write(reinterpret_cast<const char*>(header.data()),
            static_cast<std::streamsize>(header.size()));
  for (const std::int16_t sample : samples) {
    const auto value = static_cast<std::uint16_t>(sample);
    const char pair[2] = {static_cast<char>(value & 0xFF), static_cast<char>(value >> 8)};
    out.write(pair, 2);
  }
}

std::vector<std::int16_t> tone(double seconds, double amplitude) {
  const auto count = static_cast<std::size_t>(seconds * kSampleRate);
  std::vector<std::int16_t> samples(count);
  for (std::size_t i = 0; i < count; ++i) {
    samples[i] = static_cast<std::int16_t>(
        amplitude * 32767 *
        std::sin(2 * std::numbers::pi * 440 * static_cast<double>(i) / kSampleRate));
  }
  return samples;
}

std::vector<std::int16_t> silence(double seconds) {
  return std::vector<std::int16_t>(static_cast<std::size_t>(seconds * kSampleRate), 0);
}

}  // namespace recorder::testing
