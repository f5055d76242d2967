#include "halvora/mcp/tools.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <system_error>
#include <vector>

#include "halvora/base/json.hpp"
#include "halvora/core/logging.hpp"
#include "halvora/mcp/activity.hpp"
#include "halvora/mcp/context_tool.hpp"
#include "halvora/platform/file_lock.hpp"
#include "halvora/wiki/index_catalog.hpp"
#include "halvora/wiki/wiki_git.hpp"
#include "halvora/wiki/wiki_tools.hpp"

namespace halvora::mcp {
namespace {

namespace json = boost::json;

constexpr long long kDefaultMinutes = 30;
constexpr long long kMaxMinutes = 1440;
// Far enough back that no record could be older, near enough that the
// cut-off cannot overflow; the text still names the minutes asked for.
constexpr long long kMinMinutes = -1'000'000'000;
constexpr std::size_t kMaxActivityLines = 100;
constexpr std::string_view kWriteLockFile = "wiki_write.lock";

std::shared_ptr<spdlog::logger> logger() { return get_logger("halvora.mcp.tools"); }

json::object string_property(std::string_view description) {
  return json::object{{"type", "string"}, {"description", description}};
}

json::object declaration(std::string_view name, std::string_view description,
                         json::object properties, json::array required) {
  json::object schema{{"type", "object"}, {"properties", std::move(properties)}};
  if (!required.empty()) schema["required"] = std::move(required);
  return json::object{
      {"name", name}, {"description", description}, {"inputSchema", std::move(schema)}};
}

json::object get_context_declaration() {
  return declaration(
      "get_context",
      "Get personal context about a topic from the user's Halvora wiki. Returns a synthesized "
      "bundle of relevant wiki pages, the user's profile, recent observations mentioning the "
      "topic, and related linked pages \xe2\x80\x94 all in one call. ALWAYS call this before "
      "responding about a specific person, project, commitment, event, or anything that might "
      "be in the user's personal knowledge base. One call here replaces what would otherwise "
      "be 5-6 manual lookups. Topics can be a person's name, a project name, a keyword, or a "
      "natural-language question.",
      json::object{
          {"topic", string_property("What you need context about \xe2\x80\x94 a person's name, "
                                    "project name, keyword, or question. Examples: 'Maya "
                                    "Lindqvist', 'grocery run', 'harbor redesign', 'what did I "
                                    "promise Omar?'")}},
      json::array{"topic"});
}

json::object update_wiki_declaration() {
  json::object action = string_property("'write' to create/update, 'delete' to remove");
  action["enum"] = json::array{"write", "delete"};
  json::object category{{"type", "string"}, {"enum", json::array{"people", "projects"}}};
  return declaration(
      "update_wiki",
      "Create, update, or delete a page in the user's personal wiki. Use this when the user "
      "asks you to remember something, correct a fact, add a person, or remove a page. Always "
      "call get_context first to read the existing page before overwriting \xe2\x80\x94 "
      "preserve YAML frontmatter and content you didn't mean to change. Every change is "
      "git-committed and reversible.",
      json::object{
          {"action", std::move(action)},
          {"category", std::move(category)},
          {"slug", string_property("kebab-case page identifier (e.g. 'maya-lindqvist')")},
          {"content", string_property("Full markdown body including YAML frontmatter "
                                      "(required for 'write', ignored for 'delete')")},
          {"reason", string_property("Why this change is being made \xe2\x80\x94 becomes the git "
                                     "commit message")}},
      json::array{"action", "category", "slug", "reason"});
}

json::object recent_activity_declaration() {
  return declaration(
      "recent_activity",
      "See what the user has been doing recently \xe2\x80\x94 messages sent and received, "
      "screenshots described, calendar events, browser visits, clipboard copies, voice notes. "
      "Use this when the user asks 'what have I been doing', 'what's on my screen', or when "
      "you need real-time context about their current activity.",
      json::object{
          {"minutes",
           json::object{{"type", "integer"},
                        {"default", kDefaultMinutes},
                        {"description", "How many minutes of history (default 30, max 1440)"}}},
          {"source", string_property("Filter to a specific source: imessage, whatsapp, email, "
                                     "screenshot, calendar, clipboard, chat, browser, drive, "
                                     "tasks. Omit for all sources.")}},
      json::array{});
}

// A text argument; absent (or null) gives nullopt, any other type is the
// caller's mistake.
std::optional<std::string> text_argument(const json::object& arguments, std::string_view key) {
  const json::value* value = arguments.if_contains(key);
  if (value == nullptr || value->is_null()) return std::nullopt;
  if (!value->is_string()) throw std::invalid_argument(std::string(key) + " must be a string");
  return std::string(value->get_string());
}

long long minutes_argument(const json::object& arguments) {
  const json::value* value = arguments.if_contains("minutes");
  if (value == nullptr || value->is_null()) return kDefaultMinutes;
  if (value->is_int64()) return value->get_int64();
  if (value->is_uint64()) return kMaxMinutes;  // beyond int64: capped anyway
  // JavaScript clients have only doubles; a whole one is an integer.
  if (value->is_double() && std::isfinite(value->get_double()) &&
      std::trunc(value->get_double()) == value->get_double() &&
      std::abs(value->get_double()) < 1e15) {
    return static_cast<long long>(value->get_double());
  }
  throw std::invalid_argument("minutes must be an integer");
}

std::string run_tool(const Env& env, std::string_view name, const json::object& arguments) {
  if (name == "get_context") {
    return get_context(env, text_argument(arguments, "topic").value_or(""));
  }
  if (name == "update_wiki") {
    return update_wiki(env, text_argument(arguments, "action").value_or("write"),
                       text_argument(arguments, "category").value_or(""),
                       text_argument(arguments, "slug").value_or(""),
                       text_argument(arguments, "content").value_or(""),
                       text_argument(arguments, "reason").value_or("MCP update"));
  }
  return recent_activity(env, minutes_argument(arguments),
                         text_argument(arguments, "source").value_or(""));
}

}  // namespace

json::array tool_declarations() {
  return json::array{get_context_declaration(), update_wiki_declaration(),
                     recent_activity_declaration()};
}

ToolReply call_tool(const Env& env, std::string_view name, const json::object& arguments) {
  if (name != "get_context" && name != "update_wiki" && name != "recent_activity") {
    return ToolReply{"(unknown tool: " + std::string(name) + ")", true};
  }
  try {
    return ToolReply{run_tool(env, name, arguments), false};
  } catch (const std::exception& e) {
    logger()->error("MCP tool {} failed: {}", name, e.what());
    return ToolReply{"error: " + std::string(e.what()), true};
  }
}

std::string update_wiki(const Env& env, std::string_view action, std::string_view category,
                        std::string_view slug, std::string_view content, std::string_view reason) {
  // Held from the page write to its commit: another server's `git add -A`
  // in between would take this change into its own commit.
  std::error_code ec;
  std::filesystem::create_directories(env.config.HALVORA_HOME, ec);
  const Result<FileLock> turn = FileLock::acquire(env.config.HALVORA_HOME / kWriteLockFile);
  if (!turn) logger()->warn("writing without the wiki write lock: {}", turn.error().message);
  const wiki_tools::ToolResult result =
      action == "delete" ? wiki_tools::delete_page(env, category, slug, reason)
                         : wiki_tools::write_page(env, category, slug, content, reason);
  if (result.ok) {
    // Both log their own failures; a change left uncommitted rides along
    // with the next commit.
    (void)rebuild_index(env.config.WIKI_DIR);
    (void)commit_changes(env.config.WIKI_DIR, env.runner, "mcp: " + result.message);
  }
  return result.message;
}

std::string recent_activity(const Env& env, long long minutes, std::string_view source) {
  minutes = std::min(minutes, kMaxMinutes);
  const long long looked_back = std::max(minutes, kMinMinutes);
  std::vector<std::string> lines;
  for (const json::object& record : records_since(
           env.config.OBSERVATIONS_LOG, env.clock.now_utc() - std::chrono::minutes(looked_back))) {
    if (!source.empty() && text_field(record, "source") != source) continue;
    lines.push_back(activity_line(record));
  }
  if (lines.empty()) return "(no observations in the last " + std::to_string(minutes) + " minutes)";
  return join_last(lines, kMaxActivityLines);
}

}  // namespace halvora::mcp
