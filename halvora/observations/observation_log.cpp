#include "halvora/observations/observation_log.hpp"

#include <algorithm>
#include <fstream>

#include "halvora/base/json.hpp"
#include "halvora/base/strings.hpp"

namespace halvora {

std::optional<boost::json::object> parse_record(std::string_view line) {
  if (trim(line).empty()) return std::nullopt;
  return parse_json_object(line);
}

LogSlice read_records_from(const std::filesystem::path& log_path, std::uint64_t from) {
  LogSlice slice;
  slice.end_offset = from;
  std::ifstream in(log_path, std::ios::binary);
  if (!in) return slice;
  in.seekg(static_cast<std::streamoff>(from));
  if (!in) return slice;
  std::string line;
  std::uint64_t offset = from;
  while (std::getline(in, line)) {
    if (in.eof()) break;  // no line feed: a writer is still busy with it
    offset += line.size() + 1;
    slice.end_offset = offset;
    if (auto record = parse_record(line)) slice.records.push_back(std::move(*record));
  }
  return slice;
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
