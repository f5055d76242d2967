#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <cstring>
#include <variant>

#include "core/ffmpeg.hpp"
#include "core/level.hpp"
#include "core/log.hpp"
#include "core/options.hpp"
#include "core/session_dir.hpp"
#include "core/wav_file.hpp"
#include "support/processes.hpp"
#include "support/wav_reader.hpp"

namespace recorder {
namespace {

using namespace recorder::testing;
namespace fs = std::filesystem;

TEST(RecorderSessionDir, ChunkNamesGrowPastThreeDigits) {
  const std::pair<std::int64_t, const char*> cases[] = {{0, "chunk-000"},
                                                        {9, "chunk-009"},
                                                        {10, "chunk-010"},
                                                        {999, "chunk-999"},
                                                        {1000, "chunk-1000"}};
  for (const auto& [index, stem] : cases) {
    EXPECT_EQ(chunk_wav_name(index), std::string(stem) + ".wav");
    EXPECT_EQ(chunk_done_name(index), std::string(stem) + ".done");
  }
  EXPECT_EQ(merged_name("chunk-002.wav"), "merged-chunk-002.wav");
}

TEST(RecorderLog, LineHasUtcTimeInBracketsAndKeepsUtf8) {
  const auto when = std::chrono::system_clock::from_time_t(1775512755);  // 2026-04-06T21:59:15Z
  EXPECT_EQ(format_log_line(when, "Recording stopped"),
            "[2026-04-06T21:59:15Z] Recording stopped\n");
  EXPECT_EQ(format_log_line(when, "a \u2014 b"), "[2026-04-06T21:59:15Z] a \xE2\x80\x94 b\n");
}

std::vector<std::byte> constant_samples(std::int16_t value, std::size_t count) {
  std::vector<std::byte> bytes;
  for (std::size_t i = 0; i < count; ++i) {
    const auto raw = static_cast<std::uint16_t>(value);
    bytes.push_back(static_cast<std::byte>(raw & 0xFF));
    bytes.push_back(static_cast<std::byte>(raw >> 8));
  }
  return bytes;
}

TEST(RecorderLevel, RmsOfLittleEndianSamplesAgainstTheThreshold) {
  struct Case {
    std::vector<std::byte> bytes;
    double rms;
    bool loud;
  };
  // 164/32768 is just above 0.005, 163/32768 just below.
  std::vector<std::byte> odd = constant_samples(-16384, 4);
  odd.push_back(std::byte{0x7F});
  const Case cases[] = {
      {constant_samples(0, 1600), 0.0, false},
      {{}, 0.0, false},
      {{std::byte{0x12}}, 0.0, false},
      {constant_samples(164, 100), 164 / 32768.0, true},
      {constant_samples(163, 100), 163 / 32768.0, false},
      {constant_samples(-32768, 10), 1.0, true},
      {odd, 0.5, true},  // the odd byte is not a sample
  };
  for (const Case& c : cases) {
    EXPECT_NEAR(rms_s16le(c.bytes), c.rms, 1e-7);
    EXPECT_EQ(is_loud(rms_s16le(c.bytes)), c.loud) << c.rms;
  }
  EXPECT_FALSE(is_loud(0.005f)) << "exactly the threshold is not loud";
}

TEST(RecorderWavFile, FileIsReadableAfterEveryAppendWithoutClosing) {
  TempDir dir;
  const fs::path path = dir.path() / "chunk-000.wav";
  std::string error;
  auto file = WavFile::create(path, error);
  ASSERT_TRUE(file) << error;

  std::string why;
  auto empty = read_wav(path, why);
  ASSERT_TRUE(empty) << why;
  EXPECT_TRUE(empty->samples.empty());

  // Blocks of odd length split samples across appends.
  const std::vector<std::byte> all = constant_samples(1000, 9);
  std::vector<std::int16_t> expected;
  std::size_t offset = 0;
  for (const std::size_t length : {3u, 4u, 1u, 5u, 5u}) {
    ASSERT_FALSE(file->append(std::span(all).subspan(offset, length)));
    offset += length;
    auto wav = read_wav(path, why);
    ASSERT_TRUE(wav) << "after " << offset << " bytes: " << why;
    EXPECT_EQ(wav->format, 1);
    EXPECT_EQ(wav->channels, 1);
    EXPECT_EQ(wav->sample_rate, 16000u);
    EXPECT_EQ(wav->bits, 16);
    EXPECT_EQ(wav->samples, std::vector<std::int16_t>(offset / 2, 1000)) << offset;
    EXPECT_EQ(fs::file_size(path), kWavHeaderBytes + offset / 2 * 2) << offset;
  }
  file->close();
  EXPECT_TRUE(file->append(all)) << "a closed chunk takes no samples";
}

TEST(RecorderWavFile, CreateReportsTheReasonAndPath) {
  TempDir dir;
  write_text(dir.path() / "file", "x");
  std::string error;
  EXPECT_FALSE(WavFile::create(dir.path() / "file" / "chunk-000.wav", error));
  EXPECT_NE(error.find("Not a directory"), std::string::npos) << error;
  EXPECT_NE(error.find("chunk-000.wav"), std::string::npos) << error;
}

TEST(RecorderOptions, SessionDirAndShortenedIntervals) {
  struct Case {
    std::vector<std::string> args;
    std::string dir;  // empty: a usage error
    double chunk, silence;
    std::string problem;
  };
  const Case cases[] = {
      {{"rec"}, "", 0, 0, ""},
      {{"rec", "--chunk-seconds", "5"}, "", 0, 0, ""},
      {{"rec", "s"}, "s", 300, 300, ""},
      {{"rec", "s", "extra", "more"}, "s", 300, 300, ""},
      {{"rec", "--chunk-seconds", "5", "s", "--silence-seconds", "2"}, "s", 5, 2, ""},
      {{"rec", "s", "--chunk-seconds"}, "", 0, 0, "--chunk-seconds"},
      {{"rec", "s", "--chunk-seconds", "0"}, "", 0, 0, "--chunk-seconds"},
      {{"rec", "s", "--silence-seconds", "2.5"}, "", 0, 0, "--silence-seconds"},
      {{"rec", "s", "--silence-seconds", "-3"}, "", 0, 0, "--silence-seconds"},
      {{"rec", "s", "--chunk-seconds", "86401"}, "", 0, 0, "--chunk-seconds"},
  };
  for (const Case& c : cases) {
    const auto parsed = parse_command_line(c.args);
    if (c.dir.empty()) {
      ASSERT_TRUE(std::holds_alternative<UsageError>(parsed)) << c.args.size();
      const std::string& problem = std::get<UsageError>(parsed).problem;
      if (c.problem.empty()) {
        EXPECT_TRUE(problem.empty()) << problem;
      } else {
        EXPECT_NE(problem.find(c.problem), std::string::npos) << problem;
      }
      continue;
    }
    ASSERT_TRUE(std::holds_alternative<Options>(parsed));
    const Options& options = std::get<Options>(parsed);
    EXPECT_EQ(options.session_dir, c.dir);
    EXPECT_EQ(options.settings.chunk_seconds, c.chunk);
    EXPECT_EQ(options.settings.silence_seconds, c.silence);
  }
}

TEST(RecorderOptions, SilenceMessageNamesTheLimit) {
  EXPECT_EQ(silence_message(300), "5 minutes of silence \u2014 auto-stopping");
  EXPECT_EQ(silence_message(60), "1 minute of silence \u2014 auto-stopping");
  EXPECT_EQ(silence_message(2), "2 seconds of silence \u2014 auto-stopping");
  EXPECT_EQ(silence_message(1), "1 second of silence \u2014 auto-stopping");
}

TEST(RecorderFfmpeg, PreferredLocationThenPathInOrder) {
  TempDir dir;
  const auto make = [&](const std::string& folder, bool executable) {
    fs::create_directories(dir.path() / folder);
    const fs::path program = dir.path() / folder / "ffmpeg";
    write_text(program, "#!/bin/sh\n");
    fs::permissions(program, executable ? fs::perms::owner_all : fs::perms::owner_read);
    return program;
  };
  const fs::path plain = make("plain", false);
  const fs::path first = make("first", true);
  const fs::path second = make("second", true);
  const fs::path brew = make("brew", true);
  const std::string path_list = ":" + (dir.path() / "none").string() + ":" +
                                plain.parent_path().string() + ":" + first.parent_path().string() +
                                ":" + second.parent_path().string();
  EXPECT_EQ(find_ffmpeg(path_list, {}), first);
  EXPECT_EQ(find_ffmpeg(path_list, {dir.path() / "missing" / "ffmpeg", brew}), brew);
  EXPECT_EQ(find_ffmpeg(plain.parent_path().string(), {}), std::nullopt);
  EXPECT_EQ(find_ffmpeg("", {}), std::nullopt);
}

}  // namespace
}  // namespace recorder
