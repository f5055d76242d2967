// The Model Context Protocol as this server speaks it: JSON-RPC 2.0
// messages, the initialize handshake with version negotiation, ping, and
// the tools and resources operations (nothing else is offered, so prompts
// and the rest are "method not found"). One McpSession per connection; it
// answers one message at a time and keeps only the negotiated version.
//
// Every frame is hostile input. What is not JSON is a parse error (-32700),
// what is JSON but not a request is an invalid request (-32600), an unknown
// method is -32601 and parameters of the wrong shape are -32602; ids must be
// strings or integers and are echoed exactly. Notifications and responses
// are never answered. Batches (JSON arrays) are part of the 2025-03-26
// revision only and are refused under the others.
#pragma once

#include <boost/json/value.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "halvora/core/env.hpp"
#include "halvora/mcp/frame_reader.hpp"

namespace halvora::mcp {

inline constexpr std::string_view kServerName = "halvora";
inline constexpr std::string_view kServerVersion = "0.2.0";
// Newest first; a client asking for another gets the newest.
inline constexpr std::string_view kProtocolVersions[] = {"2025-11-25", "2025-06-18", "2025-03-26",
                                                         "2024-11-05"};

// The instructions text sent in the handshake.
std::string_view server_instructions();

class McpSession {
 public:
  // `env` must outlive the session.
  explicit McpSession(const Env& env) : env_(env) {}

  // The reply line (no line feed) to one frame, or nullopt when the
  // protocol wants none.
  std::optional<std::string> handle(const Frame& frame);

  // The version agreed in the handshake; empty before it.
  const std::string& protocol_version() const { return version_; }

 private:
  std::optional<boost::json::value> answer(const boost::json::value& message, bool in_batch);
  boost::json::value dispatch(const boost::json::value& id, std::string_view method,
                              const boost::json::value* params);
  boost::json::value initialize(const boost::json::value& id, const boost::json::value* params);

  const Env& env_;
  std::string version_;
};

}  // namespace halvora::mcp
