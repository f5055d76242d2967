// The steps that fold observations into the wiki: triage, the wiki context,
// one model call per batch, applying a reply under the wiki lock, and the
// record of what was done. The monitor's loop schedules them (and keeps the
// analysis marker); onboarding and reflection call the same steps, so there
// is one way of applying a model's reply. Logger "halvora.agent.cycle".
//
// A cycle's batches each have their own outcome: one that came back is
// applied and committed once whatever the others do; one that failed for a
// reason of its own waits in the pending file and is sent again, alone, at
// the next cycles until it is given up; an outage keeps everything.
//
// Every coroutine runs on the owning loop's event loop and hands its
// blocking work to the worker pool.
#pragma once

#include <string>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include "halvora/agent/monitor_hooks.hpp"
#include "halvora/agent/pending_batches.hpp"
#include "halvora/base/result.hpp"
#include "halvora/core/config.hpp"
#include "halvora/core/env.hpp"
#include "halvora/llm/model_failure.hpp"
#include "halvora/observations/backlog.hpp"
#include "halvora/platform/cancel.hpp"
#include "halvora/runtime/async_mutex.hpp"
#include "halvora/runtime/worker_pool.hpp"

namespace halvora {

class GeminiClient;

// What the steps work with, owned by the caller and outliving the cycle.
struct CycleServices {
  const GeminiClient& gemini;
  const Env& env;  // the wiki folder, the clock, the runner
  WorkerPool& pool;
  AsyncMutex& wiki_lock;  // held while a reply is applied
  const CancelToken& stop;
  const MonitorHooks& hooks;
};

// Everything a cycle gathers from the model's replies.
struct CycleReplies {
  boost::json::array updates;
  boost::json::array goal_actions;
  std::vector<boost::json::object> tasks_updates;
  std::vector<std::string> reasonings;

  // The reply's parts added to these; its reasoning is logged for `batch`.
  void collect(const boost::json::object& reply, std::string_view batch);
};

// One batch's integration call: the reply, or what went wrong.
using BatchReply = std::variant<boost::json::object, ModelFailure>;

class IntegrationCycle {
 public:
  explicit IntegrationCycle(CycleServices services) : s_(services) {}

  // The records worth integrating, in their order: inbound e-mail, browser
  // and chat records the triage call judged relevant, and every other
  // record. A failed triage call keeps them all.
  boost::asio::awaitable<std::vector<boost::json::object>> triage(
      const std::vector<boost::json::object>& records);

  // index.md rebuilt, then the catalog and the pages that match the
  // records; the whole wiki when retrieval fails.
  boost::asio::awaitable<std::string> build_context(
      const std::vector<boost::json::object>& records);

  boost::asio::awaitable<BatchReply> run_batch(const std::vector<boost::json::object>& records,
                                               const std::string& wiki_text);

  // Under the wiki lock: the pages, the goal hooks, the `entries` as
  // "cycle" lines of log.md, then one commit holding them all. An error
  // only when the wiki cannot be written at all.
  boost::asio::awaitable<Status> apply(const CycleReplies& replies,
                                       const std::vector<std::string>& entries);

  // The integrations.jsonl record of a completed cycle.
  boost::asio::awaitable<void> record(const CycleReplies& replies, const std::string& reasoning);

  // The batches waiting from earlier cycles (none when the file cannot be
  // read, which is logged).
  boost::asio::awaitable<PendingBatches> load_pending();

  // The whole cycle over the records read after the marker (`unread`) and
  // the batches that wait. True when the marker may move past `unread`;
  // false when the records must be read again (a stop, an outage that let
  // nothing through, an unwritable wiki, a pending file that could not be
  // saved).
  boost::asio::awaitable<bool> integrate(const UnanalyzedSignals& unread, PendingBatches pending);

 private:
  boost::asio::awaitable<void> run_goal_hooks(const CycleReplies& replies);
  boost::asio::awaitable<bool> save_pending(const PendingBatches& pending);

  CycleServices s_;
};

// The "cycle" line of log.md for a cycle's updates and joined reasoning.
std::string cycle_summary(const boost::json::array& updates, const std::string& reasoning);

}  // namespace halvora
