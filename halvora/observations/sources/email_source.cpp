#include "halvora/observations/sources/email_source.hpp"

#include <algorithm>
#include <chrono>
#include <exception>
#include <memory>
#include <utility>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <fmt/format.h>
#include <spdlog/logger.h>

#include "halvora/base/json.hpp"
#include "halvora/base/strings.hpp"
#include "halvora/base/utf8.hpp"
#include "halvora/core/logging.hpp"
#include "halvora/core/workspace_tool.hpp"
#include "halvora/observations/source_names.hpp"
#include "halvora/observations/sources/mail_headers.hpp"

namespace halvora {
namespace {

namespace json = boost::json;

constexpr std::chrono::seconds kListTimeout{30};
constexpr std::chrono::seconds kThreadTimeout{15};
constexpr std::size_t kSenderChars = 100;
constexpr std::size_t kTextChars = 2000;
constexpr std::size_t kDateChars = 25;
constexpr std::size_t kSnippetChars = 250;
constexpr int kRecentMaxResults = 5;
constexpr int kBackfillPageSize = 500;
// Threads whose subject holds one of these (any case) are not observed.
constexpr std::string_view kNoiseSubjects[] = {"[work]"};

std::shared_ptr<spdlog::logger> logger() { return get_logger("halvora.observations.email"); }

// Builds a new string rather than replacing in place: each in-place
// replacement moves the whole tail, which on a reply made of entities takes
// time quadratic in its size (minutes for a few megabytes).
// Gmail's snippets are HTML-escaped; these three are the ones that show up
// in ordinary text.
std::string unescape_snippet(std::string snippet) {
  snippet = replace_all(snippet, "&#39;", "'");
  snippet = replace_all(snippet, "&amp;", "&");
  return replace_all(snippet, "&quot;", "\"");
}

// A member's text, empty when it is missing or not a string.
std::string_view text_or_empty(const json::object& object, std::string_view key) {
  return string_field(object, key).value_or(std::string_view());
}

// The four headers a thread message is asked for. Header names are
// compared without regard to case, as mail defines them; a later duplicate
// wins. Entries that are not objects with text name and value are skipped.
struct MessageHeaders {
  std::string from, to, subject, date;
};

MessageHeaders headers_of(const json::object& message, int& malformed) {
  MessageHeaders headers;
  const json::value* payload = message.if_contains("payload");
  if (payload == nullptr || !payload->is_object()) return headers;
  const json::value* list = payload->as_object().if_contains("headers");
  if (list == nullptr || !list->is_array()) {
    if (list != nullptr) ++malformed;
    return headers;
  }
  for (const json::value& entry : list->as_array()) {
    const json::object* header = entry.if_object();
    const json::value* name = header ? header->if_contains("name") : nullptr;
    const json::value* value = header ? header->if_contains("value") : nullptr;
    if (name == nullptr || value == nullptr || !name->is_string() || !value->is_string()) {
      ++malformed;
      continue;
    }
    const std::string lower = to_lower_ascii(std::string_view(name->get_string()));
    std::string text{std::string_view(value->get_string())};
    if (lower == "from") {
      headers.from = std::move(text);
    } else if (lower == "to") {
      headers.to = std::move(text);
    } else if (lower == "subject") {
      headers.subject = std::move(text);
    } else if (lower == "date") {
      headers.date = std::move(text);
    }
  }
  return headers;
}

struct TimedObservation {
  Observation observation;
  LocalTime time;
};

// What a thread becomes: nothing for noise or an empty thread.
std::optional<TimedObservation> observe_thread(const EmailEnv& env,
                                               const FetchEmailsOptions& options,
                                               const std::string& message_id,
                                               const json::array& messages) {
  std::string subject, from, to, date;
  std::vector<std::string> lines;
  std::size_t line_bytes = 0;
  int malformed = 0;
  for (const json::value& item : messages) {
    const json::object* message = item.if_object();
    if (message == nullptr) {
      ++malformed;
      continue;
    }
    MessageHeaders headers = headers_of(*message, malformed);
    std::string message_from = decode_header_value(headers.from);
    std::string message_to = decode_header_value(headers.to);
    if (subject.empty()) subject = decode_header_value(headers.subject);
    if (!message_from.empty()) from = message_from;
    if (!message_to.empty()) to = message_to;
    if (!headers.date.empty()) date = headers.date;

    // A long thread is cut to kTextChars anyway: once the lines hold more
    // bytes than that many characters could take, later ones only count.
    if (line_bytes > 4 * kTextChars) {
      lines.emplace_back();
      continue;
    }
    std::string line = fmt::format(
        "  {} \u2192 {} ({}): {}", message_from, message_to,
        truncate_code_points(headers.date, kDateChars),
        truncate_code_points(unescape_snippet(std::string(text_or_empty(*message, "snippet"))),
                             kSnippetChars));
    line_bytes += line.size() + 1;
    lines.push_back(std::move(line));
  }
  if (malformed > 0) {
    logger()->debug("Email thread for {} had {} malformed parts; skipped them", message_id,
                    malformed);
  }
  if (lines.empty()) return std::nullopt;

  const std::string lower_subject = to_lower_ascii(subject);
  for (const std::string_view noise : kNoiseSubjects) {
    if (lower_subject.find(noise) != std::string::npos) return std::nullopt;
  }

  std::string text;
  if (lines.size() == 1) {
    std::string_view line = lines[0];
    line.remove_prefix(std::min(line.find_first_not_of(' '), line.size()));
    text = fmt::format("{} \u2014 {}", subject, line);
  } else {
    text = fmt::format("EMAIL THREAD ({} messages) \u2014 {}", lines.size(), subject);
    for (const std::string& line : lines) {
      if (text.size() > 4 * kTextChars) break;
      text += '\n';
      text += line;
    }
  }

  Observation observation;
  observation.source = source_names::kEmail;
  if (options.direction == EmailDirection::kOutgoing) {
    const std::string user = env.user_name ? env.user_name() : std::string();
    observation.sender = fmt::format("{} \u2192 {}", user, to.empty() ? "unknown" : to);
    observation.text = "[SENT] " + text;
    observation.id_key = "email-sent-" + message_id;
  } else {
    observation.sender = from.empty() ? "Unknown" : from;
    observation.text = std::move(text);
    observation.id_key = "email-" + message_id;
  }
  observation.sender = truncate_code_points(observation.sender, kSenderChars);
  observation.text = truncate_code_points(observation.text, kTextChars);

  LocalTime time = env.clock.now_local();
  if (options.use_actual_timestamp && !date.empty()) {
    if (const std::optional<Instant> sent = parse_mail_date(date)) time = to_local(*sent);
  }
  observation.timestamp = format_iso(time);
  return TimedObservation{std::move(observation), time};
}

enum class ThreadFetch {
  kHandled,  // the thread was read: an observation, or none for noise
  kSkipped,  // not read; a later pass may try again
  kCancelled,
};

ThreadFetch fetch_thread(const EmailEnv& env, const FetchEmailsOptions& options,
                         const ListedMessage& listed, std::vector<TimedObservation>& out) {
  GwsCall call;
  call.words = {"gmail", "users", "threads", "get"};
  call.params = json::object{{"userId", "me"},
                             {"id", listed.thread_id},
                             {"format", "metadata"},
                             {"metadataHeaders", json::array{"From", "To", "Subject", "Date"}}};
  call.timeout = kThreadTimeout;
  const GwsReply reply = run_gws_read(env.runner, call);
  const auto skip = [&](std::string_view why) {
    logger()->debug("Failed to fetch email thread for {}: {}", listed.id, why);
    return ThreadFetch::kSkipped;
  };
  switch (reply.outcome) {
    case GwsOutcome::kOk:
      break;
    case GwsOutcome::kFailed:
      // Deleted threads and the like; the listing already warned if the
      // tool itself is broken.
      return ThreadFetch::kSkipped;
    case GwsOutcome::kCancelled:
      return ThreadFetch::kCancelled;
    case GwsOutcome::kTimedOut:
    case GwsOutcome::kInvalidJson:
    case GwsOutcome::kNotFound:
      return skip(reply.error);
  }
  const json::object* thread = reply.json.if_object();
  if (thread == nullptr) return skip("reply is not an object");
  const json::value* messages = thread->if_contains("messages");
  if (messages == nullptr || messages->is_null()) return ThreadFetch::kHandled;
  if (!messages->is_array()) return skip("messages is not a list");
  if (std::optional<TimedObservation> built =
          observe_thread(env, options, listed.id, messages->as_array())) {
    out.push_back(std::move(*built));
  }
  return ThreadFetch::kHandled;
}

std::vector<TimedObservation> fetch_timed(const EmailEnv& env, std::string_view query,
                                          const FetchEmailsOptions& options) {
  std::vector<ListedMessage> listed;
  std::optional<std::string> token;
  for (int page = 0; page < std::max(1, options.max_pages); ++page) {
    MessagePage result = list_messages(env.runner, query, options.max_results, token, env.repeats);
    listed.insert(listed.end(), std::make_move_iterator(result.messages.begin()),
                  std::make_move_iterator(result.messages.end()));
    if (!result.next_page_token) break;
    token = std::move(result.next_page_token);
  }

  std::unordered_set<std::string> own_threads;
  std::unordered_set<std::string>& seen =
      options.seen_threads ? *options.seen_threads : own_threads;
  std::unordered_set<std::string> handled;
  std::vector<TimedObservation> built;
  for (const ListedMessage& message : listed) {
    if (options.max_observations && built.size() >= *options.max_observations) break;
    if (message.thread_id.empty()) continue;
    // The thread counts as handled even if its fetch fails: one failure a
    // pass is enough.
    if (!seen.insert(message.thread_id).second) continue;
    if (options.handled_messages && options.handled_messages->contains(message.id)) {
      handled.insert(message.id);
      continue;
    }
    try {
      const ThreadFetch fetched = fetch_thread(env, options, message, built);
      if (fetched == ThreadFetch::kCancelled) break;
      if (fetched == ThreadFetch::kHandled) handled.insert(message.id);
    } catch (const std::exception& e) {
      logger()->debug("Failed to fetch email thread for {}: {}", message.id, e.what());
    }
  }
  if (options.handled_messages) *options.handled_messages = std::move(handled);
  return built;
}

std::vector<Observation> observations_of(std::vector<TimedObservation> timed) {
  std::vector<Observation> out;
  out.reserve(timed.size());
  for (TimedObservation& item : timed) out.push_back(std::move(item.observation));
  return out;
}

template <typename Pass>
void guarded_pass(std::string_view failure, std::vector<Observation>& into, Pass&& pass) {
  try {
    std::vector<Observation> found = pass();
    into.insert(into.end(), std::make_move_iterator(found.begin()),
                std::make_move_iterator(found.end()));
  } catch (const std::exception& e) {
    logger()->error("{}: {}", failure, e.what());
  } catch (...) {
    logger()->error("{}: unknown error", failure);
  }
}

}  // namespace

MessagePage list_messages(ProcessRunner& runner, std::string_view query, int max_results,
                          const std::optional<std::string>& page_token, RepeatFilter* repeats) {
  GwsCall call;
  call.words = {"gmail", "users", "messages", "list"};
  call.params =
      json::object{{"userId", "me"}, {"q", std::string(query)}, {"maxResults", max_results}};
  if (page_token) call.params->emplace("pageToken", *page_token);
  call.timeout = kListTimeout;
  const GwsReply reply = run_gws_read(runner, call);
  const std::string qualifier = fmt::format(" ({})", query);
  report_gws_reply(*logger(), reply, "gws gmail list", qualifier, repeats);
  if (!reply.ok()) return {};
  const json::object* listing = reply.json.if_object();
  const json::value* messages = listing ? listing->if_contains("messages") : nullptr;
  if (listing == nullptr ||
      (messages != nullptr && !messages->is_null() && !messages->is_array())) {
    logger()->warn("gws gmail list returned an unexpected reply{}", qualifier);
    return {};
  }

  MessagePage page;
  if (messages != nullptr && messages->is_array()) {
    int skipped = 0;
    for (const json::value& item : messages->as_array()) {
      if (max_results > 0 && page.messages.size() >= static_cast<std::size_t>(max_results)) break;
      const json::object* message = item.if_object();
      const std::string_view id = message ? text_or_empty(*message, "id") : std::string_view();
      if (id.empty()) {
        ++skipped;
        continue;
      }
      page.messages.push_back({std::string(id), std::string(text_or_empty(*message, "threadId"))});
    }
    if (skipped > 0) {
      logger()->debug("gws gmail list{}: skipped {} entries without an id", qualifier, skipped);
    }
  }
  if (const std::string_view token = text_or_empty(*listing, "nextPageToken"); !token.empty()) {
    page.next_page_token = std::string(token);
  }
  return page;
}

std::vector<Observation> fetch_emails(const EmailEnv& env, std::string_view query,
                                      const FetchEmailsOptions& options) {
  return observations_of(fetch_timed(env, query, options));
}

std::vector<Observation> collect_recent_emails(const EmailEnv& env, int since_minutes,
                                               RecentMailMemory* memory) {
  std::vector<Observation> found;
  guarded_pass("Inbox fetch failed", found, [&] {
    FetchEmailsOptions options;
    options.max_results = kRecentMaxResults;
    options.direction = EmailDirection::kIncoming;
    if (memory) options.handled_messages = &memory->incoming;
    return fetch_emails(env, fmt::format("is:unread newer_than:{}m", since_minutes), options);
  });
  guarded_pass("Sent mail fetch failed", found, [&] {
    FetchEmailsOptions options;
    options.max_results = kRecentMaxResults;
    options.direction = EmailDirection::kOutgoing;
    if (memory) options.handled_messages = &memory->outgoing;
    return fetch_emails(env, fmt::format("in:sent newer_than:{}m", since_minutes), options);
  });
  return found;
}

std::vector<Observation> fetch_sent_threads_backfill(const EmailEnv& env, int days,
                                                     int max_threads) {
  const std::size_t keep = static_cast<std::size_t>(std::max(0, max_threads));
  FetchEmailsOptions options;
  options.max_results = kBackfillPageSize;
  options.direction = EmailDirection::kOutgoing;
  options.max_pages = std::max(1, max_threads / kBackfillPageSize + 1);
  options.use_actual_timestamp = true;
  // Only the first `keep` (the newest) are kept, so later threads need not
  // be fetched at all.
  options.max_observations = keep;
  std::vector<TimedObservation> timed =
      fetch_timed(env, fmt::format("in:sent newer_than:{}d", days), options);
  std::stable_sort(
      timed.begin(), timed.end(),
      [](const TimedObservation& a, const TimedObservation& b) { return a.time < b.time; });
  return observations_of(std::move(timed));
}

std::vector<Observation> EmailSource::collect() {
  const EmailEnv env{runner_, clock_, user_name_, repeats_};
  return collect_recent_emails(env, 15, &memory_);
}

}  // namespace halvora
