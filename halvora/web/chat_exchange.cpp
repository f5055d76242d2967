#include "halvora/web/chat_exchange.hpp"

#include <exception>
#include <optional>
#include <utility>

#include "halvora/base/digest.hpp"
#include "halvora/base/json.hpp"
#include "halvora/base/strings.hpp"
#include "halvora/base/utf8.hpp"
#include "halvora/core/activity_log.hpp"
#include "halvora/core/logging.hpp"
#include "halvora/core/templates.hpp"
#include "halvora/observations/observation.hpp"
#include "halvora/observations/observation_log.hpp"
#include "halvora/search/search.hpp"
#include "halvora/wiki/identity.hpp"
#include "halvora/wiki/index_catalog.hpp"
#include "halvora/wiki/wiki_git.hpp"

namespace halvora {
namespace {

namespace json = boost::json;

constexpr std::string_view kLoggerName = "halvora.web.chat";
constexpr std::size_t kArgumentCut = 200;
constexpr std::size_t kObservationTextCut = 150;
constexpr std::size_t kRecentBlockChars = 3000;
constexpr std::size_t kHistoryMessages = 10;
constexpr std::size_t kIdKeyTextCut = 100;
constexpr std::size_t kLogSummaryCut = 120;
constexpr std::size_t kSummarisedChanges = 5;
constexpr int kSearchResults = 5;
constexpr std::string_view kNoNarration = "(no narration)";

// The text after its first `skip` characters.
std::string_view drop_code_points(std::string_view text, std::size_t skip) {
  return text.substr(truncate_code_points(text, skip).size());
}

// The last `keep` characters of the text.
std::string_view last_code_points(std::string_view text, std::size_t keep) {
  const std::size_t length = count_code_points(text);
  return length <= keep ? text : drop_code_points(text, length - keep);
}

// The HH:MM of an ISO timestamp.
std::string clock_time(std::string_view iso) { return std::string(iso.substr(11, 5)); }

std::string render_history(const json::array& conversation, std::string_view first_name) {
  const std::size_t from =
      conversation.size() > kHistoryMessages ? conversation.size() - kHistoryMessages : 0;
  std::string lines;
  for (std::size_t i = from; i < conversation.size(); ++i) {
    const json::object* message = conversation[i].if_object();
    if (message == nullptr) continue;
    if (!lines.empty()) lines += '\n';
    lines += text_field(*message, "role") == "user" ? std::string(first_name) : "Assistant";
    lines += ": " + text_field(*message, "content");
  }
  return lines;
}

json::object text_event(std::string text) { return json::object{{"chunk", std::move(text)}}; }

struct FunctionCall {
  std::string name;
  json::object args;
  const json::value* id = nullptr;
};

}  // namespace

std::string event_frame(const json::object& event) { return "data: " + dump_json(event) + "\n\n"; }

json::object tool_event(std::string_view tool, const json::object& args,
                        const wiki_tools::ToolResult& result) {
  json::object shown;
  for (const auto& [key, value] : args) {
    const json::string* text = value.if_string();
    if (text != nullptr && count_code_points(*text) >= kArgumentCut) {
      shown[key] = truncate_code_points(*text, kArgumentCut) + "\xe2\x80\xa6";
    } else {
      shown[key] = value;
    }
  }
  return json::object{
      {"tool", tool}, {"args", std::move(shown)}, {"ok", result.ok}, {"message", result.message}};
}

std::string exchange_text(const ExchangeSummary& exchange) {
  std::string text = "CONVERSATION with Agent (1 exchange, " +
                     clock_time(exchange.start_timestamp) + "-" +
                     clock_time(exchange.end_timestamp) + "):\n  " + exchange.first_name + ": " +
                     exchange.message + "\n  Agent: " + exchange.reply;
  if (exchange.tool_events.empty()) return text;
  text += "\n  Tools: ";
  for (std::size_t i = 0; i < exchange.tool_events.size(); ++i) {
    const json::object& event = exchange.tool_events[i];
    if (i > 0) text += "; ";
    const json::value* ok = event.if_contains("ok");
    text +=
        text_field(event, "tool") + ((ok && ok->is_bool() && ok->get_bool()) ? "(ok)" : "(fail)");
  }
  return text;
}

std::string chat_id_key(std::string_view start_timestamp, std::string_view message,
                        std::string_view reply) {
  const std::string identity = std::string(start_timestamp) + "-" +
                               truncate_code_points(message, kIdKeyTextCut) + "-" +
                               truncate_code_points(reply, kIdKeyTextCut);
  return "chat-" + md5_hex(identity).substr(0, 16);
}

std::vector<json::object> mutating_events(const std::vector<json::object>& events) {
  std::vector<json::object> mutations;
  for (const json::object& event : events) {
    const json::value* ok = event.if_contains("ok");
    if (ok == nullptr || !ok->is_bool() || !ok->get_bool()) continue;
    const std::string tool = text_field(event, "tool");
    if (tool == "write_page" || tool == "delete_page" || tool == "rename_page") {
      mutations.push_back(event);
    }
  }
  return mutations;
}

std::string commit_summary(const std::vector<json::object>& mutations) {
  std::string summary;
  for (std::size_t i = 0; i < mutations.size() && i < kSummarisedChanges; ++i) {
    const json::object& event = mutations[i];
    const json::object* args = event.contains("args") ? event.at("args").if_object() : nullptr;
    const json::object none;
    const json::object& given = args != nullptr ? *args : none;
    std::string slug = text_field(given, "slug");
    if (slug.empty()) slug = text_field(given, "old_slug", "?");
    if (i > 0) summary += "; ";
    summary += text_field(event, "tool") + " " + slug;
  }
  if (mutations.size() > kSummarisedChanges) {
    summary += " (+" + std::to_string(mutations.size() - kSummarisedChanges) + " more)";
  }
  return summary;
}

std::string recent_observations(const std::filesystem::path& log, std::size_t count) {
  // Blank and broken lines are not records: read further back until there
  // are enough records or the log has no more lines.
  std::vector<json::object> records;
  for (std::size_t lines_wanted = count;; lines_wanted *= 2) {
    const std::vector<std::string> lines = read_last_lines(log, lines_wanted);
    records.clear();
    for (const std::string& line : lines) {
      if (std::optional<json::object> record = parse_record(line)) {
        records.push_back(std::move(*record));
      }
    }
    if (records.size() >= count || lines.size() < lines_wanted) break;
  }
  const std::size_t from = records.size() > count ? records.size() - count : 0;
  std::string block;
  for (std::size_t i = from; i < records.size(); ++i) {
    const json::object& record = records[i];
    block += "[" + truncate_code_points(text_field(record, "timestamp"), 19) + "] [" +
             text_field(record, "source") + "] " + text_field(record, "sender") + ": " +
             truncate_code_points(text_field(record, "text"), kObservationTextCut) + "\n";
  }
  if (block.empty()) return "(none)";
  return std::string(last_code_points(block, kRecentBlockChars));
}

ChatExchange::ChatExchange(ChatContext context, std::string message)
    : context_(std::move(context)), message_(std::move(message)) {
  const Config& config = context_.env.config;
  started_ = context_.env.clock.now_utc();
  start_timestamp_ = format_iso_utc(started_);
  if (Status stored = context_.conversation.append(json::array{
          json::object{{"role", "user"}, {"content", message_}, {"timestamp", start_timestamp_}}});
      !stored) {
    throw std::runtime_error("could not store the message: " + stored.error().message);
  }
  model_ = &context_.model_client();

  std::string wiki = search(SearchTool{context_.env.runner, config.user_home}, message_,
                            kSearchResults, std::string("wiki"));
  if (wiki.empty()) wiki = "(no relevant pages)";
  const UserProfile user = load_user(config.WIKI_DIR, config.USER_SLUG);
  first_name_ = user.first_name;
  prompts::Fields fields = as_prompt_fields(user);
  fields["schema"] = prompts::load_schema(config.WIKI_DIR);
  fields["wiki"] = std::move(wiki);
  fields["recent_observations"] = recent_observations(config.OBSERVATIONS_LOG);
  fields["history"] = render_history(context_.conversation.load(), first_name_);
  system_instruction_ = prompts::fill(prompts::load(config.WIKI_DIR, "chat"), fields);

  contents_.push_back(
      json::object{{"role", "user"}, {"parts", json::array{json::object{{"text", message_}}}}});
}

void ChatExchange::run(const EmitEvent& emit) {
  converse(emit);
  bookkeeping();
  emit(json::object{{"done", true}});
}

void ChatExchange::converse(const EmitEvent& emit) {
  const auto log = get_logger(kLoggerName);
  const Config& config = context_.env.config;
  ModelRequest request;
  request.config = GenerationConfig{.model = config.REFLECT_MODEL,
                                    .model_setting = "reflect_model",
                                    .max_output_tokens = 4096,
                                    .temperature = 0.4};
  request.system_instruction = system_instruction_;
  request.function_declarations = wiki_tools::build_tool_declarations();
  for (int iteration = 1; iteration <= kChatIterationLimit; ++iteration) {
    request.contents = contents_;
    ModelReply reply;
    try {
      reply = model_->generate(request, context_.cancel);
    } catch (const std::exception& e) {
      log->error("chat LLM call failed: {}", e.what());
      emit(text_event(std::string("[error] chat LLM call failed: ") + e.what()));
      return;
    }
    const json::value* found = reply.content.if_contains("parts");
    const json::array parts =
        found != nullptr && found->is_array() ? found->get_array() : json::array();
    std::vector<FunctionCall> calls;
    std::string text;
    for (const json::value& part_value : parts) {
      const json::object* part = part_value.if_object();
      if (part == nullptr) continue;
      if (const json::value* call = part->if_contains("functionCall");
          call != nullptr && call->is_object()) {
        FunctionCall collected{text_field(call->get_object(), "name"), {}, nullptr};
        if (const json::value* args = call->get_object().if_contains("args");
            args != nullptr && args->is_object()) {
          collected.args = args->get_object();
        }
        collected.id = call->get_object().if_contains("id");
        calls.push_back(std::move(collected));
        continue;
      }
      // Thoughts are the model's working, not its answer.
      if (const json::value* thought = part->if_contains("thought");
          thought != nullptr && thought->is_bool() && thought->get_bool()) {
        continue;
      }
      if (std::optional<std::string_view> said = string_field(*part, "text")) text += *said;
    }
    if (!parts.empty()) {
      // Sent back exactly as it came: the thought signatures in it must
      // reach the model unchanged with the function responses.
      contents_.push_back(json::object{{"role", "model"}, {"parts", parts}});
    }
    if (!text.empty()) {
      reply_ += text;
      emit(text_event(std::move(text)));
    }
    if (calls.empty()) return;
    json::array responses;
    for (const FunctionCall& call : calls) {
      const wiki_tools::ToolResult result =
          wiki_tools::execute_tool_call(context_.env, call.name, call.args);
      json::object event = tool_event(call.name, call.args, result);
      tool_events_.push_back(event);
      emit(json::object{{"tool_call", std::move(event)}});
      json::object response{{"name", call.name}, {"response", result.as_response_dict()}};
      if (call.id != nullptr) response["id"] = *call.id;
      responses.push_back(json::object{{"functionResponse", std::move(response)}});
    }
    contents_.push_back(json::object{{"role", "user"}, {"parts", std::move(responses)}});
  }
  log->warn("chat tool loop hit the {}-round ceiling", kChatIterationLimit);
  emit(
      text_event("[chat tool loop hit " + std::to_string(kChatIterationLimit) + "-round ceiling]"));
}

void ChatExchange::bookkeeping() {
  const auto log = get_logger(kLoggerName);
  const Config& config = context_.env.config;
  const std::string end_timestamp = format_iso_utc(context_.env.clock.now_utc());
  const std::vector<json::object> mutations = mutating_events(tool_events_);
  if (!mutations.empty()) {
    // Both log their own failures and never throw; a commit that fails
    // leaves the changes for the next one to carry.
    (void)rebuild_index(config.WIKI_DIR);
    if (!commit_changes(config.WIKI_DIR, context_.env.runner,
                        "chat: " + commit_summary(mutations))) {
      log->warn("chat post-commit failed");
    }
  }

  const std::string content = reply_.empty() ? std::string(kNoNarration) : reply_;
  json::value tool_calls = nullptr;
  if (!tool_events_.empty()) tool_calls = json::array(tool_events_.begin(), tool_events_.end());
  if (Status stored = context_.conversation.append(
          json::array{json::object{{"role", "agent"},
                                   {"content", content},
                                   {"timestamp", format_iso_utc(context_.env.clock.now_utc())},
                                   {"tool_calls", std::move(tool_calls)}}});
      !stored) {
    log->error("failed to store the chat reply: {}", stored.error().message);
  }

  const ExchangeSummary summary{start_timestamp_, end_timestamp, first_name_,
                                message_,         content,       tool_events_};
  Observation observation;
  observation.source = "chat";
  observation.sender = "Agent \xe2\x86\x94 " + first_name_;
  observation.text = exchange_text(summary);
  observation.timestamp = start_timestamp_;
  observation.id_key = chat_id_key(start_timestamp_, message_, content);
  if (!append_observation(config.OBSERVATIONS_LOG, observation, ObservationWriter::kChat)) {
    log->warn("failed to persist chat observation");
  }

  std::string entry =
      first_name_ + ": " + truncate_code_points(collapse_whitespace(message_), kLogSummaryCut);
  if (!mutations.empty()) entry += " [" + std::to_string(mutations.size()) + " wiki edit(s)]";
  if (Status logged = append_log_entry(config.WIKI_DIR, context_.env.clock, "chat", entry);
      !logged) {
    log->warn("could not append the chat entry to log.md: {}", logged.error().message);
  }
}

}  // namespace halvora
