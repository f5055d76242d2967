// Splits the bytes a client sends into messages: one per line, as the
// protocol frames them over standard input. Bytes arrive in reads of any
// size, so a message may span reads and one read may hold several. A line
// longer than the cap is never held whole: its bytes are dropped as they
// come and the frame is reported as oversized, so no client can exhaust
// memory with one endless line.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace halvora::mcp {

// Far above any real message (a whole page with its frontmatter is a few
// hundred kilobytes), far below what would hurt.
inline constexpr std::size_t kMaxFrameBytes = std::size_t{64} << 20;

struct Frame {
  std::string text;        // without its line feed (and a carriage return before it)
  bool oversized = false;  // text is empty then
};

class FrameReader {
 public:
  explicit FrameReader(std::size_t max_frame_bytes = kMaxFrameBytes)
      : max_frame_bytes_(max_frame_bytes) {}

  // The frames `bytes` completes, in order; blank lines are not frames.
  std::vector<Frame> feed(std::string_view bytes);

  // Bytes of a frame begun but not ended (what end of input would cut off).
  std::size_t pending_bytes() const { return pending_bytes_; }

 private:
  void take(std::string_view part);

  std::size_t max_frame_bytes_;
  std::string partial_;
  std::size_t pending_bytes_ = 0;
  bool overflowed_ = false;
};

}  // namespace halvora::mcp
