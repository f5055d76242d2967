#include "halvora/core/logging.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <system_error>

#include <spdlog/details/log_msg.h>
#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/base_sink.h>
#include <spdlog/sinks/dist_sink.h>
#include <spdlog/sinks/stdout_sinks.h>
#include <spdlog/spdlog.h>

namespace halvora {
namespace {

// The level names people and other tools expect in this file.
class LevelNameFlag final : public spdlog::custom_flag_formatter {
 public:
  void format(const spdlog::details::log_msg& msg, const std::tm&,
              spdlog::memory_buf_t& dest) override {
    std::string_view name = "INFO";
    switch (msg.level) {
      case spdlog::level::trace:
      case spdlog::level::debug: name = "DEBUG"; break;
      case spdlog::level::info: name = "INFO"; break;
      case spdlog::level::warn: name = "WARNING"; break;
      case spdlog::level::err: name = "ERROR"; break;
      case spdlog::level::critical: name = "CRITICAL"; break;
      case spdlog::level::off:
      case spdlog::level::n_levels: break;
    }
    dest.append(name.data(), name.data() + name.size());
  }
  std::unique_ptr<custom_flag_formatter> clone() const override {
    return std::make_unique<LevelNameFlag>();
  }
};

std::unique_ptr<spdlog::formatter> make_formatter() {
  auto formatter = std::make_unique<spdlog::pattern_formatter>();
  formatter->add_flag<LevelNameFlag>('*').set_pattern("%Y-%m-%d %H:%M:%S,%e %n %* %v");
  return formatter;
}

// spdlog's file sink goes through stdio, which may split a long line into
// several writes; this one hands each line to the kernel in one write on a
// descriptor opened for appending, so other processes' lines never land
// inside it.
class AppendFileSink final : public spdlog::sinks::base_sink<std::mutex> {
 public:
  explicit AppendFileSink(int fd) : fd_(fd) {}
  ~AppendFileSink() override { ::close(fd_); }
  AppendFileSink(const AppendFileSink&) = delete;
  AppendFileSink& operator=(const AppendFileSink&) = delete;

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    spdlog::memory_buf_t line;
    formatter_->format(msg, line);
    const char* data = line.data();
    std::size_t left = line.size();
    // A short write only happens when the disk is full; finishing the line
    // is still better than leaving it torn.
    while (left > 0) {
      const ssize_t n = ::write(fd_, data, left);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return;  // Nowhere to report a failing log; drop the line.
      data += n;
      left -= static_cast<std::size_t>(n);
    }
  }
  void flush_() override {}

 private:
  int fd_;
};

// Every logger writes to this one fan-out, so sinks added later reach loggers
// made earlier.
std::shared_ptr<spdlog::sinks::dist_sink_mt>& fan_out() {
  static auto sink = [] {
    auto s = std::make_shared<spdlog::sinks::dist_sink_mt>();
    s->set_formatter(make_formatter());
    return s;
  }();
  return sink;
}

std::mutex& registry_mutex() {
  static std::mutex m;
  return m;
}

}  // namespace

void setup_logging(const std::filesystem::path& halvora_home) {
  std::error_code ec;
  std::filesystem::create_directories(halvora_home, ec);
  if (ec) throw std::system_error(ec, "cannot create " + halvora_home.string());
  const std::filesystem::path file = halvora_home / "halvora.log";
  const int fd = ::open(file.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) {
    throw std::system_error(errno, std::generic_category(), "cannot open " + file.string());
  }
  add_log_sink(std::make_shared<AppendFileSink>(fd));
  add_log_sink(std::make_shared<spdlog::sinks::stderr_sink_mt>());
}

std::shared_ptr<spdlog::logger> get_logger(std::string_view name) {
  std::lock_guard lock(registry_mutex());
  const std::string key(name);
  if (auto existing = spdlog::get(key)) return existing;
  auto logger = std::make_shared<spdlog::logger>(key, fan_out());
  logger->set_level(spdlog::level::info);
  logger->flush_on(spdlog::level::info);
  spdlog::register_logger(logger);
  return logger;
}

void add_log_sink(std::shared_ptr<spdlog::sinks::sink> sink) {
  sink->set_formatter(make_formatter());
  sink->set_level(spdlog::level::info);
  fan_out()->add_sink(std::move(sink));
}

void remove_log_sink(const std::shared_ptr<spdlog::sinks::sink>& sink) {
  fan_out()->remove_sink(sink);
}

}  // namespace halvora
