#include "core/ffmpeg.hpp"

#include <unistd.h>

namespace recorder {
namespace {

bool is_executable(const std::filesystem::path& path) {
  std::error_code ignored;
  return std::filesystem::is_regular_file(path, ignored) && ::access(path.c_str(), X_OK) == 0;
}

}  // namespace

std::optional<std::filesystem::path> find_ffmpeg(
    std::string_view path_list, const std::vector<std::filesystem::path>& preferred) {
  for (const auto& candidate : preferred) {
    if (is_executable(candidate)) return candidate;
  }
  while (!path_list.empty()) {
    const std::size_t colon = path_list.find(':');
    const std::string_view dir = path_list.substr(0, colon);
    path_list = colon == std::string_view::npos ? std::string_view{} : path_list.substr(colon + 1);
    // An empty entry means the working directory, which is no place to
    // pick a program from.
    if (dir.empty()) continue;
    const auto candidate = std::filesystem::path(dir) / "ffmpeg";
    if (is_executable(candidate)) return candidate;
  }
  return std::nullopt;
}

std::vector<std::string> mic_capture_args(const std::filesystem::path& ffmpeg,
                                          const std::vector<std::string>& input,
                                          const std::filesystem::path& mic_wav) {
  std::vector<std::string> args{ffmpeg.string()};
  args.insert(args.end(), input.begin(), input.end());
  for (const char* arg : {"-ar", "16000", "-ac", "1", "-y", "-loglevel", "error"}) {
    args.emplace_back(arg);
  }
  args.push_back(mic_wav.string());
  return args;
}

std::vector<std::string> merge_args(const std::filesystem::path& ffmpeg,
                                    const std::filesystem::path& chunk,
                                    const std::filesystem::path& mic_wav,
                                    std::int64_t mic_offset_samples,
                                    const std::filesystem::path& merged) {
  // duration=first: the chunk keeps its length even when the microphone
  // ended early or the offset lies past its end.
  const std::string filter = "[1:a]atrim=start_sample=" + std::to_string(mic_offset_samples) +
                             ",asetpts=PTS-STARTPTS[mic];[0:a][mic]amix=inputs=2:duration=first:"
                             "dropout_transition=0";
  return {ffmpeg.string(),
          "-i",
          chunk.string(),
          "-i",
          mic_wav.string(),
          "-filter_complex",
          filter,
          "-ar",
          "16000",
          "-ac",
          "1",
          "-y",
          "-loglevel",
          "error",
          merged.string()};
}

}  // namespace recorder
