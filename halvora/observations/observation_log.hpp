// Reading the observation log back.
//
// Writers in several processes append whole lines without a lock, and a
// crash can leave the last line torn, so readers expect three kinds of bad
// line and skip each: blank lines, lines that are not a JSON object, and the
// last line while it is still being written (no line feed yet). A line torn
// by a crash is followed by a line feed once the next record is appended, so
// it becomes an ordinary broken line and is skipped for good.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/object.hpp>

namespace halvora {

// One log line as a record: nullopt for blank lines and for anything that is
// not a JSON object. Invalid UTF-8 is replaced, never fatal.
std::optional<boost::json::object> parse_record(std::string_view line);

// No line longer than this (its line feed not counted) is ever held in
// memory; readers skip longer lines with a warning. Every writer's lines are
// far shorter (at most 2,000 characters of text).
inline constexpr std::size_t kMaxLogLineBytes = std::size_t{1} << 20;

struct LogPass {
  // Just past the last line feed read; where the next read starts.
  std::uint64_t end_offset = 0;
  // Lines over kMaxLogLineBytes passed over.
  std::size_t long_lines = 0;
};

// A line without its line feed; valid only during the call.
using LineHandler = std::function<void(std::string_view line)>;

// Hands every complete line from byte offset `from` on to `on_line`, in log
// order (parse_record tells the records among them). The log is read in
// chunks of bounded size: a line over kMaxLogLineBytes is skipped with a
// warning and never held whole, and an unterminated last line is left for
// the next read (end_offset stops before it) without being buffered beyond
// that bound. A missing log reads as empty; an offset past the end reads
// nothing; a read error is logged and ends the pass after the last whole
// line read.
LogPass for_each_line(const std::filesystem::path& log_path, std::uint64_t from,
                      const LineHandler& on_line);

// The last `count` lines (the final one even without a line feed), oldest
// first; reads only the end of the file. A line over kMaxLogLineBytes counts
// among the `count` but is skipped with a warning, never held whole, so the
// memory used stays bounded whatever the file holds. A missing file reads
// as empty.
std::vector<std::string> read_last_lines(const std::filesystem::path& log_path,
                                         std::size_t count);

// Hands the lines from the end of the log backwards, newest first (the
// final one even without a line feed), to `on_line` until it returns false
// or the start is reached; reads only as far back as that. Lines over
// kMaxLogLineBytes are skipped with a warning, never held whole.
using BackwardLineHandler = std::function<bool(std::string_view line)>;
void for_each_line_backwards(const std::filesystem::path& log_path,
                             const BackwardLineHandler& on_line);

// The last `max_bytes` bytes of a file (all of it when shorter); nullopt
// when it is missing or cannot be opened. Its first line may be cut.
std::optional<std::string> read_tail(const std::filesystem::path& path, std::size_t max_bytes);

}  // namespace halvora
