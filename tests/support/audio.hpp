// Audio fixtures: WAV files as the recorder and ffmpeg write them (16 kHz
// mono 16-bit PCM), and the base64 the model requests carry them in.
#pragma once

#include <cmath>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>

namespace halvora::testing {

// A 440 Hz tone of `amplitude` (0 for silence) lasting `samples` samples.
inline std::string make_wav(std::size_t samples, double amplitude = 0.3) {
  const auto u32 = [](std::string& out, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) out += static_cast<char>((v >> (8 * i)) & 0xFFu);
  };
  const auto u16 = [](std::string& out, std::uint32_t v) {
    out += static_cast<char>(v & 0xFFu);
    out += static_cast<char>((v >> 8) & 0xFFu);
  };
  const auto data_bytes = static_cast<std::uint32_t>(samples * 2);
  std::string wav = "RIFF";
  u32(wav, 36 + data_bytes);
  wav += "WAVEfmt ";
  u32(wav, 16);
  u16(wav, 1);          // PCM
  u16(wav, 1);          // mono
  u32(wav, 16000);      // sample rate
  u32(wav, 16000 * 2);  // byte rate
  u16(wav, 2);          // block align
  u16(wav, 16);         // bits per sample
  wav += "data";
  u32(wav, data_bytes);
  for (std::size_t i = 0; i < samples; ++i) {
    const double value =
        amplitude * std::sin(2 * 3.14159265358979 * 440.0 * static_cast<double>(i) / 16000.0);
    u16(wav, static_cast<std::uint32_t>(static_cast<std::int16_t>(value * 32767.0)) & 0xFFFFu);
  }
  return wav;
}

// The root mean square of a 16-bit PCM WAV's samples (0 to 1); -1 when
// the bytes hold no "data" chunk.
inline double wav_rms(std::string_view wav) {
  const std::size_t data = wav.find("data", 12);
  if (data == std::string_view::npos) return -1;
  double sum = 0;
  std::size_t count = 0;
  for (std::size_t i = data + 8; i + 1 < wav.size(); i += 2) {
    const auto low = static_cast<std::uint16_t>(static_cast<unsigned char>(wav[i]));
    const auto high = static_cast<std::uint16_t>(static_cast<unsigned char>(wav[i + 1]));
    const double sample = static_cast<double>(static_cast<std::int16_t>(
                              static_cast<std::uint16_t>(low | (high << 8)))) /
                          32768.0;
    sum += sample * sample;
    ++count;
  }
  return count == 0 ? 0 : std::sqrt(sum / static_cast<double>(count));
}

inline std::string base64_decode(std::string_view text) {
  static constexpr std::string_view kAlphabet =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  std::uint32_t bits = 0;
  int count = 0;
  for (char c : text) {
    if (c == '=') break;
    const std::size_t value = kAlphabet.find(c);
    if (value == std::string_view::npos) throw std::invalid_argument("not base64");
    bits = (bits << 6) | static_cast<std::uint32_t>(value);
    count += 6;
    if (count >= 8) {
      count -= 8;
      out += static_cast<char>((bits >> count) & 0xFFu);
    }
  }
  return out;
}

}  // namespace halvora::testing
