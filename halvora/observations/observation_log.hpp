// Reading the observation log back.
//
// Writers in several processes append whole lines without a lock, and a
// crash can leave the last line torn, so readers expect three kinds of bad
// line and skip each: blank lines, lines that are not a JSON object, and the
// last line while it is still being written (no line feed yet). A line torn
// by a crash is followed by a line feed once the next record is appended, so
// it becomes an ordinary broken line and is skipped for good.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/object.hpp>

namespace halvora {

// One log line as a record: nullopt for blank lines and for anything that is
// not a JSON object. Invalid UTF-8 is replaced, never fatal.
std::optional<boost::json::object> parse_record(std::string_view line);

struct LogSlice {
  std::vector<boost::json::object> records;
  // Just past the last complete line read; where the next read starts.
  std::uint64_t end_offset = 0;
};

// Every complete record from byte offset `from` on. An unterminated last
// line is left for the next read (end_offset stops before it). A missing log
// reads as empty; an offset past the end reads nothing.
LogSlice read_records_from(const std::filesystem::path& log_path, std::uint64_t from);

// The last `count` lines (the final one even without a line feed), oldest
// first; reads only the end of the file.
std::vector<std::string> read_last_lines(const std::filesystem::path& log_path,
                                         std::size_t count);

}  // namespace halvora
