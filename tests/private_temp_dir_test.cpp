#include "halvora/platform/private_temp_dir.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <utility>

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
