#include "core/log.hpp"

#include <unistd.h>

#include <ctime>

namespace recorder {

std::string format_log_line(std::chrono::system_clock::time_point when, std::string_view message) {
  const std::time_t seconds = std::chrono::system_clock::to_time_t(when);
  std::tm utc{};
  gmtime_r(&seconds, &utc);
  char stamp[32];
  const std::size_t length = std::strftime(stamp, sizeof stamp, "%Y-%m-%dT%H:%M:%SZ", &utc);
  std::string line;
  line.reserve(length + message.size() + 4);
  line += '[';
  line.append(stamp, length);
  line += "] ";
  line += message;
  line += '\n';
  return line;
}

LogSink stderr_log() {
  return [](std::string_view message) {
    const std::string line = format_log_line(std::chrono::system_clock::now(), message);
    std::string_view rest = line;
    while (!rest.empty()) {
      const ssize_t written = ::write(STDERR_FILENO, rest.data(), rest.size());
      if (written <= 0) return;  // nowhere else to report it
      rest.remove_prefix(static_cast<std::size_t>(written));
    }
  };
}

}  // namespace recorder
