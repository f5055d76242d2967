// The three MCP tools: get_context, update_wiki and recent_activity, their
// declarations as tools/list sends them, and the one place a call is run.
// Writes go through the shared wiki tools (wiki/wiki_tools.hpp), so a page
// written here is validated, guarded and logged exactly like a chat edit,
// then the catalog is rebuilt and the change committed as "mcp: ...".
//
// Several servers may run at once (every client starts its own). Their
// writes take turns on a lock file in the state folder, each holding it
// from the page write to its commit, so each change lands with a commit of
// its own and no two git processes fight over the index. Logger
// "halvora.mcp.tools".
#pragma once

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <string>
#include <string_view>

#include "halvora/core/env.hpp"

namespace halvora::mcp {

// What a call answers: one text, and whether it reports a failure.
struct ToolReply {
  std::string text;
  bool is_error = false;
};

// {name, description, inputSchema} for each tool, in the order clients see.
boost::json::array tool_declarations();

// Runs one tool. An unknown name answers "(unknown tool: <name>)"; any
// failure inside a tool (an argument of the wrong type included) is logged
// and answered "error: <message>". Never throws.
ToolReply call_tool(const Env& env, std::string_view name, const boost::json::object& arguments);

// The tools themselves, for callers that already hold typed arguments.
std::string update_wiki(const Env& env, std::string_view action, std::string_view category,
                        std::string_view slug, std::string_view content, std::string_view reason);
std::string recent_activity(const Env& env, long long minutes, std::string_view source);

}  // namespace halvora::mcp
