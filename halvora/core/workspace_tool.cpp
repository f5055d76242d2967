#include "halvora/core/workspace_tool.hpp"

#include <array>
#include <cstddef>
#include <utility>

#include <fmt/format.h>
#include <spdlog/logger.h>

#include "halvora/base/json.hpp"
#include "halvora/base/strings.hpp"
#include "halvora/base/utf8.hpp"
#include "halvora/core/repeat_filter.hpp"

namespace halvora {
namespace {

constexpr std::size_t kErrorChars = 200;
// The repeat filter's source for the tool's absence, whoever asked.
constexpr std::string_view kGwsSource = "gws";
// Far above any real reply (a thousand-message thread in metadata form is
// about a megabyte); output beyond it is dropped, so a runaway tool gives
// "invalid JSON" instead of exhausting memory.
constexpr std::size_t kMaxReplyBytes = std::size_t{16} << 20;

bool is_token_char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
         c == '.' || c == '_' || c == '~' || c == '+' || c == '/' || c == '=' || c == '-';
}

// Replaces the token that starts at or after `from` (past any of the
// separator characters given) with "[hidden]"; returns where to go on.
std::size_t hide_token_after(std::string& text, std::size_t from, std::string_view separators) {
  std::size_t start = from;
  while (start < text.size() && separators.find(text[start]) != std::string_view::npos) ++start;
  std::size_t end = start;
  while (end < text.size() && is_token_char(text[end])) ++end;
  if (end == start) return from;
  text.replace(start, end - start, "[hidden]");
  return start + 8;
}

// Credentials a tool may echo in its error text: an authorization header,
// an OAuth token field, or a bare Google access token.
void hide_credentials(std::string& text) {
  struct Marker {
    std::string_view word;
    std::string_view separators;
    bool hide_word;  // the marker is part of the token itself
  };
  static constexpr std::array<Marker, 5> kMarkers = {{
      {"bearer ", " ", false},
      {"access_token", "\"': =", false},
      {"refresh_token", "\"': =", false},
      {"client_secret", "\"': =", false},
      {"ya29.", "", true},
  }};
  for (const Marker& marker : kMarkers) {
    std::size_t pos = 0;
    while (true) {
      const std::string lower = to_lower_ascii(text);
      pos = lower.find(marker.word, pos);
      if (pos == std::string::npos) break;
      pos = marker.hide_word ? hide_token_after(text, pos, "")
                             : hide_token_after(text, pos + marker.word.size(),
                                                marker.separators);
    }
  }
}

std::string reply_error(const ProcessResult& result) {
  if (result.outcome == ProcessOutcome::kExited) {
    std::string_view text = trim(result.err);
    if (text.empty()) text = trim(result.out);
    if (text.empty()) return "exit status " + std::to_string(result.exit_code);
    return summarize_gws_error(text);
  }
  return summarize_gws_error(failure_summary(result));
}

GwsReply run_gws(ProcessRunner& runner, const GwsCall& call, bool parse) {
  ProcessRequest request;
  request.argv = gws_argv(call);
  request.timeout = call.timeout;
  request.max_output_bytes = kMaxReplyBytes;
  const ProcessResult result = runner.run(request);

  GwsReply reply;
  switch (result.outcome) {
    case ProcessOutcome::kNotFound:
      reply.outcome = GwsOutcome::kNotFound;
      reply.error = "gws CLI not found on PATH";
      return reply;
    case ProcessOutcome::kTimedOut:
      reply.outcome = GwsOutcome::kTimedOut;
      reply.error = "timed out";
      return reply;
    case ProcessOutcome::kCancelled:
      reply.outcome = GwsOutcome::kCancelled;
      reply.error = "cancelled";
      return reply;
    case ProcessOutcome::kFailedToStart:
    case ProcessOutcome::kExited:
      break;
  }
  if (!result.ok()) {
    reply.outcome = GwsOutcome::kFailed;
    reply.error = reply_error(result);
    return reply;
  }
  if (parse) {
    std::optional<boost::json::value> json = parse_json(result.out);
    if (!json) {
      reply.outcome = GwsOutcome::kInvalidJson;
      reply.error = "invalid JSON";
      return reply;
    }
    reply.json = std::move(*json);
  }
  reply.outcome = GwsOutcome::kOk;
  return reply;
}

}  // namespace

std::vector<std::string> gws_argv(const GwsCall& call) {
  std::vector<std::string> argv{"gws"};
  argv.insert(argv.end(), call.words.begin(), call.words.end());
  if (call.params) {
    argv.emplace_back("--params");
    argv.push_back(dump_json(*call.params));
  }
  if (call.body) {
    argv.emplace_back("--json");
    argv.push_back(dump_json(*call.body));
  }
  if (call.format_json) {
    argv.emplace_back("--format");
    argv.emplace_back("json");
  }
  return argv;
}

GwsReply run_gws_read(ProcessRunner& runner, const GwsCall& call) {
  return run_gws(runner, call, /*parse=*/true);
}

GwsReply run_gws_write(ProcessRunner& runner, const GwsCall& call) {
  return run_gws(runner, call, /*parse=*/false);
}

void report_gws_reply(spdlog::logger& log, const GwsReply& reply, std::string_view what,
                      std::string_view qualifier, RepeatFilter* repeats) {
  std::string text;
  switch (reply.outcome) {
    case GwsOutcome::kOk:
    case GwsOutcome::kCancelled:
      break;
    case GwsOutcome::kNotFound:
      text = reply.error;
      break;
    case GwsOutcome::kTimedOut:
      text = fmt::format("{} timed out{}", what, qualifier);
      break;
    case GwsOutcome::kInvalidJson:
      text = fmt::format("{} returned invalid JSON{}", what, qualifier);
      break;
    case GwsOutcome::kFailed:
      text = fmt::format("{} failed{}: {}", what, qualifier, reply.error);
      break;
  }
  log_gws_warning(log, repeats, reply, fmt::format("{}{}", what, qualifier), text);
}

void log_gws_warning(spdlog::logger& log, RepeatFilter* repeats, const GwsReply& reply,
                     std::string_view call, std::string_view text, std::string_view likeness) {
  switch (reply.outcome) {
    case GwsOutcome::kCancelled:
      return;  // the monitor is stopping
    case GwsOutcome::kNotFound:
      log_repeating(log, spdlog::level::warn, repeats, kGwsSource, text);
      return;
    case GwsOutcome::kOk:
    case GwsOutcome::kTimedOut:
    case GwsOutcome::kInvalidJson:
    case GwsOutcome::kFailed:
      break;
  }
  if (repeats != nullptr) repeats->succeeded(kGwsSource);
  if (reply.ok()) {
    if (repeats != nullptr) repeats->succeeded(call);
    return;
  }
  log_repeating(log, spdlog::level::warn, repeats, call, text, likeness);
}

std::string summarize_gws_error(std::string_view text) {
  // Only the first 200 characters are kept; a bounded prefix, longer than
  // that so a token cut at its end is still recognised, is all that needs
  // cleaning (an error text may be megabytes).
  std::string line(truncate_code_points(trim(text), 4 * kErrorChars));
  for (char& c : line) {
    if (c == '\n' || c == '\r' || c == '\t') c = ' ';
  }
  hide_credentials(line);
  return truncate_code_points(line, kErrorChars);
}

}  // namespace halvora
