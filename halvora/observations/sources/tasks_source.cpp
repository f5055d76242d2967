#include "halvora/observations/sources/tasks_source.hpp"

#include <fmt/format.h>

#include <chrono>
#include <exception>
#include <memory>

#include "halvora/base/strings.hpp"
#include "halvora/base/utf8.hpp"
#include "halvora/core/logging.hpp"
#include "halvora/core/workspace_tool.hpp"
#include "halvora/observations/source_names.hpp"
#include "halvora/observations/sources/gws_reply.hpp"

namespace halvora {
namespace {

namespace json = boost::json;

constexpr std::string_view kCallName = "gws tasks list";
constexpr auto kCallTimeout = std::chrono::seconds(15);
constexpr std::size_t kTextChars = 500;

std::shared_ptr<spdlog::logger> logger() { return get_logger("halvora.observations.tasks"); }

// The due date as written, without moving it to the local zone: the service
// keeps a due day as midnight UTC, which would land on the previous day in
// any zone west of Greenwich.
std::string due_date(std::string_view due) {
  const std::optional<IsoDateTime> parsed = parse_iso(due);
  if (!parsed) return std::string(due);
  return format_local(parsed->wall, "%Y-%m-%d");
}

}  // namespace

std::vector<Observation> collect_pending_tasks(ProcessRunner& runner, const Clock& clock,
                                               const std::string& tasklist, RepeatFilter* repeats) {
  std::vector<Observation> observations;
  try {
    GwsCall call;
    call.words = {"tasks", "tasks", "list"};
    call.params = json::object{{"tasklist", tasklist}, {"showCompleted", false}};
    call.timeout = kCallTimeout;
    const GwsReply reply = run_gws_read(runner, call);
    report_gws_reply(*logger(), reply, kCallName, {}, repeats);
    if (!reply.ok()) return observations;
    const std::string collected_at = format_iso(clock.now_local());
    for (const json::object* task : reply_items(reply.json, "items", *logger(), kCallName)) {
      FieldReader fields;
      const std::optional<std::string_view> id = fields.nonempty_text(*task, "id");
      const std::string_view title = trim(fields.text(*task, "title").value_or(""));
      const std::optional<std::string_view> due = fields.nonempty_text(*task, "due");
      if (!fields.clean()) {
        logger()->warn("Task {}: left out malformed {}", quote_for_log(id.value_or("")),
                       fields.noted());
      }
      if (!id || title.empty()) continue;
      std::string text = fmt::format("Task: {}", title);
      if (due) text += fmt::format(" (due {})", due_date(*due));
      Observation observation;
      observation.source = source_names::kTasks;
      observation.sender = "Google Tasks";
      observation.text = truncate_code_points(text, kTextChars);
      observation.timestamp = collected_at;
      observation.id_key = fmt::format("task-{}", *id);
      observations.push_back(std::move(observation));
    }
  } catch (const std::exception& e) {
    logger()->warn("Tasks collector error: {}", e.what());
  }
  return observations;
}

}  // namespace halvora
