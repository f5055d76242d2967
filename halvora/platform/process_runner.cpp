// Children start through Boost.Process v2's fork-and-exec launcher; output is
// drained with Asio on an io_context owned by the calling thread, so a child
// that fills both pipes never stalls on us and no thread is shared between
// runs. Each child leads its own session, hence its own process group, which
// is what a time limit or cancel_all() kills: a grandchild that still holds
// the pipes dies with it. The child's exit is watched beside its output (a
// short poll that backs off to 20 ms), because end-of-file never comes while
// a grandchild holds the pipes; once the child has exited, its group goes.
//
// cancel_all() reaches a run in flight from another thread in two ways: a
// signal to the child's group, sent at once, and a handler posted to the
// run's io_context, which starts the grace period and closes the pipes at
// its end. A run whose output has already closed notices the request while
// it waits for the exit status. Until a run has taken its child off the
// registry it does not reap it, so a signal never reaches a reused pid.
//
// Boost 1.81's launcher needs three corrections, all made by ChildSetup:
// its descriptor sweep skips every descriptor below its own error pipe (so
// pipes of other children, started concurrently, would leak and never reach
// end-of-file); a failed exec leaves through exit(), which runs this
// process's atexit handlers in the forked copy; and children would inherit
// our ignored SIGPIPE.

// Boost.Process would otherwise use Boost.Filesystem, a compiled library.
// In 1.81 that switch leaves out three includes it still relies on, so they
// come first.
// clang-format off
#define BOOST_PROCESS_USE_STD_FS 1
#include <boost/optional.hpp>
#include <boost/type_traits/decay.hpp>
#include <boost/type_traits/is_convertible.hpp>
// clang-format on

#include "halvora/platform/process_runner.hpp"

#include "halvora/base/strings.hpp"
#include "halvora/base/utf8.hpp"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/readable_pipe.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/writable_pipe.hpp>
#include <boost/asio/write.hpp>
#include <boost/process/v2/process.hpp>
#include <boost/process/v2/start_dir.hpp>
#include <boost/process/v2/stdio.hpp>
#include <cerrno>
#include <cstdlib>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string_view>
#include <thread>

extern "C" char** environ;

namespace halvora {
namespace {

namespace asio = boost::asio;
namespace bp = boost::process::v2;
using SteadyClock = std::chrono::steady_clock;

constexpr std::size_t kReadChunk = std::size_t{64} << 10;
// The fallback descriptor sweep stops here even when the limit is unbounded.
constexpr int kMaxSweptDescriptor = 1 << 16;
constexpr std::chrono::milliseconds kLongestTimeout = std::chrono::hours(24 * 365);
// Between cancel_all()'s SIGTERM and the SIGKILL that follows.
constexpr std::chrono::milliseconds kCancelGrace{500};
// After the child has exited, how long what it wrote is read before the
// processes it left holding its output are ended.
constexpr std::chrono::milliseconds kLeftoverGrace{100};
// The longest pause between two looks at whether the child has exited.
constexpr std::chrono::milliseconds kLongestExitPoll{20};
// Withheld from every child: the model service's keys, and git's overrides
// of which repository a call works on (set by a git hook that runs us, they
// would send our git calls into the user's repository).
constexpr std::string_view kWithheldVariables[] = {"GEMINI_API_KEY", "GOOGLE_API_KEY", "GIT_DIR",
                                                   "GIT_WORK_TREE", "GIT_INDEX_FILE"};

// A write to a pipe whose reader has gone raises SIGPIPE, and its default
// action would end this whole process because one child exited early.
// Ignored, such a write fails with EPIPE, which the writer already handles.
void ignore_sigpipe_once() {
  static const bool ignored = [] {
    struct sigaction action {};
    action.sa_handler = SIG_IGN;
    sigemptyset(&action.sa_mask);
    return ::sigaction(SIGPIPE, &action, nullptr) == 0;
  }();
  static_cast<void>(ignored);
}

int sweep_limit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY ||
      limit.rlim_cur > static_cast<rlim_t>(kMaxSweptDescriptor)) {
    return kMaxSweptDescriptor;
  }
  return static_cast<int>(limit.rlim_cur);
}

// Blocks every signal on the calling thread for its lifetime; a forked child
// starts with the same mask.
class SignalsBlocked {
 public:
  SignalsBlocked() {
    sigset_t all;
    sigfillset(&all);
    ::pthread_sigmask(SIG_SETMASK, &all, &saved_);
  }
  ~SignalsBlocked() { ::pthread_sigmask(SIG_SETMASK, &saved_, nullptr); }
  SignalsBlocked(const SignalsBlocked&) = delete;
  SignalsBlocked& operator=(const SignalsBlocked&) = delete;

 private:
  sigset_t saved_{};
};

// Runs in the forked child before exec, so only async-signal-safe calls.
class ChildSetup {
 public:
  ChildSetup() : sweep_limit_(sweep_limit()) {}

  bp::error_code on_exec_setup(bp::posix::default_launcher&, const std::filesystem::path&,
                               const char* const*) const {
    // A new session drops the controlling terminal, so nothing the child
    // runs can stop to ask a question there.
    if (::setsid() < 0) return {errno, bp::system_category()};
    // Ignored dispositions survive exec: undo ours (SIGPIPE), and a shell's
    // for background jobs (SIGINT, SIGQUIT), so interrupt() reaches the child.
    struct sigaction fallback {};
    fallback.sa_handler = SIG_DFL;
    sigemptyset(&fallback.sa_mask);
    for (const int signal_number : {SIGPIPE, SIGINT, SIGQUIT, SIGTERM}) {
      ::sigaction(signal_number, &fallback, nullptr);
    }
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    mark_inherited_close_on_exec();
    return {};
  }

  // The launcher has already reported errno to the parent; leave without
  // running the parent's exit handlers in this copy of it.
  void on_exec_error(bp::posix::default_launcher&, const std::filesystem::path&, const char* const*,
                     const bp::error_code&) const {
    ::_exit(127);
  }
  // Boost 1.81 probes for the hook above with this signature but calls the
  // one above; declared (never called) so the probe finds it.
  void on_exec_error(bp::posix::default_launcher&, const bp::error_code&,
                     const std::filesystem::path&, const char* const*, const bp::error_code&) const;

 private:
  void mark_inherited_close_on_exec() const {
#if defined(__linux__) && defined(CLOSE_RANGE_CLOEXEC)
    if (::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC) == 0) return;
#endif
    // Descriptors that are not open fail with EBADF, which is fine.
    for (int fd = 3; fd < sweep_limit_; ++fd) ::fcntl(fd, F_SETFD, FD_CLOEXEC);
  }

  int sweep_limit_;  // read before fork: getrlimit is not async-signal-safe
};

bool is_executable_file(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

// As execvp does: a name without '/' is looked up on `search_path`, an empty
// entry meaning the current folder.
std::optional<std::string> resolve_executable(const std::string& name,
                                              std::string_view search_path) {
  if (name.empty()) return std::nullopt;
  if (name.find('/') != std::string::npos) return name;
  std::string_view path = search_path;
  for (;;) {
    const std::size_t colon = path.find(':');
    const std::string_view dir = path.substr(0, colon);
    const std::string candidate = dir.empty() ? name : std::string(dir) + "/" + name;
    if (is_executable_file(candidate)) return candidate;
    if (colon == std::string_view::npos) return std::nullopt;
    path.remove_prefix(colon + 1);
  }
}

constexpr std::string_view kDefaultSearchPath = "/usr/bin:/bin";

// A child's environment as "NAME=value" entries, with the PATH it searches.
struct ChildEnvironment {
  std::vector<std::string> entries;
  std::string search_path;

  // For execve: into `entries`, ending in nullptr.
  std::vector<const char*> pointers() const {
    std::vector<const char*> out;
    out.reserve(entries.size() + 1);
    for (const std::string& entry : entries) out.push_back(entry.c_str());
    out.push_back(nullptr);
    return out;
  }
};

std::optional<ChildEnvironment> child_environment(
    const std::vector<std::pair<std::string, std::string>>& additions, std::string* error) {
  std::map<std::string, std::string, std::less<>> set = {{"GIT_TERMINAL_PROMPT", "0"}};
  for (const auto& [name, value] : additions) {
    if (name.empty() || name.find('=') != std::string::npos ||
        name.find('\0') != std::string::npos || value.find('\0') != std::string::npos) {
      *error = "invalid environment variable: " + name;
      return std::nullopt;
    }
    set[name] = value;
  }
  const auto replaced = [&](std::string_view name) {
    return set.find(name) != set.end() ||
           std::find(std::begin(kWithheldVariables), std::end(kWithheldVariables), name) !=
               std::end(kWithheldVariables);
  };
  ChildEnvironment env;
  env.search_path = kDefaultSearchPath;
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    const std::string_view text(*entry);
    const std::string_view name = text.substr(0, text.find('='));
    if (!replaced(name)) env.entries.emplace_back(text);
  }
  for (const auto& [name, value] : set) env.entries.push_back(name + "=" + value);
  for (const std::string& entry : env.entries) {
    if (entry.starts_with("PATH=")) env.search_path = entry.substr(5);
  }
  return env;
}

int exit_status(int status) {
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return WEXITSTATUS(status);
}

int reap(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return status;
}

// True when the child has ended; leaves it unreaped so its pid, which names
// its process group, cannot be reused yet.
bool has_ended(pid_t pid) {
  siginfo_t info{};
  return ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
         info.si_pid == pid;
}

struct Launch {
  pid_t pid = -1;
  ProcessOutcome failure = ProcessOutcome::kFailedToStart;
  std::string error;
};

Launch failed(ProcessOutcome outcome, std::string error) { return {-1, outcome, std::move(error)}; }

template <typename... Inits>
Launch launch(const std::vector<std::string>& argv, const ChildEnvironment& env,
              Inits&&... inits) {
  if (argv.empty()) return failed(ProcessOutcome::kFailedToStart, "empty command");
  const std::optional<std::string> executable =
      resolve_executable(argv[0], env.search_path);
  if (!executable) return failed(ProcessOutcome::kNotFound, "executable not found: " + argv[0]);

  std::vector<const char*> args;
  args.reserve(argv.size() + 1);
  for (const std::string& arg : argv) args.push_back(arg.c_str());
  args.push_back(nullptr);
  const std::vector<const char*> env_pointers = env.pointers();

  // A context of its own keeps the fork hooks Asio runs in the child trivial.
  asio::io_context launch_context;
  bp::posix::default_launcher launcher;
  launcher.env = env_pointers.data();
  bp::error_code ec;
  auto process = [&] {
    // Until the child has left our process group and dropped our signal
    // handlers, a signal sent to the group would run our handler in the
    // child, which shares the handler's wake-up pipe: the parent would see
    // the signal twice. Blocked here, it waits in the child until ChildSetup
    // has restored the default action.
    const SignalsBlocked blocked;
    return launcher(launch_context.get_executor(), ec, std::filesystem::path(*executable),
                    args.data(), ChildSetup{}, std::forward<Inits>(inits)...);
  }();
  if (ec) {
    // The launcher does not reap a child whose exec failed.
    if (launcher.pid > 0) reap(launcher.pid);
    if (ec.value() == ENOENT) {
      return failed(ProcessOutcome::kNotFound, "executable not found: " + argv[0]);
    }
    return failed(ProcessOutcome::kFailedToStart, "cannot start " + argv[0] + ": " + ec.message());
  }
  const pid_t pid = process.id();
  process.detach();  // reaped by hand: the group must be killed before the pid is released
  return {pid, ProcessOutcome::kExited, {}};
}

// Kills and reaps a started child unless released, so no path leaves one
// behind.
class ChildGuard {
 public:
  explicit ChildGuard(pid_t pid) : pid_(pid) {}
  ~ChildGuard() {
    if (pid_ > 0) {
      ::kill(-pid_, SIGKILL);
      reap(pid_);
    }
  }
  ChildGuard(const ChildGuard&) = delete;
  ChildGuard& operator=(const ChildGuard&) = delete;
  void release() { pid_ = -1; }

 private:
  pid_t pid_;
};

// Reads one pipe to its end, keeping at most `limit` bytes.
class Drain {
 public:
  Drain(asio::readable_pipe& pipe, std::string& sink, std::size_t limit,
        std::function<void()> on_end)
      : pipe_(pipe), sink_(sink), limit_(limit), buffer_(kReadChunk), on_end_(std::move(on_end)) {}

  void start() {
    pipe_.async_read_some(asio::buffer(buffer_),
                          [this](const boost::system::error_code& ec, std::size_t n) {
                            const std::size_t room = limit_ - std::min(limit_, sink_.size());
                            sink_.append(buffer_.data(), std::min(n, room));
                            if (ec) {
                              on_end_();  // end of file, or closed at the time limit
                            } else {
                              start();
                            }
                          });
  }

 private:
  asio::readable_pipe& pipe_;
  std::string& sink_;
  std::size_t limit_;
  std::vector<char> buffer_;
  std::function<void()> on_end_;
};

template <typename Input>
Launch launch_captured(const ProcessRequest& request, const ChildEnvironment& env, Input&& input,
                       asio::readable_pipe& out, asio::readable_pipe& err) {
  std::error_code ec;
  if (!request.working_dir.empty() && !std::filesystem::is_directory(request.working_dir, ec)) {
    return failed(ProcessOutcome::kFailedToStart,
                  "working folder not found: " + request.working_dir.string());
  }
  // The child's ends of the pipes close when `stdio` goes out of scope, so
  // end-of-file arrives once the child's group lets go of them.
  bp::process_stdio stdio{std::forward<Input>(input), out, err};
  for (const bp::error_code& pipe_ec : {stdio.in.ec, stdio.out.ec, stdio.err.ec}) {
    if (pipe_ec) {
      return failed(ProcessOutcome::kFailedToStart, "cannot create pipes: " + pipe_ec.message());
    }
  }
  if (request.working_dir.empty()) return launch(request.argv, env, stdio);
  return launch(request.argv, env, stdio, bp::process_start_dir(request.working_dir));
}

// Waits, without reaping, until the child has ended (true) or `deadline`
// has passed (false). Once `cancel` is set, the wait ends within the grace
// period at the latest, and `cancelled` says it was seen.
bool wait_until_ended(pid_t pid, SteadyClock::time_point deadline,
                      const std::atomic<bool>& cancel, bool& cancelled) {
  // Counted from when this wait sees the request, even when the run noticed
  // it earlier: the grace it started then ended with the output.
  bool shortened = false;
  auto pause = std::chrono::milliseconds(1);
  for (;;) {
    siginfo_t info{};
    const int checked =
        ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT);
    if (checked == 0 && info.si_pid == pid) return true;
    if (checked < 0 && errno != EINTR) return true;  // not our child any more: nothing to wait for
    if (!shortened && cancel.load()) {
      shortened = true;
      cancelled = true;
      deadline = std::min(deadline, SteadyClock::now() + kCancelGrace);
    }
    const SteadyClock::time_point now = SteadyClock::now();
    if (now >= deadline) return false;
    std::this_thread::sleep_for(std::min<SteadyClock::duration>(pause, deadline - now));
    pause = std::min(pause * 2, std::chrono::milliseconds(20));
  }
}

// The child's wait status once it has ended before `deadline`, reaped;
// nullopt when it is still running then.
// Once the child has ended, what it left in its group goes with it; its pid
// is still unreaped then, so the group id cannot name anyone else.
std::optional<int> reap_group_before(pid_t pid, SteadyClock::time_point deadline) {
  const std::atomic<bool> never_cancelled{false};
  bool cancelled = false;
  if (!wait_until_ended(pid, deadline, never_cancelled, cancelled)) return std::nullopt;
  ::kill(-pid, SIGKILL);
  return reap(pid);
}

}  // namespace

// A child in flight as cancel_all() sees it; lives on the stack of the run()
// that started it, and is on the registry only while its pid is unreaped.
struct SystemProcessRunner::InFlight {
  pid_t pid = -1;
  asio::io_context* io = nullptr;
  std::function<void()> on_cancel;  // runs on the run()'s own thread, inside io->run()
  std::atomic<bool> cancel_requested{false};
};

struct SystemProcessRunner::Registry {
  std::mutex mutex;
  bool cancelled = false;
  std::set<InFlight*> running;

  // With `mutex` held.
  static void cancel(InFlight& flight) {
    flight.cancel_requested.store(true);
    ::kill(-flight.pid, SIGTERM);
    asio::post(*flight.io, [&flight] { flight.on_cancel(); });
  }

  bool is_cancelled() {
    const std::lock_guard lock(mutex);
    return cancelled;
  }

  // Keeps a child on the registry until release(), which must come before
  // the child is reaped. A child that arrives after cancel_all() is
  // cancelled on arrival.
  class Entry {
   public:
    Entry(Registry& registry, InFlight& flight) : registry_(&registry), flight_(flight) {
      const std::lock_guard lock(registry.mutex);
      registry.running.insert(&flight);
      if (registry.cancelled) cancel(flight);
    }
    ~Entry() { release(); }
    Entry(const Entry&) = delete;
    Entry& operator=(const Entry&) = delete;

    void release() {
      if (registry_ == nullptr) return;
      const std::lock_guard lock(registry_->mutex);
      registry_->running.erase(&flight_);
      registry_ = nullptr;
    }

   private:
    Registry* registry_;
    InFlight& flight_;
  };
};

SystemProcessRunner::SystemProcessRunner() : registry_(std::make_unique<Registry>()) {}

SystemProcessRunner::~SystemProcessRunner() = default;

void SystemProcessRunner::cancel_all() {
  const std::lock_guard lock(registry_->mutex);
  registry_->cancelled = true;
  for (InFlight* flight : registry_->running) Registry::cancel(*flight);
}

ProcessResult SystemProcessRunner::run(const ProcessRequest& request) {
  ignore_sigpipe_once();
  ProcessResult result;
  const std::string name = request.argv.empty() ? std::string() : request.argv[0];
  if (registry_->is_cancelled()) {
    result.outcome = ProcessOutcome::kCancelled;
    result.error_message = name + " not started: shutting down";
    return result;
  }
  std::optional<ChildEnvironment> env = child_environment(request.env, &result.error_message);
  if (!env) {
    result.outcome = ProcessOutcome::kFailedToStart;
    return result;
  }
  // Clamped so that "practically forever" cannot overflow the clock.
  const SteadyClock::time_point deadline =
      SteadyClock::now() + std::min(request.timeout, kLongestTimeout);

  asio::io_context io;
  asio::readable_pipe out_pipe(io);
  asio::readable_pipe err_pipe(io);
  asio::writable_pipe in_pipe(io);
  const Launch launched = request.stdin_data
                              ? launch_captured(request, *env, in_pipe, out_pipe, err_pipe)
                              : launch_captured(request, *env, nullptr, out_pipe, err_pipe);
  if (launched.pid < 0) {
    result.outcome = launched.failure;
    result.error_message = launched.error;
    return result;
  }
  ChildGuard guard(launched.pid);

  asio::steady_timer timer(io, deadline);
  asio::steady_timer exit_watch(io);
  int pending = request.stdin_data ? 3 : 2;
  const auto finish_one = [&] {
    if (--pending == 0) {
      timer.cancel();
      exit_watch.cancel();
    }
  };
  // Kills the child's group and closes our ends of the pipes too: a process
  // that left the group may still hold the child's ends open.
  const auto end_group = [&] {
    ::kill(-launched.pid, SIGKILL);
    boost::system::error_code ignored;
    out_pipe.close(ignored);
    err_pipe.close(ignored);
    in_pipe.close(ignored);
  };
  Drain out(out_pipe, result.out, request.max_output_bytes, finish_one);
  Drain err(err_pipe, result.err, request.max_output_bytes, finish_one);
  out.start();
  err.start();
  if (request.stdin_data) {
    asio::async_write(in_pipe, asio::buffer(*request.stdin_data),
                      [&](const boost::system::error_code&, std::size_t) {
                        // A child that exits without reading its input is no
                        // error (EPIPE); its exit status tells how it went.
                        boost::system::error_code ignored;
                        in_pipe.close(ignored);
                        finish_one();
                      });
  }

  bool timed_out = false;
  bool ended_in_time = false;
  bool cancelled = false;
  // Fires at the time limit, or at the end of a cancel's grace period.
  const std::function<void(const boost::system::error_code&)> on_timer =
      [&](const boost::system::error_code& ec) {
        if (ec || pending == 0) return;
        if (!cancelled) {
          timed_out = true;
          ended_in_time = has_ended(launched.pid);
        }
        end_group();
      };
  timer.async_wait(on_timer);

  // A child that exits may leave something running (a background helper of
  // a tool) that keeps its output open; waiting for end-of-file would then
  // last until the time limit. So the child's exit is watched too, and
  // once it has exited what is left is read for a moment, then the rest of
  // its group is ended.
  bool left_running = false;
  auto exit_poll = std::chrono::milliseconds(1);
  const std::function<void(const boost::system::error_code&)> on_exit_watch =
      [&](const boost::system::error_code& ec) {
        if (ec || pending == 0) return;
        if (has_ended(launched.pid)) {
          exit_watch.expires_after(kLeftoverGrace);
          exit_watch.async_wait([&](const boost::system::error_code& grace_ec) {
            if (grace_ec || pending == 0) return;
            left_running = true;
            end_group();
          });
          return;
        }
        exit_poll = std::min(exit_poll * 2, kLongestExitPoll);
        exit_watch.expires_after(exit_poll);
        exit_watch.async_wait(on_exit_watch);
      };
  exit_watch.expires_after(exit_poll);
  exit_watch.async_wait(on_exit_watch);

  InFlight flight;
  flight.pid = launched.pid;
  flight.io = &io;
  flight.on_cancel = [&] {
    if (cancelled || pending == 0) return;
    cancelled = true;
    if (timer.expiry() > SteadyClock::now() + kCancelGrace) {
      timer.expires_after(kCancelGrace);  // the wait for the time limit ends as aborted
      timer.async_wait(on_timer);
    }
  };
  Registry::Entry entry(*registry_, flight);
  io.run();

  // The output has closed; the child may still run (it closed its output and
  // went on, or ignores the SIGTERM of a cancel).
  if (!timed_out && !wait_until_ended(launched.pid, deadline, flight.cancel_requested, cancelled)) {
    ::kill(-launched.pid, SIGKILL);
    if (!cancelled) timed_out = true;
  }
  // The child has ended; whatever it left in its group, output closed or
  // not, goes with it. Its pid is not reaped yet, so the group id cannot
  // name anyone else.
  ::kill(-launched.pid, SIGKILL);
  entry.release();
  const int status = reap(launched.pid);
  guard.release();

  if (cancelled) {
    result.outcome = ProcessOutcome::kCancelled;
    result.error_message = name + " cancelled: shutting down";
    return result;
  }
  if (timed_out && !ended_in_time) {
    result.outcome = ProcessOutcome::kTimedOut;
    result.error_message =
        name + " timed out after " + std::to_string(request.timeout.count()) + " ms";
    return result;
  }
  result.outcome = ProcessOutcome::kExited;
  result.exit_code = exit_status(status);
  if (timed_out) {
    result.error_message = name + " exited, but its output stayed open until the time limit";
  } else if (left_running) {
    result.error_message = name + " exited; what it left running held its output and was ended";
  }
  return result;
}

ProcessRunner& system_process_runner() {
  static SystemProcessRunner runner;
  return runner;
}

struct ChildProcess::Impl {
  pid_t pid = -1;
  std::optional<int> status;  // set once reaped; the pid may be reused after that

  ~Impl() {
    if (!status) {
      ::kill(-pid, SIGKILL);
      reap(pid);
    }
  }
};

ChildProcess::ChildProcess(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

ChildProcess::~ChildProcess() = default;

std::unique_ptr<ChildProcess> ChildProcess::start(
    const std::vector<std::string>& argv, const std::filesystem::path& output_file,
    std::string* error, const std::vector<std::pair<std::string, std::string>>& env) {
  std::string env_error;
  const std::optional<ChildEnvironment> environment = child_environment(env, &env_error);
  if (!environment) {
    if (error != nullptr) *error = env_error;
    return nullptr;
  }
  const std::filesystem::path sink = output_file.empty() ? "/dev/null" : output_file;
  const int fd = ::open(sink.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0) {
    if (error != nullptr) {
      *error = "cannot open " + sink.string() + ": " +
               std::error_code(errno, std::system_category()).message();
    }
    return nullptr;
  }
  Launch launched;
  {
    bp::process_stdio stdio{nullptr, fd, fd};
    launched = launch(argv, *environment, stdio);
  }
  ::close(fd);
  if (launched.pid < 0) {
    if (error != nullptr) *error = launched.error;
    return nullptr;
  }
  auto impl = std::make_unique<Impl>();
  impl->pid = launched.pid;
  return std::unique_ptr<ChildProcess>(new ChildProcess(std::move(impl)));
}

int ChildProcess::pid() const { return impl_->pid; }

void ChildProcess::interrupt() {
  if (!impl_->status) ::kill(-impl_->pid, SIGINT);
}

void ChildProcess::kill() {
  if (!impl_->status) ::kill(-impl_->pid, SIGKILL);
}

std::optional<int> ChildProcess::wait_for(std::chrono::milliseconds limit) {
  if (!impl_->status) impl_->status = reap_group_before(impl_->pid, SteadyClock::now() + limit);
  if (!impl_->status) return std::nullopt;
  return exit_status(*impl_->status);
}

std::string failure_summary(const ProcessResult& result) {
  if (result.outcome != ProcessOutcome::kExited) {
    if (!result.error_message.empty()) return result.error_message;
    switch (result.outcome) {
      case ProcessOutcome::kTimedOut: return "timed out";
      case ProcessOutcome::kCancelled: return "cancelled";
      case ProcessOutcome::kExited:
      case ProcessOutcome::kNotFound:
      case ProcessOutcome::kFailedToStart: break;
    }
    return "could not be started";
  }
  std::string_view text = trim(result.err);
  if (text.empty()) text = trim(result.out);
  if (text.empty()) return "exit status " + std::to_string(result.exit_code);
  return truncate_code_points(text, 200);
}

}  // namespace halvora
