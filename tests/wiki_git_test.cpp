#include "halvora/wiki/wiki_git.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <span>
#include <sstream>
#include <string>
#include <vector>


#include "halvora/core/logging.hpp"
#include "halvora/platform/files.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/process_results.hpp"
#include "tests/support/temp_dir.hpp"

namespace halvora {
namespace {

namespace fs = std::filesystem;
using testing::read_text;
using testing::ScopedEnv;
using testing::write_text;

bool contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

using testing::LogCapture;

const std::string kTempGlob(kAtomicTempGlob);

class WikiGitTest : public ::testing::Test {
 protected:
  ProcessResult run_git(const fs::path& dir, std::vector<std::string> args) {
    ProcessRequest request;
    request.argv = {"git"};
    request.argv.insert(request.argv.end(), args.begin(), args.end());
    request.working_dir = dir;
    return runner_.run(request);
  }

  // Output of a git command that must succeed.
  std::string git(const fs::path& dir, std::vector<std::string> args) {
    const ProcessResult result = run_git(dir, args);
    EXPECT_TRUE(result.ok()) << args[0] << ": " << result.err;
    return result.out;
  }

  std::string commit_count(const fs::path& dir) {
    return git(dir, {"rev-list", "--count", "HEAD"});
  }

  testing::TempDir tmp_;
  // The user's own git settings must not leak in.
  ScopedEnv home_{"HOME", (tmp_ / "home").string()};
  ScopedEnv xdg_{"XDG_CONFIG_HOME", std::nullopt};
  ScopedEnv global_{"GIT_CONFIG_GLOBAL", std::nullopt};
  ScopedEnv no_system_{"GIT_CONFIG_NOSYSTEM", "1"};
  SystemProcessRunner runner_;
  LogCapture log_;
  const fs::path wiki_ = tmp_ / "nested/wiki";
};

TEST_F(WikiGitTest, NewFolderGetsRepoIgnoreFileAndInitialCommit) {
  ASSERT_TRUE(ensure_repo(wiki_, runner_));
  EXPECT_EQ(".backups/\n.obsidian/workspace*\n" + kTempGlob + "\n", read_text(wiki_ / ".gitignore"));
  EXPECT_EQ(".gitignore\n", git(wiki_, {"ls-tree", "-r", "--name-only", "HEAD"}));
  EXPECT_EQ("initial wiki snapshot\n", git(wiki_, {"log", "--format=%s"}));
  EXPECT_EQ("main\n", git(wiki_, {"symbolic-ref", "--short", "HEAD"}));
  EXPECT_EQ("Halvora\n", git(wiki_, {"config", "--local", "user.name"}));
  EXPECT_EQ(std::string(kWikiCommitEmail) + "\n", git(wiki_, {"config", "--local", "user.email"}));

  const std::string head = current_head(wiki_, runner_);
  EXPECT_FALSE(head.empty());
  EXPECT_EQ(head + "\n", git(wiki_, {"rev-parse", "--short", "HEAD"}));

  // Repeated calls neither reinitialise nor rewrite the user's ignore file.
  write_text(wiki_ / ".gitignore", "mine\n" + kTempGlob + "\n");
  EXPECT_TRUE(ensure_repo(wiki_, runner_));
  EXPECT_EQ("mine\n" + kTempGlob + "\n", read_text(wiki_ / ".gitignore"));
  EXPECT_EQ("1\n", commit_count(wiki_));
  EXPECT_TRUE(log_.lines_of("halvora.wiki.git").empty());
}

TEST_F(WikiGitTest, InitialCommitTakesExistingPagesButNotBackups) {
  write_text(wiki_ / "people/ada.md", "# Ada\n");
  write_text(wiki_ / ".backups/people-ada-20260405-093007.md", "old\n");
  write_text(wiki_ / ".obsidian/workspace.json", "{}\n");
  write_text(wiki_ / ".obsidian/app.json", "{}\n");
  ASSERT_TRUE(ensure_repo(wiki_, runner_));
  EXPECT_EQ(".gitignore\n.obsidian/app.json\npeople/ada.md\n",
            git(wiki_, {"ls-tree", "-r", "--name-only", "HEAD"}));
}

TEST_F(WikiGitTest, FolderWithOnlyIgnoredFilesStillGetsAnInitialCommit) {
  write_text(wiki_ / ".gitignore", "*\n");
  write_text(wiki_ / "page.md", "x\n");
  ASSERT_TRUE(ensure_repo(wiki_, runner_));
  EXPECT_EQ("", git(wiki_, {"ls-tree", "-r", "--name-only", "HEAD"}));
  EXPECT_FALSE(current_head(wiki_, runner_).empty());
}

TEST_F(WikiGitTest, CommitsEveryChangeAndNeverAnEmptyCommit) {
  ASSERT_TRUE(ensure_repo(wiki_, runner_));
  EXPECT_FALSE(commit_changes(wiki_, runner_, "chat: nothing"));
  EXPECT_EQ("1\n", commit_count(wiki_));

  write_text(wiki_ / "people/ada.md", "# Ada\n");
  write_text(wiki_ / "by-hand.md", "typed in the editor\n");
  ASSERT_TRUE(commit_changes(wiki_, runner_, "chat: added Ada"));
  EXPECT_EQ("chat: added Ada\n", git(wiki_, {"log", "-1", "--format=%s"}));
  EXPECT_EQ("by-hand.md\npeople/ada.md\n",
            git(wiki_, {"show", "--format=", "--name-only", "HEAD"}));

  // A message that looks like an option is still only a message.
  fs::remove(wiki_ / "by-hand.md");
  ASSERT_TRUE(commit_changes(wiki_, runner_, "--amend"));
  EXPECT_EQ("--amend\n", git(wiki_, {"log", "-1", "--format=%s"}));
  EXPECT_EQ("3\n", commit_count(wiki_));
  EXPECT_EQ("", git(wiki_, {"status", "--porcelain"}));
  EXPECT_TRUE(log_.lines_of("halvora.wiki.git").empty());
}

TEST_F(WikiGitTest, IgnoreFileWithoutTheTemporaryPatternGetsItOnce) {
  struct Case {
    std::string before;
    std::string after;
  };
  const Case cases[] = {
      {"mine\n", "mine\n" + kTempGlob + "\n"},
      {"mine", "mine\n" + kTempGlob + "\n"},  // the user's last line stays whole
      {"", kTempGlob + "\n"},
      {"a\n  " + kTempGlob + "  \nb\n", "a\n  " + kTempGlob + "  \nb\n"},
  };
  int n = 0;
  for (const Case& c : cases) {
    for (const bool has_repo : {false, true}) {
      const fs::path wiki = tmp_ / ("wiki" + std::to_string(n++));
      fs::create_directories(wiki);
      if (has_repo) git(wiki, {"init", "-b", "main"});
      write_text(wiki / ".gitignore", c.before);
      ASSERT_TRUE(ensure_repo(wiki, runner_));
      ASSERT_TRUE(ensure_repo(wiki, runner_));
      EXPECT_EQ(c.after, read_text(wiki / ".gitignore")) << c.before << " repo: " << has_repo;
    }
  }
  // A linked ignore file is never written through.
  write_text(tmp_ / "elsewhere", "mine\n");
  fs::create_directories(wiki_);
  fs::create_symlink(tmp_ / "elsewhere", wiki_ / ".gitignore");
  ASSERT_TRUE(ensure_repo(wiki_, runner_));
  EXPECT_EQ("mine\n", read_text(tmp_ / "elsewhere"));
}

TEST_F(WikiGitTest, LeftoversOfInterruptedWritesAreRemovedAtStartAndNeverCommitted) {
  ASSERT_TRUE(ensure_repo(wiki_, runner_));
  const fs::file_time_type before_start = process_start_time() - std::chrono::hours(1);
  const auto leftover = [&](const std::string& rel, fs::file_time_type modified) {
    write_text(wiki_ / rel, "half a page");
    fs::last_write_time(wiki_ / rel, modified);
  };
  const std::string removed[] = {".index.md.tmp.4242.0", "people/.ada.md.tmp.4242.1",
                                 "events/2026-04-05/.sync.md.tmp.7.0",
                                 ".backups/.people-ada-20260405-093007.md.tmp.9.3"};
  for (const std::string& rel : removed) leftover(rel, before_start);
  // Kept: a write that may be in flight, git's own files, names of another
  // shape, and a link (its target outside the wiki untouched).
  const std::string kept[] = {"people/.bob.md.tmp.4243.0", ".git/.config.tmp.1.0",
                              "people/.notes.tmp", "people/ada.md.tmp.1.0"};
  leftover(kept[0], fs::file_time_type::clock::now());
  for (const std::string& rel : std::span(kept).subspan(1)) leftover(rel, before_start);
  write_text(tmp_ / "outside.md", "not the wiki's");
  fs::last_write_time(tmp_ / "outside.md", before_start);
  fs::create_symlink(tmp_ / "outside.md", wiki_ / "people/.link.md.tmp.1.0");

  ASSERT_TRUE(ensure_repo(wiki_, runner_));
  for (const std::string& rel : removed) EXPECT_FALSE(fs::exists(wiki_ / rel)) << rel;
  for (const std::string& rel : kept) EXPECT_TRUE(fs::exists(wiki_ / rel)) << rel;
  EXPECT_TRUE(fs::is_symlink(wiki_ / "people/.link.md.tmp.1.0"));
  EXPECT_EQ("not the wiki's", read_text(tmp_ / "outside.md"));
  const auto lines = log_.lines_of("halvora.wiki.git");
  ASSERT_EQ(1u, lines.size());
  EXPECT_PRED2(contains, lines[0], "INFO wiki_git: removed 4 temporary file(s) left by interrupted writes");

  ASSERT_TRUE(commit_changes(wiki_, runner_, "cycle: x"));
  EXPECT_EQ(".gitignore\npeople/.notes.tmp\npeople/ada.md.tmp.1.0\n",
            git(wiki_, {"ls-tree", "-r", "--name-only", "HEAD"}));
}

TEST_F(WikiGitTest, OperationsOnAFolderWithoutRepoCreateNothing) {
  fs::create_directories(wiki_);
  write_text(wiki_ / "page.md", "x\n");
  EXPECT_FALSE(commit_changes(wiki_, runner_, "chat: x"));
  EXPECT_EQ("", current_head(wiki_, runner_));
  EXPECT_FALSE(fs::exists(wiki_ / ".git"));
  EXPECT_FALSE(fs::exists(wiki_ / ".gitignore"));

  const fs::path missing = tmp_ / "missing";
  EXPECT_FALSE(commit_changes(missing, runner_, "chat: x"));
  EXPECT_EQ("", current_head(missing, runner_));
  EXPECT_FALSE(fs::exists(missing));

  const auto lines = log_.lines_of("halvora.wiki.git");
  ASSERT_EQ(2u, lines.size());
  for (const std::string& line : lines) {
    EXPECT_PRED2(contains, line, " WARNING wiki_git: commit_changes called but wiki is not a repo");
  }
}

TEST_F(WikiGitTest, ExistingRepoKeepsItsIdentityAndHasNoHeadUntilACommit) {
  fs::create_directories(wiki_);
  git(wiki_, {"init", "-b", "main"});
  git(wiki_, {"config", "--local", "user.name", "Ada Park"});
  ASSERT_TRUE(ensure_repo(wiki_, runner_));
  EXPECT_EQ("", current_head(wiki_, runner_));
  EXPECT_FALSE(fs::exists(wiki_ / ".gitignore"));  // only written for a repo it creates
  EXPECT_EQ("Ada Park\n", git(wiki_, {"config", "--local", "user.name"}));
  EXPECT_EQ(std::string(kWikiCommitEmail) + "\n", git(wiki_, {"config", "--local", "user.email"}));

  write_text(wiki_ / "page.md", "x\n");
  ASSERT_TRUE(commit_changes(wiki_, runner_, "mcp: page"));
  EXPECT_EQ("Ada Park\n", git(wiki_, {"log", "-1", "--format=%an"}));
  EXPECT_FALSE(current_head(wiki_, runner_).empty());
}

TEST_F(WikiGitTest, WikiInsideAnotherRepoGetsItsOwnAndNeverStagesOuterFiles) {
  const fs::path outer = tmp_ / "outer";
  const fs::path wiki = outer / "notes/wiki";
  fs::create_directories(outer);
  git(outer, {"init", "-b", "main"});
  write_text(outer / "tracked.txt", "v1\n");
  git(outer, {"add", "tracked.txt"});
  git(outer, {"-c", "user.name=o", "-c", "user.email=o@x.invalid", "commit", "-m", "outer"});
  write_text(outer / "tracked.txt", "v2\n");
  write_text(outer / "untracked.txt", "secret\n");
  write_text(wiki / "page.md", "x\n");

  // Before the wiki has a repository of its own, nothing is committed anywhere.
  EXPECT_FALSE(commit_changes(wiki, runner_, "chat: x"));
  EXPECT_EQ("", current_head(wiki, runner_));

  ASSERT_TRUE(ensure_repo(wiki, runner_));
  EXPECT_TRUE(fs::is_directory(wiki / ".git"));
  EXPECT_EQ(".gitignore\npage.md\n", git(wiki, {"ls-tree", "-r", "--name-only", "HEAD"}));
  write_text(wiki / "page.md", "y\n");
  EXPECT_TRUE(commit_changes(wiki, runner_, "chat: y"));

  EXPECT_EQ("", git(outer, {"diff", "--cached", "--name-only"}));
  EXPECT_EQ("1\n", commit_count(outer));
  EXPECT_EQ("2\n", commit_count(wiki));
  EXPECT_FALSE(run_git(outer, {"config", "--local", "user.name"}).ok());
}

TEST_F(WikiGitTest, HeldIndexLockFailsOnceAndTheNextCommitCarriesTheChange) {
  ASSERT_TRUE(ensure_repo(wiki_, runner_));
  write_text(wiki_ / "page.md", "x\n");
  write_text(wiki_ / ".git/index.lock", "");
  EXPECT_FALSE(commit_changes(wiki_, runner_, "cycle: page"));
  const auto lines = log_.lines_of("halvora.wiki.git");
  ASSERT_EQ(1u, lines.size());
  EXPECT_PRED2(contains, lines[0], "WARNING wiki_git: git add failed: ");
  EXPECT_PRED2(contains, lines[0], "index.lock");
  EXPECT_EQ("1\n", commit_count(wiki_));

  fs::remove(wiki_ / ".git/index.lock");
  ASSERT_TRUE(commit_changes(wiki_, runner_, "chat: other"));
  EXPECT_EQ("x\n", git(wiki_, {"show", "HEAD:page.md"}));
}

TEST_F(WikiGitTest, MissingGitGivesOneWarningPerCall) {
  fs::create_directories(tmp_ / "empty-bin");
  ScopedEnv path("PATH", (tmp_ / "empty-bin").string());
  EXPECT_FALSE(ensure_repo(wiki_, runner_));
  EXPECT_FALSE(commit_changes(wiki_, runner_, "chat: x"));
  EXPECT_EQ("", current_head(wiki_, runner_));
  const auto lines = log_.lines_of("halvora.wiki.git");
  ASSERT_EQ(3u, lines.size());
  EXPECT_PRED2(contains, lines[0], "WARNING wiki_git: ensure_repo raised: ");
  EXPECT_PRED2(contains, lines[1], "WARNING wiki_git: commit_changes raised: ");
  EXPECT_PRED2(contains, lines[2], "WARNING wiki_git: current_head raised: ");
}

TEST_F(WikiGitTest, WikiPathThatIsAFileIsRefused) {
  write_text(tmp_ / "file", "x\n");
  EXPECT_FALSE(ensure_repo(tmp_ / "file", runner_));
  EXPECT_FALSE(ensure_repo(tmp_ / "file/below", runner_));
  const auto lines = log_.lines_of("halvora.wiki.git");
  ASSERT_EQ(2u, lines.size());
  for (const std::string& line : lines) {
    EXPECT_PRED2(contains, line, "WARNING wiki_git: ensure_repo raised: ");
  }
}

// Answers every git call from a script, recording what was asked.
class ScriptedRunner final : public ProcessRunner {
 public:
  std::function<ProcessResult(const std::vector<std::string>&)> answer;
  std::vector<ProcessRequest> requests;

  ProcessResult run(const ProcessRequest& request) override {
    requests.push_back(request);
    return answer(request.argv);
  }
};

using testing::exited;

TEST_F(WikiGitTest, EveryOutcomeWhereGitDidNotFinishIsOneWarning) {
  fs::create_directories(wiki_);
  for (ProcessOutcome outcome :
       {ProcessOutcome::kNotFound, ProcessOutcome::kFailedToStart, ProcessOutcome::kTimedOut}) {
    ScriptedRunner runner;
    runner.answer = [&](const std::vector<std::string>&) {
      ProcessResult result;
      result.outcome = outcome;
      result.error_message = "no luck";
      return result;
    };
    LogCapture log;
    EXPECT_FALSE(ensure_repo(wiki_, runner));
    EXPECT_FALSE(commit_changes(wiki_, runner, "chat: x"));
    EXPECT_EQ("", current_head(wiki_, runner));
    const auto lines = log.lines_of("halvora.wiki.git");
    ASSERT_EQ(3u, lines.size());
    EXPECT_PRED2(contains, lines[0], "WARNING wiki_git: ensure_repo raised: no luck");
    EXPECT_PRED2(contains, lines[1], "WARNING wiki_git: commit_changes raised: no luck");
    EXPECT_PRED2(contains, lines[2], "WARNING wiki_git: current_head raised: no luck");
    for (const ProcessRequest& request : runner.requests) {
      EXPECT_EQ("git", request.argv.at(0));
      EXPECT_EQ(wiki_, request.working_dir);
      EXPECT_GE(request.timeout, std::chrono::minutes(5));  // a slow git is not a failure
    }
  }
}

TEST_F(WikiGitTest, FailureLogCarriesTrimmedStderrCutTo200Characters) {
  fs::create_directories(wiki_);
  ScriptedRunner runner;
  runner.answer = [&](const std::vector<std::string>& argv) {
    if (argv[1] == "rev-parse") return exited(0, fs::weakly_canonical(wiki_).string() + "\n");
    if (argv[1] == "config") return exited(0, "set\n");
    return exited(128, "", "  fatal: " + std::string(300, 'x') + "\n");
  };
  EXPECT_FALSE(commit_changes(wiki_, runner, "chat: x"));
  const auto lines = log_.lines_of("halvora.wiki.git");
  ASSERT_EQ(1u, lines.size());
  const std::string expected = "wiki_git: git add failed: fatal: " + std::string(193, 'x');
  ASSERT_PRED2(contains, lines[0], " WARNING ");
  EXPECT_EQ(" WARNING " + expected, lines[0].substr(lines[0].find(" WARNING ")));
}

}  // namespace
}  // namespace halvora
