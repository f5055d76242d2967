#include "halvora/cli/single_instance.hpp"

#include <unistd.h>

#include <gtest/gtest.h>

#include <functional>
#include <thread>

#include "halvora/platform/file_lock.hpp"
#include "halvora/platform/process_identity.hpp"
#include "halvora/platform/process_runner.hpp"
#include "tests/support/eventually.hpp"
#include "tests/support/manual_clock.hpp"
#include "tests/support/temp_dir.hpp"

namespace halvora {
namespace {

namespace fs = std::filesystem;
using testing::read_text;
using testing::write_text;

using testing::eventually;

bool locked_elsewhere(const fs::path& path) {
  const Result<FileLock> lock = FileLock::try_acquire(path);
  return !lock && lock.error().code == std::errc::resource_unavailable_try_again;
}

TEST(HalvoraRole, RecognisesOnlyThisProgram) {
  struct Case {
    std::vector<std::string> args;
    std::optional<std::string> role;
  } cases[] = {
      {{"halvora"}, "monitor"},
      {{"/opt/bin/halvora", "monitor"}, "monitor"},
      {{"halvora", "web", "--port", "5056"}, "web"},
      {{"halvora", "--verbose", "mcp"}, "mcp"},
      {{"/usr/bin/python3", "halvora", "monitor"}, std::nullopt},
      {{"halvora-old", "monitor"}, std::nullopt},
      {{}, std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(c.role, halvora_role(c.args)) << ::testing::PrintToString(c.args);
}

class SingleInstanceTest : public ::testing::Test {
 protected:
  SingleInstanceTest() {
    fs::create_directories(tmp_ / "bin");
    fs::create_symlink(HALVORA_TEST_HELPER, fake_halvora());
  }

  fs::path fake_halvora() const { return tmp_ / "bin" / "halvora"; }
  fs::path pid_file() const { return tmp_ / "monitor.pid"; }
  fs::path lock_file() const { return tmp_ / "monitor.lock"; }

  std::unique_ptr<ChildProcess> start(const std::vector<std::string>& argv) {
    std::string error;
    auto child = ChildProcess::start(argv, {}, &error);
    EXPECT_TRUE(child) << error;
    // Let it reach exec, so its command line is the one under test.
    for (int i = 0; i < 200 && child && !process_named(child->pid(), argv); ++i) {
      ::usleep(10'000);
    }
    return child;
  }

  static bool process_named(int pid, const std::vector<std::string>& argv) {
    return process_arguments(pid) == argv;
  }

  testing::TempDir tmp_;
};

TEST_F(SingleInstanceTest, GarbagePidFileIsOverwrittenAndRemovedAtExit) {
  write_text(pid_file(), "not a pid\n");
  {
    auto instance = SingleInstance::acquire(tmp_.path(), "monitor", system_clock());
    EXPECT_EQ(std::to_string(::getpid()), read_text(pid_file()));
  }
  EXPECT_FALSE(fs::exists(pid_file()));
}

TEST_F(SingleInstanceTest, RunningInstanceOfTheRoleIsEnded) {
  auto old = start({fake_halvora().string(), "monitor"});
  ASSERT_TRUE(old);
  write_text(pid_file(), std::to_string(old->pid()));
  auto instance = SingleInstance::acquire(tmp_.path(), "monitor", system_clock());
  EXPECT_TRUE(old->wait_for(std::chrono::seconds(5)).has_value());
  EXPECT_EQ(std::to_string(::getpid()), read_text(pid_file()));
}

TEST_F(SingleInstanceTest, OtherProgramsAndRolesAreNeverSignalled) {
  auto other_program = start({HALVORA_TEST_HELPER, "serve"});
  auto other_role = start({fake_halvora().string(), "web"});
  ASSERT_TRUE(other_program && other_role);
  for (int pid : {other_program->pid(), other_role->pid()}) {
    write_text(pid_file(), std::to_string(pid));
    auto instance = SingleInstance::acquire(tmp_.path(), "monitor", system_clock());
    EXPECT_EQ(std::to_string(::getpid()), read_text(pid_file()));
  }
  EXPECT_FALSE(other_program->wait_for(std::chrono::milliseconds(100)).has_value());
  EXPECT_FALSE(other_role->wait_for(std::chrono::milliseconds(100)).has_value());
}

TEST_F(SingleInstanceTest, NoSecondInstanceWhileTheFirstLivesEvenWithoutItsPidFile) {
  // The first instance is this process, which a newcomer may not end: it
  // gives up instead of starting beside it.
  auto first = SingleInstance::acquire(tmp_.path(), "monitor", system_clock());
  for (const bool pid_file_deleted : {false, true}) {
    SCOPED_TRACE(pid_file_deleted ? "pid file deleted" : "pid file there");
    if (pid_file_deleted) fs::remove(pid_file());
    testing::ManualClock clock(Instant(std::chrono::seconds(1775361600)));
    EXPECT_THROW(SingleInstance::acquire(tmp_.path(), "monitor", clock), std::system_error);
  }
  first.reset();
  auto next = SingleInstance::acquire(tmp_.path(), "monitor", system_clock());
  EXPECT_EQ(std::to_string(::getpid()), read_text(pid_file()));
}

TEST_F(SingleInstanceTest, HolderThatIsNoInstanceIsLeftAloneAndTheNewcomerGivesUp) {
  // The files name one program; a grandchild of another holds the lock.
  auto named = start({HALVORA_TEST_HELPER, "serve"});
  ASSERT_TRUE(named);
  write_text(pid_file(), std::to_string(named->pid()));
  write_text(lock_file(), std::to_string(named->pid()));
  auto holder = start({HALVORA_TEST_HELPER, "spawn-grandchild-and-sleep", lock_file().string()});
  ASSERT_TRUE(holder);
  ASSERT_TRUE(eventually([&] { return locked_elsewhere(lock_file()); }));

  testing::ManualClock clock(Instant(std::chrono::seconds(1775361600)));
  EXPECT_THROW(SingleInstance::acquire(tmp_.path(), "monitor", clock), std::system_error);
  EXPECT_GE(clock.slept(), kTakeOverLimit);
  EXPECT_FALSE(named->wait_for(std::chrono::milliseconds(0)).has_value());
  EXPECT_FALSE(holder->wait_for(std::chrono::milliseconds(0)).has_value());
  EXPECT_EQ(std::to_string(named->pid()), read_text(pid_file()));
}

TEST_F(SingleInstanceTest, FileTakenOverByANewerInstanceIsKept) {
  {
    auto instance = SingleInstance::acquire(tmp_.path(), "monitor", system_clock());
    write_text(pid_file(), "999999");
  }
  EXPECT_EQ("999999", read_text(pid_file()));
}

// The real binary, three starts at the same moment, a few times over:
// exactly one monitor is left, and the pid file names it. (An orderly stop
// that removes the file is CliTest's.)
class ConcurrentStartTest : public ::testing::Test {
 protected:
  static std::size_t running(std::vector<std::unique_ptr<ChildProcess>>& monitors) {
    std::size_t alive = 0;
    for (auto& monitor : monitors) alive += !monitor->wait_for(std::chrono::milliseconds(0));
    return alive;
  }

  testing::TempDir tmp_;
  testing::ScopedEnv home_{"HOME", (tmp_ / "home").string()};
  testing::ScopedEnv state_{"HALVORA_HOME", (tmp_ / "state").string()};
  testing::ScopedEnv wiki_{"HALVORA_WIKI", (tmp_ / "wiki").string()};
  // Children get no key from the environment; the monitors are given one.
  const std::vector<std::pair<std::string, std::string>> key_ = {
      {"GEMINI_API_KEY", "AIza-concurrent-start"}};
  // Nothing listens there: no model call leaves the machine.
  testing::ScopedEnv base_url_{"HALVORA_GEMINI_BASE_URL", "http://127.0.0.1:9"};
};

TEST_F(ConcurrentStartTest, ExactlyOneMonitorSurvivesAndThePidFileNamesIt) {
  const fs::path pid_file = tmp_ / "state" / "monitor.pid";
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    std::vector<std::unique_ptr<ChildProcess>> monitors;
    for (int i = 0; i < 3; ++i) {
      std::string error;
      monitors.push_back(
          ChildProcess::start({HALVORA_BINARY, "monitor"}, tmp_ / "monitors.out", &error, key_));
      ASSERT_TRUE(monitors.back()) << error;
    }
    const auto survivor = [&]() -> ChildProcess* {
      ChildProcess* found = nullptr;
      for (auto& monitor : monitors) {
        if (!monitor->wait_for(std::chrono::milliseconds(0))) found = monitor.get();
      }
      return found;
    };
    const bool settled = eventually([&] {
      return running(monitors) == 1 && fs::exists(pid_file) &&
             read_text(pid_file) == std::to_string(survivor()->pid());
    });
    EXPECT_TRUE(settled) << running(monitors) << " monitors running\n"
                         << read_text(tmp_ / "monitors.out");
    ASSERT_EQ(1u, running(monitors));

    // Killed outright, it leaves a stale pid file for the next round.
    survivor()->kill();
  }
}

TEST_F(ConcurrentStartTest, ADeletedPidFileLetsNoSecondMonitorRunBesideTheFirst) {
  const fs::path pid_file = tmp_ / "state" / "monitor.pid";
  std::string error;
  auto first = ChildProcess::start({HALVORA_BINARY, "monitor"}, tmp_ / "monitors.out", &error,
                                    key_);
  ASSERT_TRUE(first) << error;
  ASSERT_TRUE(eventually([&] {
    return fs::exists(pid_file) && read_text(pid_file) == std::to_string(first->pid());
  })) << read_text(tmp_ / "monitors.out");
  fs::remove(pid_file);

  auto second = ChildProcess::start({HALVORA_BINARY, "monitor"}, tmp_ / "monitors.out", &error,
                                    key_);
  ASSERT_TRUE(second) << error;
  // The newcomer ends the first, as it would with the file in place.
  EXPECT_TRUE(first->wait_for(std::chrono::seconds(30)).has_value())
      << "two monitors running\n" << read_text(tmp_ / "monitors.out");
  EXPECT_TRUE(eventually([&] {
    return fs::exists(pid_file) && read_text(pid_file) == std::to_string(second->pid());
  })) << read_text(tmp_ / "monitors.out");
  EXPECT_FALSE(second->wait_for(std::chrono::milliseconds(0)).has_value());
}

}  // namespace
}  // namespace halvora
