// The wiki tools a model calls to edit the wiki directly: list, read, write,
// delete and rename one page of people/ or projects/. One implementation for
// every caller that lets a model act on the wiki (chat and the MCP
// server), so every change is validated, guarded and logged the same way.
//
// The tools are thin. They check the category and the slug, keep every path
// inside the wiki folder, want a stated reason for every change, write one
// "chat" entry to log.md per change and report every outcome, good or bad,
// as a ToolResult the model reads and reacts to. Pages are written through
// write_model_page and deleted through delete_model_page (pages.hpp), so the
// identity guard holds, no tool removes the self-page and nothing is written
// through a symbolic link. The tools never commit, rebuild index.md or
// refresh search: their caller does that once for all its calls.
//
// The functions live in `wiki_tools` because the model knows them by the
// same names as the store's own write_page and delete_page: inside this
// namespace the names say what the model called, and a call of the store is
// always spelled halvora::.
//
// Stateless; any thread may call them. The wiki is shared with other
// processes without a lock, so the last writer of a page wins. Logger
// "halvora.wiki.tools".
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include "halvora/core/env.hpp"

namespace halvora::wiki_tools {

struct ToolResult {
  bool ok = false;
  std::string message;                      // what the model reads
  std::optional<boost::json::object> data;  // the reading tools' payload

  // The function response sent back to the model: ok, message, and data
  // only when there is some.
  boost::json::object as_response_dict() const;
};

// Every page of the category, or of people then projects without one, as
// data {"pages": [{category, slug, title}]}. A category folder that is a
// symbolic link is not part of the wiki and lists nothing.
ToolResult list_pages(const Env& env, std::optional<std::string_view> category);

// One page's whole text, frontmatter included: data {exists, content}.
// Throws std::runtime_error when the page's resolved path leaves the wiki.
ToolResult read_page(const Env& env, std::string_view category, std::string_view slug);

// Creates or replaces a page: data {was_new}. Throws like read_page.
ToolResult write_page(const Env& env, std::string_view category, std::string_view slug,
                      std::string_view content, std::string_view reason);

// Removes a page; a page that was not there is a success ("no-op"). The
// self-page and pages behind a linked folder are refused by the store.
ToolResult delete_page(const Env& env, std::string_view category, std::string_view slug,
                       std::string_view reason);

// Writes the old page's text under the new slug, then deletes the old page.
// Refused before anything is written when the old page is the self-page or
// the new one exists. Links on other pages are left as they are. Throws
// like read_page, for either path.
ToolResult rename_page(const Env& env, std::string_view category, std::string_view old_slug,
                       std::string_view new_slug, std::string_view reason);

// Runs the tool `name` with the arguments a model gave, by name. Arguments
// that do not fit the tool (missing, unexpected) give "bad arguments to
// <name>: ..."; a value that is not text, a path out of the wiki or any
// other failure gives "<name> failed: ...". Never throws.
ToolResult execute_tool_call(const Env& env, std::string_view name,
                             const boost::json::object& args);

// The five function declarations in the model service's shape, for
// ModelRequest::function_declarations (which sends them as one tool entry).
boost::json::array build_tool_declarations();

}  // namespace halvora::wiki_tools
