#include "halvora/platform/process_runner.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <functional>
#include <thread>

#include "tests/support/temp_dir.hpp"

namespace halvora {
namespace {

using std::chrono::milliseconds;

const std::string kHelper = HALVORA_TEST_HELPER;

// Waits for something another process does; the bound only keeps a broken
// build from hanging.
bool eventually(const std::function<bool()>& condition) {
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!condition()) {
    if (std::chrono::steady_clock::now() > give_up) return false;
    std::this_thread::sleep_for(milliseconds(10));
  }
  return true;
}

// The grandchild of `spawn-grandchild-and-sleep` holds this lock until it
// dies, so a free lock proves it is gone (a zombie would still answer kill 0).
bool lock_is_free(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  const bool free = ::flock(fd, LOCK_EX | LOCK_NB) == 0;
  ::close(fd);
  return free;
}

class ProcessRunnerTest : public ::testing::Test {
 protected:
  ProcessResult run(std::vector<std::string> argv) {
    ProcessRequest request;
    request.argv = std::move(argv);
    return runner_.run(request);
  }

  ProcessResult run_helper(std::vector<std::string> args,
                           milliseconds timeout = milliseconds(30000)) {
    ProcessRequest request;
    request.argv = std::move(args);
    request.argv.insert(request.argv.begin(), kHelper);
    request.timeout = timeout;
    return runner_.run(request);
  }

  SystemProcessRunner runner_;
  testing::TempDir dir_;
};

TEST_F(ProcessRunnerTest, ReportsExitStatusAndSignals) {
  struct Case {
    std::vector<std::string> args;
    int exit_code;
  };
  const Case cases[] = {
      {{"exit", "0"}, 0},
      {{"exit", "3"}, 3},
      {{"exit", "255"}, 255},
      {{"signal-self", std::to_string(SIGTERM)}, 128 + SIGTERM},
      {{"signal-self", std::to_string(SIGKILL)}, 128 + SIGKILL},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args[0] + " " + c.args[1]);
    const ProcessResult result = run_helper(c.args);
    EXPECT_EQ(ProcessOutcome::kExited, result.outcome);
    EXPECT_EQ(c.exit_code, result.exit_code);
    EXPECT_EQ(c.exit_code == 0, result.ok());
  }
}

TEST_F(ProcessRunnerTest, CapturesStdoutAndStderrSeparately) {
  const ProcessResult result = run_helper({"stdout-stderr"});
  EXPECT_TRUE(result.ok());
  EXPECT_EQ("to stdout\n", result.out);
  EXPECT_EQ("to stderr\n", result.err);
}

TEST_F(ProcessRunnerTest, PassesArgumentsVerbatimWithoutAShell) {
  const std::vector<std::string> args = {"two words", "'single'", "\"double\"", "$(touch x)",
                                         "; exit 9",  "*",        "",           "back\\slash"};
  std::vector<std::string> argv = {"echo-args"};
  argv.insert(argv.end(), args.begin(), args.end());
  const ProcessResult result = run_helper(argv);
  std::string expected;
  for (const std::string& arg : args) expected += arg + "\n";
  EXPECT_TRUE(result.ok());
  EXPECT_EQ(expected, result.out);
}

TEST_F(ProcessRunnerTest, FeedsStandardInputThenClosesIt) {
  // The large input only fits if it is written while the output is read.
  const std::string inputs[] = {"", "one\ntwo", std::string(std::size_t{4} << 20, 'i')};
  for (const std::string& input : inputs) {
    ProcessRequest request;
    request.argv = {kHelper, "cat"};
    request.stdin_data = input;
    const ProcessResult result = runner_.run(request);
    EXPECT_TRUE(result.ok()) << result.error_message;
    EXPECT_EQ(input.size(), result.out.size());
    EXPECT_TRUE(input == result.out);
  }
}

TEST_F(ProcessRunnerTest, ChildThatNeverReadsInputIsNoError) {
  ProcessRequest request;
  request.argv = {kHelper, "exit", "5"};
  request.stdin_data = std::string(std::size_t{4} << 20, 'i');
  const ProcessResult result = runner_.run(request);
  EXPECT_EQ(ProcessOutcome::kExited, result.outcome);
  EXPECT_EQ(5, result.exit_code);
}

TEST_F(ProcessRunnerTest, DrainsBothStreamsAtOnce) {
  const std::size_t size = std::size_t{8} << 20;
  const ProcessResult result = run_helper({"flood", std::to_string(size)});
  EXPECT_TRUE(result.ok());
  EXPECT_EQ(size, result.out.size());
  EXPECT_EQ(size, result.err.size());
}

TEST_F(ProcessRunnerTest, DropsOutputBeyondTheCap) {
  ProcessRequest request;
  request.argv = {kHelper, "flood", "1000000"};
  request.max_output_bytes = 1000;
  const ProcessResult result = runner_.run(request);
  EXPECT_TRUE(result.ok());
  EXPECT_EQ(std::string(1000, 'x'), result.out);
  EXPECT_EQ(std::string(1000, 'x'), result.err);
}

TEST_F(ProcessRunnerTest, MissingExecutableIsNotFound) {
  for (const std::string name : {"halvora-no-such-tool", "/nonexistent/halvora-no-such-tool"}) {
    const ProcessResult result = run({name, "--version"});
    EXPECT_EQ(ProcessOutcome::kNotFound, result.outcome) << name;
    EXPECT_EQ("executable not found: " + name, result.error_message);
  }
}

// Set while a test watches for exit handlers run by a forked copy of this
// process.
char exit_marker[4096];

TEST_F(ProcessRunnerTest, FailedExecRunsNoExitHandlersOfOurs) {
  static const int registered = std::atexit([] {
    if (exit_marker[0] != '\0') testing::write_text(exit_marker, "ran");
  });
  ASSERT_EQ(0, registered);
  const std::string marker = (dir_ / "marker").string();
  ASSERT_LT(marker.size(), sizeof exit_marker);
  marker.copy(exit_marker, marker.size());

  EXPECT_EQ(ProcessOutcome::kNotFound, run({(dir_ / "missing").string()}).outcome);
  exit_marker[0] = '\0';
  EXPECT_FALSE(std::filesystem::exists(marker));
}

TEST_F(ProcessRunnerTest, LooksUpBareNamesOnPathSkippingNonExecutables) {
  testing::write_text(dir_ / "plain/helper-tool", "not a program\n");
  std::filesystem::create_directories(dir_ / "bin");
  std::filesystem::create_symlink(kHelper, dir_ / "bin/helper-tool");
  const testing::ScopedEnv path("PATH", (dir_ / "plain").string() + ":" + (dir_ / "bin").string());

  const ProcessResult result = run({"helper-tool", "exit", "7"});
  EXPECT_EQ(ProcessOutcome::kExited, result.outcome) << result.error_message;
  EXPECT_EQ(7, result.exit_code);
}

TEST_F(ProcessRunnerTest, ExistingButUnrunnableFailsToStart) {
  // No execute bit stops even root.
  testing::write_text(dir_ / "script", "#!/bin/sh\nexit 0\n");
  ::chmod((dir_ / "script").c_str(), 0644);
  for (const std::filesystem::path& path : {dir_ / "script", dir_.path()}) {
    const ProcessResult result = run({path.string()});
    EXPECT_EQ(ProcessOutcome::kFailedToStart, result.outcome) << path;
    EXPECT_EQ("cannot start " + path.string() + ": Permission denied", result.error_message);
  }
}

TEST_F(ProcessRunnerTest, RunsInTheWorkingFolder) {
  ProcessRequest request;
  request.argv = {kHelper, "pwd"};
  request.working_dir = dir_.path();
  ProcessResult result = runner_.run(request);
  EXPECT_TRUE(result.ok());
  EXPECT_EQ(std::filesystem::canonical(dir_.path()).string() + "\n", result.out);

  request.working_dir = dir_ / "missing";
  result = runner_.run(request);
  EXPECT_EQ(ProcessOutcome::kFailedToStart, result.outcome);
  EXPECT_EQ("working folder not found: " + (dir_ / "missing").string(), result.error_message);
}

TEST_F(ProcessRunnerTest, TimeoutKillsTheChild) {
  const ProcessResult result = run_helper({"sleep", "60"}, milliseconds(200));
  EXPECT_EQ(ProcessOutcome::kTimedOut, result.outcome);
  EXPECT_EQ(kHelper + " timed out after 200 ms", result.error_message);
  EXPECT_FALSE(result.ok());
}

TEST_F(ProcessRunnerTest, TimeoutKillsAGrandchildHoldingThePipes) {
  const std::filesystem::path lock = dir_ / "lock";
  const ProcessResult result =
      run_helper({"spawn-grandchild-and-sleep", lock.string()}, milliseconds(1500));
  EXPECT_EQ(ProcessOutcome::kTimedOut, result.outcome);
  // The grandchild had the lock before the limit...
  ASSERT_EQ(0u, result.out.rfind("grandchild ", 0)) << result.out;
  // ...and lets go of it only by dying.
  EXPECT_TRUE(eventually([&] { return lock_is_free(lock); }));
}

TEST_F(ProcessRunnerTest, WhatAnExitedChildLeftRunningEndsWithItAndHoldsNothingUp) {
  // The grandchild keeps the child's output open, or closes it, and sleeps
  // holding a lock. Either way the run is over once the child has exited
  // and its output is read, not at the limit, and the grandchild is gone.
  struct Case {
    const char* mode;
    std::string message;
  };
  const Case cases[] = {
      {"spawn-grandchild-and-exit",
       kHelper + " exited; what it left running held its output and was ended"},
      {"spawn-quiet-grandchild-and-exit", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mode);
    const std::filesystem::path lock = dir_ / (std::string(c.mode) + ".lock");
    // Far beyond the wait: held up until then, the run would say so.
    const ProcessResult result = run_helper({c.mode, lock.string()}, milliseconds(20000));
    EXPECT_EQ(ProcessOutcome::kExited, result.outcome);
    EXPECT_EQ(0, result.exit_code);
    EXPECT_EQ(c.message, result.error_message);
    ASSERT_EQ(0u, result.out.rfind("grandchild ", 0)) << result.out;
    EXPECT_TRUE(eventually([&] { return lock_is_free(lock); }));
  }
}

TEST_F(ProcessRunnerTest, ChildEnvironmentWithholdsKeysAndGitOverrides) {
  const testing::ScopedEnv parent[] = {
      {"GEMINI_API_KEY", "AIza-parent"},     {"GOOGLE_API_KEY", "AIza-old"},
      {"GIT_DIR", "/elsewhere/.git"},        {"GIT_WORK_TREE", "/elsewhere"},
      {"GIT_INDEX_FILE", "/elsewhere/index"}, {"GIT_TERMINAL_PROMPT", "1"},
      {"HALVORA_INHERITED", "kept"},         {"HALVORA_REPLACED", "old"},
  };
  const std::vector<std::string> names = {
      "GEMINI_API_KEY",    "GOOGLE_API_KEY",   "GIT_DIR",       "GIT_WORK_TREE", "GIT_INDEX_FILE",
      "GIT_TERMINAL_PROMPT", "HALVORA_INHERITED", "HALVORA_REPLACED", "HALVORA_ADDED"};
  ProcessRequest request;
  request.argv = {kHelper, "env"};
  request.argv.insert(request.argv.end(), names.begin(), names.end());
  request.env = {{"HALVORA_REPLACED", "new"}, {"HALVORA_ADDED", "a=b c"}};
  ProcessResult result = runner_.run(request);
  ASSERT_TRUE(result.ok()) << result.error_message;
  EXPECT_EQ(
      "GEMINI_API_KEY unset\nGOOGLE_API_KEY unset\nGIT_DIR unset\nGIT_WORK_TREE unset\n"
      "GIT_INDEX_FILE unset\nGIT_TERMINAL_PROMPT=0\nHALVORA_INHERITED=kept\n"
      "HALVORA_REPLACED=new\nHALVORA_ADDED=a=b c\n",
      result.out);

  // A request may name a withheld variable itself, and its PATH is where
  // the executable is looked up.
  std::filesystem::create_directories(dir_ / "bin");
  std::filesystem::create_symlink(kHelper, dir_ / "bin/helper-tool");
  request.argv = {"helper-tool", "env", "GIT_DIR", "PATH"};
  request.env = {{"GIT_DIR", "/wiki/.git"}, {"PATH", (dir_ / "bin").string()}};
  result = runner_.run(request);
  ASSERT_TRUE(result.ok()) << result.error_message;
  EXPECT_EQ("GIT_DIR=/wiki/.git\nPATH=" + (dir_ / "bin").string() + "\n", result.out);

  for (const std::string& bad : {std::string(), std::string("A=B"), std::string("A\0B", 3)}) {
    request.env = {{bad, "x"}};
    result = runner_.run(request);
    EXPECT_EQ(ProcessOutcome::kFailedToStart, result.outcome);
    EXPECT_EQ("invalid environment variable: " + bad, result.error_message);
  }
}

TEST_F(ProcessRunnerTest, ChildHasNoInputToWaitForAndNoTerminalToAskOn) {
  const ProcessResult result = run_helper({"stdin-and-tty"});
  ASSERT_TRUE(result.ok()) << result.error_message;
  EXPECT_EQ("stdin: end of file\ntty: none\n", result.out);
}

TEST_F(ProcessRunnerTest, CancelAllEndsStubbornChildrenWithTheirGroupsAndLaterRuns) {
  // Each child ignores SIGTERM and has a grandchild holding a lock. One keeps
  // its output open, one closes it and goes on, one closes it only on
  // SIGTERM, after the runner has started the grace period.
  const std::vector<std::string> kinds = {"", "quiet", "close-on-term"};
  std::vector<std::filesystem::path> locks;
  for (std::size_t i = 0; i < kinds.size(); ++i) {
    locks.push_back(dir_ / ("lock" + std::to_string(i)));
  }
  std::vector<ProcessResult> results(kinds.size());
  std::vector<std::thread> runs;
  for (std::size_t i = 0; i < kinds.size(); ++i) {
    runs.emplace_back([&, i] {
      ProcessRequest request;
      request.argv = {kHelper, "stubborn", locks[i].string(), kinds[i]};
      // Far beyond what a cancel takes, so only cancel_all() ends these in
      // time; short enough that a run it missed ends (as timed out) long
      // before the test's own limit, as do both waits below.
      request.timeout = std::chrono::seconds(20);
      results[i] = runner_.run(request);
    });
  }
  const auto all_locks = [&](bool held) {
    return std::all_of(locks.begin(), locks.end(),
                       [&](const auto& lock) { return lock_is_free(lock) != held; });
  };
  EXPECT_TRUE(eventually([&] { return all_locks(true); })) << "not every grandchild started";
  runner_.cancel_all();
  EXPECT_TRUE(eventually([&] { return all_locks(false); })) << "a grandchild outlived the cancel";
  for (std::thread& run : runs) run.join();
  for (const ProcessResult& result : results) {
    EXPECT_EQ(ProcessOutcome::kCancelled, result.outcome);
    EXPECT_EQ(kHelper + " cancelled: shutting down", result.error_message);
    EXPECT_FALSE(result.ok());
  }

  // Had it started, the child would have echoed its input.
  ProcessRequest later;
  later.argv = {kHelper, "cat"};
  later.stdin_data = "x";
  const ProcessResult refused = runner_.run(later);
  EXPECT_EQ(ProcessOutcome::kCancelled, refused.outcome);
  EXPECT_EQ(kHelper + " not started: shutting down", refused.error_message);
  EXPECT_EQ("", refused.out);
}

class ChildProcessTest : public ::testing::Test {
 protected:
  std::unique_ptr<ChildProcess> start(std::vector<std::string> args,
                                      const std::filesystem::path& output = {}) {
    args.insert(args.begin(), kHelper);
    std::string error;
    auto child = ChildProcess::start(args, output, &error);
    EXPECT_NE(nullptr, child) << error;
    return child;
  }

  testing::TempDir dir_;
};

TEST_F(ChildProcessTest, InterruptAndKillEndTheChild) {
  struct Case {
    void (ChildProcess::*stop)();
    int exit_code;
  };
  for (const Case c :
       {Case{&ChildProcess::interrupt, 128 + SIGINT}, Case{&ChildProcess::kill, 128 + SIGKILL}}) {
    auto child = start({"sleep", "60"});
    ASSERT_NE(nullptr, child);
    EXPECT_EQ(std::nullopt, child->wait_for(milliseconds(0)));
    ((*child).*c.stop)();
    EXPECT_EQ(c.exit_code, child->wait_for(milliseconds(20000)));
    // Once reaped, the status stays and signals go nowhere.
    child->kill();
    EXPECT_EQ(c.exit_code, child->wait_for(milliseconds(0)));
  }
}

TEST_F(ChildProcessTest, AppendsBothStreamsToTheOutputFile) {
  const std::filesystem::path log = dir_ / "child.log";
  testing::write_text(log, "earlier\n");
  auto child = start({"stdout-stderr"}, log);
  ASSERT_NE(nullptr, child);
  EXPECT_EQ(0, child->wait_for(milliseconds(20000)));
  EXPECT_EQ("earlier\nto stdout\nto stderr\n", testing::read_text(log));
}

TEST_F(ChildProcessTest, DestructorKillsTheWholeGroup) {
  const std::filesystem::path lock = dir_ / "lock";
  auto child = start({"spawn-grandchild-and-sleep", lock.string()});
  ASSERT_NE(nullptr, child);
  ASSERT_TRUE(eventually([&] { return !lock_is_free(lock); }));
  const int pid = child->pid();
  child.reset();
  EXPECT_EQ(-1, ::kill(pid, 0));  // reaped, not left a zombie
  EXPECT_TRUE(eventually([&] { return lock_is_free(lock); }));
}

TEST_F(ChildProcessTest, ChildInheritsNoStrayDescriptors) {
  // A pipe end leaked into a long-running child would keep another child's
  // reader from ever seeing end-of-file.
  int fds[2];
  ASSERT_EQ(0, ::pipe(fds));
  auto child = start({"serve"});
  ::close(fds[1]);
  ::fcntl(fds[0], F_SETFL, O_NONBLOCK);
  char byte = 0;
  EXPECT_EQ(0, ::read(fds[0], &byte, 1)) << "errno " << errno;
  ::close(fds[0]);
}

TEST_F(ChildProcessTest, ChildGetsTheRunnersEnvironmentAndNoInput) {
  // A recording ffmpeg has no use for the model key or for git's overrides,
  // and must not sit waiting on a terminal.
  const testing::ScopedEnv parent[] = {
      {"GEMINI_API_KEY", "AIza-parent"}, {"GOOGLE_API_KEY", "AIza-old"},
      {"GIT_DIR", "/elsewhere/.git"},    {"GIT_WORK_TREE", "/elsewhere"},
      {"GIT_INDEX_FILE", "/x/index"},    {"HALVORA_INHERITED", "kept"},
  };
  const std::filesystem::path log = dir_ / "env.log";
  auto child = start({"env", "GEMINI_API_KEY", "GOOGLE_API_KEY", "GIT_DIR", "GIT_WORK_TREE",
                      "GIT_INDEX_FILE", "GIT_TERMINAL_PROMPT", "HALVORA_INHERITED"},
                     log);
  ASSERT_NE(nullptr, child);
  EXPECT_EQ(0, child->wait_for(milliseconds(20000)));
  EXPECT_EQ(
      "GEMINI_API_KEY unset\nGOOGLE_API_KEY unset\nGIT_DIR unset\nGIT_WORK_TREE unset\n"
      "GIT_INDEX_FILE unset\nGIT_TERMINAL_PROMPT=0\nHALVORA_INHERITED=kept\n",
      testing::read_text(log));

  // A caller that needs a variable (a test's agent its key) names it.
  std::string error;
  const std::filesystem::path given = dir_ / "given.log";
  auto keyed = ChildProcess::start({kHelper, "env", "GEMINI_API_KEY"}, given, &error,
                                   {{"GEMINI_API_KEY", "AIza-given"}});
  ASSERT_NE(nullptr, keyed) << error;
  EXPECT_EQ(0, keyed->wait_for(milliseconds(20000)));
  EXPECT_EQ("GEMINI_API_KEY=AIza-given\n", testing::read_text(given));

  const std::filesystem::path input = dir_ / "stdin.log";
  auto reader = start({"stdin-and-tty"}, input);
  ASSERT_NE(nullptr, reader);
  EXPECT_EQ(0, reader->wait_for(milliseconds(20000)));
  EXPECT_EQ("stdin: end of file\ntty: none\n", testing::read_text(input));
}

TEST_F(ChildProcessTest, WhatTheChildLeftRunningEndsWithIt) {
  const std::filesystem::path lock = dir_ / "left.lock";
  auto child = start({"spawn-grandchild-and-exit", lock.string()}, dir_ / "left.log");
  ASSERT_NE(nullptr, child);
  EXPECT_EQ(0, child->wait_for(milliseconds(20000)));
  EXPECT_TRUE(eventually([&] { return lock_is_free(lock); }));
}

TEST_F(ChildProcessTest, StartReportsWhyItFailed) {
  std::string error;
  EXPECT_EQ(nullptr, ChildProcess::start({"halvora-no-such-tool"}, {}, &error));
  EXPECT_EQ("executable not found: halvora-no-such-tool", error);

  const std::filesystem::path log = dir_ / "missing/child.log";
  EXPECT_EQ(nullptr, ChildProcess::start({kHelper, "serve"}, log, &error));
  EXPECT_EQ("cannot open " + log.string() + ": No such file or directory", error);
}

}  // namespace
}  // namespace halvora
