// One chat exchange of POST /api/chat: the user's message stored, the prompt
// assembled from the wiki, the recent signals and the history, then a
// conversation with the strong model that may edit the wiki through the
// wiki tools, and the bookkeeping that makes the exchange one more thing the
// agent observed (the catalog and a "chat: " commit after edits, the stored
// reply, a chat observation, a log.md entry). Free of HTTP: every event
// leaves through a callback, so the route only frames and writes them.
//
// Everything here blocks (files, git, qmd, model calls): run it on a
// worker. The exchange never depends on anyone reading its events, so a
// client that goes away does not cut the bookkeeping short. Logger
// "halvora.web.chat".
#pragma once

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "halvora/core/env.hpp"
#include "halvora/llm/model_service.hpp"
#include "halvora/platform/cancel.hpp"
#include "halvora/web/conversation_store.hpp"
#include "halvora/wiki/wiki_tools.hpp"

namespace halvora {

// The most model calls one exchange makes.
inline constexpr int kChatIterationLimit = 8;

// One event as it goes over the wire: "data: ", the JSON, two line feeds.
std::string event_frame(const boost::json::object& event);

// {tool, args, ok, message}: what the stream and the stored reply show of
// one call. Text arguments of 200 characters or more are cut to 200 and
// "…", so a page's whole content is not repeated in every event.
boost::json::object tool_event(std::string_view tool, const boost::json::object& args,
                               const wiki_tools::ToolResult& result);

// What the chat observation records of one exchange.
struct ExchangeSummary {
  std::string start_timestamp;  // ISO, UTC, "+00:00"
  std::string end_timestamp;    // when the bookkeeping began
  std::string first_name;
  std::string message;
  std::string reply;
  std::vector<boost::json::object> tool_events;
};

// "CONVERSATION with Agent (1 exchange, HH:MM-HH:MM):" and the two lines,
// then the tools and whether each went well.
std::string exchange_text(const ExchangeSummary& exchange);

// "chat-" and 16 hex digits of the MD5 of start, message and reply (each
// text cut to 100 characters), so the same exchange is never counted twice.
std::string chat_id_key(std::string_view start_timestamp, std::string_view message,
                        std::string_view reply);

// The tool events that changed the wiki: successful writes, deletes
// (a page that was not there included) and renames.
std::vector<boost::json::object> mutating_events(const std::vector<boost::json::object>& events);

// "write_page ada; rename_page old-slug" for the first five changes, with
// " (+N more)" beyond them: the commit message after "chat: ".
std::string commit_summary(const std::vector<boost::json::object>& mutations);

// The last lines of the observation log as the prompt shows them: the
// last `count` records, each "[time] [source] sender: text" cut to 150
// characters of text, the whole kept to its last 3000 characters; "(none)"
// when there are none. Reads only the end of the log.
std::string recent_observations(const std::filesystem::path& log, std::size_t count = 30);

using EmitEvent = std::function<void(const boost::json::object& event)>;

// Where the exchange reaches out.
struct ChatContext {
  const Env& env;
  ConversationStore& conversation;
  // The model client; throws when it cannot be had (no API key).
  std::function<const ModelService&()> model_client;
  // When set, the model calls end early (the server is stopping).
  const CancelToken* cancel = nullptr;
};

class ChatExchange {
 public:
  // The preparation: stores the user's message, then gets the model
  // client and fills the chat template. Throws when there is no model
  // client, no schema or template, or the template wants a field not
  // supplied; the message then stays stored without a reply.
  ChatExchange(ChatContext context, std::string message);

  // The model conversation and the bookkeeping, each event handed to
  // `emit` as it happens and {"done": true} last. Never throws; every
  // failure is logged, sent as a notice or shown to the model.
  void run(const EmitEvent& emit);

 private:
  // Up to kChatIterationLimit model calls, each call's text and tool
  // events sent as they come.
  void converse(const EmitEvent& emit);
  void bookkeeping();

  ChatContext context_;
  std::string message_;
  Instant started_;
  std::string start_timestamp_;
  std::string first_name_;
  const ModelService* model_ = nullptr;
  std::string system_instruction_;
  boost::json::array contents_;
  std::string reply_;
  std::vector<boost::json::object> tool_events_;
};

}  // namespace halvora
