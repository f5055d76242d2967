// The one door to Google Workspace: the `gws` command-line tool, found on
// PATH and signed in beforehand by the user. Halvora holds no Google
// credential; each call is one child that runs to its end or to its time
// limit (the runner then kills its whole process group).
//
// Argument vector: "gws", the command words, "--params" <compact JSON>,
// then "--json" <compact JSON> for a request body and "--format" "json" for
// most reads. Standard output carries the service's JSON reply, exit status
// 0 means success, standard error the error text.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "halvora/platform/process_runner.hpp"

namespace spdlog {
class logger;
}

namespace halvora {

class RepeatFilter;

struct GwsCall {
  std::vector<std::string> words;  // e.g. {"gmail", "users", "messages", "list"}
  std::optional<boost::json::object> params;
  std::optional<boost::json::value> body;  // "--json", for writes
  bool format_json = true;                 // "--format" "json"
  std::chrono::milliseconds timeout{std::chrono::seconds(30)};
};

enum class GwsOutcome {
  kOk,
  kFailed,       // exited non-zero (or could not be started)
  kTimedOut,
  kInvalidJson,  // a read whose standard output is not JSON
  kNotFound,     // no `gws` on PATH
  kCancelled,    // the process is shutting down
};

struct GwsReply {
  GwsOutcome outcome = GwsOutcome::kFailed;
  // The parsed reply of a successful read; null for writes and failures.
  boost::json::value json;
  // For log lines and callers that report failure: standard error (else
  // output, else the runner's reason) on one line, credentials hidden
  // (base/credentials.hpp), at most 200 characters.
  std::string error;

  bool ok() const { return outcome == GwsOutcome::kOk; }
};

// The whole argument vector of a call, "gws" first.
std::vector<std::string> gws_argv(const GwsCall& call);

// Runs a read: the reply is its standard output parsed as JSON.
GwsReply run_gws_read(ProcessRunner& runner, const GwsCall& call);
// Runs a write: only the exit status counts.
GwsReply run_gws_write(ProcessRunner& runner, const GwsCall& call);

// The warning every reader logs for a failed call, `what` naming the call
// and `qualifier` (may be empty) following its verb:
//   "<what> failed<qualifier>: <error>", "<what> timed out<qualifier>",
//   "<what> returned invalid JSON<qualifier>", "gws CLI not found on PATH".
// A cancelled call logs nothing: the monitor is stopping. A successful reply
// logs nothing either. With `repeats` (the monitor's sources, which ask
// every few cycles), the warning is written as log_gws_warning says, keyed
// by `what` and `qualifier`.
void report_gws_reply(spdlog::logger& log, const GwsReply& reply, std::string_view what,
                      std::string_view qualifier = {}, RepeatFilter* repeats = nullptr);

// Writes `text`, the warning for a failed reply, through `repeats`: keyed
// "gws" when the tool is missing (one source however many callers ask),
// else by `call`. A reply from a tool that ran tells `repeats` the tool is
// there again, and a successful one that `call` works again; then the
// warning, if any, is written at once next time. A cancelled reply is
// neither. Without a filter every warning is written. `likeness`: as for
// RepeatFilter::admit.
void log_gws_warning(spdlog::logger& log, RepeatFilter* repeats, const GwsReply& reply,
                     std::string_view call, std::string_view text, std::string_view likeness = {});

// A tool error text made fit for one log line: credentials hidden
// (tokens, keys, authorization and cookie headers, password and token
// fields; base/credentials.hpp), line breaks folded to spaces, cut to 200
// characters.
std::string summarize_gws_error(std::string_view text);

}  // namespace halvora
