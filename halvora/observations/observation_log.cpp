#include "halvora/observations/observation_log.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <system_error>
#include <utility>

#include "halvora/base/json.hpp"
#include "halvora/base/strings.hpp"
#include "halvora/core/logging.hpp"

namespace halvora {
namespace {

constexpr std::string_view kLoggerName = "halvora.observations.log";
// Big enough to keep the per-read cost down, small beside the line cap.
constexpr std::size_t kChunkBytes = std::size_t{256} << 10;

struct FileCloser {
  void operator()(std::FILE* file) const { std::fclose(file); }
};

void warn_read_failure(const std::filesystem::path& log_path, int error) {
  get_logger(kLoggerName)
      ->warn("Failed to read {}: {}", log_path.string(),
             std::generic_category().message(error != 0 ? error : EIO));
}

}  // namespace

std::optional<boost::json::object> parse_record(std::string_view line) {
  if (trim(line).empty()) return std::nullopt;
  return parse_json_object(line);
}

LogPass for_each_line(const std::filesystem::path& log_path, std::uint64_t from,
                      const LineHandler& on_line) {
  LogPass pass;
  pass.end_offset = from;
  errno = 0;
  const std::unique_ptr<std::FILE, FileCloser> file(std::fopen(log_path.c_str(), "rb"));
  if (!file) {
    if (errno != ENOENT) warn_read_failure(log_path, errno);
    return pass;
  }
  if (from != 0 && std::fseek(file.get(), static_cast<long>(from), SEEK_SET) != 0) {
    warn_read_failure(log_path, errno);
    return pass;
  }

  std::vector<char> chunk(kChunkBytes);
  // The start of the current line while it may still be short enough to
  // read; a longer line keeps only its start offset.
  std::string pending;
  bool long_line = false;
  std::uint64_t line_start = from;
  std::uint64_t position = from;
  for (;;) {
    const std::size_t got = std::fread(chunk.data(), 1, chunk.size(), file.get());
    if (got == 0) break;
    std::string_view rest(chunk.data(), got);
    while (!rest.empty()) {
      const auto* feed = static_cast<const char*>(std::memchr(rest.data(), '\n', rest.size()));
      if (feed == nullptr) {
        if (!long_line && pending.size() + rest.size() > kMaxLogLineBytes) {
          long_line = true;
          pending = std::string();
        } else if (!long_line) {
          pending.append(rest);
        }
        position += rest.size();
        break;
      }
      const auto piece_size = static_cast<std::size_t>(feed - rest.data());
      const std::uint64_t line_bytes = position + piece_size - line_start;
      if (long_line || line_bytes > kMaxLogLineBytes) {
        get_logger(kLoggerName)
            ->warn("Skipping an observation log line of {} bytes at byte {} (over {} bytes)",
                   line_bytes, line_start, kMaxLogLineBytes);
        ++pass.long_lines;
      } else {
        std::string_view line = rest.substr(0, piece_size);
        if (!pending.empty()) {
          pending.append(line);
          line = pending;
        }
        on_line(line);
      }
      pending.clear();
      long_line = false;
      position += piece_size + 1;
      rest.remove_prefix(piece_size + 1);
      line_start = position;
      pass.end_offset = position;
    }
  }
  if (std::ferror(file.get()) != 0) warn_read_failure(log_path, errno);
  return pass;
}

namespace {

// Walks the file's lines from its end, newest first, handing each to
// `on_line` (nullopt for a line over the cap) until it returns false.
// `line` holds the end of the line being assembled, never more than the
// cap: a longer line is dropped as soon as it outgrows it, so a huge
// unterminated last line costs one block of memory, not its size.
void walk_backwards(const std::filesystem::path& log_path,
                    const std::function<bool(std::optional<std::string>&&)>& on_line) {
  errno = 0;
  const std::unique_ptr<std::FILE, FileCloser> file(std::fopen(log_path.c_str(), "rb"));
  if (!file) {
    if (errno != ENOENT) warn_read_failure(log_path, errno);
    return;
  }
  if (std::fseek(file.get(), 0, SEEK_END) != 0) return;
  const long size = std::ftell(file.get());
  if (size <= 0) return;

  bool wanted = true;
  std::string line;
  bool too_long = false;
  bool at_file_end = true;  // the piece after the last line feed
  const auto finish_line = [&] {
    const bool trailing_empty = at_file_end && line.empty() && !too_long;
    at_file_end = false;
    if (trailing_empty) return;  // the log ends in a line feed
    if (too_long) {
      get_logger(kLoggerName)
          ->warn("Skipping a line of {} over {} bytes near its end", log_path.string(),
                 kMaxLogLineBytes);
      wanted = on_line(std::nullopt);
    } else {
      wanted = on_line(std::move(line));
    }
    line.clear();
    too_long = false;
  };
  const auto prepend = [&](std::string_view piece) {
    if (too_long) return;
    if (line.size() + piece.size() > kMaxLogLineBytes) {
      too_long = true;
      line = std::string();
      return;
    }
    line.insert(0, piece);
  };

  std::vector<char> block(kChunkBytes);
  long position = size;
  while (position > 0 && wanted) {
    const long step = std::min<long>(static_cast<long>(block.size()), position);
    position -= step;
    if (std::fseek(file.get(), position, SEEK_SET) != 0 ||
        std::fread(block.data(), 1, static_cast<std::size_t>(step), file.get()) !=
            static_cast<std::size_t>(step)) {
      warn_read_failure(log_path, errno);
      break;
    }
    std::string_view rest(block.data(), static_cast<std::size_t>(step));
    for (std::size_t feed; wanted && (feed = rest.rfind('\n')) != std::string_view::npos;) {
      prepend(rest.substr(feed + 1));
      finish_line();
      rest = rest.substr(0, feed);
    }
    if (wanted) prepend(rest);
  }
  // The file's first line has no line feed before it.
  if (position == 0 && wanted && (!line.empty() || too_long || !at_file_end)) finish_line();
}

}  // namespace

std::vector<std::string> read_last_lines(const std::filesystem::path& log_path,
                                         std::size_t count) {
  std::vector<std::string> newest_first;
  if (count == 0) return newest_first;
  std::size_t lines_seen = 0;
  walk_backwards(log_path, [&](std::optional<std::string>&& line) {
    if (line) newest_first.push_back(std::move(*line));
    return ++lines_seen < count;
  });
  return {std::make_move_iterator(newest_first.rbegin()),
          std::make_move_iterator(newest_first.rend())};
}

void for_each_line_backwards(const std::filesystem::path& log_path,
                             const BackwardLineHandler& on_line) {
  walk_backwards(log_path, [&](std::optional<std::string>&& line) {
    return !line || on_line(*line);
  });
}

std::optional<std::string> read_tail(const std::filesystem::path& path, std::size_t max_bytes) {
  errno = 0;
  const std::unique_ptr<std::FILE, FileCloser> file(std::fopen(path.c_str(), "rb"));
  if (!file) {
    if (errno != ENOENT) warn_read_failure(path, errno);
    return std::nullopt;
  }
  if (std::fseek(file.get(), 0, SEEK_END) != 0) return std::string();
  const long size = std::ftell(file.get());
  const long start = size > static_cast<long>(max_bytes) ? size - static_cast<long>(max_bytes) : 0;
  std::string tail(static_cast<std::size_t>(size - start), '\0');
  if (std::fseek(file.get(), start, SEEK_SET) != 0) return std::string();
  tail.resize(std::fread(tail.data(), 1, tail.size(), file.get()));
  return tail;
}

}  // namespace halvora
