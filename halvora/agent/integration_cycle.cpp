#include "halvora/agent/integration_cycle.hpp"

#include <algorithm>
#include <cstdint>
#include <exception>
#include <optional>
#include <string_view>
#include <utility>

#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "halvora/agent/failure_class.hpp"
#include "halvora/agent/integration_log.hpp"
#include "halvora/agent/signal_batch.hpp"
#include "halvora/base/json.hpp"
#include "halvora/base/strings.hpp"
#include "halvora/base/utf8.hpp"
#include "halvora/core/activity_log.hpp"
#include "halvora/core/logging.hpp"
#include "halvora/llm/gemini_client.hpp"
#include "halvora/llm/triage.hpp"
#include "halvora/observations/observation.hpp"
#include "halvora/wiki/context_retriever.hpp"
#include "halvora/wiki/index_catalog.hpp"
#include "halvora/wiki/pages.hpp"

namespace halvora {
namespace {

namespace asio = boost::asio;
namespace json = boost::json;

constexpr std::size_t kReasoningLogChars = 200;
constexpr std::size_t kSummaryReasoningChars = 140;
constexpr std::size_t kSummaryUpdates = 5;
constexpr std::size_t kSkipReasonChars = 300;

auto logger() { return get_logger("halvora.agent.cycle"); }

bool contains(const auto& names, std::string_view name) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

// "category/slug" for the activity log; "?" for a missing part.
std::string update_label(const json::object& item) {
  return text_field(item, "category", "?") + "/" + text_field(item, "slug", "?");
}

// Logs that a batch is given up; returns its log.md entry.
std::string give_up_entry(const PendingBatch& batch, const std::string& reason) {
  logger()->warn("Skipping the signals from offset {} to {}: they failed {} cycles in a row; {}",
                 batch.start, batch.end, kMaxBatchFailures, reason);
  return fmt::format(
      "Skipped the signals from offset {} to {} after {} failed cycles \xe2\x80\x94 {}",
      batch.start, batch.end, kMaxBatchFailures, truncate_code_points(reason, kSkipReasonChars));
}

}  // namespace

void CycleReplies::collect(const json::object& reply, std::string_view batch) {
  if (const json::value* items = reply.if_contains("wiki_updates");
      items != nullptr && items->is_array()) {
    for (const json::value& item : items->get_array()) updates.push_back(item);
  }
  if (const json::value* actions = reply.if_contains("goal_actions");
      actions != nullptr && actions->is_array()) {
    for (const json::value& item : actions->get_array()) goal_actions.push_back(item);
  }
  if (const json::value* tasks = reply.if_contains("tasks_update");
      tasks != nullptr && tasks->is_object() && !tasks->get_object().empty()) {
    tasks_updates.push_back(tasks->get_object());
  }
  const std::string reasoning = text_field(reply, "reasoning");
  if (!reasoning.empty()) {
    reasonings.push_back(reasoning);
    logger()->info("Reasoning ({}): {}", batch,
                   truncate_code_points(reasoning, kReasoningLogChars));
  }
}

std::string cycle_summary(const json::array& updates, const std::string& reasoning) {
  std::vector<std::string> labels;
  for (const json::value& item : updates) {
    if (item.is_object()) labels.push_back(update_label(item.get_object()));
  }
  if (!labels.empty()) {
    const std::size_t shown = std::min(labels.size(), kSummaryUpdates);
    return fmt::format(
        "Updated {} page(s): {}", labels.size(),
        fmt::join(labels.begin(), labels.begin() + static_cast<std::ptrdiff_t>(shown), ", "));
  }
  std::string summary = "no updates";
  if (!reasoning.empty()) {
    summary = truncate_code_points(reasoning, kSummaryReasoningChars);
    if (count_code_points(reasoning) > kSummaryReasoningChars) summary += "...";
  }
  return "No updates \xe2\x80\x94 " + summary;
}

asio::awaitable<std::vector<json::object>> IntegrationCycle::triage(
    const std::vector<json::object>& records) {
  std::vector<std::size_t> candidate_positions;
  std::vector<json::object> candidates;
  for (std::size_t i = 0; i < records.size(); ++i) {
    if (contains(TRIAGE_SOURCES, text_field(records[i], "source")) && !is_outbound(records[i])) {
      candidate_positions.push_back(i);
      candidates.push_back(records[i]);
    }
  }
  if (candidates.empty()) co_return records;

  std::vector<bool> keep(records.size(), true);
  try {
    const std::vector<Verdict> verdicts = co_await on_pool(s_.pool, [&] {
      return triage_batch(s_.gemini, candidates, load_index_md(s_.env.config.WIKI_DIR), &s_.stop);
    });
    for (std::size_t i = 0; i < candidates.size() && i < verdicts.size(); ++i) {
      if (verdicts[i].relevant) continue;
      keep[candidate_positions[i]] = false;
      logger()->info("Triage dropped [{}] {}: {}", text_field(candidates[i], "source"),
                     text_field(candidates[i], "sender"), verdicts[i].reason);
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

asio::awaitable<std::string> IntegrationCycle::build_context(
    const std::vector<json::object>& kept) {
  co_return co_await on_pool(s_.pool, [&] {
    try {
      rebuild_index(s_.env.config.WIKI_DIR);
    } catch (const std::exception& error) {
      logger()->debug("index rebuild failed: {}", error.what());
    }
    try {
      return build_analysis_context(s_.env, kept);
    } catch (const std::exception& error) {
      logger()->warn("wiki_retrieval failed -- falling back to full wiki: {}", error.what());
      return render_for_prompt(read_all_pages(s_.env.config.WIKI_DIR));
    }
  });
}

asio::awaitable<BatchReply> IntegrationCycle::run_batch(const std::vector<json::object>& records,
                                                        const std::string& wiki_text) {
  const std::string signals_text = format_signals(records);
  std::exception_ptr failure;
  try {
    co_return co_await on_pool(s_.pool, [&] {
      return s_.gemini.integrate_observations(signals_text, wiki_text, &s_.stop);
    });
  } catch (...) {
    failure = std::current_exception();
  }
  co_return model_failure(failure);
}

asio::awaitable<bool> IntegrationCycle::integrate(const UnanalyzedSignals& unread,
                                                  PendingBatches pending) {
  std::vector<json::object> kept;
  if (!unread.records.empty()) {
    kept = co_await triage(unread.records);
    // A stop cancels the model calls; the records were not really handled,
    // so the marker stays and the next start reads them again.
    if (s_.stop.cancelled()) co_return false;
    if (kept.empty()) {
      logger()->info("All {} signals triaged away -- skipping Flash cycle", unread.records.size());
      if (pending.batches.empty()) co_return true;
    }
  }
  // Batches waiting from earlier cycles go first, each alone with its own
  // records; then this cycle's.
  std::vector<PendingBatch> batches = std::move(pending.batches);
  const std::size_t retries = batches.size();
  std::vector<json::object> messages;
  std::vector<json::object> context;
  for (const json::object& record : kept) {
    (is_message_record(record) ? messages : context).push_back(record);
  }
  if (!kept.empty() && kept.size() < unread.records.size()) {
    logger()->info("Triage kept {} / {} signals for Flash ({} messages, {} context)", kept.size(),
                   unread.records.size(), messages.size(), context.size());
  }
  for (auto& [name, records] : {std::pair{"messages", &messages}, std::pair{"context", &context}}) {
    if (!records->empty()) {
      batches.push_back(PendingBatch{name, std::move(*records), 0, unread.start, unread.offset});
    }
  }

  std::vector<json::object> sent;
  for (const PendingBatch& batch : batches) {
    sent.insert(sent.end(), batch.records.begin(), batch.records.end());
  }
  const std::string wiki_text = co_await build_context(sent);

  CycleReplies replies;
  PendingBatches next{unread.offset, {}};
  std::vector<std::pair<PendingBatch, std::string>> given_up;  // with the last failure
  std::optional<std::string> outage;
  bool any_succeeded = false;
  for (std::size_t i = 0; i < batches.size(); ++i) {
    PendingBatch& batch = batches[i];
    if (outage) {
      // The service is out for every batch; the rest wait with their count.
      next.batches.push_back(std::move(batch));
      continue;
    }
    if (i < retries) {
      logger()->info("Running analysis on {} {} (try {} of {})...", batch.records.size(),
                     batch.name, batch.failures + 1, kMaxBatchFailures);
    } else {
      logger()->info("Running analysis on {} {}...", batch.records.size(), batch.name);
    }
    const BatchReply reply = co_await run_batch(batch.records, wiki_text);
    if (const json::object* answer = std::get_if<json::object>(&reply)) {
      replies.collect(*answer, batch.name);
      any_succeeded = true;
      continue;
    }
    if (s_.stop.cancelled()) co_return false;
    const ModelFailure& failure = std::get<ModelFailure>(reply);
    std::string reason = fmt::format("integrate {} batch failed: {}", batch.name, failure.message);
    switch (classify_failure(failure)) {
      case FailureClass::kBatchFault:
        // The service refused these records themselves: retrying cannot
        // help, so only this batch is lost.
        logger()->error("{}", reason);
        break;
      case FailureClass::kOutage:
        outage = std::move(reason);
        next.batches.push_back(std::move(batch));
        break;
      case FailureClass::kCounted:
        if (++batch.failures >= kMaxBatchFailures) {
          given_up.emplace_back(std::move(batch), std::move(reason));
          break;
        }
        logger()->error(
            "Integration of the {} batch failed; its {} signal(s) are sent again at the next "
            "cycle ({} of {} tries): {}",
            batch.name, batch.records.size(), batch.failures, kMaxBatchFailures, reason);
        next.batches.push_back(std::move(batch));
        break;
    }
  }
  if (outage && !any_succeeded) {
    // Nothing came back: an outage says nothing about the records, which
    // stay as they were however long it lasts.
    logger()->error("Integration cycle failed; its {} signal(s) stay for the next cycle: {}",
                    sent.size(), *outage);
    co_return false;
  }

  const std::string reasoning = fmt::format("{}", fmt::join(replies.reasonings, " | "));
  // A cycle with a reply, or whose batches were all refused for their own
  // content, is done and recorded; one whose batches only wait or were
  // given up leaves no cycle entry.
  const bool completed = any_succeeded || (next.batches.empty() && given_up.empty());
  std::vector<std::string> entries;
  if (completed) {
    logger()->info("Cycle: {} wiki updates total", replies.updates.size());
    entries.push_back(cycle_summary(replies.updates, reasoning));
  }
  for (const auto& [batch, reason] : given_up) entries.push_back(give_up_entry(batch, reason));
  if (const Status applied = co_await apply(replies, entries); !applied) {
    // An unwritable wiki says nothing about the records: they wait for it.
    logger()->error(
        "Integration cycle failed; its {} signal(s) stay for the next cycle: "
        "applying the wiki updates failed: {}",
        sent.size(), applied.message());
    co_return false;
  }
  if (completed) co_await record(replies, reasoning);
  co_return co_await save_pending(next);
}

asio::awaitable<Status> IntegrationCycle::apply(const CycleReplies& replies,
                                                const std::vector<std::string>& entries) {
  const AsyncMutex::Guard guard = co_await s_.wiki_lock.lock();
  const AppliedUpdates applied =
      co_await on_pool(s_.pool, [&] { return apply_update_items(s_.env, replies.updates); });
  if (const Status unwritable = applied.status(); !unwritable) co_return unwritable;
  co_await run_goal_hooks(replies);
  // Before the commit, so each cycle's lines are in its own commit.
  for (const std::string& entry : entries) {
    const Status logged = co_await on_pool(
        s_.pool, [&] { return append_log_entry(s_.env.config.WIKI_DIR, s_.env.clock, "cycle", entry); });
    if (!logged) logger()->warn("Failed to append cycle entry to log.md: {}", logged.message());
  }
  co_await on_pool(s_.pool, [&] { finish_updates(s_.env, applied); });
  co_return Status();
}

asio::awaitable<void> IntegrationCycle::run_goal_hooks(const CycleReplies& replies) {
  if (!replies.goal_actions.empty() && s_.hooks.execute_goal_actions) {
    try {
      const int executed = co_await on_pool(
          s_.pool, [&] { return s_.hooks.execute_goal_actions(replies.goal_actions, s_.stop); });
      if (executed > 0) logger()->info("Cycle: executed {} goal action(s)", executed);
    } catch (const std::exception& error) {
      logger()->error("goal_actions execution failed: {}", error.what());
    }
  }
  if (s_.hooks.apply_tasks_update) {
    for (const json::object& tasks_update : replies.tasks_updates) {
      try {
        const int changed = co_await on_pool(
            s_.pool, [&] { return s_.hooks.apply_tasks_update(tasks_update, s_.stop); });
        if (changed > 0) logger()->info("Cycle: updated {} item(s) in goals.md", changed);
      } catch (const std::exception& error) {
        logger()->error("goals tasks_update failed: {}", error.what());
      }
    }
  }
}

asio::awaitable<void> IntegrationCycle::record(const CycleReplies& replies,
                                               const std::string& reasoning) {
  IntegrationRecord entry;
  entry.matches = matches_from_updates(replies.updates);
  entry.conversations = conversations_from_reasoning(reasoning);
  co_await on_pool(s_.pool,
                   [&] { log_analysis(s_.env.config.INTEGRATIONS_LOG, s_.env.clock, entry); });
}

asio::awaitable<PendingBatches> IntegrationCycle::load_pending() {
  Result<PendingBatches> loaded = co_await on_pool(s_.pool, [this] {
    return load_pending_batches(s_.env.config.HALVORA_HOME / kPendingBatchesFile);
  });
  if (loaded) co_return std::move(*loaded);
  logger()->error("Pending batches could not be read; none are retried: {}",
                  loaded.error().message);
  co_return PendingBatches{};
}

asio::awaitable<bool> IntegrationCycle::save_pending(const PendingBatches& pending) {
  const Status saved = co_await on_pool(s_.pool, [&] {
    return save_pending_batches(s_.env.config.HALVORA_HOME / kPendingBatchesFile, pending);
  });
  if (saved) co_return true;
  // Moving the marker now would lose the batches that wait: the records
  // are read again instead.
  logger()->error("Failed to save the pending batches; the marker stays: {}", saved.message());
  co_return false;
}

}  // namespace halvora
