#include "halvora/platform/private_temp_dir.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <utility>
#include <vector>

#include "tests/support/temp_dir.hpp"

namespace halvora {
namespace {

namespace fs = std::filesystem;

TEST(PrivateTempDir, IsOursAloneAndGoesWithEverythingInIt) {
  const testing::TempDir tmp;
  const testing::ScopedEnv tmpdir{"TMPDIR", tmp.path().string()};
  fs::path kept;
  {
    auto first = PrivateTempDir::create("copy-");
    auto second = PrivateTempDir::create("copy-");
    ASSERT_TRUE(first.ok() && second.ok());
    EXPECT_NE(first->path(), second->path());
    EXPECT_EQ(first->path().parent_path(), tmp.path());
    EXPECT_EQ(fs::status(first->path()).permissions() & fs::perms::all, fs::perms::owner_all);
    testing::write_text(first->path() / "sub" / "History.db", "bytes");

    // Ownership moves with the object; the moved-from one removes nothing.
    PrivateTempDir moved = std::move(first.value());
    kept = moved.path();
    EXPECT_TRUE(fs::exists(kept / "sub" / "History.db"));
  }
  EXPECT_FALSE(fs::exists(kept));
  EXPECT_TRUE(fs::is_empty(tmp.path()));
}

// Only folders of the maker's name, of this user, not in use by a running
// process (their lock is free), or without a lock and older than this
// process, are taken for leftovers.
TEST(PrivateTempDir, RemovesOnlyAbandonedFoldersOfItsName) {
  using std::chrono_literals::operator""h;
  const testing::TempDir tmp;
  const testing::ScopedEnv tmpdir{"TMPDIR", tmp.path().string()};
  const auto folder = [&](const std::string& name, bool lock_file, bool old) {
    const fs::path path = tmp / name;
    testing::write_text(path / "History.db", "copy");
    if (lock_file) testing::write_text(path / ".in-use", "");
    if (old) fs::last_write_time(path, fs::file_time_type::clock::now() - 1h);
    return path;
  };
  const fs::path abandoned = folder("copy-a1b2c3", true, false);
  const fs::path abandoned_old = folder("copy-d4e5f6", true, true);
  const fs::path unlocked_old = folder("copy-g7h8i9", false, true);
  const fs::path unlocked_new = folder("copy-j0k1l2", false, false);
  const fs::path other_shape = folder("copy-a1b2c3d4", true, true);
  const fs::path other_name = folder("paste-a1b2c3", true, true);
  const fs::path target = folder("elsewhere", true, true);
  const fs::path link = tmp / "copy-m3n4o5";
  fs::create_directory_symlink(target, link);
  testing::write_text(tmp / "copy-p6q7r8", "a file");
  auto in_use = PrivateTempDir::create("copy-");
  ASSERT_TRUE(in_use.ok()) << in_use.error().message;
  std::vector<fs::path> kept = {unlocked_new,          other_shape, other_name,
                                target / "History.db", link,        tmp / "copy-p6q7r8",
                                in_use->path()};
  if (::geteuid() == 0) {
    const fs::path foreign = folder("copy-s9t0u1", true, true);
    ASSERT_EQ(0, ::lchown(foreign.c_str(), 65534, 65534));
    kept.push_back(foreign);
  }

  EXPECT_EQ(3, PrivateTempDir::remove_abandoned("copy-"));
  for (const fs::path& gone : {abandoned, abandoned_old, unlocked_old}) {
    EXPECT_FALSE(fs::exists(gone)) << gone;
  }
  for (const fs::path& path : kept) EXPECT_TRUE(fs::exists(fs::symlink_status(path))) << path;
  EXPECT_EQ(0, PrivateTempDir::remove_abandoned("copy-"));
}

TEST(PrivateTempDir, MissingTemporaryFolderIsAnErrorNamingIt) {
  const testing::TempDir tmp;
  const testing::ScopedEnv tmpdir{"TMPDIR", (tmp / "gone").string()};
  const auto created = PrivateTempDir::create("copy-");
  ASSERT_FALSE(created.ok());
  EXPECT_NE(created.error().message.find((tmp / "gone").string()), std::string::npos)
      << created.error().message;
}

}  // namespace
}  // namespace halvora
