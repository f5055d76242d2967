// Standard input and output as one program's message channel, when a peer
// speaks a protocol over them (the MCP server). Everything else in the
// process that writes to standard output (a library, a stray print) would
// corrupt the channel, so the channel gets a descriptor of its own and
// descriptor 1 is pointed at standard error.
#pragma once

#include <cstddef>
#include <string_view>

#include "halvora/base/result.hpp"

namespace halvora {

class ProtocolStdio {
 public:
  // Moves the original standard output to a private descriptor, sends
  // descriptor 1 to standard error and ignores SIGPIPE, so a peer that went
  // away is a failed write, not the end of the process. Call once, before
  // any other thread starts.
  static Result<ProtocolStdio> open();

  ~ProtocolStdio();
  ProtocolStdio(ProtocolStdio&& other) noexcept;
  ProtocolStdio& operator=(ProtocolStdio&&) = delete;
  ProtocolStdio(const ProtocolStdio&) = delete;
  ProtocolStdio& operator=(const ProtocolStdio&) = delete;

  // Up to `size` bytes from standard input; 0 at end of input; an error
  // when reading failed (interruptions are retried).
  Result<std::size_t> read(char* buffer, std::size_t size);

  // All of `bytes` to the peer; interruptions and short writes are retried.
  Status write(std::string_view bytes);

 private:
  explicit ProtocolStdio(int out_fd) : out_fd_(out_fd) {}
  int out_fd_ = -1;
};

}  // namespace halvora
