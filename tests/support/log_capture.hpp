// Captures the process log's lines for the life of the object, so tests can
// assert log lines that are behaviour.
#pragma once

#include <memory>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include <spdlog/sinks/ostream_sink.h>

#include "halvora/core/logging.hpp"

namespace halvora::testing {

class LogCapture {
 public:
  LogCapture() : sink_(std::make_shared<spdlog::sinks::ostream_sink_mt>(lines_)) {
    add_log_sink(sink_);
  }
  ~LogCapture() { remove_log_sink(sink_); }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::string text() const { return lines_.str(); }

  // The captured lines written by one logger ("halvora.wiki.git").
  std::vector<std::string> lines_of(std::string_view logger) const {
    const std::string marker = " " + std::string(logger) + " ";
    std::vector<std::string> found;
    std::istringstream in(lines_.str());
    for (std::string line; std::getline(in, line);) {
      if (line.find(marker) != std::string::npos) found.push_back(line);
    }
    return found;
  }

 private:
  std::ostringstream lines_;
  std::shared_ptr<spdlog::sinks::ostream_sink_mt> sink_;
};

}  // namespace halvora::testing
