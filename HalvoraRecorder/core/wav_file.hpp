#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>

namespace recorder {

inline constexpr std::uint32_t kSampleRate = 16000;
inline constexpr std::uint16_t kChannelCount = 1;
inline constexpr std::uint16_t kBitsPerSample = 16;
inline constexpr std::size_t kWavHeaderBytes = 44;

// A 16 kHz mono 16-bit little-endian PCM WAV file that is valid on disk at
// every moment: the header's sizes are rewritten after each append, once the
// samples are written, so a recorder killed at any point leaves a file whose
// header covers exactly the audio it holds (at worst one append short).
class WavFile {
 public:
  // Creates or truncates `path`; nullptr with `error` set when it cannot.
  static std::unique_ptr<WavFile> create(const std::filesystem::path& path, std::string& error);
  ~WavFile();
  WavFile(const WavFile&) = delete;
  WavFile& operator=(const WavFile&) = delete;

  // Appends 16-bit samples given as bytes; an odd trailing byte waits for
  // its partner in the next append. Returns the error text on failure.
  std::optional<std::string> append(std::span<const std::byte> bytes);

  // Closes the file; the header is already complete.
  void close();

  std::uint64_t data_bytes() const { return data_bytes_; }

 private:
  explicit WavFile(int fd) : fd_(fd) {}
  std::optional<std::string> write_all(std::span<const std::byte> bytes);
  std::optional<std::string> commit_sizes();

  int fd_;
  std::uint64_t data_bytes_ = 0;
  std::optional<std::byte> pending_byte_;
};

// The 44-byte header for `data_bytes` of audio.
std::array<std::byte, kWavHeaderBytes> wav_header(std::uint32_t data_bytes);

}  // namespace recorder
