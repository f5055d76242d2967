#include "halvora/core/workspace_tool.hpp"

#include <cstddef>
#include <utility>

#include <fmt/format.h>
#include <spdlog/logger.h>

#include "halvora/base/credentials.hpp"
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
  // cleaning (an error text may be megabytes). Credentials are hidden while
  // the line breaks that end a header's value are still there.
  std::string line = hide_credentials(truncate_code_points(trim(text), 4 * kErrorChars));
  for (char& c : line) {
    if (c == '\n' || c == '\r' || c == '\t') c = ' ';
  }
  return truncate_code_points(line, kErrorChars);
}

}  // namespace halvora
