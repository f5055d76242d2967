#include "halvora/wiki/wiki_git.hpp"

#include <algorithm>
#include <chrono>
#include <exception>
#include <initializer_list>
#include <memory>
#include <optional>
#include <stdexcept>
#include <system_error>

#include "halvora/base/strings.hpp"
#include "halvora/base/utf8.hpp"
#include "halvora/core/logging.hpp"
#include "halvora/platform/files.hpp"

namespace halvora {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kInitialMessage = "initial wiki snapshot";
constexpr std::string_view kIgnoreFile = ".backups/\n.obsidian/workspace*\n";

// git normally needs no limit, but a hung git (a stale credential or signing
// prompt, a wedged network file system) must not stall the agent for good.
constexpr std::chrono::minutes kGitTimeout{5};

std::shared_ptr<spdlog::logger> logger() { return get_logger("halvora.wiki.git"); }

// git could not be run at all (missing, not startable, killed at the limit).
// Internal only: every public operation turns it into one warning.
class GitLaunchError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class Git {
 public:
  Git(const fs::path& wiki_dir, ProcessRunner& runner) : wiki_dir_(wiki_dir), runner_(runner) {}

  // Throws GitLaunchError when git did not run to its end.
  ProcessResult run(std::initializer_list<std::string_view> args) {
    ProcessRequest request;
    request.argv.emplace_back("git");
    for (std::string_view arg : args) request.argv.emplace_back(arg);
    request.timeout = kGitTimeout;
    request.working_dir = wiki_dir_;
    ProcessResult result = runner_.run(request);
    if (result.outcome != ProcessOutcome::kExited) {
      throw GitLaunchError(result.error_message.empty() ? "git did not run" : result.error_message);
    }
    return result;
  }

  // True when the wiki folder is the top of a working tree. A folder inside
  // another repository's tree does not count: its commits would reach files
  // outside the wiki.
  bool has_own_repo() {
    std::error_code ec;
    if (!fs::is_directory(wiki_dir_, ec)) return false;
    const ProcessResult result = run({"rev-parse", "--show-toplevel"});
    if (!result.ok()) return false;
    std::string_view top = result.out;
    if (!top.empty() && top.back() == '\n') top.remove_suffix(1);
    if (top.empty()) return false;
    const fs::path ours = fs::weakly_canonical(wiki_dir_, ec);
    if (ec) return false;
    const fs::path theirs = fs::weakly_canonical(fs::path(top), ec);
    if (ec) return false;
    return ours == theirs;
  }

  void ensure_identity() {
    set_if_missing("user.name", kWikiCommitName);
    set_if_missing("user.email", kWikiCommitEmail);
  }

 private:
  // A value set by the user in this repository stays in force.
  void set_if_missing(std::string_view key, std::string_view value) {
    const ProcessResult current = run({"config", "--local", key});
    if (current.ok() && !trim(current.out).empty()) return;
    const ProcessResult set = run({"config", "--local", key, value});
    if (!set.ok()) logger()->warn("wiki_git: failed to set {}: {}", key, failure_summary(set));
  }

  fs::path wiki_dir_;
  ProcessRunner& runner_;
};

std::error_code ensure_folder(const fs::path& wiki_dir) {
  std::error_code ec;
  fs::create_directories(wiki_dir, ec);
  if (ec) return ec;
  if (!fs::is_directory(wiki_dir, ec)) {
    return ec ? ec : std::make_error_code(std::errc::not_a_directory);
  }
  return {};
}

void write_ignore_file_if_missing(const fs::path& wiki_dir) {
  const fs::path path = wiki_dir / ".gitignore";
  std::error_code ec;
  // symlink_status: a link the user placed there counts as present.
  if (fs::exists(fs::symlink_status(path, ec))) return;
  const std::string text = std::string(kIgnoreFile) + std::string(kAtomicTempGlob) + "\n";
  if (const Status written = write_file_atomic(path, text); !written) {
    logger()->warn("wiki_git: failed to write .gitignore: {}", written.code().message());
  }
}

// A page write cut short by a kill leaves its temporary file behind, which
// `git add -A` would commit: an ignore file without the pattern gets it
// added once, below the user's own lines. A linked ignore file is left
// alone, as appending would write wherever it points.
void ignore_atomic_temporaries(const fs::path& wiki_dir) {
  const fs::path path = wiki_dir / ".gitignore";
  std::error_code ec;
  if (!fs::is_regular_file(fs::symlink_status(path, ec))) return;
  const std::optional<std::string> text = read_file(path);
  if (!text) {
    logger()->warn("wiki_git: cannot read .gitignore");
    return;
  }
  for (std::string_view rest = *text; !rest.empty();) {
    const std::size_t end = std::min(rest.find('\n'), rest.size());
    if (trim(rest.substr(0, end)) == kAtomicTempGlob) return;
    rest.remove_prefix(std::min(end + 1, rest.size()));
  }
  if (const Status added = append_line(path, kAtomicTempGlob); !added) {
    logger()->warn("wiki_git: failed to extend .gitignore: {}", added.message());
  }
}

// Removes the temporary files of writes that were cut short, anywhere in the
// wiki but inside .git. Only files last modified before this process
// started: a newer one may belong to a write in flight.
void remove_stale_temporaries(const fs::path& wiki_dir) {
  const fs::file_time_type started = process_start_time();
  int removed = 0;
  std::error_code ec;
  fs::recursive_directory_iterator it(wiki_dir, fs::directory_options::skip_permission_denied, ec);
  for (const fs::recursive_directory_iterator end; !ec && it != end; it.increment(ec)) {
    const fs::path& path = it->path();
    const std::string name = path.filename().string();
    std::error_code entry_ec;
    if (name == ".git") {
      it.disable_recursion_pending();
      continue;
    }
    // Linked folders are not entered (the iterator's default); a link
    // itself is never a temporary file.
    if (!is_atomic_temp_name(name) || !it->is_regular_file(entry_ec) || it->is_symlink(entry_ec)) {
      continue;
    }
    const fs::file_time_type modified = it->last_write_time(entry_ec);
    if (entry_ec || modified >= started) continue;
    if (fs::remove(path, entry_ec)) {
      ++removed;
    } else if (entry_ec) {
      logger()->warn("wiki_git: cannot remove the leftover {}: {}", path.string(),
                     entry_ec.message());
    }
  }
  if (ec) logger()->warn("wiki_git: cannot list the wiki for leftovers: {}", ec.message());
  if (removed > 0) {
    logger()->info("wiki_git: removed {} temporary file(s) left by interrupted writes", removed);
  }
}

bool create_repo(Git& git, const fs::path& wiki_dir) {
  const ProcessResult init = git.run({"init", "-b", "main"});
  if (!init.ok()) {
    logger()->warn("wiki_git: git init failed: {}", failure_summary(init));
    return false;
  }
  git.ensure_identity();
  write_ignore_file_if_missing(wiki_dir);
  ignore_atomic_temporaries(wiki_dir);
  const ProcessResult add = git.run({"add", "-A"});
  if (!add.ok()) {
    logger()->warn("wiki_git: initial git add failed: {}", failure_summary(add));
    return false;
  }
  const ProcessResult status = git.run({"status", "--porcelain"});
  if (!status.ok()) {
    logger()->warn("wiki_git: git status after init failed: {}", failure_summary(status));
    return false;
  }
  const ProcessResult commit = trim(status.out).empty()
                                   ? git.run({"commit", "--allow-empty", "-m", kInitialMessage})
                                   : git.run({"commit", "-m", kInitialMessage});
  if (!commit.ok()) {
    logger()->warn("wiki_git: initial commit failed: {}", failure_summary(commit));
    return false;
  }
  return true;
}

}  // namespace

bool ensure_repo(const fs::path& wiki_dir, ProcessRunner& runner) {
  try {
    if (const std::error_code ec = ensure_folder(wiki_dir)) {
      logger()->warn("wiki_git: ensure_repo raised: {}", ec.message());
      return false;
    }
    remove_stale_temporaries(wiki_dir);
    Git git(wiki_dir, runner);
    if (git.has_own_repo()) {
      git.ensure_identity();
      ignore_atomic_temporaries(wiki_dir);
      return true;
    }
    return create_repo(git, wiki_dir);
  } catch (const std::exception& e) {
    logger()->warn("wiki_git: ensure_repo raised: {}", e.what());
    return false;
  }
}

bool commit_changes(const fs::path& wiki_dir, ProcessRunner& runner, std::string_view message) {
  try {
    Git git(wiki_dir, runner);
    if (!git.has_own_repo()) {
      logger()->warn("wiki_git: commit_changes called but wiki is not a repo");
      return false;
    }
    git.ensure_identity();
    // Stages everything, hand edits since the last commit included, so the
    // changes of a failed commit ride along with this one.
    const ProcessResult add = git.run({"add", "-A"});
    if (!add.ok()) {
      logger()->warn("wiki_git: git add failed: {}", failure_summary(add));
      return false;
    }
    const ProcessResult status = git.run({"status", "--porcelain"});
    if (!status.ok()) {
      logger()->warn("wiki_git: git status failed: {}", failure_summary(status));
      return false;
    }
    if (trim(status.out).empty()) return false;
    const ProcessResult commit = git.run({"commit", "-m", message});
    if (!commit.ok()) {
      logger()->warn("wiki_git: git commit failed: {}", failure_summary(commit));
      return false;
    }
    return true;
  } catch (const std::exception& e) {
    logger()->warn("wiki_git: commit_changes raised: {}", e.what());
    return false;
  }
}

std::string current_head(const fs::path& wiki_dir, ProcessRunner& runner) {
  try {
    Git git(wiki_dir, runner);
    if (!git.has_own_repo()) return {};
    const ProcessResult head = git.run({"rev-parse", "--short", "HEAD"});
    if (!head.ok()) return {};
    return std::string(trim(head.out));
  } catch (const std::exception& e) {
    logger()->warn("wiki_git: current_head raised: {}", e.what());
    return {};
  }
}

}  // namespace halvora
