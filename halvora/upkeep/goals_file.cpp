#include "halvora/upkeep/goals_file.hpp"

#include <algorithm>
#include <optional>
#include <stdexcept>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "halvora/base/strings.hpp"
#include "halvora/base/utf8.hpp"
#include "halvora/core/activity_log.hpp"
#include "halvora/core/logging.hpp"
#include "halvora/platform/files.hpp"

namespace halvora {
namespace {

namespace fs = std::filesystem;
namespace json = boost::json;

constexpr std::string_view kWaitingHeading = "## Waiting for";
constexpr std::string_view kRecurringHeading = "## Recurring";
constexpr std::string_view kOpenBox = "- [ ]";
constexpr std::string_view kDoneBox = "- [x]";

auto logger() { return get_logger("halvora.upkeep.goals"); }

std::vector<std::string> text_list(const json::object& update, std::string_view key) {
  std::vector<std::string> items;
  const json::value* value = update.if_contains(key);
  if (value == nullptr || value->is_null()) return items;
  if (!value->is_array()) {
    throw std::invalid_argument(fmt::format("tasks_update.{} is not a list", key));
  }
  for (const json::value& item : value->get_array()) {
    if (!item.is_string()) {
      throw std::invalid_argument(fmt::format("tasks_update.{} holds a value that is not text", key));
    }
    items.emplace_back(item.get_string());
  }
  return items;
}

// An open item inserted before every `heading`, or appended when the file
// has none; skipped when the text is anywhere in the file already.
bool add_item(std::string& text, std::string_view item, std::string_view heading,
              std::string_view kind) {
  const std::string_view trimmed = trim(item);
  if (trimmed.empty()) return false;
  if (to_lower_ascii(text).find(to_lower_ascii(trimmed)) != std::string::npos) {
    logger()->debug("goals: {} already exists, skipping: {}", kind,
                    truncate_code_points(trimmed, 60));
    return false;
  }
  const std::string line = fmt::format("{} {}", kOpenBox, trimmed);
  if (text.find(heading) != std::string::npos) {
    text = replace_all(text, heading, line + "\n\n" + std::string(heading));
  } else {
    text.erase(text.find_last_not_of(" \t\r\n\f\v") + 1);
    text += "\n" + line + "\n";
  }
  logger()->info("goals: added {}: {}", kind, truncate_code_points(trimmed, 80));
  return true;
}

// Ticks the first open checkbox line in the file that mentions `item`.
bool tick_item(std::string& text, std::string_view item, std::string_view verb) {
  const std::string wanted = to_lower_ascii(trim(item));
  if (wanted.empty()) return false;
  std::size_t start = 0;
  while (start <= text.size()) {
    const std::size_t end = std::min(text.find('\n', start), text.size());
    const std::string_view line(text.data() + start, end - start);
    if (trim(line).starts_with(kOpenBox) &&
        to_lower_ascii(line).find(wanted) != std::string::npos) {
      const std::size_t box = start + line.find(kOpenBox);
      text.replace(box, kDoneBox.size(), kDoneBox);
      logger()->info("goals: {}: {}", verb,
                     truncate_code_points(trim(std::string_view(text).substr(start, end - start)), 80));
      return true;
    }
    start = end + 1;
  }
  return false;
}

// The edits on the file's text: (new text, changes).
std::pair<std::string, int> edit_goals_text(std::string text, const json::object& tasks_update) {
  const std::vector<std::string> add_tasks = text_list(tasks_update, "add_tasks");
  const std::vector<std::string> complete_tasks = text_list(tasks_update, "complete_tasks");
  const std::vector<std::string> add_waiting = text_list(tasks_update, "add_waiting");
  const std::vector<std::string> resolve_waiting = text_list(tasks_update, "resolve_waiting");
  int changes = 0;
  for (const std::string& item : add_tasks) changes += add_item(text, item, kWaitingHeading, "task");
  for (const std::string& item : complete_tasks) changes += tick_item(text, item, "completed task");
  for (const std::string& item : add_waiting) {
    changes += add_item(text, item, kRecurringHeading, "waiting-for");
  }
  for (const std::string& item : resolve_waiting) {
    changes += tick_item(text, item, "resolved waiting-for");
  }
  return {std::move(text), changes};
}

}  // namespace

int apply_tasks_update(const fs::path& wiki_dir, const Clock& clock,
                       const json::object& tasks_update) {
  const fs::path path = wiki_dir / "goals.md";
  std::error_code ec;
  if (!fs::exists(path, ec)) {
    logger()->warn("goals.md not found at {}", path.string());
    return 0;
  }
  bool any = false;
  for (const char* key : {"add_tasks", "complete_tasks", "add_waiting", "resolve_waiting"}) {
    any = any || !text_list(tasks_update, key).empty();
  }
  if (!any) return 0;
  const std::optional<std::string> text = read_file(path);
  if (!text) throw std::runtime_error("goals.md could not be read: " + path.string());
  auto [edited, changes] = edit_goals_text(sanitize_utf8(*text), tasks_update);
  if (changes == 0) return 0;
  if (const Status written = write_file_atomic(path, edited); !written) {
    throw std::runtime_error("goals.md could not be written: " + written.message());
  }
  const std::string summary = fmt::format("updated {} item(s) in goals.md", changes);
  if (const Status logged = append_log_entry(wiki_dir, clock, "goals", summary); !logged) {
    logger()->debug("goals entry for log.md failed: {}", logged.message());
  }
  return changes;
}

}  // namespace halvora
