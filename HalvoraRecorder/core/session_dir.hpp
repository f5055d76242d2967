#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

// The files the recorder shares with the agent in a session directory.
namespace recorder {

inline constexpr const char* kStopFileName = ".stop";
inline constexpr const char* kMicRawFileName = "mic-raw.wav";

// "chunk-%03d.wav" / "chunk-%03d.done": from index 1000 on, four digits.
std::string chunk_wav_name(std::int64_t index);
std::string chunk_done_name(std::int64_t index);
std::string merged_name(const std::string& chunk_name);

// Creates an empty file (or leaves an existing one); false when it cannot.
bool create_empty_file(const std::filesystem::path& path);

}  // namespace recorder
