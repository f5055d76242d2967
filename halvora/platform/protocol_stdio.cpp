#include "halvora/platform/protocol_stdio.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <system_error>
#include <utility>

namespace halvora {
namespace {

std::error_code last_error() { return {errno, std::generic_category()}; }

}  // namespace

Result<ProtocolStdio> ProtocolStdio::open() {
  const int out_fd = ::fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 3);
  if (out_fd < 0) return Error::from_code(last_error(), "cannot take standard output");
  if (::dup2(STDERR_FILENO, STDOUT_FILENO) < 0) {
    const std::error_code ec = last_error();
    ::close(out_fd);
    return Error::from_code(ec, "cannot point standard output at standard error");
  }
  std::signal(SIGPIPE, SIG_IGN);
  return ProtocolStdio(out_fd);
}

ProtocolStdio::~ProtocolStdio() {
  if (out_fd_ >= 0) ::close(out_fd_);
}

ProtocolStdio::ProtocolStdio(ProtocolStdio&& other) noexcept
    : out_fd_(std::exchange(other.out_fd_, -1)) {}

Result<std::size_t> ProtocolStdio::read(char* buffer, std::size_t size) {
  for (;;) {
    const ssize_t n = ::read(STDIN_FILENO, buffer, size);
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno != EINTR) return Error::from_code(last_error(), "cannot read standard input");
  }
}

Status ProtocolStdio::write(std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(out_fd_, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      return Status::from_code(n < 0 ? last_error() : std::make_error_code(std::errc::io_error),
                               "cannot write standard output");
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

}  // namespace halvora
