#include "halvora/core/logging.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <mutex>
#include <system_error>
#include <vector>

#include <spdlog/details/log_msg.h>
#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/base_sink.h>
#include <spdlog/sinks/dist_sink.h>
#include <spdlog/sinks/stdout_sinks.h>
#include <spdlog/spdlog.h>

#include "halvora/base/credentials.hpp"
#include "halvora/base/strings.hpp"
#include "halvora/platform/rotating_log_file.hpp"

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

// spdlog's file sinks go through stdio, which may split a long line into
// several writes, and its rotating sink creates new files by the umask and
// counts only its own process's lines, so after another process rotated it
// would go on writing into the old file. This one hands each line to
// RotatingLogFile: one write on a descriptor opened for appending, so other
// processes' lines never land inside it, every file 0600, and rotation
// shared by every process writing the log.
class AppendFileSink final : public spdlog::sinks::base_sink<std::mutex> {
 public:
  explicit AppendFileSink(RotatingLogFile file) : file_(std::move(file)) {}

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    spdlog::memory_buf_t line;
    formatter_->format(msg, line);
    // Nowhere to report a failing log; the line is dropped or the file left
    // unrotated.
    static_cast<void>(file_.append(std::string_view(line.data(), line.size())));
  }
  void flush_() override {}

 private:
  RotatingLogFile file_;
};

class SecretRegistry {
 public:
  void add(std::string_view secret) {
    if (secret.size() < kMinSecretLength) return;
    const std::lock_guard lock(mutex_);
    if (std::find(secrets_.begin(), secrets_.end(), secret) != secrets_.end()) return;
    secrets_.emplace_back(secret);
    // Longest first, so a secret that contains another is hidden whole.
    std::stable_sort(
        secrets_.begin(), secrets_.end(),
        [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
  }

  std::string scrub(std::string_view text) const {
    std::string out(text);
    const std::lock_guard lock(mutex_);
    for (const std::string& secret : secrets_) out = replace_all(out, secret, kHiddenMark);
    return out;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> secrets_;
};

SecretRegistry& secret_registry() {
  static SecretRegistry registry;
  return registry;
}

// The one fan-out every logger writes to (so sinks added later reach loggers
// made earlier), cleaning each message before any sink formats it.
class CleaningFanOut final : public spdlog::sinks::dist_sink<std::mutex> {
 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    const std::string_view payload(msg.payload.data(), msg.payload.size());
    const std::string clean =
        escape_for_log(hide_credentials(secret_registry().scrub(payload)));
    spdlog::details::log_msg cleaned = msg;
    cleaned.payload = spdlog::string_view_t(clean.data(), clean.size());
    dist_sink<std::mutex>::sink_it_(cleaned);
  }
};

std::shared_ptr<CleaningFanOut>& fan_out() {
  static auto sink = [] {
    auto s = std::make_shared<CleaningFanOut>();
    s->set_formatter(make_formatter());
    return s;
  }();
  return sink;
}

// Creates the state folder private to the user, and narrows an existing
// one; the error when narrowing failed.
std::error_code make_private_folder(const std::filesystem::path& folder) {
  std::error_code ec;
  if (folder.has_parent_path()) std::filesystem::create_directories(folder.parent_path(), ec);
  if (ec) throw std::system_error(ec, "cannot create " + folder.string());
  if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) {
    throw std::system_error(errno, std::generic_category(), "cannot create " + folder.string());
  }
  if (!std::filesystem::is_directory(folder, ec)) {
    throw std::system_error(ec ? ec : std::make_error_code(std::errc::not_a_directory),
                            "cannot create " + folder.string());
  }
  std::filesystem::permissions(folder, std::filesystem::perms::owner_all,
                               std::filesystem::perm_options::replace, ec);
  return ec;
}

std::mutex& registry_mutex() {
  static std::mutex m;
  return m;
}

}  // namespace

void setup_logging(const std::filesystem::path& halvora_home) {
  const std::error_code folder_ec = make_private_folder(halvora_home);
  const std::filesystem::path file = halvora_home / "halvora.log";
  Result<RotatingLogFile> opened = RotatingLogFile::open(file, LogRotation{});
  if (!opened) throw std::system_error(opened.error().code, "cannot open " + file.string());
  const Status narrowed = opened.value().make_private();
  const std::error_code file_ec = narrowed ? std::error_code() : narrowed.code();
  add_log_sink(std::make_shared<AppendFileSink>(std::move(opened).value()));
  add_log_sink(std::make_shared<spdlog::sinks::stderr_sink_mt>());
  auto log = get_logger("halvora.logging");
  for (const auto& [path, ec] : {std::pair(halvora_home, folder_ec), std::pair(file, file_ec)}) {
    if (ec) log->warn("cannot make {} private to you: {}", path.string(), ec.message());
  }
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

void register_secret(std::string_view secret) { secret_registry().add(secret); }

std::string scrub_secrets(std::string_view text) { return secret_registry().scrub(text); }

}  // namespace halvora
