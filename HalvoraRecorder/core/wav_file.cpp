#include "core/wav_file.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <limits>

namespace recorder {
namespace {

// A RIFF size field is 32 bits; the rest of the header counts against it.
constexpr std::uint64_t kMaxDataBytes =
    std::numeric_limits<std::uint32_t>::max() - (kWavHeaderBytes - 8);

void put_u32(std::byte* at, std::uint32_t value) {
  for (int i = 0; i < 4; ++i) {
    at[i] = static_cast<std::byte>((value >> (8 * i)) & 0xFFu);
  }
}

void put_u16(std::byte* at, std::uint16_t value) {
  at[0] = static_cast<std::byte>(value & 0xFFu);
  at[1] = static_cast<std::byte>((value >> 8) & 0xFFu);
}

void put_tag(std::byte* at, const char (&tag)[5]) { std::memcpy(at, tag, 4); }

std::string error_text(int code) { return std::strerror(code); }

}  // namespace

std::array<std::byte, kWavHeaderBytes> wav_header(std::uint32_t data_bytes) {
  std::array<std::byte, kWavHeaderBytes> header{};
  std::byte* h = header.data();
  const std::uint16_t block_align = kChannelCount * kBitsPerSample / 8;
  put_tag(h, "RIFF");
  put_u32(h + 4, data_bytes + static_cast<std::uint32_t>(kWavHeaderBytes - 8));
  put_tag(h + 8, "WAVE");
  put_tag(h + 12, "fmt ");
  put_u32(h + 16, 16);
  put_u16(h + 20, 1);  // integer PCM
  put_u16(h + 22, kChannelCount);
  put_u32(h + 24, kSampleRate);
  put_u32(h + 28, kSampleRate * block_align);
  put_u16(h + 32, block_align);
  put_u16(h + 34, kBitsPerSample);
  put_tag(h + 36, "data");
  put_u32(h + 40, data_bytes);
  return header;
}

std::unique_ptr<WavFile> WavFile::create(const std::filesystem::path& path, std::string& error) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) {
    error = error_text(errno) + ": " + path.string();
    return nullptr;
  }
  std::unique_ptr<WavFile> file(new WavFile(fd));
  const auto header = wav_header(0);
  if (auto failed = file->write_all(header)) {
    error = *failed + ": " + path.string();
    return nullptr;
  }
  return file;
}

WavFile::~WavFile() { close(); }

void WavFile::close() {
  if (fd_ >= 0) {
    ::close(fd_);
    fd_ = -1;
  }
}

std::optional<std::string> WavFile::write_all(std::span<const std::byte> bytes) {
  while (!bytes.empty()) {
    const ssize_t written = ::write(fd_, bytes.data(), bytes.size());
    if (written < 0) {
      if (errno == EINTR) continue;
      return error_text(errno);
    }
    bytes = bytes.subspan(static_cast<std::size_t>(written));
  }
  return std::nullopt;
}

std::optional<std::string> WavFile::commit_sizes() {
  const auto header = wav_header(static_cast<std::uint32_t>(data_bytes_));
  // Only the two size fields change; each is rewritten in place.
  for (const off_t offset : {off_t{4}, off_t{40}}) {
    const auto at = static_cast<std::size_t>(offset);
    if (::pwrite(fd_, header.data() + at, 4, offset) != 4) {
      return error_text(errno);
    }
  }
  return std::nullopt;
}

std::optional<std::string> WavFile::append(std::span<const std::byte> bytes) {
  if (fd_ < 0) return std::string("the chunk is closed");
  if (bytes.empty()) return std::nullopt;
  std::byte joined[2];
  if (pending_byte_) {
    joined[0] = *pending_byte_;
    joined[1] = bytes.front();
    bytes = bytes.subspan(1);
    pending_byte_.reset();
    if (auto failed = write_all(joined)) return failed;
    data_bytes_ += 2;
  }
  if (bytes.size() % 2 != 0) {
    pending_byte_ = bytes.back();
    bytes = bytes.first(bytes.size() - 1);
  }
  if (data_bytes_ + bytes.size() > kMaxDataBytes) {
    return std::string("the chunk reached the largest size a WAV file holds");
  }
  if (auto failed = write_all(bytes)) {
    // Part of the block may be on disk; the header keeps to whole appends
    // so the file stays readable.
    return failed;
  }
  data_bytes_ += bytes.size();
  return commit_sizes();
}

}  // namespace recorder
