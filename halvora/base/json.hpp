// The one JSON form the system writes, and the tolerant way it reads JSON.
//
// Every file other programs read (the observation log, integrations.jsonl,
// state files, event streams) has one exact byte form, so that files written
// by earlier installations and other readers agree byte for byte: ", " and
// ": " separators, members in insertion order, every character outside
// printable ASCII escaped as \uXXXX (lower-case hex, surrogate pairs above
// U+FFFF), floats in their shortest round-trip form. boost::json::object keeps insertion order, so callers build
// values in the order the file format names the keys.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

namespace halvora {

// json.dumps(value): one line, no trailing newline.
std::string dump_json(const boost::json::value& value);

// json.dumps(value, indent=2): for state files that people may read.
std::string dump_json_indented(const boost::json::value& value);

// Parses exactly one JSON text (surrounding white space allowed). Bytes that
// are not valid UTF-8 are replaced by U+FFFD first, so hostile input never
// throws; anything that is still not JSON gives nullopt.
std::optional<boost::json::value> parse_json(std::string_view text);

// parse_json, then nullopt unless the value is an object.
std::optional<boost::json::object> parse_json_object(std::string_view text);

// A member's text; nullopt when it is missing or not a string, as readers of
// hostile records treat both alike.
std::optional<std::string_view> string_field(const boost::json::object& object,
                                             std::string_view key);

// A member's text as a copy; `fallback` when it is missing or not a string.
std::string text_field(const boost::json::object& object, std::string_view key,
                       std::string_view fallback = "");

}  // namespace halvora
