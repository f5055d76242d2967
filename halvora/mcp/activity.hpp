// The observation stream as the MCP tools show it: the recent records at the
// log's end, one line each. Only the log's last kActivityTailLines lines are
// ever read (backwards from its end), so a call costs the same however long
// the log has grown. Records are hostile input: a line that does not parse,
// lacks a timestamp or carries an unreadable one is skipped on its own.
#pragma once

#include <boost/json/object.hpp>
#include <cstddef>
#include <filesystem>
#include <string>
#include <vector>

#include "halvora/base/iso_time.hpp"

namespace halvora::mcp {

inline constexpr std::size_t kActivityTailLines = 500;

// The records among the log's last kActivityTailLines lines whose timestamp
// (zone-less ones read as local time) is not before `cutoff`, oldest first.
// A missing log has none.
std::vector<boost::json::object> records_since(const std::filesystem::path& log, Instant cutoff);

// "[HH:MM] [<source>] <sender>: <text>", the text cut to 200 characters,
// "?" for a missing source or sender. HH:MM is the clock time as written for
// a timestamp with an offset and the UTC clock time for a zone-less one.
std::string activity_line(const boost::json::object& record);

// The last `count` of `lines`, one per line.
std::string join_last(const std::vector<std::string>& lines, std::size_t count);

}  // namespace halvora::mcp
