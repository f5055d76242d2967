#include "halvora/platform/files.hpp"

#include <fnmatch.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/resource.h>

#include <set>
#include <sstream>
#include <thread>
#include <vector>

#include "tests/support/temp_dir.hpp"

namespace halvora {
namespace {

std::vector<std::string> names_in(const std::filesystem::path& folder) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) {
    names.push_back(entry.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

// Limits the size of files this process writes; beyond it a write fails with
// EFBIG, even for root.
class ScopedFileSizeLimit {
 public:
  explicit ScopedFileSizeLimit(rlim_t bytes) {
    ::getrlimit(RLIMIT_FSIZE, &old_limit_);
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    ::sigaction(SIGXFSZ, &ignore, &old_action_);
    rlimit limit = old_limit_;
    limit.rlim_cur = bytes;
    ::setrlimit(RLIMIT_FSIZE, &limit);
  }
  ~ScopedFileSizeLimit() {
    ::setrlimit(RLIMIT_FSIZE, &old_limit_);
    ::sigaction(SIGXFSZ, &old_action_, nullptr);
  }
  ScopedFileSizeLimit(const ScopedFileSizeLimit&) = delete;
  ScopedFileSizeLimit& operator=(const ScopedFileSizeLimit&) = delete;

 private:
  rlimit old_limit_{};
  struct sigaction old_action_ {};
};

class FilesTest : public ::testing::Test {
 protected:
  testing::TempDir dir_;
};

TEST_F(FilesTest, WriteFileAtomicReplacesContentAndCreatesFolders) {
  const std::filesystem::path path = dir_ / "a/b/state.json";
  ASSERT_TRUE(write_file_atomic(path, "first"));
  ASSERT_TRUE(write_file_atomic(path, "second"));
  EXPECT_EQ("second", testing::read_text(path));
  EXPECT_EQ(std::vector<std::string>{"state.json"}, names_in(dir_ / "a/b"));
}

TEST_F(FilesTest, WriteFileAtomicFailureKeepsOldContentAndRemovesTemporary) {
  const std::filesystem::path path = dir_ / "state.json";
  testing::write_text(path, "old");
  std::error_code ec;
  {
    const ScopedFileSizeLimit limit(16);
    ec = write_file_atomic(path, std::string(4096, 'n')).code();
  }
  EXPECT_EQ(std::errc::file_too_large, ec);
  EXPECT_EQ("old", testing::read_text(path));
  EXPECT_EQ(std::vector<std::string>{"state.json"}, names_in(dir_.path()));
}

TEST_F(FilesTest, WriteFileAtomicReportsTargetsItCannotReplace) {
  std::filesystem::create_directories(dir_ / "folder/inside");
  testing::write_text(dir_ / "file", "kept");
  const std::filesystem::path targets[] = {dir_ / "folder", dir_ / "file/state.json"};
  for (const std::filesystem::path& target : targets) {
    EXPECT_FALSE(write_file_atomic(target, "new")) << target;
  }
  EXPECT_EQ(std::vector<std::string>{"inside"}, names_in(dir_ / "folder"));
  EXPECT_EQ("kept", testing::read_text(dir_ / "file"));
  EXPECT_EQ((std::vector<std::string>{"file", "folder"}), names_in(dir_.path()));
}

TEST_F(FilesTest, WriteFileAtomicKeepsThePermissionBitsOfTheFileItReplaces) {
  namespace fs = std::filesystem;
  const mode_t old_mask = ::umask(022);
  // A read-only file is replaced too: the folder, not the file, decides.
  for (const fs::perms mode : {fs::perms(0600), fs::perms(0640), fs::perms(0755), fs::perms(0444)}) {
    const fs::path path = dir_ / ("state" + std::to_string(static_cast<int>(mode)));
    testing::write_text(path, "old");
    fs::permissions(path, mode);
    EXPECT_TRUE(write_file_atomic(path, "new"));
    EXPECT_EQ("new", testing::read_text(path));
    EXPECT_EQ(mode, fs::status(path).permissions() & fs::perms::all) << path;
  }
  EXPECT_TRUE(write_file_atomic(dir_ / "fresh", "new"));
  EXPECT_EQ(fs::perms(0644), fs::status(dir_ / "fresh").permissions() & fs::perms::all);
  ::umask(old_mask);
}

TEST(AtomicTempName, RecognisesOnlyTheTemporaryFilesOwnShape) {
  struct Case {
    const char* name;
    bool temporary;
  } cases[] = {
      {".ada.md.tmp.4242.0", true},  {".a.tmp.1.17", true},
      {".x.tmp.2.3.tmp.4.5", true},  {"ada.md.tmp.4242.0", false},
      {".tmp.4242.0", false},        {".ada.md.tmp.4242", false},
      {".ada.md.tmp.42a.0", false},  {".ada.md.tmp..0", false},
      {".ada.md.tmp.4242.", false},  {".ada.md.TMP.4242.0", false},
      {".notes.tmp", false},         {"", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.temporary, is_atomic_temp_name(c.name)) << c.name;
    // What the recogniser accepts, the ignore pattern covers.
    if (c.temporary) {
      EXPECT_EQ(0, ::fnmatch(std::string(kAtomicTempGlob).c_str(), c.name, 0)) << c.name;
    }
  }
}

TEST_F(FilesTest, AppendLineKeepsLinesWhole) {
  struct Case {
    std::optional<std::string> before;  // nullopt: no file yet
    std::string line;
    std::string after;
  };
  const Case cases[] = {
      {std::nullopt, "a", "a\n"}, {"", "a", "a\n"},
      {"x\n", "a", "x\na\n"},     {"x\n", "a\n", "x\na\n"},
      {"x\n", "", "x\n\n"},       {"torn", "a", "torn\na\n"},  // the torn line stays separate
  };
  int n = 0;
  for (const Case& c : cases) {
    const std::filesystem::path path = dir_ / ("log" + std::to_string(n++));
    if (c.before) testing::write_text(path, *c.before);
    EXPECT_TRUE(append_line(path, c.line));
    EXPECT_EQ(c.after, testing::read_text(path)) << "before: " << c.before.value_or("<none>");
  }
}

TEST_F(FilesTest, AppendLineDoesNotCreateTheFolder) {
  EXPECT_EQ(std::errc::no_such_file_or_directory, append_line(dir_ / "missing/log", "a").code());
  EXPECT_FALSE(std::filesystem::exists(dir_ / "missing"));
}

TEST_F(FilesTest, ConcurrentAppendersNeverInterleaveLines) {
  const std::filesystem::path path = dir_ / "log";
  constexpr int kThreads = 8;
  constexpr int kLines = 200;
  // Long lines, so a split write would show.
  const auto line_for = [](int thread, int i) {
    return std::to_string(thread) + ":" + std::to_string(i) + ":" +
           std::string(static_cast<std::size_t>(1000 + 37 * i), static_cast<char>('a' + thread));
  };
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kLines; ++i) EXPECT_TRUE(append_line(path, line_for(t, i)));
    });
  }
  for (std::thread& thread : threads) thread.join();

  std::set<std::string> expected;
  for (int t = 0; t < kThreads; ++t) {
    for (int i = 0; i < kLines; ++i) expected.insert(line_for(t, i));
  }
  std::istringstream in(testing::read_text(path));
  std::multiset<std::string> seen;
  for (std::string line; std::getline(in, line);) seen.insert(line);
  EXPECT_EQ(std::multiset<std::string>(expected.begin(), expected.end()), seen);
}

TEST_F(FilesTest, ReadFileReturnsBytesOrNothing) {
  const std::string binary("a\0b\n\xff", 5);
  testing::write_text(dir_ / "data", binary);
  EXPECT_EQ(binary, read_file(dir_ / "data"));
  EXPECT_EQ(std::nullopt, read_file(dir_ / "missing"));
  EXPECT_EQ(std::nullopt, read_file(dir_.path()));
}

}  // namespace
}  // namespace halvora
