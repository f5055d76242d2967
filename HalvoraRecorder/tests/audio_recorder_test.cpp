#include "core/audio_recorder.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <mutex>

#include "core/session_dir.hpp"
#include "support/processes.hpp"
#include "support/wav_reader.hpp"

namespace recorder {
namespace {

using namespace recorder::testing;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

class ManualClock final : public Clock {
 public:
  Instant now() const override {
    std::lock_guard lock(mutex_);
    return now_;
  }
  void advance(double seconds) {
    std::lock_guard lock(mutex_);
    now_ += std::chrono::duration_cast<std::chrono::system_clock::duration>(
        std::chrono::duration<double>(seconds));
  }

 private:
  mutable std::mutex mutex_;
  Instant now_ = std::chrono::system_clock::from_time_t(1775512755);
};

class LogCapture {
 public:
  LogSink sink() {
    return [this](std::string_view message) {
      std::lock_guard lock(mutex_);
      lines_.emplace_back(message);
    };
  }
  std::vector<std::string> lines() const {
    std::lock_guard lock(mutex_);
    return lines_;
  }
  bool has(const std::string& line) const {
    const auto all = lines();
    return std::find(all.begin(), all.end(), line) != all.end();
  }
  bool wait_for(const std::string& line) const {
    return eventually([&] { return has(line); }, 10s);
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> lines_;
};

// System audio fed by the test; nothing arrives on its own.
class FakeCapture final : public SystemCapture {
 public:
  explicit FakeCapture(std::optional<std::string> failure) : failure_(std::move(failure)) {}
  std::optional<std::string> start(OnAudio, OnStreamError) override { return failure_; }
  void stop() override {}

 private:
  std::optional<std::string> failure_;
};

Backend fake_backend(std::optional<std::string> capture_failure = std::nullopt) {
  return Backend{[capture_failure] { return std::make_unique<FakeCapture>(capture_failure); },
                 {"-f", "test", "-i", "default"},
                 {},
                 nullptr};
}

std::vector<std::byte> block(double seconds, std::int16_t level) {
  std::vector<std::byte> bytes(static_cast<std::size_t>(seconds * kSampleRate) * 2);
  for (std::size_t i = 0; i < bytes.size(); i += 2) {
    const auto raw = static_cast<std::uint16_t>(i % 4 == 0 ? level : -level);
    bytes[i] = static_cast<std::byte>(raw & 0xFF);
    bytes[i + 1] = static_cast<std::byte>(raw >> 8);
  }
  return bytes;
}

// Feeds `seconds` of system audio in 100 ms buffers, moving the clock along.
void feed(AudioRecorder& recorder, ManualClock& clock, double seconds, std::int16_t level,
          const std::function<void()>& after_each = {}) {
  const auto buffer = block(0.1, level);
  for (int i = 0; i < static_cast<int>(seconds * 10 + 0.5); ++i) {
    clock.advance(0.1);
    recorder.on_audio(buffer);
    if (after_each) after_each();
  }
}

struct Session {
  Session() { fs::create_directories(path); }

  // A started recorder, once its system capture is up (or has failed).
  std::unique_ptr<AudioRecorder> start(RecorderSettings settings,
                                       std::optional<fs::path> ffmpeg = std::nullopt,
                                       std::optional<std::string> capture_failure = std::nullopt) {
    auto recorder = std::make_unique<AudioRecorder>(path, settings, fake_backend(capture_failure),
                                                    std::move(ffmpeg), clock, log.sink());
    recorder->start();
    EXPECT_TRUE(log.wait_for(capture_failure ? "System audio capture failed: " + *capture_failure +
                                                   " \u2014 mic-only mode"
                                             : "Started chunk 0"));
    return recorder;
  }

  TempDir dir;
  const fs::path path = dir.path() / "session";
  ManualClock clock;
  LogCapture log;
};

TEST(AudioRecorder, RotatesChunksAndMarksEachOnlyOnceItsWavIsComplete) {
  Session s;
  auto recorder = s.start({5, 300});

  // A marker that exists must belong to a WAV that is whole at that moment.
  std::vector<std::int64_t> marked;
  const auto check_markers = [&] {
    for (std::int64_t index = 0; index < 4; ++index) {
      if (std::count(marked.begin(), marked.end(), index) != 0) continue;
      if (!fs::exists(s.path / chunk_done_name(index))) continue;
      std::string why;
      const auto wav = read_wav(s.path / chunk_wav_name(index), why);
      ASSERT_TRUE(wav) << why;
      EXPECT_NEAR(wav->seconds(), 5.0, 0.11) << index;
      marked.push_back(index);
    }
  };
  feed(*recorder, s.clock, 12, 3000, check_markers);
  EXPECT_EQ(marked, (std::vector<std::int64_t>{0, 1}));
  EXPECT_FALSE(fs::exists(s.path / chunk_done_name(2)));

  recorder->stop();
  EXPECT_TRUE(fs::exists(s.path / chunk_done_name(2)));
  std::string why;
  const auto last = read_wav(s.path / chunk_wav_name(2), why);
  ASSERT_TRUE(last) << why;
  EXPECT_NEAR(last->seconds(), 2.0, 0.11);
  EXPECT_NEAR(last->rms(), 3000 / 32768.0, 1e-4);
  EXPECT_FALSE(fs::exists(s.path / chunk_wav_name(3)));

  const std::vector<std::string> expected{
      "WARNING: mic capture failed: ffmpeg not found \u2014 system audio only",
      "System audio capture started",
      "Started chunk 0",
      "Finalized chunk 0",
      "Started chunk 1",
      "Finalized chunk 1",
      "Started chunk 2",
      "Finalized chunk 2",
      "No mic audio to merge",
      "Recording stopped"};
  EXPECT_EQ(s.log.lines(), expected);

  recorder->stop();  // a second stop changes nothing
  EXPECT_EQ(s.log.lines().size(), expected.size());
  feed(*recorder, s.clock, 1, 3000);
  EXPECT_NEAR(read_wav(s.path / chunk_wav_name(2), why)->seconds(), 2.0, 0.11)
      << "no buffer reaches a finalized chunk";
}

TEST(AudioRecorder, OnlyLoudSystemAudioHoldsOffTheSilenceStop) {
  Session s;
  auto recorder = s.start({300, 3});
  feed(*recorder, s.clock, 2, 3000);
  EXPECT_FALSE(recorder->check_silence());
  // 163 is just under the threshold: as quiet as digital silence.
  feed(*recorder, s.clock, 2.9, 163);
  EXPECT_FALSE(recorder->check_silence());
  feed(*recorder, s.clock, 0.2, 163);
  EXPECT_TRUE(recorder->check_silence());
  EXPECT_TRUE(s.log.has("3 seconds of silence \u2014 auto-stopping"));
  recorder->stop();
}

TEST(AudioRecorder, WithoutSystemAudioTheSilenceClockRunsFromStart) {
  Session s;
  auto recorder = s.start({5, 300}, std::nullopt, "no sound server");
  feed(*recorder, s.clock, 299.9, 20000);  // buffers of a failed capture count for nothing
  EXPECT_FALSE(recorder->check_silence());
  s.clock.advance(0.1);
  EXPECT_TRUE(recorder->check_silence());
  recorder->stop();
  EXPECT_FALSE(fs::exists(s.path / chunk_wav_name(0)));
}

TEST(AudioRecorder, UnwritableSessionDirMidRecordingStopsAndKeepsFinishedChunks) {
  Session s;
  const fs::path& session = s.path;
  const fs::path moved = s.dir.path() / "moved";
  auto recorder = s.start({5, 300}, std::nullopt);
  feed(*recorder, s.clock, 6, 3000);
  EXPECT_FALSE(recorder->wait_for_stop_request(0ms));

  // The folder goes away under the recorder; a file takes its name. Chunk 1
  // is open and still written; chunk 2 cannot be created.
  fs::rename(session, moved);
  write_text(session, "not a folder");
  feed(*recorder, s.clock, 4, 3000);
  EXPECT_TRUE(recorder->wait_for_stop_request(0ms));
  const auto lines = s.log.lines();
  ASSERT_TRUE(std::any_of(lines.begin(), lines.end(), [](const std::string& line) {
    return line.rfind("ERROR: chunk writer failed: Not a directory", 0) == 0;
  }));
  recorder->stop();
  EXPECT_EQ(s.log.lines().back(), "Recording stopped");

  std::string why;
  const auto kept = read_wav(moved / chunk_wav_name(0), why);
  ASSERT_TRUE(kept) << why;
  EXPECT_NEAR(kept->seconds(), 5.0, 0.11);
  EXPECT_TRUE(fs::exists(moved / chunk_done_name(0)));
  const auto open_one = read_wav(moved / chunk_wav_name(1), why);
  ASSERT_TRUE(open_one) << why;
  EXPECT_NEAR(open_one->seconds(), 5.0, 0.11);
}

// ffmpeg for the microphone copies a prepared recording and waits for Ctrl-C;
// for a merge it is the real ffmpeg, unless the chunk is named in
// FAIL_MERGE_OF.
fs::path fake_ffmpeg(const fs::path& dir, const fs::path& mic_fixture,
                     const std::string& fail_merge_of) {
  const fs::path program = dir / "ffmpeg";
  write_text(program,
             "#!/bin/sh\n"
             "case \"$*\" in\n"
             "  *filter_complex*)\n"
             "    case \"$*\" in *'" +
                 fail_merge_of + "'*) [ -n '" + fail_merge_of +
                 "' ] && exit 1;; esac\n"
                 "    exec ffmpeg \"$@\";;\n"
                 "esac\n"
                 "for last in \"$@\"; do :; done\n"
                 "cp '" +
                 mic_fixture.string() +
                 "' \"$last\"\n"
                 "trap 'exit 0' INT\n"
                 "while :; do sleep 0.05; done\n");
  fs::permissions(program, fs::perms::owner_all);
  return program;
}

TEST(AudioRecorder, EachChunkHearsTheMicrophoneFromItsOwnStart) {
  Session s;
  const fs::path& session = s.path;
  // The user speaks only after five seconds, and the microphone stops
  // three seconds later, before the last chunk does.
  std::vector<std::int16_t> mic = silence(5);
  const auto speech = tone(3, 0.5);
  mic.insert(mic.end(), speech.begin(), speech.end());
  write_wav(s.dir.path() / "mic-fixture.wav", mic);
  const fs::path ffmpeg = fake_ffmpeg(s.dir.path(), s.dir.path() / "mic-fixture.wav", "");

  auto recorder = s.start({5, 300}, ffmpeg);
  feed(*recorder, s.clock, 9.9, 0);
  recorder->stop();

  std::string why;
  const auto first = read_wav(session / chunk_wav_name(0), why);
  ASSERT_TRUE(first) << why;
  const auto second = read_wav(session / chunk_wav_name(1), why);
  ASSERT_TRUE(second) << why;
  EXPECT_NEAR(first->seconds(), 5.0, 0.11);
  EXPECT_NEAR(second->seconds(), 4.9, 0.11) << "a chunk keeps its length";
  EXPECT_LT(first->rms(0.2, 4.8), 0.01) << "the microphone's silence belongs to chunk 0";
  EXPECT_GT(second->rms(0.2, 2.8), 0.1) << "the microphone's speech belongs to chunk 1";
  EXPECT_TRUE(s.log.has("Merged mic into chunk-000.wav"));
  EXPECT_TRUE(s.log.has("Merged mic into chunk-001.wav"));
  EXPECT_TRUE(fs::exists(session / chunk_done_name(0)));
  EXPECT_TRUE(fs::exists(session / chunk_done_name(1)));
  EXPECT_FALSE(fs::exists(session / kMicRawFileName));
  for (const auto& entry : fs::directory_iterator(session)) {
    EXPECT_NE(entry.path().filename().string().rfind("merged-", 0), 0u) << entry.path();
  }
}

TEST(AudioRecorder, FailedMergeKeepsThatChunkAndMergesTheRest) {
  Session s;
  write_wav(s.dir.path() / "mic-fixture.wav", tone(10, 0.5));
  const fs::path ffmpeg =
      fake_ffmpeg(s.dir.path(), s.dir.path() / "mic-fixture.wav", "chunk-000.wav");
  const fs::path& session = s.path;
  auto recorder = s.start({5, 300}, ffmpeg);
  feed(*recorder, s.clock, 9.9, 0);
  recorder->stop();

  EXPECT_TRUE(s.log.has("Merge failed for chunk-000.wav, keeping system-only"));
  EXPECT_TRUE(s.log.has("Merged mic into chunk-001.wav"));
  std::string why;
  EXPECT_EQ(read_wav(session / chunk_wav_name(0), why)->rms(), 0.0);
  EXPECT_GT(read_wav(session / chunk_wav_name(1), why)->rms(), 0.1);
  EXPECT_FALSE(fs::exists(session / merged_name(chunk_wav_name(0))));
  EXPECT_FALSE(fs::exists(session / kMicRawFileName));
}

TEST(AudioRecorder, MicrophoneAloneBecomesChunkZero) {
  Session s;
  write_wav(s.dir.path() / "mic-fixture.wav", tone(3, 0.5));
  const fs::path ffmpeg = fake_ffmpeg(s.dir.path(), s.dir.path() / "mic-fixture.wav", "");
  auto recorder = s.start({5, 300}, ffmpeg, "refused");
  ASSERT_TRUE(eventually([&] { return fs::exists(s.path / kMicRawFileName); }, 10s));
  recorder->stop();
  EXPECT_TRUE(s.log.has("Mic capture stopped"));
  EXPECT_TRUE(s.log.has("No system audio, using mic-only as chunk-000"));
  std::string why;
  const auto chunk = read_wav(s.path / chunk_wav_name(0), why);
  ASSERT_TRUE(chunk) << why;
  EXPECT_NEAR(chunk->seconds(), 3.0, 0.01);
  EXPECT_TRUE(fs::exists(s.path / chunk_done_name(0)));
  EXPECT_FALSE(fs::exists(s.path / kMicRawFileName));
}

TEST(AudioRecorder, MicrophoneThatEndsAtOnceIsReportedAndLeavesSystemAudioAlone) {
  Session s;
  const fs::path ffmpeg = s.dir.path() / "ffmpeg";
  write_text(ffmpeg, "#!/bin/sh\nexit 1\n");
  fs::permissions(ffmpeg, fs::perms::owner_all);
  const fs::path& session = s.path;
  auto recorder = s.start({5, 300}, ffmpeg);
  EXPECT_TRUE(s.log.has("Mic capture started (ffmpeg)"));
  const std::string warning =
      "WARNING: mic capture failed: ffmpeg exited with status 1 \u2014 system audio only";
  ASSERT_TRUE(eventually(
      [&] {
        recorder->check_mic();
        return s.log.has(warning);
      },
      10s));
  feed(*recorder, s.clock, 1, 3000);
  recorder->check_mic();
  recorder->stop();
  const auto lines = s.log.lines();
  EXPECT_EQ(std::count(lines.begin(), lines.end(), warning), 1);
  EXPECT_TRUE(s.log.has("No mic audio to merge"));
  EXPECT_FALSE(s.log.has("Mic capture stopped"));
  std::string why;
  const auto chunk = read_wav(session / chunk_wav_name(0), why);
  ASSERT_TRUE(chunk) << why;
  EXPECT_NEAR(chunk->rms(), 3000 / 32768.0, 1e-4);
}

}  // namespace
}  // namespace recorder
