// The real recorder against a private PulseAudio server: speech from
// espeak-ng played into a null sink, captured from the sink's monitor.

#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <map>
#include <memory>
#include <sstream>
#include <thread>

#include "core/session_dir.hpp"
#include "support/processes.hpp"
#include "support/pulse_server.hpp"
#include "support/wav_reader.hpp"

namespace recorder {
namespace {

using namespace recorder::testing;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

class RecorderProcess : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    suite_dir_ = new TempDir;
    pulse_ = new PulseServer;
    speech_ = suite_dir_->path() / "speech.wav";
    ASSERT_EQ(run({"espeak-ng", "-w", speech_.string(), "Good morning, can everyone hear me"}), 0);
  }
  static void TearDownTestSuite() {
    delete pulse_;
    delete suite_dir_;
  }

  fs::path session() const { return dir_.path() / "session"; }
  fs::path stderr_path() const { return dir_.path() / "recorder.log"; }

  void start(std::vector<std::string> options, Launch launch = {}) {
    launch.argv = {RECORDER_BINARY, session().string()};
    launch.argv.insert(launch.argv.end(), options.begin(), options.end());
    launch.stderr_file = stderr_path();
    recorder_ = std::make_unique<Program>(launch);
  }

  std::vector<std::string> messages() const {
    std::vector<std::string> lines;
    std::istringstream in(read_text(stderr_path()));
    for (std::string line; std::getline(in, line);) {
      const std::size_t close = line.find("] ");
      lines.push_back(close == std::string::npos ? line : line.substr(close + 2));
    }
    return lines;
  }
  bool logged(const std::string& message) const {
    const auto lines = messages();
    return std::find(lines.begin(), lines.end(), message) != lines.end();
  }
  bool logged_prefix(const std::string& prefix) const {
    const auto lines = messages();
    return std::any_of(lines.begin(), lines.end(),
                       [&](const std::string& line) { return line.rfind(prefix, 0) == 0; });
  }
  ::testing::AssertionResult wait_for_log(const std::string& message,
                                          std::chrono::milliseconds limit = 15s) const {
    if (eventually([&] { return logged(message); }, limit)) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "no \"" << message << "\" in:\n"
                                         << read_text(stderr_path());
  }
  // A null sink hands its monitor nothing for up to its first two-second
  // block; sound played before audio flows would be lost to the test.
  ::testing::AssertionResult wait_for_audio_flow() const {
    const bool flowing = eventually(
        [&] {
          std::error_code ignored;
          return fs::file_size(session() / chunk_wav_name(0), ignored) > 44 + 16000;
        },
        15s);
    if (flowing) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "no system audio arrived:\n"
                                         << read_text(stderr_path());
  }
  std::optional<int> stop_with_file(std::chrono::milliseconds limit = 30s) {
    write_text(session() / kStopFileName, "");
    return recorder_->wait_for_exit(limit);
  }

  Wav chunk(std::int64_t index) const {
    std::string why;
    auto wav = read_wav(session() / chunk_wav_name(index), why);
    EXPECT_TRUE(wav) << chunk_wav_name(index) << ": " << why;
    if (!wav) return {};
    EXPECT_EQ(wav->format, 1);
    EXPECT_EQ(wav->channels, 1);
    EXPECT_EQ(wav->sample_rate, 16000u);
    EXPECT_EQ(wav->bits, 16);
    return *wav;
  }

  static inline TempDir* suite_dir_ = nullptr;
  static inline PulseServer* pulse_ = nullptr;
  static inline fs::path speech_;
  TempDir dir_;
  std::unique_ptr<Program> recorder_;
};

TEST_F(RecorderProcess, SpeechBecomesChunksMarkedInOrderAndStopFileEndsIt) {
  start({"--chunk-seconds", "4"});
  ASSERT_TRUE(wait_for_audio_flow());
  std::atomic<bool> played{false};
  std::thread player([&] {
    pulse_->play(speech_);
    played = true;
  });

  // Each marker as it first shows up, and the level of its chunk at that
  // moment, before the microphone is mixed in. The sink delays what it
  // plays by up to two seconds, so which chunk holds the speech varies; two
  // chunks recorded after it was played must hold nothing.
  std::vector<std::int64_t> marked;
  std::vector<double> level_when_marked;
  std::optional<std::int64_t> first_after_speech;
  const bool enough = eventually(
      [&] {
        const auto next = static_cast<std::int64_t>(marked.size());
        if (fs::exists(session() / chunk_done_name(next + 1))) {
          ADD_FAILURE() << "the marker of chunk " << next + 1 << " came before that of chunk "
                        << next;
        }
        if (fs::exists(session() / chunk_done_name(next))) {
          std::string why;
          const auto wav = read_wav(session() / chunk_wav_name(next), why);
          EXPECT_TRUE(wav) << "chunk " << next << " when marked: " << why;
          marked.push_back(next);
          level_when_marked.push_back(wav ? wav->rms() : -1);
          if (!first_after_speech && played) first_after_speech = next + 2;
        }
        return first_after_speech && static_cast<std::int64_t>(marked.size()) > *first_after_speech;
      },
      40s);
  player.join();
  ASSERT_TRUE(enough) << read_text(stderr_path());
  const std::size_t quiet_index = static_cast<std::size_t>(*first_after_speech);
  EXPECT_GT(*std::max_element(level_when_marked.begin(), level_when_marked.end()), 0.01)
      << "the speech was recorded";
  EXPECT_LT(level_when_marked[quiet_index], 0.005) << "nothing was played then";

  EXPECT_EQ(stop_with_file(), 0);
  EXPECT_FALSE(fs::exists(session() / kStopFileName));
  // The microphone (here the same sink) heard the speech too: mixed in from
  // each chunk's own start, it leaves the quiet chunk quiet and the loud
  // ones loud.
  for (std::size_t index = 0; index < marked.size(); ++index) {
    const Wav merged = chunk(static_cast<std::int64_t>(index));
    if (level_when_marked[index] > 0.01) {
      EXPECT_GT(merged.rms(), 0.005) << index;
    }
    if (index > 0) {
      EXPECT_NEAR(merged.seconds(), 4.0, 0.5) << index;
    }
  }
  EXPECT_LT(chunk(static_cast<std::int64_t>(quiet_index)).rms(), 0.005);
  EXPECT_FALSE(fs::exists(session() / kMicRawFileName));
  for (const auto& entry : fs::directory_iterator(session())) {
    const std::string name = entry.path().filename().string();
    EXPECT_NE(name.rfind("merged-", 0), 0u) << name;
    if (name.rfind("chunk-", 0) == 0 && entry.path().extension() == ".wav") {
      fs::path marker = entry.path();
      EXPECT_TRUE(fs::exists(marker.replace_extension(".done"))) << name;
    }
  }

  const auto lines = messages();
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back(), "Recording stopped");
  EXPECT_TRUE(logged("Mic capture started (ffmpeg)"));
  EXPECT_TRUE(logged("System audio capture started"));
  EXPECT_TRUE(logged("Mic capture stopped"));
  EXPECT_TRUE(logged("Merged mic into chunk-000.wav"));
  EXPECT_TRUE(logged("Merged mic into chunk-001.wav"));
  // Every line: "[YYYY-MM-DDTHH:MM:SSZ] message".
  std::istringstream raw(read_text(stderr_path()));
  for (std::string line; std::getline(raw, line);) {
    ASSERT_GE(line.size(), 23u) << line;
    EXPECT_EQ(line[0], '[') << line;
    EXPECT_EQ(line.substr(20, 3), "Z] ") << line;
    EXPECT_EQ(line[11], 'T') << line;
  }
}

TEST_F(RecorderProcess, SilenceEndsTheRecordingByItself) {
  start({"--chunk-seconds", "5", "--silence-seconds", "2"});
  const auto status = recorder_->wait_for_exit(30s);
  ASSERT_EQ(status, 0) << read_text(stderr_path());
  EXPECT_TRUE(logged("2 seconds of silence \u2014 auto-stopping"));
  EXPECT_EQ(messages().back(), "Recording stopped");
  EXPECT_LT(chunk(0).rms(), 0.005);
  EXPECT_TRUE(fs::exists(session() / chunk_done_name(0)));
}

TEST_F(RecorderProcess, KilledRecorderLeavesReadableChunks) {
  start({"--chunk-seconds", "5"});
  ASSERT_TRUE(wait_for_audio_flow());
  pulse_->play(speech_);
  ASSERT_TRUE(wait_for_log("Started chunk 1"));
  ASSERT_TRUE(eventually(
      [&] {
        std::error_code ignored;
        return fs::file_size(session() / chunk_wav_name(1), ignored) > 16000;
      },
      10s));
  recorder_->signal(SIGKILL);
  ASSERT_EQ(recorder_->wait_for_exit(5s), 128 + SIGKILL);

  EXPECT_GT(chunk(0).seconds(), 2.0);
  EXPECT_TRUE(fs::exists(session() / chunk_done_name(0)));
  EXPECT_GT(chunk(1).seconds(), 0.4) << "the unfinished chunk holds what was written";
  EXPECT_FALSE(fs::exists(session() / chunk_done_name(1)));
  // The microphone's ffmpeg ends with its recorder instead of recording on;
  // its file stays for whoever looks at the session.
  const std::string mic = (session() / kMicRawFileName).string();
  EXPECT_TRUE(eventually([&] { return !running_with_argument(mic); }, 10s));
  EXPECT_TRUE(fs::exists(mic));
}

TEST_F(RecorderProcess, FullDiskStopsCleanlyAndKeepsFinishedChunks) {
  // No file may grow past about three seconds of audio: chunk 0 fills up.
  Launch limited;
  limited.file_size_limit = 100000;
  start({"--chunk-seconds", "10"}, limited);
  const auto status = recorder_->wait_for_exit(40s);
  ASSERT_EQ(status, 0) << read_text(stderr_path());
  EXPECT_TRUE(logged_prefix("ERROR: chunk writer failed: File too large"))
      << read_text(stderr_path());
  EXPECT_EQ(messages().back(), "Recording stopped");
  // What was written before the disk filled is kept, readable and marked.
  EXPECT_NEAR(chunk(0).seconds(), (100000 - 44) / 32000.0, 0.11);
  EXPECT_TRUE(fs::exists(session() / chunk_done_name(0)));
  EXPECT_FALSE(fs::exists(session() / chunk_wav_name(1)));
}

TEST_F(RecorderProcess, MissingOrFailingFfmpegLeavesSystemAudioOnly) {
  struct Case {
    const char* ffmpeg_script;  // nullptr: no ffmpeg at all
    const char* warning;
  };
  const Case cases[] = {
      {nullptr, "WARNING: mic capture failed: ffmpeg not found \u2014 system audio only"},
      {"#!/bin/sh\nexit 1\n",
       "WARNING: mic capture failed: ffmpeg exited with status 1 \u2014 system audio only"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.warning);
    TempDir tools;
    if (c.ffmpeg_script) {
      write_text(tools.path() / "ffmpeg", c.ffmpeg_script);
      fs::permissions(tools.path() / "ffmpeg", fs::perms::owner_all);
    }
    fs::remove_all(session());
    Launch launch;
    launch.path_env = tools.path().string();
    start({"--chunk-seconds", "30"}, launch);
    ASSERT_TRUE(wait_for_audio_flow());
    ASSERT_TRUE(wait_for_log(c.warning));
    pulse_->play(speech_);
    EXPECT_EQ(stop_with_file(), 0);
    EXPECT_TRUE(logged("No mic audio to merge"));
    EXPECT_GT(chunk(0).rms(), 0.01);
    EXPECT_TRUE(fs::exists(session() / chunk_done_name(0)));
  }
}

TEST_F(RecorderProcess, NoSoundServerRecordsTheMicrophoneAlone) {
  Launch launch;
  launch.extra_env = {"PULSE_SERVER=unix:" + (dir_.path() / "no-server").string()};
  start({}, launch);
  ASSERT_TRUE(eventually([&] { return logged_prefix("System audio capture failed: "); }, 15s))
      << read_text(stderr_path());
  EXPECT_NE(read_text(stderr_path()).find("\u2014 mic-only mode"), std::string::npos);
  EXPECT_EQ(stop_with_file(), 0);
  EXPECT_EQ(messages().back(), "Recording stopped");
  EXPECT_FALSE(fs::exists(session() / kMicRawFileName));
}

TEST_F(RecorderProcess, CommandLineAndSessionDirectory) {
  // No session directory: the usage line alone, exit 1, nothing created.
  {
    Program bare(Launch{{RECORDER_BINARY}, stderr_path(), std::nullopt, std::nullopt});
    EXPECT_EQ(bare.wait_for_exit(10s), 1);
    const std::string text = read_text(stderr_path());
    EXPECT_EQ(messages(), std::vector<std::string>{"Usage: HalvoraRecorder <session-dir>"});
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 1);
  }
  {
    Program bad(Launch{{RECORDER_BINARY, session().string(), "--chunk-seconds", "soon"},
                       stderr_path(),
                       std::nullopt,
                       std::nullopt});
    EXPECT_EQ(bad.wait_for_exit(10s), 1);
    EXPECT_TRUE(logged("Usage: HalvoraRecorder <session-dir>"));
    EXPECT_FALSE(fs::exists(session()));
  }
  // Missing parents are created.
  const fs::path nested = session() / "a" / "b";
  {
    Program deep(
        Launch{{RECORDER_BINARY, nested.string()}, stderr_path(), std::nullopt, std::nullopt});
    ASSERT_TRUE(wait_for_log("Started chunk 0"));
    EXPECT_TRUE(fs::is_directory(nested));
    write_text(nested / kStopFileName, "");
    EXPECT_EQ(deep.wait_for_exit(30s), 0);
    EXPECT_TRUE(fs::exists(nested / chunk_done_name(0)));
  }
  // A directory that cannot be created: said so, and the recorder ends by
  // itself once it cannot write its first chunk.
  write_text(dir_.path() / "plain-file", "x");
  const fs::path impossible = dir_.path() / "plain-file" / "session";
  Program blocked(
      Launch{{RECORDER_BINARY, impossible.string()}, stderr_path(), std::nullopt, std::nullopt});
  EXPECT_EQ(blocked.wait_for_exit(30s), 0) << read_text(stderr_path());
  EXPECT_TRUE(logged_prefix("ERROR: cannot create session directory " + impossible.string()));
  EXPECT_TRUE(logged_prefix("ERROR: chunk writer failed: Not a directory"));
  EXPECT_EQ(messages().back(), "Recording stopped");
}

}  // namespace
}  // namespace recorder
