#include "halvora/agent/agent_loop.hpp"

#include <algorithm>
#include <array>
#include <csignal>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <memory>
#include <string_view>
#include <system_error>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/json/array.hpp>
#include <fmt/format.h>

#include "halvora/agent/integration_log.hpp"
#include "halvora/base/iso_time.hpp"
#include "halvora/base/json.hpp"
#include "halvora/base/strings.hpp"
#include "halvora/base/utf8.hpp"
#include "halvora/core/activity_log.hpp"
#include "halvora/core/logging.hpp"
#include "halvora/llm/triage.hpp"
#include "halvora/observations/observation.hpp"
#include "halvora/platform/files.hpp"
#include "halvora/wiki/context_retriever.hpp"
#include "halvora/wiki/identity.hpp"
#include "halvora/wiki/index_catalog.hpp"
#include "halvora/wiki/pages.hpp"
#include "halvora/wiki/wiki_git.hpp"

namespace halvora {
namespace {

namespace asio = boost::asio;
namespace json = boost::json;
namespace fs = std::filesystem;

constexpr std::size_t kMaxBatchLines = 200;
constexpr std::size_t kMaxLineText = 400;
constexpr std::size_t kReasoningLogChars = 200;
constexpr std::size_t kSummaryReasoningChars = 140;
constexpr std::size_t kSummaryUpdates = 5;
constexpr int kOnboardingDays = 30;

auto logger() { return get_logger("halvora.agent.loop"); }

// The marker stays where it was, so the records are read again next cycle.
void log_failure(const Status& status) {
  if (!status) logger()->error("{}", status.message());
}

// A record's text field; `fallback` when missing, null or not text.
std::string field_text(const json::object& record, std::string_view key,
                       std::string_view fallback = "") {
  return std::string(string_field(record, key).value_or(fallback));
}

bool contains(const auto& names, std::string_view name) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

// Everything a cycle gathers from the model's replies.
struct CycleReplies {
  json::array updates;
  json::array goal_actions;
  std::vector<json::object> tasks_updates;
  std::vector<std::string> reasonings;
};

void collect_reply(const json::object& reply, std::string_view batch, CycleReplies& into) {
  if (const json::value* updates = reply.if_contains("wiki_updates");
      updates != nullptr && updates->is_array()) {
    for (const json::value& item : updates->get_array()) into.updates.push_back(item);
  }
  if (const json::value* actions = reply.if_contains("goal_actions");
      actions != nullptr && actions->is_array()) {
    for (const json::value& item : actions->get_array()) into.goal_actions.push_back(item);
  }
  if (const json::value* tasks = reply.if_contains("tasks_update");
      tasks != nullptr && tasks->is_object() && !tasks->get_object().empty()) {
    into.tasks_updates.push_back(tasks->get_object());
  }
  const std::string reasoning = field_text(reply, "reasoning");
  if (!reasoning.empty()) {
    into.reasonings.push_back(reasoning);
    logger()->info("Reasoning ({}): {}", batch, truncate_code_points(reasoning, kReasoningLogChars));
  }
}

// "category/slug" for the activity log; "?" for a missing part.
std::string update_label(const json::object& item) {
  return field_text(item, "category", "?") + "/" + field_text(item, "slug", "?");
}

std::string cycle_summary(const json::array& updates, const std::string& reasoning) {
  std::vector<std::string> labels;
  for (const json::value& item : updates) {
    if (item.is_object()) labels.push_back(update_label(item.get_object()));
  }
  if (!labels.empty()) {
    const std::size_t shown = std::min(labels.size(), kSummaryUpdates);
    return fmt::format("Updated {} page(s): {}", labels.size(),
                       fmt::join(labels.begin(), labels.begin() + static_cast<std::ptrdiff_t>(shown),
                                 ", "));
  }
  std::string summary = "no updates";
  if (!reasoning.empty()) {
    summary = truncate_code_points(reasoning, kSummaryReasoningChars);
    if (count_code_points(reasoning) > kSummaryReasoningChars) summary += "...";
  }
  return "No updates \xe2\x80\x94 " + summary;
}

// The moment a screenshot was taken, for its retained file names.
std::string retention_stem(std::string_view timestamp) {
  const auto parsed = parse_iso(timestamp);
  if (!parsed) return "unknown-time";
  return format_local(parsed->wall, "%Y%m%d-%H%M%S");
}

}  // namespace

std::string format_signals(const std::vector<json::object>& records) {
  std::string text;
  std::size_t first = 0;
  if (records.size() > kMaxBatchLines) {
    first = records.size() - kMaxBatchLines;
    text = fmt::format("({} older signals omitted)\n", first);
  }
  for (std::size_t i = first; i < records.size(); ++i) {
    const json::object& record = records[i];
    text += fmt::format("[{}] [{}] {}: {}", field_text(record, "timestamp"),
                        field_text(record, "source", "?"), field_text(record, "sender", "?"),
                        truncate_code_points(field_text(record, "text"), kMaxLineText));
    if (i + 1 < records.size()) text += '\n';
  }
  return text;
}

AgentLoop::AgentLoop(GeminiClient& gemini, Observer& collector, AgentLoopEnv env)
    : gemini_(gemini),
      collector_(collector),
      env_(std::move(env)),
      pool_(env_.worker_threads),
      wiki_lock_(io_.get_executor()) {}

AgentLoop::~AgentLoop() {
  stop();
  pool_.join();
}

void AgentLoop::run() {
  running_ = true;
  asio::signal_set signals(io_);
  if (env_.stop_on_signals) {
    signals.add(SIGINT);
    signals.add(SIGTERM);
    signals.async_wait([this, &signals](const boost::system::error_code& error, int number) {
      if (error) return;
      logger()->info("Received signal {}, stopping", number);
      stop();
      // A second signal means the user will not wait for work in flight.
      signals.async_wait([](const boost::system::error_code& again, int) {
        if (!again) std::_Exit(1);
      });
    });
  }
  asio::co_spawn(io_, start(), [&signals](std::exception_ptr failure) {
    signals.cancel();
    if (!failure) return;
    try {
      std::rethrow_exception(failure);
    } catch (const std::exception& error) {
      logger()->error("Monitor loop failed: {}", error.what());
    }
  });
  io_.run();
  running_ = false;
  pool_.wait();
}

void AgentLoop::stop() {
  cancel_.cancel();
  running_ = false;
  asio::post(io_, [this] {
    for (asio::steady_timer* timer : sleeping_) timer->cancel();
  });
}

void AgentLoop::log_missing_hooks() const {
  const MonitorHooks& hooks = env_.hooks;
  const std::array<std::pair<bool, std::string_view>, 6> links = {{
      {static_cast<bool>(hooks.report_health_checks), "startup health checks"},
      {hooks.should_run_reflection && hooks.run_reflection, "reflection"},
      {hooks.pending_onboarding_steps && hooks.run_all_pending_steps, "first-run onboarding"},
      {static_cast<bool>(hooks.meeting_poll_loop), "meeting poll loop"},
      {static_cast<bool>(hooks.execute_goal_actions), "goal actions"},
      {static_cast<bool>(hooks.apply_tasks_update), "goals tasks_update"},
  }};
  for (const auto& [present, name] : links) {
    if (!present) logger()->info("{} not available in this build; skipped", name);
  }
}

asio::awaitable<void> AgentLoop::start() {
  using namespace asio::experimental::awaitable_operators;
  logger()->info("Monitor loop starting");
  log_missing_hooks();
  MonitorHooks& hooks = env_.hooks;

  if (hooks.report_health_checks) {
    try {
      co_await on_pool(pool_, [&] { hooks.report_health_checks(); });
    } catch (const std::exception& error) {
      logger()->error("startup_check failed: {}", error.what());
    }
  }
  try {
    co_await on_pool(pool_, [this] { env_.contacts.build_index(); });
  } catch (const std::exception& error) {
    logger()->error("Contacts index build failed: {}", error.what());
  }
  try {
    const bool ready =
        co_await on_pool(pool_, [this] { return ensure_repo(env_.wiki.dir, env_.wiki.runner); });
    if (!ready) logger()->error("wiki_git.ensure_repo failed");
  } catch (const std::exception& error) {
    logger()->error("wiki_git.ensure_repo failed: {}", error.what());
  }
  if (hooks.should_run_reflection && hooks.run_reflection) {
    try {
      if (co_await on_pool(pool_, [&] { return hooks.should_run_reflection(); })) {
        logger()->info("Startup catch-up: nightly is overdue, scheduling");
        asio::co_spawn(
            io_, [this]() -> asio::awaitable<void> { co_await catch_up_reflection(); },
            asio::detached);
      }
    } catch (const std::exception& error) {
      logger()->error("startup catch-up check failed: {}", error.what());
    }
  }
  if (hooks.pending_onboarding_steps && hooks.run_all_pending_steps) {
    try {
      schedule_onboarding();
    } catch (const std::exception& error) {
      logger()->error("first-run onboarding check failed: {}", error.what());
    }
  }
  if (hooks.meeting_poll_loop) {
    try {
      asio::co_spawn(io_, hooks.meeting_poll_loop(), asio::detached);
    } catch (const std::exception& error) {
      logger()->error("meeting_poll_loop failed to start: {}", error.what());
    }
  }

  co_await (collection_loop() && integration_loop());
  if (stopping()) logger()->info("Monitor loop cancelled");
  running_ = false;
}

void AgentLoop::schedule_onboarding() {
  const std::vector<PendingStep> pending = env_.hooks.pending_onboarding_steps();
  if (pending.empty()) return;
  const UserProfile profile = load_user(env_.wiki.dir, env_.config.USER_SLUG);
  if (profile.is_generic() || profile.email.empty()) {
    logger()->info("Skipping first-run onboarding: no self-page with email in the wiki yet");
    return;
  }
  std::vector<std::string> names;
  std::vector<std::string> described;
  for (const auto& [name, description] : pending) {
    names.push_back(name);
    described.push_back(fmt::format("{} ({})", name, description));
  }
  logger()->info("First-run onboarding: scheduling {} pending step(s) in background: {}",
                 pending.size(), fmt::join(names, ", "));
  append_log_entry(env_.wiki.dir, env_.wiki.clock, "onboard",
                   fmt::format("starting first-run onboarding in background \xe2\x80\x94 {}. Wiki "
                               "will populate over the next few minutes.",
                               fmt::join(described, "; ")));
  asio::co_spawn(io_, background_onboarding(), asio::detached);
}

asio::awaitable<void> AgentLoop::background_onboarding() {
  try {
    const std::vector<std::string> ran =
        co_await env_.hooks.run_all_pending_steps(kOnboardingDays, wiki_lock_, gemini_);
    std::vector<std::string> quoted;
    for (const std::string& name : ran) quoted.push_back(quote_for_log(name));
    logger()->info("Background onboarding complete: {} step(s) run \xe2\x80\x94 [{}]", ran.size(),
                   fmt::join(quoted, ", "));
  } catch (const std::exception& error) {
    logger()->error("Background onboarding backfill failed: {}", error.what());
  }
}

asio::awaitable<void> AgentLoop::sleep(std::chrono::duration<double> duration) {
  if (env_.sleeper) {
    co_await env_.sleeper(duration);
    co_return;
  }
  if (!running_) co_return;
  asio::steady_timer timer(io_, std::chrono::duration_cast<asio::steady_timer::duration>(duration));
  sleeping_.insert(&timer);
  co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
  sleeping_.erase(&timer);
}

asio::awaitable<void> AgentLoop::collection_loop() {
  while (running_) {
    try {
      co_await collection_cycle();
    } catch (const std::exception& error) {
      logger()->error("Error in signal collection cycle: {}", error.what());
    }
    co_await sleep(env_.config.OBSERVE_INTERVAL);
  }
}

asio::awaitable<void> AgentLoop::integration_loop() {
  co_await sleep(kFirstIntegrationDelay);
  while (running_) {
    try {
      co_await integration_cycle();
    } catch (const std::exception& error) {
      logger()->error("Error in analysis cycle: {}", error.what());
    }
    co_await sleep(env_.config.INTEGRATE_INTERVAL);
  }
}

asio::awaitable<void> AgentLoop::collection_cycle() {
  std::vector<Observation> observations =
      co_await on_pool(pool_, [this] { return collector_.collect_all(); });
  for (Observation& observation : observations) {
    if (observation.source != "screenshot" || observation.image_path.empty()) continue;
    std::exception_ptr failure;
    try {
      const ScreenDescription description = co_await on_pool(
          pool_, [&] { return gemini_.describe_screen(observation.image_path, &cancel_); });
      const std::string_view summary = trim(description.summary);
      observation.text = summary.empty() ? "(empty vision description)" : std::string(summary);
    } catch (...) {
      failure = std::current_exception();
    }
    retain_screenshot(observation);
    if (failure) std::rethrow_exception(failure);
    collector_.persist_signal(observation);
  }
  if (!observations.empty()) logger()->info("Collected {} new signals", observations.size());
}

void AgentLoop::retain_screenshot(const Observation& observation) {
  if (env_.config.VISION_RETENTION) {
    try {
      const fs::path& dir = env_.config.VISION_RETENTION_DIR;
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
  std::error_code ignored;
  fs::remove(observation.image_path, ignored);
}

asio::awaitable<bool> AgentLoop::catch_up_reflection() {
  MonitorHooks& hooks = env_.hooks;
  if (!hooks.should_run_reflection || !hooks.run_reflection) co_return false;
  if (!co_await on_pool(pool_, [&] { return hooks.should_run_reflection(); })) co_return false;
  logger()->info("Nightly catch-up triggered \xe2\x80\x94 running Pro pass now");
  ReflectionOutcome outcome;
  try {
    outcome = co_await on_pool(pool_, [&] { return hooks.run_reflection(); });
  } catch (const std::exception& error) {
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

asio::awaitable<std::vector<json::object>> AgentLoop::triage(
    const std::vector<json::object>& records) {
  std::vector<std::size_t> candidate_positions;
  std::vector<json::object> candidates;
  for (std::size_t i = 0; i < records.size(); ++i) {
    if (contains(TRIAGE_SOURCES, field_text(records[i], "source")) && !is_outbound(records[i])) {
      candidate_positions.push_back(i);
      candidates.push_back(records[i]);
    }
  }
  if (candidates.empty()) co_return records;

  std::vector<bool> keep(records.size(), true);
  try {
    const std::vector<Verdict> verdicts = co_await on_pool(pool_, [&] {
      return triage_batch(gemini_, candidates, load_index_md(env_.wiki.dir), &cancel_);
    });
    for (std::size_t i = 0; i < candidates.size() && i < verdicts.size(); ++i) {
      if (verdicts[i].relevant) continue;
      keep[candidate_positions[i]] = false;
      logger()->info("Triage dropped [{}] {}: {}", field_text(candidates[i], "source"),
                     field_text(candidates[i], "sender"), verdicts[i].reason);
    }
  } catch (const std::exception& error) {
    logger()->warn("Triage batch call failed \xe2\x80\x94 keeping all signals: {}", error.what());
    std::fill(keep.begin(), keep.end(), true);
  }
  std::vector<json::object> kept;
  for (std::size_t i = 0; i < records.size(); ++i) {
    if (keep[i]) kept.push_back(records[i]);
  }
  co_return kept;
}

asio::awaitable<std::string> AgentLoop::wiki_context(const std::vector<json::object>& kept) {
  co_return co_await on_pool(pool_, [&] {
    try {
      rebuild_index(env_.wiki.dir);
    } catch (const std::exception& error) {
      logger()->debug("index rebuild failed: {}", error.what());
    }
    try {
      return build_analysis_context(env_.wiki, env_.config.USER_SLUG, kept);
    } catch (const std::exception& error) {
      logger()->warn("wiki_retrieval failed -- falling back to full wiki: {}", error.what());
      return render_for_prompt(read_all_pages(env_.wiki.dir));
    }
  });
}

asio::awaitable<void> AgentLoop::integration_cycle() {
  if (co_await catch_up_reflection()) co_return;

  const UnanalyzedSignals unread =
      co_await on_pool(pool_, [this] { return collector_.get_unanalyzed_signals_structured(); });
  if (unread.records.empty()) {
    logger()->info("No recent signals for analysis");
    if (unread.offset != 0) log_failure(collector_.save_analysis_marker(unread.offset));
    co_return;
  }

  const std::vector<json::object> kept = co_await triage(unread.records);
  if (stopping()) co_return;
  if (kept.empty()) {
    logger()->info("All {} signals triaged away -- skipping Flash cycle", unread.records.size());
    if (unread.offset != 0) log_failure(collector_.save_analysis_marker(unread.offset));
    co_return;
  }
  std::vector<json::object> messages;
  std::vector<json::object> context;
  for (const json::object& record : kept) {
    (is_message_record(record) ? messages : context).push_back(record);
  }
  if (kept.size() < unread.records.size()) {
    logger()->info("Triage kept {} / {} signals for Flash ({} messages, {} context)", kept.size(),
                   unread.records.size(), messages.size(), context.size());
  }

  const std::string wiki_text = co_await wiki_context(kept);

  CycleReplies replies;
  const std::array<std::pair<std::string_view, const std::vector<json::object>*>, 2> batches = {
      {{"messages", &messages}, {"context", &context}}};
  for (const auto& [name, batch] : batches) {
    if (batch->empty()) continue;
    const std::string signals_text = format_signals(*batch);
    logger()->info("Running analysis on {} {}...", batch->size(), name);
    try {
      const json::object reply = co_await on_pool(pool_, [&] {
        return gemini_.integrate_observations(signals_text, wiki_text, &cancel_);
      });
      collect_reply(reply, name, replies);
    } catch (const std::exception& error) {
      logger()->error("integrate {} batch failed: {}", name, error.what());
    }
  }
  // A stop cancels the model calls; the batches did not really fail, so
  // the marker stays and the next start reads them again.
  if (stopping()) co_return;

  const std::string reasoning = fmt::format("{}", fmt::join(replies.reasonings, " | "));
  logger()->info("Cycle: {} wiki updates total", replies.updates.size());
  {
    const AsyncMutex::Guard guard = co_await wiki_lock_.lock();
    co_await on_pool(pool_, [&] { return apply_updates(env_.wiki, replies.updates); });
  }

  if (!replies.goal_actions.empty() && env_.hooks.execute_goal_actions) {
    try {
      const int executed = co_await on_pool(
          pool_, [&] { return env_.hooks.execute_goal_actions(replies.goal_actions); });
      if (executed > 0) logger()->info("Cycle: executed {} goal action(s)", executed);
    } catch (const std::exception& error) {
      logger()->error("goal_actions execution failed: {}", error.what());
    }
  }
  if (env_.hooks.apply_tasks_update) {
    for (const json::object& tasks_update : replies.tasks_updates) {
      try {
        const int changed =
            co_await on_pool(pool_, [&] { return env_.hooks.apply_tasks_update(tasks_update); });
        if (changed > 0) logger()->info("Cycle: updated {} item(s) in goals.md", changed);
      } catch (const std::exception& error) {
        logger()->error("goals tasks_update failed: {}", error.what());
      }
    }
  }

  append_log_entry(env_.wiki.dir, env_.wiki.clock, "cycle",
                   cycle_summary(replies.updates, reasoning));
  IntegrationRecord record;
  record.matches = matches_from_updates(replies.updates);
  record.conversations = conversations_from_reasoning(reasoning);
  log_analysis(env_.config.INTEGRATIONS_LOG, env_.wiki.clock, record);
  if (unread.offset != 0) log_failure(collector_.save_analysis_marker(unread.offset));
}

}  // namespace halvora
