#include "halvora/platform/file_lock.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <optional>
#include <thread>

#include "halvora/platform/process_runner.hpp"
#include "tests/support/temp_dir.hpp"

namespace halvora {
namespace {

bool held_elsewhere(const Result<FileLock>& lock) {
  return !lock && lock.error().code == std::errc::resource_unavailable_try_again;
}

TEST(FileLock, ExcludesOthersUntilReleasedAndWritesInPlace) {
  testing::TempDir dir;
  const std::filesystem::path path = dir / "role.pid";
  {
    Result<FileLock> first = FileLock::try_acquire(path);
    ASSERT_TRUE(first) << first.error().message;
    EXPECT_EQ(0600u, static_cast<unsigned>(std::filesystem::status(path).permissions()) & 0777u);
    // A second open file description conflicts even within one process.
    const Result<FileLock> second = FileLock::try_acquire(path);
    EXPECT_TRUE(held_elsewhere(second));
    EXPECT_EQ(path.string() + " is locked by another process", second.error().message);

    ASSERT_TRUE(first.value().write("1234567"));
    ASSERT_TRUE(first.value().write("42"));
    EXPECT_EQ("42", testing::read_text(path));
    // Moved, the lock stays held.
    FileLock moved = std::move(first).value();
    EXPECT_TRUE(held_elsewhere(FileLock::try_acquire(path)));
  }
  EXPECT_TRUE(FileLock::try_acquire(path));
}

TEST(FileLock, HolderKilledOutrightReleasesIt) {
  testing::TempDir dir;
  const std::filesystem::path path = dir / "role.pid";
  std::string error;
  auto holder =
      ChildProcess::start({HALVORA_TEST_HELPER, "spawn-grandchild-and-sleep", path.string()}, {},
                          &error);
  ASSERT_TRUE(holder) << error;
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!held_elsewhere(FileLock::try_acquire(path)) &&
         std::chrono::steady_clock::now() < give_up) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_TRUE(held_elsewhere(FileLock::try_acquire(path)));
  holder->kill();  // SIGKILL to the group, grandchild included
  ASSERT_TRUE(holder->wait_for(std::chrono::seconds(20)).has_value());
  Result<FileLock> taken = FileLock::try_acquire(path);
  while (!taken && std::chrono::steady_clock::now() < give_up) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    taken = FileLock::try_acquire(path);
  }
  EXPECT_TRUE(taken);
}

TEST(FileLock, AcquireWaitsForTheHolderInsteadOfFailing) {
  testing::TempDir dir;
  const std::filesystem::path path = dir / "wiki.lock";
  std::optional<Result<FileLock>> holder(FileLock::try_acquire(path));
  ASSERT_TRUE(*holder);
  std::atomic<bool> taken{false};
  std::thread waiter([&] {
    const Result<FileLock> lock = FileLock::acquire(path);
    taken = static_cast<bool>(lock);
  });
  // The waiter cannot have it while it is held; once released it must.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_FALSE(taken);
  holder.reset();
  waiter.join();
  EXPECT_TRUE(taken);
}

}  // namespace
}  // namespace halvora
