#include "halvora/agent/agent_loop.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <deque>
#include <exception>
#include <filesystem>
#include <optional>
#include <set>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>
#include <fmt/format.h>

#include "halvora/agent/integration_cycle.hpp"
#include "halvora/app/process_services.hpp"
#include "halvora/agent/monitor_hooks.hpp"
#include "halvora/agent/pending_batches.hpp"
#include "halvora/base/iso_time.hpp"
#include "halvora/base/result.hpp"
#include "halvora/base/strings.hpp"
#include "halvora/core/activity_log.hpp"
#include "halvora/core/logging.hpp"
#include "halvora/core/templates.hpp"
#include "halvora/llm/gemini_client.hpp"
#include "halvora/observations/contacts.hpp"
#include "halvora/observations/observation.hpp"
#include "halvora/observations/observer.hpp"
#include "halvora/observations/source_names.hpp"
#include "halvora/platform/cancel.hpp"
#include "halvora/platform/files.hpp"
#include "halvora/runtime/async_mutex.hpp"
#include "halvora/runtime/task_group.hpp"
#include "halvora/runtime/worker_pool.hpp"
#include "halvora/wiki/identity.hpp"
#include "halvora/wiki/wiki_git.hpp"

namespace halvora {
namespace {

namespace asio = boost::asio;
namespace json = boost::json;
namespace fs = std::filesystem;

constexpr int kOnboardingDays = 30;

auto logger() { return get_logger("halvora.agent.loop"); }

// The moment a screenshot was taken, for its retained file names.
std::string retention_stem(std::string_view timestamp) {
  const auto parsed = parse_iso(timestamp);
  if (!parsed) return "unknown-time";
  return format_local(parsed->wall, "%Y%m%d-%H%M%S");
}

const MonitorHooks& hooks_or_none(const std::shared_ptr<const MonitorHooks>& hooks) {
  static const MonitorHooks kNone;
  return hooks ? *hooks : kNone;
}

}  // namespace

class AgentLoop::Impl {
 public:
  Impl(ProcessServices& services, Observer& collector, LoopOptions options)
      : services_(services),
        collector_(collector),
        options_(std::move(options)),
        hooks_(hooks_or_none(options_.hooks)),
        pool_(options_.worker_threads) {}

  // Work still on the workers refers to this object: wait for it. Then the
  // members go in reverse order; the event loop, holding whatever abandoned
  // tasks left suspended, goes before the task group their frames refer to.
  ~Impl() {
    stop();
    pool_.join();
  }

  Impl(const Impl&) = delete;
  Impl& operator=(const Impl&) = delete;

  Status run();
  void stop();
  bool running() const { return running_.load(); }
  void run_cycle(asio::awaitable<void> cycle);

  asio::awaitable<void> collection_cycle();
  asio::awaitable<void> integration_cycle();

 private:
  asio::awaitable<void> start();
  asio::awaitable<void> collection_loop();
  asio::awaitable<void> integration_loop();
  asio::awaitable<void> sleep(std::chrono::duration<double> duration);
  asio::awaitable<void> install_templates();
  asio::awaitable<bool> catch_up_reflection();
  asio::awaitable<bool> reflect_if_due();
  asio::awaitable<void> schedule_onboarding();
  asio::awaitable<void> background_onboarding();
  asio::awaitable<UnanalyzedSignals> read_unanalyzed();
  asio::awaitable<bool> save_marker(std::uint64_t offset);
  asio::awaitable<Status> append_activity(std::string_view type, std::string summary);
  void retain_screenshot(const Observation& observation);
  // Kept screenshots are described beside collection, one at a time, from
  // a small queue: a slow or unreachable model never holds up collection.
  void queue_screenshot(Observation observation);
  asio::awaitable<void> describe_queued();
  asio::awaitable<void> describe_screenshot(Observation& observation);
  void drop_queued_screenshots();
  static void remove_image(const Observation& observation);
  void arm_stop_deadline();
  void finish_if_done();
  void log_missing_hooks() const;
  bool stopping() const { return stop_.cancelled(); }

  ProcessServices& services_;
  Observer& collector_;
  LoopOptions options_;
  const MonitorHooks& hooks_;
  CancelToken stop_;
  TaskGroup tasks_{stop_};
  asio::io_context io_;
  AsyncMutex wiki_lock_{io_.get_executor()};
  bool reflecting_ = false;  // a catch-up pass is running (on the event loop)
  WorkerPool pool_;
  IntegrationCycle cycle_{
      CycleServices{services_.gemini(), services_.env(), pool_, wiki_lock_, stop_, hooks_}};
  asio::steady_timer stop_deadline_{io_};
  std::optional<asio::signal_set> signals_;
  std::atomic<bool> running_{false};
  // Loop-thread state.
  bool serving_ = false;    // inside run()
  bool main_done_ = false;  // the start-up sequence and both loops have ended
  bool deadline_armed_ = false;
  std::set<asio::steady_timer*> sleeping_;
  std::optional<std::uint64_t> unsaved_marker_;
  // Screenshots waiting for their description, oldest first; when full the
  // oldest is dropped. Loop-thread state, like describing_.
  static constexpr std::size_t kVisionQueueLimit = 3;
  std::deque<Observation> vision_queue_;
  bool describing_ = false;
};

Status AgentLoop::Impl::run() {
  running_ = !stopping();
  serving_ = true;
  if (options_.stop_on_signals) {
    signals_.emplace(io_, SIGINT, SIGTERM);
    signals_->async_wait([this](const boost::system::error_code& error, int number) {
      if (error) return;
      logger()->info("Received signal {}, stopping", number);
      stop();
      // A second signal means the user will not wait for work in flight.
      signals_->async_wait([](const boost::system::error_code& again, int) {
        if (!again) std::_Exit(1);
      });
    });
  }
  tasks_.on_empty([this] { finish_if_done(); });
  asio::co_spawn(io_, start(), [this](const std::exception_ptr& failure) {
    main_done_ = true;
    if (failure) {
      logger()->error("Monitor loop failed: {}", describe_exception(failure));
      stop();
    }
    finish_if_done();
  });
  io_.run();
  serving_ = false;
  running_ = false;
  if (!pool_.wait_idle(options_.stop_grace)) {
    return Status::failure(
        fmt::format("work on the worker threads ignored the stop request for {} s",
                    options_.stop_grace.count()));
  }
  return {};
}

void AgentLoop::Impl::stop() {
  stop_.cancel();
  running_ = false;
  // A hung child (a git hook, a signing prompt) would otherwise hold the
  // cycle, and so the stop, until its time limit.
  services_.runner().cancel_all();
  asio::post(io_, [this] {
    for (asio::steady_timer* timer : sleeping_) timer->cancel();
    tasks_.cancel();
    drop_queued_screenshots();
    if (serving_ && !(main_done_ && tasks_.empty())) arm_stop_deadline();
  });
}

void AgentLoop::Impl::arm_stop_deadline() {
  if (deadline_armed_) return;
  deadline_armed_ = true;
  stop_deadline_.expires_after(
      std::chrono::duration_cast<asio::steady_timer::duration>(options_.stop_grace));
  stop_deadline_.async_wait([this](const boost::system::error_code& error) {
    if (error) return;  // everything ended in time
    std::vector<std::string> left = tasks_.names();
    if (!main_done_) left.insert(left.begin(), "the collection and integration loops");
    logger()->warn("Stopping: {} did not end within {} s of the stop request; abandoning it",
                   fmt::join(left, ", "), options_.stop_grace.count());
    io_.stop();
  });
}

void AgentLoop::Impl::finish_if_done() {
  if (!main_done_ || !tasks_.empty()) return;
  stop_deadline_.cancel();
  if (signals_) signals_->cancel();
}

void AgentLoop::Impl::run_cycle(asio::awaitable<void> cycle) {
  std::exception_ptr failure;
  asio::co_spawn(io_, std::move(cycle), [&failure](const std::exception_ptr& e) { failure = e; });
  io_.restart();
  io_.run();
  if (failure) std::rethrow_exception(failure);
}

void AgentLoop::Impl::log_missing_hooks() const {
  const std::array<std::pair<bool, std::string_view>, 6> links = {{
      {static_cast<bool>(hooks_.report_health_checks), "startup health checks"},
      {hooks_.should_run_reflection && hooks_.run_reflection, "reflection"},
      {hooks_.pending_onboarding_steps && hooks_.run_all_pending_steps, "first-run onboarding"},
      {static_cast<bool>(hooks_.meeting_poll_loop), "meeting poll loop"},
      {static_cast<bool>(hooks_.execute_goal_actions), "goal actions"},
      {static_cast<bool>(hooks_.apply_tasks_update), "goals tasks_update"},
  }};
  for (const auto& [present, name] : links) {
    if (!present) logger()->info("{} not available in this build; skipped", name);
  }
}

asio::awaitable<void> AgentLoop::Impl::start() {
  using namespace asio::experimental::awaitable_operators;
  logger()->info("Monitor loop starting");
  log_missing_hooks();
  co_await install_templates();

  if (hooks_.report_health_checks) {
    try {
      co_await on_pool(pool_, [this] { hooks_.report_health_checks(stop_); });
    } catch (const std::exception& error) {
      logger()->error("startup_check failed: {}", error.what());
    }
  }
  try {
    co_await on_pool(pool_, [this] { services_.contacts().build_index(); });
  } catch (const std::exception& error) {
    logger()->error("Contacts index build failed: {}", error.what());
  }
  try {
    const bool ready =
        co_await on_pool(pool_, [this] { return ensure_repo(services_.config().WIKI_DIR, services_.runner()); });
    if (!ready) logger()->error("wiki_git.ensure_repo failed");
  } catch (const std::exception& error) {
    logger()->error("wiki_git.ensure_repo failed: {}", error.what());
  }
  if (hooks_.should_run_reflection && hooks_.run_reflection) {
    try {
      if (co_await on_pool(pool_, [this] { return hooks_.should_run_reflection(stop_); })) {
        logger()->info("Startup catch-up: nightly is overdue, scheduling");
        tasks_.spawn(io_.get_executor(), "catch-up reflection",
                     [this](const CancelToken&) -> asio::awaitable<void> {
                       co_await catch_up_reflection();
                     });
      }
    } catch (const std::exception& error) {
      logger()->error("startup catch-up check failed: {}", error.what());
    }
  }
  if (hooks_.pending_onboarding_steps && hooks_.run_all_pending_steps) {
    try {
      co_await schedule_onboarding();
    } catch (const std::exception& error) {
      logger()->error("first-run onboarding check failed: {}", error.what());
    }
  }
  if (hooks_.meeting_poll_loop) {
    tasks_.spawn(io_.get_executor(), "meeting poll loop", hooks_.meeting_poll_loop);
  }

  co_await (collection_loop() && integration_loop());
  if (stopping()) logger()->info("Monitor loop cancelled");
  running_ = false;
}

asio::awaitable<void> AgentLoop::Impl::install_templates() {
  try {
    const Result<std::vector<std::string>> installed =
        co_await on_pool(pool_, [this] { return prompts::install_defaults(services_.config().WIKI_DIR); });
    if (!installed) {
      logger()->error("Could not install the default templates: {}", installed.error().message);
    } else if (!installed->empty()) {
      logger()->info("Installed default templates into the wiki: {}", fmt::join(*installed, ", "));
    }
  } catch (const std::exception& error) {
    logger()->error("Could not install the default templates: {}", error.what());
  }
}

asio::awaitable<void> AgentLoop::Impl::schedule_onboarding() {
  struct Plan {
    std::vector<PendingStep> pending;
    bool has_self_email = false;
  };
  const Plan plan = co_await on_pool(pool_, [this] {
    Plan found{hooks_.pending_onboarding_steps(stop_)};
    if (!found.pending.empty()) {
      const UserProfile profile = load_user(services_.config().WIKI_DIR, services_.config().USER_SLUG);
      found.has_self_email = !profile.is_generic() && !profile.email.empty();
    }
    return found;
  });
  if (plan.pending.empty()) co_return;
  if (!plan.has_self_email) {
    logger()->info("Skipping first-run onboarding: no self-page with email in the wiki yet");
    co_return;
  }
  std::vector<std::string> names;
  std::vector<std::string> described;
  for (const auto& [name, description] : plan.pending) {
    names.push_back(name);
    described.push_back(fmt::format("{} ({})", name, description));
  }
  logger()->info("First-run onboarding: scheduling {} pending step(s) in background: {}",
                 plan.pending.size(), fmt::join(names, ", "));
  const Status logged = co_await append_activity(
      "onboard", fmt::format("starting first-run onboarding in background \xe2\x80\x94 {}. Wiki "
                             "will populate over the next few minutes.",
                             fmt::join(described, "; ")));
  if (!logged) logger()->warn("Failed to append onboard entry to log.md: {}", logged.message());
  tasks_.spawn(io_.get_executor(), "background onboarding",
               [this](const CancelToken&) { return background_onboarding(); });
}

asio::awaitable<void> AgentLoop::Impl::background_onboarding() {
  try {
    const std::vector<std::string> ran =
        co_await hooks_.run_all_pending_steps(kOnboardingDays, wiki_lock_, services_.gemini(), stop_);
    std::vector<std::string> quoted;
    for (const std::string& name : ran) quoted.push_back(quote_for_log(name));
    logger()->info("Background onboarding complete: {} step(s) run \xe2\x80\x94 [{}]", ran.size(),
                   fmt::join(quoted, ", "));
  } catch (const std::exception& error) {
    if (stopping()) throw;  // the task group tells a stop from a failure
    logger()->error("Background onboarding backfill failed: {}", error.what());
  }
}

asio::awaitable<void> AgentLoop::Impl::sleep(std::chrono::duration<double> duration) {
  if (options_.sleeper) {
    options_.sleeper(duration);
    co_await asio::post(io_, asio::use_awaitable);
    co_return;
  }
  if (!running_) co_return;
  asio::steady_timer timer(io_, std::chrono::duration_cast<asio::steady_timer::duration>(duration));
  sleeping_.insert(&timer);
  co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
  sleeping_.erase(&timer);
}

asio::awaitable<void> AgentLoop::Impl::collection_loop() {
  while (running_) {
    try {
      co_await collection_cycle();
    } catch (const std::exception& error) {
      logger()->error("Error in signal collection cycle: {}", error.what());
    }
    co_await sleep(services_.config().OBSERVE_INTERVAL);
  }
}

asio::awaitable<void> AgentLoop::Impl::integration_loop() {
  co_await sleep(services_.config().FIRST_INTEGRATION_DELAY);
  while (running_) {
    try {
      co_await integration_cycle();
    } catch (const std::exception& error) {
      logger()->error("Error in analysis cycle: {}", error.what());
    }
    co_await sleep(services_.config().INTEGRATE_INTERVAL);
  }
}

asio::awaitable<void> AgentLoop::Impl::collection_cycle() {
  std::vector<Observation> observations =
      co_await on_pool(pool_, [this] { return collector_.collect_all(); });
  for (Observation& observation : observations) {
    if (observation.source != source_names::kScreenshot || observation.image_path.empty()) continue;
    queue_screenshot(std::move(observation));
  }
  if (!observations.empty()) logger()->info("Collected {} new signals", observations.size());
}

void AgentLoop::Impl::queue_screenshot(Observation observation) {
  if (stopping()) {
    remove_image(observation);
    return;
  }
  if (vision_queue_.size() >= kVisionQueueLimit) {
    logger()->debug("Vision queue full; dropped the screenshot taken at {}",
                    vision_queue_.front().timestamp);
    remove_image(vision_queue_.front());
    vision_queue_.pop_front();
  }
  vision_queue_.push_back(std::move(observation));
  if (describing_) return;
  describing_ = true;
  tasks_.spawn(io_.get_executor(), "screen descriptions",
               [this](const CancelToken&) { return describe_queued(); });
}

asio::awaitable<void> AgentLoop::Impl::describe_queued() {
  // Cleared however the task ends, so the next screenshot starts a new one.
  struct Done {
    Impl& impl;
    ~Done() {
      impl.describing_ = false;
      impl.drop_queued_screenshots();
    }
  } done{*this};
  while (!vision_queue_.empty() && !stopping()) {
    Observation observation = std::move(vision_queue_.front());
    vision_queue_.pop_front();
    try {
      co_await describe_screenshot(observation);
    } catch (const std::exception& error) {
      if (stopping()) {
        // A stopped task's awaits end at once, so its own clean-up may not
        // have run.
        remove_image(observation);
        co_return;
      }
      logger()->error("Screen description failed: {}", error.what());
    }
  }
}

void AgentLoop::Impl::drop_queued_screenshots() {
  if (!stopping()) return;
  for (const Observation& observation : vision_queue_) remove_image(observation);
  vision_queue_.clear();
}

asio::awaitable<void> AgentLoop::Impl::describe_screenshot(Observation& observation) {
  std::exception_ptr failure;
  try {
    const ScreenDescription description = co_await on_pool(
        pool_, [&] { return services_.gemini().describe_screen(observation.image_path, &stop_); });
    const std::string_view summary = trim(description.summary);
    observation.text = summary.empty() ? "(empty vision description)" : std::string(summary);
  } catch (...) {
    failure = std::current_exception();
  }
  co_await on_pool(pool_, [&] {
    retain_screenshot(observation);
    if (!failure) collector_.persist_signal(observation);
  });
  if (failure) std::rethrow_exception(failure);
}

void AgentLoop::Impl::remove_image(const Observation& observation) {
  std::error_code ignored;  // already gone
  fs::remove(observation.image_path, ignored);
}

void AgentLoop::Impl::retain_screenshot(const Observation& observation) {
  if (services_.config().VISION_RETENTION) {
    try {
      const fs::path& dir = services_.config().VISION_RETENTION_DIR;
      fs::create_directories(dir);
      const std::string stem = retention_stem(observation.timestamp);
      fs::copy_file(observation.image_path, dir / (stem + ".png"),
                    fs::copy_options::overwrite_existing);
      if (const Status written = write_file_atomic(dir / (stem + ".txt"), observation.text);
          !written) {
        throw std::runtime_error(written.message());
      }
    } catch (const std::exception& error) {
      logger()->debug("vision retention failed: {}", error.what());
    }
  }
  remove_image(observation);
}

asio::awaitable<bool> AgentLoop::Impl::catch_up_reflection() {
  if (!hooks_.should_run_reflection || !hooks_.run_reflection) co_return false;
  if (reflecting_) {
    // The start-up catch-up is rewriting the wiki: this cycle's updates
    // would land in the middle of it, and its own check would run the pass
    // a second time.
    logger()->info("Reflection pass still running; integration waits for the next cycle");
    co_return true;
  }
  reflecting_ = true;
  try {
    const bool ran = co_await reflect_if_due();
    reflecting_ = false;
    co_return ran;
  } catch (...) {
    reflecting_ = false;
    throw;
  }
}

asio::awaitable<bool> AgentLoop::Impl::reflect_if_due() {
  if (!co_await on_pool(pool_, [this] { return hooks_.should_run_reflection(stop_); })) {
    co_return false;
  }
  logger()->info("Nightly catch-up triggered \xe2\x80\x94 running Pro pass now");
  ReflectionOutcome outcome;
  try {
    outcome = co_await on_pool(pool_, [this] { return hooks_.run_reflection(stop_); });
  } catch (const std::exception& error) {
    if (stopping()) throw;  // a stop, not a failure of the pass
    logger()->error("Catch-up nightly failed: {}", error.what());
    co_return false;
  }
  if (outcome.error) {
    logger()->error("Catch-up nightly failed");
    co_return false;
  }
  if (outcome.skipped == "concurrent") {
    logger()->info("Nightly was already running via scheduler; catch-up yielded");
    co_return false;
  }
  logger()->info("Nightly catch-up complete: {} updates, {} chars thoughts", outcome.wiki_updates,
                 outcome.thoughts_chars);
  co_return true;
}

asio::awaitable<void> AgentLoop::Impl::integration_cycle() {
  // Saving the marker comes first: integrating from the old one would fold
  // the same records in twice.
  if (unsaved_marker_) {
    if (!co_await save_marker(*unsaved_marker_)) co_return;
    logger()->info("Analysis marker saved; integration resumes");
  }
  if (co_await catch_up_reflection()) co_return;

  PendingBatches pending = co_await cycle_.load_pending();
  UnanalyzedSignals unread = co_await read_unanalyzed();
  if (pending.read_to > unread.start && pending.read_to <= unread.offset) {
    // The cycle that left these batches completed and only its marker was
    // lost (a kill in between): its records were handled already.
    logger()->warn("Analysis marker is behind the last completed cycle; moving it to {}",
                   pending.read_to);
    if (!co_await save_marker(pending.read_to)) co_return;
    unread = co_await read_unanalyzed();
  }
  if (unread.records.empty() && pending.batches.empty()) {
    logger()->info("No recent signals for analysis");
  } else if (!co_await cycle_.integrate(unread, std::move(pending))) {
    co_return;
  }
  if (unread.offset != 0) co_await save_marker(unread.offset);
}

asio::awaitable<UnanalyzedSignals> AgentLoop::Impl::read_unanalyzed() {
  co_return co_await on_pool(pool_,
                             [this] { return collector_.get_unanalyzed_signals_structured(); });
}

asio::awaitable<bool> AgentLoop::Impl::save_marker(std::uint64_t offset) {
  const Status saved =
      co_await on_pool(pool_, [this, offset] { return collector_.save_analysis_marker(offset); });
  if (saved) {
    unsaved_marker_.reset();
    co_return true;
  }
  unsaved_marker_ = offset;
  logger()->error("{}; integration waits until the marker can be saved", saved.message());
  co_return false;
}

asio::awaitable<Status> AgentLoop::Impl::append_activity(std::string_view type,
                                                         std::string summary) {
  co_return co_await on_pool(pool_, [&] {
    return append_log_entry(services_.config().WIKI_DIR, services_.clock(), type, summary);
  });
}

AgentLoop::AgentLoop(ProcessServices& services, Observer& collector, LoopOptions options)
    : impl_(std::make_unique<Impl>(services, collector, std::move(options))) {}

AgentLoop::~AgentLoop() = default;

Status AgentLoop::run() { return impl_->run(); }
void AgentLoop::stop() { impl_->stop(); }
bool AgentLoop::running() const { return impl_->running(); }
void AgentLoop::run_collection_cycle() { impl_->run_cycle(impl_->collection_cycle()); }
void AgentLoop::run_integration_cycle() { impl_->run_cycle(impl_->integration_cycle()); }

}  // namespace halvora
