// goals.md at the wiki root: the user's standing brief and the agent's
// running to-do list in one Markdown file the user edits by hand. The agent
// owns two sections ("## Tasks" and "## Waiting for") and changes them only
// by small text edits: an item inserted before a heading, a checkbox ticked.
// Every other byte of the file stays as the user left it. The model never
// rewrites the file; it answers with a `tasks_update`, applied here.
// Logger "halvora.upkeep.goals".
#pragma once

#include <filesystem>
#include <string>

#include <boost/json/object.hpp>

#include "halvora/platform/clock.hpp"

namespace halvora {

// Applies `add_tasks`, `complete_tasks`, `add_waiting` and `resolve_waiting`
// (each a list of texts; missing or null is empty) to goals.md in that
// order and returns how many items changed. A missing file gives 0 and a
// warning; it is never created here. Throws std::invalid_argument for a
// list that is not a list of texts and std::runtime_error when the file
// cannot be read or written; nothing is written then.
int apply_tasks_update(const std::filesystem::path& wiki_dir, const Clock& clock,
                       const boost::json::object& tasks_update);

}  // namespace halvora
