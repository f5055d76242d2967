#include "halvora/cli/single_instance.hpp"

#include <signal.h>
#include <unistd.h>

#include <charconv>
#include <system_error>

#include "halvora/base/strings.hpp"
#include "halvora/core/logging.hpp"
#include "halvora/platform/file_lock.hpp"
#include "halvora/platform/files.hpp"
#include "halvora/platform/process_identity.hpp"

namespace halvora {
namespace {

std::optional<int> parse_pid(const std::string& text) {
  const std::string_view digits = trim(text);
  int pid = 0;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), pid);
  if (ec != std::errc() || end != digits.data() + digits.size() || pid <= 0) return std::nullopt;
  return pid;
}

bool is_instance(int pid, std::string_view role) {
  if (pid == ::getpid()) return false;
  std::optional<std::vector<std::string>> args = process_arguments(pid);
  return args && halvora_role(*args) == role;
}

void end_instance(int pid, std::string_view role, Clock& clock) {
  auto log = get_logger("halvora.cli");
  if (send_signal(pid, SIGTERM) != SignalResult::kSent) return;
  log->info("sent SIGTERM to the running {} (pid {})", role, pid);
  // Poll rather than sleep the whole second: a prompt exit frees the role sooner.
  const auto deadline = clock.monotonic() + std::chrono::seconds(1);
  while (clock.monotonic() < deadline) {
    if (!is_instance(pid, role)) return;
    clock.sleep_for(std::chrono::milliseconds(50));
  }
  // Checked again so a process id reused in the meantime is never killed.
  if (is_instance(pid, role) && send_signal(pid, SIGKILL) == SignalResult::kSent) {
    log->warn("the running {} (pid {}) ignored SIGTERM; sent SIGKILL", role, pid);
  }
}

}  // namespace

std::optional<std::string> halvora_role(const std::vector<std::string>& args) {
  if (args.empty() || std::filesystem::path(args[0]).filename() != "halvora") return std::nullopt;
  for (std::size_t i = 1; i < args.size(); ++i) {
    if (!args[i].starts_with("-")) return args[i];
  }
  return "monitor";
}

std::unique_ptr<SingleInstance> SingleInstance::acquire(const std::filesystem::path& home,
                                                        std::string_view role, Clock& clock) {
  const std::filesystem::path lock_file = home / (std::string(role) + ".lock");
  const std::filesystem::path pid_file = home / (std::string(role) + ".pid");
  const auto give_up = clock.monotonic() + kTakeOverLimit;
  for (;;) {
    Result<FileLock> lock = FileLock::try_acquire(lock_file);
    const bool held_elsewhere =
        !lock && lock.error().code == std::errc::resource_unavailable_try_again;
    if (!lock && !held_elsewhere) throw std::system_error(lock.error().code, lock.error().message);
    // Held elsewhere, the lock file names the holder; ours, the pid file may
    // name an instance from a build that locked the pid file instead. While
    // a new holder has not written its id yet the lock file still names its
    // predecessor, which is gone: try again.
    if (std::optional<std::string> text = read_file(lock ? pid_file : lock_file)) {
      if (std::optional<int> pid = parse_pid(*text); pid && is_instance(*pid, role)) {
        end_instance(*pid, role, clock);
      }
    }
    if (lock) {
      // The lock file first: newcomers look for the holder there.
      const std::string own_pid = std::to_string(::getpid());
      Status written = lock.value().write(own_pid);
      if (written) written = write_file_atomic(pid_file, own_pid);
      if (!written) throw std::system_error(written.code(), written.message());
      return std::unique_ptr<SingleInstance>(
          new SingleInstance(std::move(lock).value(), pid_file));
    }
    if (clock.monotonic() >= give_up) {
      throw std::system_error(lock.error().code,
                              lock.error().message + ", which is not a running halvora " +
                                  std::string(role) + " that could be ended");
    }
    clock.sleep_for(std::chrono::milliseconds(50));
  }
}

SingleInstance::SingleInstance(FileLock lock, std::filesystem::path pid_file)
    : lock_(std::move(lock)), pid_file_(std::move(pid_file)) {}

SingleInstance::~SingleInstance() {
  // Removed while still locked, so it never removes the file of the
  // instance that takes over next.
  std::optional<std::string> text = read_file(pid_file_);
  if (text && parse_pid(*text) == ::getpid()) {
    std::error_code ec;
    // Left behind, it is stale and the next start copes.
    std::filesystem::remove(pid_file_, ec);
  }
}

}  // namespace halvora
