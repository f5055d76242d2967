#include "halvora/upkeep/goal_actions.hpp"

#include <algorithm>
#include <exception>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/json/object.hpp>
#include <fmt/format.h>

#include "halvora/base/digest.hpp"
#include "halvora/base/json.hpp"
#include "halvora/base/strings.hpp"
#include "halvora/base/utf8.hpp"
#include "halvora/core/activity_log.hpp"
#include "halvora/core/logging.hpp"
#include "halvora/core/workspace_tool.hpp"
#include "halvora/platform/files.hpp"
#include "halvora/wiki/identity.hpp"

namespace halvora {
namespace {

namespace json = boost::json;

auto logger() { return get_logger("halvora.upkeep.actions"); }

// What one executor needs besides its parameters.
struct ActionRun {
  const Env& env;
  const GoalActionOptions& options;
  const std::string& type;
  const json::object& params;
  const std::string& reason;

  // A parameter counts as given when it is a non-empty text; anything else
  // a model may put there (a number, a list) counts as missing.
  std::string param(std::string_view key) const {
    const json::value* value = params.if_contains(key);
    if (value == nullptr || !value->is_string()) return {};
    return std::string(value->get_string());
  }

  ActionOutcome decline(std::string_view message) const {
    logger()->warn("{}", message);
    return ActionOutcome::kDeclined;
  }

  // Runs `gws` with the words, params and body; on success the activity
  // log gets "<type>: <summary>" and `success_line` goes to the process log.
  ActionOutcome run_gws(std::vector<std::string> words, json::object call_params, json::value body,
                        const std::string& success_line, const std::string& summary) const {
    GwsCall call{.words = std::move(words),
                 .params = std::move(call_params),
                 .body = std::move(body),
                 .format_json = false,
                 .timeout = options.gws_timeout};
    const GwsReply reply = run_gws_write(env.runner, call);
    switch (reply.outcome) {
      case GwsOutcome::kOk:
        logger()->info("{}", success_line);
        log_activity(summary);
        return ActionOutcome::kDone;
      case GwsOutcome::kFailed:
      case GwsOutcome::kInvalidJson:
        logger()->warn("{} failed: {}", type, reply.error);
        return ActionOutcome::kFailed;
      case GwsOutcome::kTimedOut:
      case GwsOutcome::kNotFound:
      case GwsOutcome::kCancelled:
        logger()->error("goal_action '{}' failed: {}", type, reply.error);
        return ActionOutcome::kFailed;
    }
    return ActionOutcome::kFailed;
  }

  void log_activity(const std::string& summary) const {
    if (const Status logged =
            append_log_entry(env.config.WIKI_DIR, env.clock, "action", type + ": " + summary);
        !logged) {
      logger()->debug("action entry for log.md failed: {}", logged.message());
    }
  }
};

json::object date_time(const std::string& value) { return json::object{{"dateTime", value}}; }

ActionOutcome calendar_create(const ActionRun& run) {
  const std::string summary = run.param("summary");
  const std::string start = run.param("start");
  const std::string end = run.param("end");
  if (summary.empty() || start.empty() || end.empty()) {
    return run.decline("calendar_create: missing summary/start/end");
  }
  json::object event{{"summary", summary}, {"start", date_time(start)}, {"end", date_time(end)}};
  for (const char* key : {"location", "description"}) {
    if (const std::string value = run.param(key); !value.empty()) event[key] = value;
  }
  return run.run_gws({"calendar", "events", "insert"}, json::object{{"calendarId", "primary"}},
                     std::move(event),
                     fmt::format("calendar_create: '{}' at {} \xe2\x80\x94 {}", summary, start,
                                 run.reason),
                     summary + " at " + start);
}

ActionOutcome calendar_update(const ActionRun& run) {
  const std::string event_id = run.param("event_id");
  if (event_id.empty()) return run.decline("calendar_update: missing event_id");
  json::object patch;
  for (const char* key : {"summary", "location", "description"}) {
    if (const std::string value = run.param(key); !value.empty()) patch[key] = value;
  }
  for (const char* key : {"start", "end"}) {
    if (const std::string value = run.param(key); !value.empty()) patch[key] = date_time(value);
  }
  if (patch.empty()) return run.decline("calendar_update: nothing to update");
  return run.run_gws({"calendar", "events", "patch"},
                     json::object{{"calendarId", "primary"}, {"eventId", event_id}},
                     std::move(patch),
                     fmt::format("calendar_update: {} \xe2\x80\x94 {}", event_id, run.reason),
                     "updated event " + event_id);
}

bool has_line_break(std::string_view text) {
  return text.find_first_of("\r\n") != std::string_view::npos;
}

ActionOutcome draft_email(const ActionRun& run) {
  const std::string to = run.param("to");
  const std::string subject = run.param("subject");
  if (to.empty() || subject.empty()) return run.decline("draft_email: missing to/subject");
  // The message is built from model output: a line break in a header would
  // let it add headers of its own (a Bcc, a second To).
  if (has_line_break(to) || has_line_break(subject)) {
    return run.decline("draft_email: refused header with line break");
  }
  std::string sender = load_user(run.env.config.WIKI_DIR, run.env.config.USER_SLUG).email;
  if (sender.empty() || has_line_break(sender)) sender = "me";
  const std::string message = fmt::format("From: {}\nTo: {}\nSubject: {}\n\n{}", sender, to,
                                          encode_header_value(subject), run.param("body"));
  json::object body{{"message", json::object{{"raw", base64url_encode(message)}}}};
  return run.run_gws({"gmail", "users", "drafts", "create"}, json::object{{"userId", "me"}},
                     std::move(body),
                     fmt::format("draft_email: draft to {} re: '{}' \xe2\x80\x94 {}", to, subject,
                                 run.reason),
                     "draft to " + to + ": " + subject);
}

std::string tasklist_of(const ActionRun& run) {
  const std::string list = run.param("tasklist");
  return list.empty() ? "@default" : list;
}

ActionOutcome create_task(const ActionRun& run) {
  const std::string title = run.param("title");
  if (title.empty()) return run.decline("create_task: missing title");
  json::object task{{"title", title}};
  for (const char* key : {"notes", "due"}) {
    if (const std::string value = run.param(key); !value.empty()) task[key] = value;
  }
  return run.run_gws({"tasks", "tasks", "insert"}, json::object{{"tasklist", tasklist_of(run)}},
                     std::move(task),
                     fmt::format("create_task: '{}' \xe2\x80\x94 {}", title, run.reason), title);
}

ActionOutcome complete_task(const ActionRun& run) {
  const std::string task_id = run.param("task_id");
  if (task_id.empty()) return run.decline("complete_task: missing task_id");
  return run.run_gws({"tasks", "tasks", "patch"},
                     json::object{{"tasklist", tasklist_of(run)}, {"task", task_id}},
                     json::object{{"status", "completed"}},
                     fmt::format("complete_task: {} \xe2\x80\x94 {}", task_id, run.reason),
                     "completed task " + task_id);
}

ActionOutcome notify(const ActionRun& run) {
  const std::string message = run.param("message");
  if (message.empty()) return run.decline("notify: missing message");
  std::string title = run.param("title");
  if (title.empty()) title = "Halvora";
  const json::object note{{"title", title},
                          {"message", message},
                          {"timestamp", format_iso(run.env.clock.now_local())}};
  // The app may read the file at any moment: it sees the old note or the
  // new one, never half of one.
  const Status written =
      write_file_atomic(run.env.config.HALVORA_HOME / kNotificationFile, dump_json_indented(note));
  if (!written) {
    logger()->error("goal_action 'notify' failed: {}", written.message());
    return ActionOutcome::kFailed;
  }
  const std::string shown = truncate_code_points(message, 80);
  logger()->info("notify: '{}' \xe2\x80\x94 {}", shown, run.reason);
  run.log_activity(shown);
  return ActionOutcome::kDone;
}

using Executor = ActionOutcome (*)(const ActionRun&);

Executor executor_for(std::string_view type) {
  static constexpr std::pair<std::string_view, Executor> kExecutors[] = {
      {"calendar_create", calendar_create}, {"calendar_update", calendar_update},
      {"draft_email", draft_email},         {"create_task", create_task},
      {"complete_task", complete_task},     {"notify", notify},
  };
  for (const auto& [name, executor] : kExecutors) {
    if (name == type) return executor;
  }
  return nullptr;
}

}  // namespace

std::string encode_header_value(std::string_view value) {
  const bool ascii = std::all_of(value.begin(), value.end(),
                                 [](char c) { return static_cast<unsigned char>(c) < 0x80; });
  if (ascii) return std::string(value);
  // An encoded word is at most 75 characters: 12 of framing leave 63, so
  // 45 bytes of text (60 in Base64) per word, cut between characters.
  constexpr std::size_t kBytesPerWord = 45;
  const std::string text = sanitize_utf8(value);
  std::vector<std::string> words;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = std::min(start + kBytesPerWord, text.size());
    while (end < text.size() && (static_cast<unsigned char>(text[end]) & 0xC0u) == 0x80u) --end;
    words.push_back("=?UTF-8?B?" + base64_encode(std::string_view(text).substr(start, end - start)) +
                    "?=");
    start = end;
  }
  return fmt::format("{}", fmt::join(words, " "));
}

ActionOutcome execute_action(const Env& env, const json::value& action,
                             const GoalActionOptions& options) {
  const json::object* object = action.if_object();
  if (object == nullptr) {
    logger()->info("goal_action: skipping an action that is not an object");
    return ActionOutcome::kUnknown;
  }
  const std::string type = text_field(*object, "type");
  const Executor executor = executor_for(type);
  if (executor == nullptr) {
    logger()->info("goal_action: unknown type '{}' \xe2\x80\x94 skipping", type);
    return ActionOutcome::kUnknown;
  }
  static const json::object kNoParams;
  const json::value* params = object->if_contains("params");
  if (params != nullptr && !params->is_object() && !params->is_null()) {
    logger()->warn("goal_action '{}': params is not an object; taken as empty", type);
  }
  const std::string reason = text_field(*object, "reason");
  const ActionRun run{env, options, type,
                      params != nullptr && params->is_object() ? params->get_object() : kNoParams,
                      reason};
  try {
    return executor(run);
  } catch (const std::exception& error) {
    logger()->error("goal_action '{}' failed: {}", type, error.what());
    return ActionOutcome::kFailed;
  }
}

int execute_all(const Env& env, const json::array& actions, const GoalActionOptions& options) {
  int executed = 0;
  for (const json::value& action : actions) {
    if (execute_action(env, action, options) == ActionOutcome::kDone) ++executed;
  }
  if (executed > 0) {
    logger()->info("goal_actions: executed {}/{}", executed, actions.size());
  }
  return executed;
}

}  // namespace halvora
