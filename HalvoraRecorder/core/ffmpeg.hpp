#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace recorder {

// ffmpeg from the directories of `path_list` (the PATH value), after the
// platform's preferred location when there is one.
std::optional<std::filesystem::path> find_ffmpeg(
    std::string_view path_list, const std::vector<std::filesystem::path>& preferred);

// The microphone for the whole session into `mic_wav`, 16 kHz mono;
// `input` is the platform's ffmpeg input ("-f", "pulse", "-i", "default").
std::vector<std::string> mic_capture_args(const std::filesystem::path& ffmpeg,
                                          const std::vector<std::string>& input,
                                          const std::filesystem::path& mic_wav);

// Mixes the microphone into one chunk: the microphone from
// `mic_offset_samples` on (the chunk's start within the microphone file), for
// as long as the chunk lasts.
std::vector<std::string> merge_args(const std::filesystem::path& ffmpeg,
                                    const std::filesystem::path& chunk,
                                    const std::filesystem::path& mic_wav,
                                    std::int64_t mic_offset_samples,
                                    const std::filesystem::path& merged);

}  // namespace recorder
