#include "halvora/platform/rotating_log_file.hpp"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/temp_dir.hpp"

namespace halvora {
namespace {

namespace fs = std::filesystem;
using testing::read_text;

unsigned mode_of(const fs::path& path) {
  return static_cast<unsigned>(fs::status(path).permissions()) & 0777u;
}

std::vector<std::string> lines_of(const fs::path& path) {
  std::vector<std::string> lines;
  std::istringstream in(fs::exists(path) ? read_text(path) : "");
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// Sets the process umask for the life of the object.
class ScopedUmask {
 public:
  explicit ScopedUmask(mode_t mask) : saved_(::umask(mask)) {}
  ~ScopedUmask() { ::umask(saved_); }
  ScopedUmask(const ScopedUmask&) = delete;
  ScopedUmask& operator=(const ScopedUmask&) = delete;

 private:
  mode_t saved_;
};

class RotatingLogFileTest : public ::testing::Test {
 protected:
  fs::path log() const { return dir_ / "halvora.log"; }
  fs::path old(int index) const { return RotatingLogFile::rotated_name(log(), index); }

  RotatingLogFile open(LogRotation rotation) {
    Result<RotatingLogFile> file = RotatingLogFile::open(log(), rotation);
    EXPECT_TRUE(file) << file.error().message;
    return std::move(file).value();
  }

  testing::TempDir dir_;
};

TEST_F(RotatingLogFileTest, RotatesBySizeKeepingThreeOldFilesAllPrivateWhateverTheUmask) {
  // Ten-byte lines, at most three to a file.
  for (const mode_t mask : {mode_t{0}, mode_t{022}, mode_t{0277}}) {
    SCOPED_TRACE("umask " + std::to_string(mask));
    for (const auto& entry : fs::directory_iterator(dir_.path())) fs::remove(entry.path());
    const ScopedUmask umask(mask);
    RotatingLogFile file = open({.max_bytes = 30, .old_files = 3});
    for (int i = 0; i < 14; ++i) {
      char line[16];
      std::snprintf(line, sizeof line, "line %04d\n", i);
      ASSERT_TRUE(file.append(line));
    }
    EXPECT_EQ((std::vector<std::string>{"line 0012", "line 0013"}), lines_of(log()));
    EXPECT_EQ((std::vector<std::string>{"line 0009", "line 0010", "line 0011"}), lines_of(old(1)));
    EXPECT_EQ((std::vector<std::string>{"line 0006", "line 0007", "line 0008"}), lines_of(old(2)));
    EXPECT_EQ((std::vector<std::string>{"line 0003", "line 0004", "line 0005"}), lines_of(old(3)));
    EXPECT_FALSE(fs::exists(old(4)));  // lines 0-2 went with the oldest file
    for (const fs::path& path : {log(), old(1), old(2), old(3)}) {
      EXPECT_EQ(0600u, mode_of(path)) << path;
    }
  }
}

TEST_F(RotatingLogFileTest, ALineLongerThanTheLimitIsWrittenWholeInAFileOfItsOwn) {
  RotatingLogFile file = open({.max_bytes = 10, .old_files = 1});
  const std::string long_line = std::string(25, 'x') + "\n";
  ASSERT_TRUE(file.append("short\n"));
  ASSERT_TRUE(file.append(long_line));
  ASSERT_TRUE(file.append("next\n"));
  EXPECT_EQ(long_line, read_text(old(1)));
  EXPECT_EQ("next\n", read_text(log()));
}

TEST_F(RotatingLogFileTest, WritersOfOneLogShareItsRotation) {
  // Two objects on one path stand for two processes appending to the log.
  RotatingLogFile monitor = open({.max_bytes = 20, .old_files = 3});
  RotatingLogFile web = open({.max_bytes = 20, .old_files = 3});
  ASSERT_TRUE(monitor.append("monitor 1\n"));
  ASSERT_TRUE(web.append("web     1\n"));
  // Full: the monitor rotates; the web process, whose file has moved, follows
  // to the new one instead of rotating again or writing into the old one.
  ASSERT_TRUE(monitor.append("monitor 2\n"));
  ASSERT_TRUE(web.append("web     2\n"));
  EXPECT_EQ((std::vector<std::string>{"monitor 1", "web     1"}), lines_of(old(1)));
  EXPECT_EQ((std::vector<std::string>{"monitor 2", "web     2"}), lines_of(log()));
  EXPECT_FALSE(fs::exists(old(2)));

  // A log removed by hand is started again by the next line.
  fs::remove(log());
  ASSERT_TRUE(web.append("web     3\n"));
  EXPECT_EQ((std::vector<std::string>{"web     3"}), lines_of(log()));
  EXPECT_EQ(0600u, mode_of(log()));
}

}  // namespace
}  // namespace halvora
