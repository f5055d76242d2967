// Version history of the wiki through the `git` command-line tool. Every
// operation is best effort: failures are logged as warnings (logger
// "halvora.wiki.git") and reported as false or empty, never thrown, so
// version history never stops the agent. A failed commit leaves the changes
// in the working tree for the next commit to carry.
//
// The wiki always has a repository of its own: when it lies inside another
// repository's working tree, a repository is created in the wiki folder, so
// staging never reaches files outside the wiki.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "halvora/platform/process_runner.hpp"

namespace halvora {

// The commit identity set in the wiki repository when none is set there.
inline constexpr std::string_view kWikiCommitName = "Halvora";
inline constexpr std::string_view kWikiCommitEmail = "agent@halvora.invalid";

// Makes sure the folder exists and is a repository of its own (created with
// branch main, an ignore file for .backups/, .obsidian/workspace* and the
// temporary files of atomic writes, and an initial commit "initial wiki
// snapshot"). An existing ignore file gets the temporary files' pattern
// added when it lacks it. First removes temporary files that writes cut
// short by a kill left behind (those modified before this process started;
// the count is logged). True when the repository is usable.
bool ensure_repo(const std::filesystem::path& wiki_dir, ProcessRunner& runner);

// Stages everything in the wiki and commits it; true only when a commit was
// made (nothing to commit is false, without a warning). Never creates a
// repository.
bool commit_changes(const std::filesystem::path& wiki_dir, ProcessRunner& runner,
                    std::string_view message);

// The short hash of HEAD, or empty when there is no repository or commit.
std::string current_head(const std::filesystem::path& wiki_dir, ProcessRunner& runner);

}  // namespace halvora
