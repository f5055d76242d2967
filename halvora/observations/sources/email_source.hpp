// Gmail as observations, one per conversation thread, read through `gws`.
//
// Two streams: the inbox (unread mail) and sent mail. Whole threads are
// fetched, so an outgoing observation also shows the messages it answered.
// Each observation is keyed by the listed message that first brought its
// thread in ("email-<id>" received, "email-sent-<id>" sent), so a new reply
// in a known thread is a new observation showing the whole thread again.
//
// Nothing here throws for a failing or misbehaving tool: a failed listing is
// a warning and an empty page, a failed thread is skipped (debug log), and
// replies of the wrong shape give whatever can be built from them.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

#include "halvora/observations/observation.hpp"
#include "halvora/observations/sources/observation_source.hpp"
#include "halvora/platform/clock.hpp"
#include "halvora/platform/process_runner.hpp"

namespace halvora {

// What a mail pass needs from the process. The references must outlive the
// call.
struct EmailEnv {
  ProcessRunner& runner;
  const Clock& clock;  // the collection time
  // The identity profile's `name`, for the sender of sent mail; asked only
  // when a sent thread is built, so a call that finds nothing sent reads no
  // profile.
  std::function<std::string()> user_name;
  // The listings' warnings pass through it when given (report_gws_reply).
  RepeatFilter* repeats = nullptr;
};

enum class EmailDirection { kIncoming, kOutgoing };

struct ListedMessage {
  std::string id;
  std::string thread_id;  // empty when the listing gave none
};

struct MessagePage {
  std::vector<ListedMessage> messages;
  std::optional<std::string> next_page_token;
};

// One page of `gws gmail users messages list` (30 s limit). A failed call
// logs its warning ("gws gmail list failed (<query>): <stderr>", "... timed
// out (<query>)", "... returned invalid JSON (<query>)", "gws CLI not found
// on PATH"), through `repeats` when given, and gives an empty page without a
// token. Entries without an `id` are dropped; at most `max_results` entries
// are kept.
MessagePage list_messages(ProcessRunner& runner, std::string_view query, int max_results,
                          const std::optional<std::string>& page_token = std::nullopt,
                          RepeatFilter* repeats = nullptr);

struct FetchEmailsOptions {
  int max_results = 10;  // per listed page
  EmailDirection direction = EmailDirection::kIncoming;
  int max_pages = 1;  // below 1 counts as 1
  // Thread ids already handled, owned by the caller and shared across
  // calls; null for a set private to this call.
  std::unordered_set<std::string>* seen_threads = nullptr;
  // The latest Date header, in local time, instead of the collection time.
  bool use_actual_timestamp = false;
  // Stop fetching threads once this many observations are built.
  std::optional<std::size_t> max_observations;
  // Listed message ids whose thread an earlier pass already read as that
  // message's thread: the observation it gave carries the same key as one
  // built now would, so the thread is not fetched again (it still counts as
  // seen). Replaced after the pass by the ids this pass read or passed
  // over this way. Null: every new thread is fetched.
  std::unordered_set<std::string>* handled_messages = nullptr;
};

// One pass: list up to `max_pages` pages for `query`, then fetch each new
// thread (15 s limit each) and build its observation, in list order. A
// thread that cannot be fetched is skipped. Throws only for failures that
// are not the tool's (e.g. out of memory).
std::vector<Observation> fetch_emails(const EmailEnv& env, std::string_view query,
                                      const FetchEmailsOptions& options = {});

// What one steady-state caller remembers between calls: the listed messages
// whose threads were already read (see handled_messages), per stream.
struct RecentMailMemory {
  std::unordered_set<std::string> incoming;
  std::unordered_set<std::string> outgoing;
};

// The steady-state collection: unread mail, then sent mail, of the last
// `since_minutes` minutes, at most 5 listed messages each. Each pass is
// guarded on its own ("Inbox fetch failed", "Sent mail fetch failed"), so
// this never throws. Runs at most 2 listings and 10 thread fetches; with a
// memory, a message listed again (the look-back window covers many calls)
// costs no fetch, so a call that finds nothing new runs the 2 listings only.
std::vector<Observation> collect_recent_emails(const EmailEnv& env, int since_minutes = 15,
                                               RecentMailMemory* memory = nullptr);

// Every thread the user sent mail in during the last `days` days, each
// timestamped by its latest Date header (the collection time when that does
// not parse), the newest `max_threads` of them, oldest first. For
// onboarding; usable without a monitor. Called from one thread at a time
// per env; may take minutes.
std::vector<Observation> fetch_sent_threads_backfill(const EmailEnv& env, int days = 30,
                                                     int max_threads = 1000);

// The monitor's e-mail source: collect_recent_emails with the user's name as
// the identity profile has it at each call, remembering which listed
// messages it already read. What it leaves out are the observations the
// Observer would drop as already seen (same keys).
class EmailSource final : public ObservationSource {
 public:
  EmailSource(ProcessRunner& runner, const Clock& clock, std::function<std::string()> user_name,
              RepeatFilter* repeats = nullptr)
      : runner_(runner), clock_(clock), user_name_(std::move(user_name)), repeats_(repeats) {}

  SourceId id() const override { return SourceId::kEmail; }
  std::vector<Observation> collect() override;

 private:
  ProcessRunner& runner_;
  const Clock& clock_;
  std::function<std::string()> user_name_;
  RepeatFilter* repeats_;
  RecentMailMemory memory_;
};

}  // namespace halvora
