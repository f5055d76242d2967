#include "halvora/cli/single_instance.hpp"

#include <unistd.h>

#include <gtest/gtest.h>

#include "halvora/platform/process_identity.hpp"
#include "halvora/platform/process_runner.hpp"
#include "tests/support/temp_dir.hpp"

namespace halvora {
namespace {

namespace fs = std::filesystem;
using testing::read_text;
using testing::write_text;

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

TEST_F(SingleInstanceTest, FileTakenOverByANewerInstanceIsKept) {
  {
    auto instance = SingleInstance::acquire(tmp_.path(), "monitor", system_clock());
    write_text(pid_file(), "999999");
  }
  EXPECT_EQ("999999", read_text(pid_file()));
}

}  // namespace
}  // namespace halvora
