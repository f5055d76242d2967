// The hosted model service over plain REST (generateContent, models.list).
//
// One ModelService per caller; calls are blocking and thread-safe, meant to
// run on worker threads (the event loop awaits them there) and cancellable
// through a CancelToken. Transient failures (HTTP 408, 429, 500, 502, 503,
// 504 and connection failures) are retried with growing, jittered waits
// that honour the service's own retry delay; 400, 401, 403 and 404 are
// never retried, and a quota that resets only daily is not hammered. The
// key travels in the x-goog-api-key header only: never in a URL, an
// argument list or a log line. An answer that echoes it has it replaced by
// "[hidden]" in every error text and log line built from it. Logger
// "halvora.llm.service".
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include "halvora/platform/cancel.hpp"
#include "halvora/platform/clock.hpp"

namespace halvora {

struct GenerationConfig {
  std::string model;
  // The setting that chose the model ("integrate_model", ...), so an error
  // about an unknown model can say what to change.
  std::string model_setting;
  int max_output_tokens = 1024;
  double temperature = 0.2;
  bool json_reply = false;  // responseMimeType "application/json"
};

struct ModelRequest {
  GenerationConfig config;
  // [{"role": "user"|"model", "parts": [...]}], sent as given.
  boost::json::array contents;
  std::string system_instruction;             // empty: none
  boost::json::array function_declarations;  // empty: no tools
  // Whole-call limit per attempt; the reflection call needs minutes.
  std::chrono::seconds timeout{120};
};

struct ModelReply {
  bool has_candidate = false;
  // The first candidate's answer text: its text parts that are not
  // thoughts, joined; empty when there is none.
  std::string text;
  // The first candidate's content exactly as returned (every part, thought
  // signatures included), to append to a conversation unchanged.
  boost::json::object content;
  std::string finish_reason;  // "STOP", "MAX_TOKENS", ...; empty when absent
  std::string block_reason;   // promptFeedback.blockReason of a blocked prompt
};

class ModelError : public std::runtime_error {
 public:
  enum class Kind {
    kHttp,        // the service answered with an error status
    kTransport,   // no answer: connection refused, reset, DNS, TLS
    kTimeout,     // no complete answer within the limit
    kCancelled,   // the caller cancelled
    kBadReply,    // an answer that is not the service's JSON
    kBadRequest,  // refused before sending (no key, unsafe base address)
  };

  ModelError(Kind kind, std::string message, int http_status = 0, std::string status = "")
      : std::runtime_error(std::move(message)),
        kind_(kind),
        http_status_(http_status),
        status_(std::move(status)) {}

  Kind kind() const { return kind_; }
  int http_status() const { return http_status_; }
  const std::string& status() const { return status_; }  // e.g. "RESOURCE_EXHAUSTED"

 private:
  Kind kind_;
  int http_status_;
  std::string status_;
};

struct ServiceEndpoint {
  // https://host[:port], or http:// for loopback addresses only.
  std::string base_url;
  std::string api_key;  // used when there is no key_source
  // Asked at every call, so a key stored while the process runs (the setup
  // API of a long-lived server) is used from the next call on.
  std::function<std::optional<std::string>()> key_source = {};
};

class ModelService {
 public:
  // Throws ModelError(kBadRequest) when the base address is not https and
  // not a loopback http address.
  ModelService(ServiceEndpoint endpoint, Clock& clock);

  // One generateContent call with retries. Throws ModelError.
  ModelReply generate(const ModelRequest& request, const CancelToken* cancel = nullptr) const;

  // Model names ("models/...") visible to an explicitly given key. Throws
  // ModelError; an invalid key is an error whose text holds
  // "API_KEY_INVALID", "401" or "403".
  std::vector<std::string> list_models(std::string_view api_key) const;

 private:
  std::string current_key() const;

  ServiceEndpoint endpoint_;
  Clock& clock_;
};

// Request shapes used by the callers.
ModelRequest text_request(GenerationConfig config, std::string_view prompt);
ModelRequest inline_request(GenerationConfig config, std::string_view mime_type,
                            std::string_view data, std::string_view prompt);

// Whether an error from list_models means the key itself is bad.
bool is_invalid_key_error(const ModelError& error);

// The retry rule for one failed attempt, pure so it can be checked case by
// case. `http_status` 0 stands for a transport failure (no answer at all);
// `error_body` and `retry_after` (the header's value) are the service's
// answer; `attempts` counts the attempts made so far (1 after the first);
// `jitter` in [-1, 1] spreads the wait by up to 20% either way.
struct RetryDecision {
  std::optional<std::chrono::milliseconds> delay;  // nullopt: give up
  // Why a failure that is normally retried is not, e.g. a daily quota.
  std::string reason;
};
RetryDecision decide_retry(int http_status, std::string_view error_body,
                           std::string_view retry_after, int attempts, double jitter);

}  // namespace halvora
