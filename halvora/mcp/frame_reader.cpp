#include "halvora/mcp/frame_reader.hpp"

#include "halvora/base/strings.hpp"

namespace halvora::mcp {

void FrameReader::take(std::string_view part) {
  pending_bytes_ += part.size();
  if (overflowed_) return;
  if (partial_.size() + part.size() > max_frame_bytes_) {
    overflowed_ = true;
    std::string().swap(partial_);
    return;
  }
  partial_.append(part);
}

std::vector<Frame> FrameReader::feed(std::string_view bytes) {
  std::vector<Frame> frames;
  while (!bytes.empty()) {
    const std::size_t feed = bytes.find('\n');
    if (feed == std::string_view::npos) {
      take(bytes);
      break;
    }
    take(bytes.substr(0, feed));
    bytes.remove_prefix(feed + 1);
    if (overflowed_) {
      frames.push_back(Frame{{}, true});
    } else {
      if (!partial_.empty() && partial_.back() == '\r') partial_.pop_back();
      if (!trim(partial_).empty()) frames.push_back(Frame{std::move(partial_), false});
    }
    partial_.clear();
    pending_bytes_ = 0;
    overflowed_ = false;
  }
  return frames;
}

}  // namespace halvora::mcp
