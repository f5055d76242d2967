#include "halvora/observations/observation_log.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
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

std::vector<std::string> read_last_lines(const std::filesystem::path& log_path,
                                         std::size_t count) {
  std::vector<std::string> lines;
  std::ifstream in(log_path, std::ios::binary | std::ios::ate);
  if (!in || count == 0) return lines;
  const std::streamoff size = in.tellg();
  std::streamoff start = size;
  // Read backwards in blocks until they hold enough line feeds.
  constexpr std::streamoff kBlock = 64 * 1024;
  std::vector<std::string> blocks;  // newest first
  std::size_t feeds = 0;
  while (start > 0 && feeds <= count) {
    const std::streamoff step = std::min(kBlock, start);
    start -= step;
    std::string block(static_cast<std::size_t>(step), '\0');
    in.seekg(start);
    in.read(block.data(), step);
    feeds += static_cast<std::size_t>(std::count(block.begin(), block.end(), '\n'));
    blocks.push_back(std::move(block));
  }
  std::string tail;
  for (auto it = blocks.rbegin(); it != blocks.rend(); ++it) tail += *it;
  if (!tail.empty() && tail.back() == '\n') tail.pop_back();
  if (tail.empty()) return lines;
  // When the read stopped early its first piece may be cut; it is never
  // among the last `count` pieces then, because the loop read one more feed.
  std::vector<std::string_view> pieces;
  std::string_view rest = tail;
  for (std::size_t feed; (feed = rest.find('\n')) != std::string_view::npos;) {
    pieces.push_back(rest.substr(0, feed));
    rest.remove_prefix(feed + 1);
  }
  pieces.push_back(rest);
  const std::size_t first = pieces.size() > count ? pieces.size() - count : 0;
  for (std::size_t i = first; i < pieces.size(); ++i) lines.emplace_back(pieces[i]);
  return lines;
}

}  // namespace halvora
