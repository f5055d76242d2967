#include "halvora/mcp/protocol.hpp"

#include <algorithm>
#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <exception>
#include <iterator>

#include "halvora/base/json.hpp"
#include "halvora/base/utf8.hpp"
#include "halvora/core/logging.hpp"
#include "halvora/mcp/resources.hpp"
#include "halvora/mcp/tools.hpp"

namespace halvora::mcp {
namespace {

namespace json = boost::json;

constexpr int kParseError = -32700;
constexpr int kInvalidRequest = -32600;
constexpr int kMethodNotFound = -32601;
constexpr int kInvalidParams = -32602;
constexpr int kInternalError = -32603;

// The only revision whose clients may send batches.
constexpr std::string_view kBatchVersion = "2025-03-26";

constexpr std::string_view kInstructions =
    "You have a personal context engine called Halvora connected. It maintains a living wiki "
    "about the user's people, projects, commitments, and recent digital activity (messages, "
    "emails, calendar, screenshots, browser history).\n\n"
    "Before answering any question about a specific person, project, commitment, or recent "
    "event, call get_context(topic) first. The user has an extensive personal wiki that knows "
    "things you don't \xe2\x80\x94 their contacts, their projects, their recent messages, their "
    "commitments. Don't guess when you can look it up.\n\n"
    "When the user asks you to remember something, update their wiki, or correct a fact about "
    "someone, use update_wiki to make the change directly. Every change is git-committed and "
    "reversible.\n\n"
    "When the user asks \"what have I been doing\" or wants real-time context, use "
    "recent_activity to see their observation stream.";

std::shared_ptr<spdlog::logger> logger() { return get_logger("halvora.mcp.protocol"); }

json::value error_reply(const json::value& id, int code, std::string_view message) {
  return json::object{{"jsonrpc", "2.0"},
                      {"id", id},
                      {"error", json::object{{"code", code}, {"message", message}}}};
}

json::value result_reply(const json::value& id, json::value result) {
  return json::object{{"jsonrpc", "2.0"}, {"id", id}, {"result", std::move(result)}};
}

bool valid_id(const json::value& id) { return id.is_string() || id.is_int64() || id.is_uint64(); }

// The id a reply can carry: the request's when it is a valid one, else null.
json::value reply_id(const json::object& message) {
  const json::value* id = message.if_contains("id");
  return id != nullptr && valid_id(*id) ? *id : json::value(nullptr);
}

// Params as an object, absent ones as an empty object; nullptr when they
// have another shape.
const json::object* params_object(const json::value* params) {
  static const json::object kNone;
  if (params == nullptr || params->is_null()) return &kNone;
  return params->if_object();
}

const json::string* string_param(const json::object& params, std::string_view key) {
  const json::value* value = params.if_contains(key);
  return value != nullptr ? value->if_string() : nullptr;
}

json::value text_content(std::string_view text, bool is_error) {
  return json::object{{"content", json::array{json::object{{"type", "text"}, {"text", text}}}},
                      {"isError", is_error}};
}

}  // namespace

std::string_view server_instructions() { return kInstructions; }

std::optional<std::string> McpSession::handle(const Frame& frame) {
  if (frame.oversized) {
    return dump_json(error_reply(
        nullptr, kInvalidRequest,
        "Invalid Request: message longer than " + std::to_string(kMaxFrameBytes) + " bytes"));
  }
  const std::optional<json::value> message = parse_json(frame.text);
  if (!message) return dump_json(error_reply(nullptr, kParseError, "Parse error"));
  if (!message->is_array()) {
    std::optional<json::value> reply = answer(*message, false);
    return reply ? std::optional<std::string>(dump_json(*reply)) : std::nullopt;
  }
  const json::array& batch = message->get_array();
  if (version_ != kBatchVersion) {
    return dump_json(error_reply(nullptr, kInvalidRequest,
                                 "Invalid Request: batches are not part of protocol version " +
                                     (version_.empty() ? std::string("(none yet)") : version_)));
  }
  if (batch.empty()) {
    return dump_json(error_reply(nullptr, kInvalidRequest, "Invalid Request: empty batch"));
  }
  json::array replies;
  for (const json::value& item : batch) {
    if (std::optional<json::value> reply = answer(item, true)) replies.push_back(std::move(*reply));
  }
  if (replies.empty()) return std::nullopt;
  return dump_json(replies);
}

std::optional<json::value> McpSession::answer(const json::value& value, bool in_batch) {
  const json::object* message = value.if_object();
  if (message == nullptr) return error_reply(nullptr, kInvalidRequest, "Invalid Request");
  const json::value* method = message->if_contains("method");
  const json::value* id = message->if_contains("id");
  if (method == nullptr && (message->contains("result") || message->contains("error"))) {
    return std::nullopt;  // a response; this server sends no requests to answer
  }
  const json::value* version = message->if_contains("jsonrpc");
  if (version == nullptr || !version->is_string() || version->get_string() != "2.0") {
    return error_reply(reply_id(*message), kInvalidRequest,
                       "Invalid Request: jsonrpc must be \"2.0\"");
  }
  if (method == nullptr || !method->is_string()) {
    if (id == nullptr && method != nullptr) return std::nullopt;
    return error_reply(reply_id(*message), kInvalidRequest,
                       "Invalid Request: method must be a string");
  }
  if (id == nullptr) {
    // Notifications (initialized, cancelled, progress, ...) need nothing.
    return std::nullopt;
  }
  if (!valid_id(*id)) {
    return error_reply(nullptr, kInvalidRequest,
                       "Invalid Request: id must be a string or an integer");
  }
  const std::string_view name = method->get_string();
  if (in_batch && name == "initialize") {
    return error_reply(*id, kInvalidRequest, "Invalid Request: initialize cannot be batched");
  }
  try {
    return dispatch(*id, name, message->if_contains("params"));
  } catch (const std::exception& e) {
    logger()->error("MCP request {} failed: {}", name, e.what());
    return error_reply(*id, kInternalError, std::string("Internal error: ") + e.what());
  }
}

json::value McpSession::dispatch(const json::value& id, std::string_view method,
                                 const json::value* raw_params) {
  if (method == "initialize") return initialize(id, raw_params);
  if (method == "ping") return result_reply(id, json::object{});
  const bool offered = method == "tools/list" || method == "tools/call" ||
                       method == "resources/list" || method == "resources/read";
  if (!offered) return error_reply(id, kMethodNotFound, "Method not found: " + std::string(method));
  if (version_.empty()) {
    return error_reply(id, kInvalidRequest, "Invalid Request: send initialize first");
  }
  const json::object* params = params_object(raw_params);
  if (params == nullptr) {
    return error_reply(id, kInvalidParams, "Invalid params: params must be an object");
  }

  if (method == "tools/list") return result_reply(id, json::object{{"tools", tool_declarations()}});
  if (method == "resources/list") {
    return result_reply(id, json::object{{"resources", list_resources(env_.config.WIKI_DIR)}});
  }
  if (method == "resources/read") {
    const json::string* uri = string_param(*params, "uri");
    if (uri == nullptr) {
      return error_reply(id, kInvalidParams, "Invalid params: uri must be a string");
    }
    json::object content{{"uri", *uri},
                         {"mimeType", kResourceMimeType},
                         {"text", read_resource(env_.config.WIKI_DIR, *uri)}};
    return result_reply(id, json::object{{"contents", json::array{std::move(content)}}});
  }
  const json::string* name = string_param(*params, "name");
  if (name == nullptr) {
    return error_reply(id, kInvalidParams, "Invalid params: name must be a string");
  }
  const json::value* arguments = params->if_contains("arguments");
  const json::object* argument_object = params_object(arguments);
  if (argument_object == nullptr) {
    return error_reply(id, kInvalidParams, "Invalid params: arguments must be an object");
  }
  const ToolReply reply = call_tool(env_, *name, *argument_object);
  return result_reply(id, text_content(reply.text, reply.is_error));
}

json::value McpSession::initialize(const json::value& id, const json::value* raw_params) {
  const json::object* params = params_object(raw_params);
  const json::string* asked =
      params != nullptr ? string_param(*params, "protocolVersion") : nullptr;
  if (asked == nullptr) {
    return error_reply(id, kInvalidParams, "Invalid params: protocolVersion must be a string");
  }
  if (!version_.empty()) {
    return error_reply(id, kInvalidRequest, "Invalid Request: already initialized");
  }
  const auto supported = std::find(std::begin(kProtocolVersions), std::end(kProtocolVersions),
                                   std::string_view(*asked));
  version_ =
      std::string(supported != std::end(kProtocolVersions) ? *supported : kProtocolVersions[0]);
  logger()->info("MCP client asked for protocol {}; speaking {}",
                 truncate_code_points(std::string_view(*asked), 40), version_);
  return result_reply(
      id,
      json::object{
          {"protocolVersion", version_},
          {"capabilities", json::object{{"tools", json::object{}}, {"resources", json::object{}}}},
          {"serverInfo", json::object{{"name", kServerName}, {"version", kServerVersion}}},
          {"instructions", kInstructions}});
}

}  // namespace halvora::mcp
