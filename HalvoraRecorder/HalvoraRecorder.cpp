// HalvoraRecorder <session-dir>: records one meeting into its session
// directory until `.stop` appears there or system audio stays silent.

#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>
#include <variant>
#include <vector>

#include "core/audio_recorder.hpp"
#include "core/ffmpeg.hpp"
#include "core/log.hpp"
#include "core/options.hpp"
#include "core/session_dir.hpp"

namespace fs = std::filesystem;
using namespace recorder;

namespace {

// The stop-file poll every second, the silence check every ten (or at the
// silence limit, when that is shorter) and a chunk that cannot be written
// are the only ways to end.
int record_until_stopped(AudioRecorder& recorder, const fs::path& session_dir,
                         double silence_seconds) {
  using namespace std::chrono;
  const auto silence_check = duration<double>(std::min(10.0, silence_seconds));
  auto next_silence_check =
      steady_clock::now() + duration_cast<steady_clock::duration>(silence_check);
  const fs::path stop_file = session_dir / kStopFileName;
  while (true) {
    if (recorder.wait_for_stop_request(seconds(1))) break;
    std::error_code ignored;
    if (fs::exists(stop_file, ignored)) {
      fs::remove(stop_file, ignored);
      break;
    }
    recorder.check_mic();
    if (steady_clock::now() >= next_silence_check) {
      next_silence_check += duration_cast<steady_clock::duration>(silence_check);
      if (recorder.check_silence()) break;
    }
  }
  recorder.stop();
  return EXIT_SUCCESS;
}

}  // namespace

int main(int argc, char** argv) {
  const LogSink log = stderr_log();
  const auto parsed = parse_command_line(std::vector<std::string>(argv, argv + argc));
  if (const auto* error = std::get_if<UsageError>(&parsed)) {
    if (!error->problem.empty()) log(error->problem);
    log(kUsage);
    return EXIT_FAILURE;
  }
  const Options& options = std::get<Options>(parsed);

  // A full disk or a file-size limit shows as a failed write, which stops
  // the recording cleanly, instead of ending the process mid-chunk.
  ::signal(SIGXFSZ, SIG_IGN);
  ::signal(SIGPIPE, SIG_IGN);

  std::error_code error;
  fs::create_directories(options.session_dir, error);
  if (error) {
    log("ERROR: cannot create session directory " + options.session_dir.string() + ": " +
        error.message());
  }

  Backend backend = platform_backend();
  const char* path_list = std::getenv("PATH");
  auto ffmpeg = find_ffmpeg(path_list ? path_list : "", backend.preferred_ffmpeg);
  static const SystemClock clock;
  AudioRecorder recorder(options.session_dir, options.settings, std::move(backend),
                         std::move(ffmpeg), clock, log);
  recorder.start();
  return record_until_stopped(recorder, options.session_dir, options.settings.silence_seconds);
}
