#include "halvora/llm/model_service.hpp"

#include <curl/curl.h>
#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <memory>
#include <mutex>
#include <random>
#include <utility>

#include <boost/json/serialize.hpp>
#include <fmt/format.h>

#include "halvora/base/json.hpp"
#include "halvora/base/strings.hpp"
#include "halvora/base/utf8.hpp"
#include "halvora/core/keychain.hpp"
#include "halvora/core/logging.hpp"
#include "halvora/core/secret_store.hpp"

namespace halvora {

namespace {

namespace json = boost::json;
using std::chrono::milliseconds;
using namespace std::chrono_literals;

constexpr int kMaxAttempts = 5;
constexpr milliseconds kFirstDelay = 1s;
constexpr milliseconds kMaxDelay = 60s;
constexpr double kJitterSpread = 0.2;
constexpr milliseconds kConnectTimeout = 10s;
constexpr milliseconds kListTimeout = 30s;
// How often a transfer or a wait between attempts looks at the cancel token.
constexpr milliseconds kCancelCheck = 100ms;
constexpr int kMaxListPages = 5;
constexpr std::size_t kMaxReplyBytes = 64u << 20;
constexpr std::size_t kMaxInlineBytes = 100u << 20;
constexpr std::size_t kErrorExcerptChars = 200;

std::shared_ptr<spdlog::logger> logger() { return get_logger("halvora.llm.service"); }

// Names only what works in this build: the environment, and the platform's
// own keychain tool storing where SecretStore reads.
std::string no_key_message() {
  const KeychainHelp help = platform_keychain_help(kKeychainService, kKeychainAccount);
  return fmt::format(
      "no API key configured; export GEMINI_API_KEY=<your key> in the shell that starts halvora, "
      "or store the key in {}: {}",
      help.name, help.command);
}

// The service has been seen echoing the key in its error texts. Every text
// built from an answer passes through here before it is cut short or reaches
// an exception or a log line (the log hides registered keys too, but not a
// key cut in half).
std::string hide_key(std::string_view text, std::string_view key) {
  return scrub_secrets(replace_all(text, key, "[hidden]"));
}

// --- addresses and names ------------------------------------------------

bool all_digits(std::string_view text) {
  return !text.empty() &&
         std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// 127.0.0.0/8 written as four plain decimal numbers.
bool is_loopback_ipv4(std::string_view host) {
  std::vector<std::string_view> parts;
  for (std::size_t start = 0;;) {
    std::size_t dot = host.find('.', start);
    parts.push_back(host.substr(start, dot - start));
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  if (parts.size() != 4 || parts[0] != "127") return false;
  return std::all_of(parts.begin(), parts.end(), [](std::string_view part) {
    return all_digits(part) && part.size() <= 3 && std::stoi(std::string(part)) <= 255;
  });
}

bool is_host_name(std::string_view host) {
  return !host.empty() && std::all_of(host.begin(), host.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
           c == '-';
  });
}

bool is_ipv6_literal(std::string_view host) {
  return !host.empty() && std::all_of(host.begin(), host.end(), [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F') || c == ':' ||
           c == '.';
  });
}

ModelError bad_base_url(std::string_view url, std::string_view why) {
  return ModelError(ModelError::Kind::kBadRequest,
                    fmt::format("model service address {} rejected: {}", quote_for_log(url), why));
}

// The base address without trailing slashes. Only https, or plain http to
// this machine: a key must never cross a network in clear text. Anything
// that could smuggle another host past the check (user info, odd
// characters) is refused outright.
std::string checked_base_url(std::string_view url) {
  std::size_t scheme_end = url.find("://");
  if (scheme_end == std::string_view::npos) throw bad_base_url(url, "not an http(s) address");
  std::string scheme = to_lower_ascii(url.substr(0, scheme_end));
  if (scheme != "https" && scheme != "http") throw bad_base_url(url, "not an http(s) address");
  std::string_view rest = url.substr(scheme_end + 3);
  for (char c : rest) {
    auto byte = static_cast<unsigned char>(c);
    if (byte <= 0x20 || byte >= 0x7f || c == '?' || c == '#' || c == '@' || c == '\\') {
      throw bad_base_url(url, "unexpected characters in the address");
    }
  }
  std::string_view authority = rest.substr(0, rest.find('/'));
  std::string_view host = authority;
  std::string_view port;
  if (authority.starts_with('[')) {
    std::size_t close = authority.find(']');
    if (close == std::string_view::npos) throw bad_base_url(url, "unclosed IPv6 address");
    host = authority.substr(1, close - 1);
    std::string_view after = authority.substr(close + 1);
    if (!after.empty() && !after.starts_with(':')) throw bad_base_url(url, "malformed host");
    if (!after.empty()) port = after.substr(1);
    if (!is_ipv6_literal(host)) throw bad_base_url(url, "malformed IPv6 address");
  } else {
    std::size_t colon = authority.find(':');
    if (colon != std::string_view::npos) {
      host = authority.substr(0, colon);
      port = authority.substr(colon + 1);
      if (port.empty()) throw bad_base_url(url, "malformed port");
    }
    if (!is_host_name(host)) throw bad_base_url(url, "malformed host");
  }
  if (!port.empty() && (!all_digits(port) || port.size() > 5 || std::stoi(std::string(port)) == 0 ||
                        std::stoi(std::string(port)) > 65535)) {
    throw bad_base_url(url, "malformed port");
  }
  bool loopback = is_loopback_ipv4(host) || to_lower_ascii(host) == "localhost" || host == "::1";
  if (scheme == "http" && !loopback) {
    throw bad_base_url(url,
                       "plain http is allowed only for this machine (127.0.0.1, localhost, "
                       "[::1]); use https");
  }
  std::string base(url);
  while (base.ends_with('/')) base.pop_back();
  return base;
}

// The model id becomes a URL path segment, so only plain id characters
// pass: no setting can reach another endpoint. The "models/" prefix that
// list_models reports is accepted too.
std::string checked_model(const GenerationConfig& config) {
  std::string_view model = config.model;
  if (model.starts_with("models/")) model.remove_prefix(7);
  bool plain = !model.empty() && std::all_of(model.begin(), model.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
           c == '_' || c == '-';
  });
  if (!plain) {
    std::string setting = config.model_setting.empty() ? "" : " (" + config.model_setting + ")";
    throw ModelError(ModelError::Kind::kBadRequest,
                     fmt::format("invalid model id {}{}: only letters, digits, '.', '_' and '-' "
                                 "are allowed",
                                 quote_for_log(config.model), setting));
  }
  return std::string(model);
}

// The key goes into a header line: it must not be able to end that line.
void check_key(std::string_view key) {
  if (key.empty()) throw ModelError(ModelError::Kind::kBadRequest, no_key_message());
  bool printable = std::all_of(key.begin(), key.end(), [](char c) {
    auto byte = static_cast<unsigned char>(c);
    return byte > 0x20 && byte < 0x7f;
  });
  if (!printable) {
    throw ModelError(ModelError::Kind::kBadRequest,
                     "the API key holds spaces or control characters; store it again");
  }
}

// --- the service's error shape ------------------------------------------

const json::object* error_object(const std::optional<json::value>& body) {
  if (!body || !body->is_object()) return nullptr;
  const json::value* error = body->as_object().if_contains("error");
  return error && error->is_object() ? &error->as_object() : nullptr;
}

// error.details[] entries of one "@type" ("...google.rpc.RetryInfo").
std::vector<const json::object*> details_of_type(const json::object& error,
                                                 std::string_view type_suffix) {
  std::vector<const json::object*> found;
  const json::value* details = error.if_contains("details");
  if (!details || !details->is_array()) return found;
  for (const json::value& detail : details->as_array()) {
    if (detail.is_object() &&
        string_field(detail.as_object(), "@type").value_or("").ends_with(type_suffix)) {
      found.push_back(&detail.as_object());
    }
  }
  return found;
}

// "22", or with `suffix` "s" a protobuf duration such as "22s" or "1.5s".
std::optional<milliseconds> parse_seconds(std::string_view text, bool with_suffix) {
  text = trim(text);
  if (with_suffix) {
    if (!text.ends_with('s')) return std::nullopt;
    text.remove_suffix(1);
  }
  std::string_view whole = text.substr(0, text.find('.'));
  std::string_view fraction =
      whole.size() < text.size() ? text.substr(whole.size() + 1) : std::string_view();
  if (!all_digits(whole) || (whole.size() < text.size() && !all_digits(fraction))) {
    return std::nullopt;
  }
  // Anything this long is far beyond every limit; keep it from overflowing.
  if (whole.size() > 9) return milliseconds(std::chrono::hours(24 * 365));
  std::int64_t ms = std::stoll(std::string(whole)) * 1000;
  std::int64_t scale = 100;
  for (std::size_t i = 0; i < fraction.size() && scale > 0; ++i, scale /= 10) {
    ms += (fraction[i] - '0') * scale;
  }
  return milliseconds(ms);
}

std::optional<milliseconds> service_retry_delay(const json::object* error,
                                                std::string_view retry_after) {
  std::optional<milliseconds> delay = parse_seconds(retry_after, false);
  if (!error) return delay;
  for (const json::object* info : details_of_type(*error, "google.rpc.RetryInfo")) {
    auto given = parse_seconds(string_field(*info, "retryDelay").value_or(""), true);
    if (given && (!delay || *given > *delay)) delay = given;
  }
  return delay;
}

bool daily_quota_exhausted(const json::object* error) {
  if (!error) return false;
  for (const json::object* failure : details_of_type(*error, "google.rpc.QuotaFailure")) {
    const json::value* violations = failure->if_contains("violations");
    if (!violations || !violations->is_array()) continue;
    for (const json::value& violation : violations->as_array()) {
      if (violation.is_object() &&
          string_field(violation.as_object(), "quotaId").value_or("").find("PerDay") !=
              std::string_view::npos) {
        return true;
      }
    }
  }
  return false;
}

bool is_retryable_status(int status) {
  switch (status) {
    case 0:  // no answer: connection refused, reset, DNS
    case 408:
    case 429:
    case 500:
    case 502:
    case 503:
    case 504:
      return true;
    default:
      return false;
  }
}

// "HTTP 400 INVALID_ARGUMENT: API key not valid. ... (API_KEY_INVALID)", or
// for a page that is not the service's JSON its status and first characters.
std::string describe_http_error(int status, std::string_view body) {
  std::optional<json::value> parsed = parse_json(body);
  const json::object* error = error_object(parsed);
  if (!error) {
    std::string excerpt = truncate_code_points(body, kErrorExcerptChars);
    return fmt::format("HTTP {}: {}", status, excerpt.empty() ? "(empty answer)" : excerpt);
  }
  std::string text = fmt::format("HTTP {}", status);
  const std::string_view status_text = string_field(*error, "status").value_or("");
  if (!status_text.empty()) text += fmt::format(" {}", status_text);
  text += fmt::format(": {}", string_field(*error, "message").value_or(""));
  // The reason ("API_KEY_INVALID") is what tells a bad key from other 400s.
  for (const json::object* info : details_of_type(*error, "google.rpc.ErrorInfo")) {
    const std::string_view reason = string_field(*info, "reason").value_or("");
    if (!reason.empty()) text += fmt::format(" ({})", reason);
  }
  return text;
}

std::string error_status(std::string_view body) {
  std::optional<json::value> parsed = parse_json(body);
  const json::object* error = error_object(parsed);
  return error ? std::string(string_field(*error, "status").value_or("")) : std::string();
}

// --- one HTTP exchange --------------------------------------------------

void ensure_curl_initialised() {
  static std::once_flag once;
  static CURLcode result = CURLE_OK;
  std::call_once(once, [] { result = curl_global_init(CURL_GLOBAL_DEFAULT); });
  if (result != CURLE_OK) {
    throw ModelError(ModelError::Kind::kTransport,
                     fmt::format("HTTP library failed to start: {}", curl_easy_strerror(result)));
  }
}

struct HttpCall {
  std::string url;
  std::string_view api_key;
  const std::string* body = nullptr;  // nullptr: GET
  milliseconds timeout{0};
  const CancelToken* cancel = nullptr;
};

struct HttpAnswer {
  CURLcode code = CURLE_OK;
  std::string error;  // libcurl's description when code is not CURLE_OK
  int status = 0;
  std::string body;
  std::string retry_after;
  bool too_large = false;
  bool cancelled = false;
};

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto* answer = static_cast<HttpAnswer*>(user);
  std::size_t bytes = size * count;
  if (answer->body.size() + bytes > kMaxReplyBytes) {
    answer->too_large = true;
    return 0;  // makes libcurl stop with a write error
  }
  answer->body.append(data, bytes);
  return bytes;
}

std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
  auto* answer = static_cast<HttpAnswer*>(user);
  std::string_view line(data, size * count);
  constexpr std::string_view kRetryAfter = "retry-after:";
  if (line.size() > kRetryAfter.size() &&
      to_lower_ascii(line.substr(0, kRetryAfter.size())) == kRetryAfter) {
    answer->retry_after = std::string(trim(line.substr(kRetryAfter.size())));
  }
  return size * count;
}

struct EasyDeleter {
  void operator()(CURL* handle) const { curl_easy_cleanup(handle); }
};
struct MultiDeleter {
  void operator()(CURLM* handle) const { curl_multi_cleanup(handle); }
};
struct ListDeleter {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};

// A fresh handle per attempt, so nothing of a failed exchange carries over.
// The transfer runs through a multi handle polled in short steps: libcurl's
// own progress callback may wait up to a second between calls, too slow for
// a cancel that should be noticed at once.
HttpAnswer perform(const HttpCall& call) {
  HttpAnswer answer;
  std::unique_ptr<CURL, EasyDeleter> easy(curl_easy_init());
  std::unique_ptr<CURLM, MultiDeleter> multi(curl_multi_init());
  if (!easy || !multi) {
    answer.code = CURLE_OUT_OF_MEMORY;
    answer.error = "cannot create an HTTP handle";
    return answer;
  }
  // "Expect:" keeps libcurl from waiting for a "100 Continue" on big bodies.
  std::unique_ptr<curl_slist, ListDeleter> headers;
  for (const std::string& line :
       {"x-goog-api-key: " + std::string(call.api_key),
        std::string("Content-Type: application/json"), std::string("Expect:")}) {
    // Appending keeps the head of a non-empty list; it is null only on failure.
    curl_slist* head = curl_slist_append(headers.get(), line.c_str());
    if (!head) {
      answer.code = CURLE_OUT_OF_MEMORY;
      answer.error = "cannot build the request headers";
      return answer;
    }
    if (!headers) headers.reset(head);
  }
  std::array<char, CURL_ERROR_SIZE> error_buffer{};
  CURL* h = easy.get();
  curl_easy_setopt(h, CURLOPT_URL, call.url.c_str());
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(call.timeout.count()));
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(kConnectTimeout.count()));
  curl_easy_setopt(h, CURLOPT_ACCEPT_ENCODING, "");
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, error_buffer.data());
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &answer);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &answer);
  if (call.body) {
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, call.body->data());
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(call.body->size()));
  }

  curl_multi_add_handle(multi.get(), h);
  int running = 1;
  CURLMcode multi_code = CURLM_OK;
  while (multi_code == CURLM_OK) {
    multi_code = curl_multi_perform(multi.get(), &running);
    if (multi_code != CURLM_OK || running == 0) break;
    if (call.cancel && call.cancel->cancelled()) {
      answer.cancelled = true;
      break;
    }
    multi_code =
        curl_multi_poll(multi.get(), nullptr, 0, static_cast<int>(kCancelCheck.count()), nullptr);
  }
  int pending = 0;
  while (CURLMsg* message = curl_multi_info_read(multi.get(), &pending)) {
    if (message->msg == CURLMSG_DONE) answer.code = message->data.result;
  }
  long status = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  answer.status = static_cast<int>(status);
  curl_multi_remove_handle(multi.get(), h);
  if (multi_code != CURLM_OK) {
    answer.code = CURLE_FAILED_INIT;
    answer.error = curl_multi_strerror(multi_code);
  } else {
    answer.error = error_buffer[0] ? std::string(error_buffer.data())
                                   : std::string(curl_easy_strerror(answer.code));
  }
  return answer;
}

// --- attempts -----------------------------------------------------------

// What a call is about, for log lines and error messages.
struct CallLabel {
  std::string subject;        // the model id, or "models.list"
  std::string model_setting;  // for generate: the setting that chose the model
  bool is_generate = false;
};

ModelError cancelled_error(const CallLabel& label) {
  return ModelError(ModelError::Kind::kCancelled,
                    fmt::format("model call to {} cancelled", label.subject));
}

ModelError final_http_error(const CallLabel& label, int status, std::string_view body,
                            std::string_view why) {
  std::string message;
  if (status == 404 && label.is_generate) {
    std::string fix =
        label.model_setting.empty()
            ? std::string("choose a current model")
            : fmt::format("set {} in config.yaml to a current model", label.model_setting);
    message = fmt::format("model '{}' not found (HTTP 404); {} [{}]", label.subject, fix,
                          describe_http_error(status, body));
  } else {
    message = fmt::format("model call to {} failed: {}", label.subject,
                          describe_http_error(status, body));
  }
  if (!why.empty()) message += fmt::format("; {}", why);
  return ModelError(ModelError::Kind::kHttp, std::move(message), status, error_status(body));
}

double random_jitter() {
  thread_local std::mt19937 engine{std::random_device{}()};
  return std::uniform_real_distribution<double>(-1.0, 1.0)(engine);
}

// Waits through the clock in short steps so a cancel is noticed at once.
void wait_cancellable(Clock& clock, milliseconds delay, const CancelToken* cancel,
                      const CallLabel& label) {
  while (delay > milliseconds::zero()) {
    if (cancel && cancel->cancelled()) throw cancelled_error(label);
    milliseconds step = std::min(delay, kCancelCheck);
    clock.sleep_for(step);
    delay -= step;
  }
}

// The body of the first successful (2xx) answer; throws ModelError.
std::string call_with_retries(Clock& clock, const HttpCall& call, const CallLabel& label) {
  ensure_curl_initialised();
  for (int attempt = 1;; ++attempt) {
    if (call.cancel && call.cancel->cancelled()) throw cancelled_error(label);
    HttpAnswer answer = perform(call);
    if (answer.cancelled) throw cancelled_error(label);
    answer.error = hide_key(answer.error, call.api_key);
    if (answer.too_large) {
      throw ModelError(ModelError::Kind::kBadReply,
                       fmt::format("model call to {} failed: the answer is larger than {} MiB",
                                   label.subject, kMaxReplyBytes >> 20));
    }
    // A timed-out attempt is not tried again: the limits are long already,
    // and repeating one would multiply the caller's wait.
    if (answer.code == CURLE_OPERATION_TIMEDOUT) {
      throw ModelError(
          ModelError::Kind::kTimeout,
          fmt::format("model call to {} got no complete answer within {:.0f}s", label.subject,
                      std::chrono::duration<double>(call.timeout).count()));
    }
    bool answered = answer.code == CURLE_OK;
    if (answered && answer.status >= 200 && answer.status < 300) return std::move(answer.body);
    answer.body = hide_key(answer.body, call.api_key);

    int status = answered ? answer.status : 0;
    RetryDecision decision =
        decide_retry(status, answer.body, answer.retry_after, attempt, random_jitter());
    std::string failure = answered ? describe_http_error(status, answer.body) : answer.error;
    if (!decision.delay) {
      if (answered) throw final_http_error(label, status, answer.body, decision.reason);
      throw ModelError(
          ModelError::Kind::kTransport,
          fmt::format("model call to {} failed: {}; {}", label.subject, failure, decision.reason));
    }
    logger()->warn("model call to {} failed ({}); retry {} in {:.1f}s", label.subject, failure,
                   attempt, std::chrono::duration<double>(*decision.delay).count());
    wait_cancellable(clock, *decision.delay, call.cancel, label);
  }
}

// --- request and reply --------------------------------------------------

std::string request_body(const ModelRequest& request) {
  json::object body;
  body["contents"] = request.contents;
  if (!request.system_instruction.empty()) {
    body["systemInstruction"] =
        json::object{{"parts", json::array{json::object{{"text", request.system_instruction}}}}};
  }
  if (!request.function_declarations.empty()) {
    body["tools"] =
        json::array{json::object{{"functionDeclarations", request.function_declarations}}};
  }
  json::object generation{{"maxOutputTokens", request.config.max_output_tokens},
                          {"temperature", request.config.temperature}};
  if (request.config.json_reply) generation["responseMimeType"] = "application/json";
  body["generationConfig"] = std::move(generation);
  return json::serialize(body);
}

ModelReply parse_reply(std::string_view body, const CallLabel& label, std::string_view api_key) {
  std::optional<json::object> root = parse_json_object(body);
  if (!root) {
    throw ModelError(
        ModelError::Kind::kBadReply,
        fmt::format("model call to {} answered with something that is not JSON: {}", label.subject,
                    truncate_code_points(hide_key(body, api_key), kErrorExcerptChars)));
  }
  ModelReply reply;
  if (const json::value* feedback = root->if_contains("promptFeedback");
      feedback && feedback->is_object()) {
    reply.block_reason = string_field(feedback->as_object(), "blockReason").value_or("");
  }
  const json::value* candidates = root->if_contains("candidates");
  if (!candidates || !candidates->is_array() || candidates->as_array().empty() ||
      !candidates->as_array().front().is_object()) {
    return reply;
  }
  const json::object& candidate = candidates->as_array().front().as_object();
  reply.has_candidate = true;
  reply.finish_reason = string_field(candidate, "finishReason").value_or("");
  const json::value* content = candidate.if_contains("content");
  if (!content || !content->is_object()) return reply;
  reply.content = content->as_object();
  json::value* parts = reply.content.if_contains("parts");
  if (!parts || !parts->is_array()) return reply;
  for (json::value& part : parts->as_array()) {
    if (!part.is_object()) continue;
    json::value* text = part.as_object().if_contains("text");
    if (!text || !text->is_string()) continue;
    // A reply that echoes a secret (the key from a prompt, a pasted token)
    // would carry it into pages, backups, history and the audit log.
    *text = scrub_secrets(text->as_string());
    const json::value* thought = part.as_object().if_contains("thought");
    if (thought && thought->is_bool() && thought->as_bool()) continue;
    reply.text += text->as_string();
  }
  return reply;
}

std::string base64(std::string_view data) {
  std::string out(4 * ((data.size() + 2) / 3) + 1, '\0');
  int written = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(data.data()),
                                static_cast<int>(data.size()));
  out.resize(static_cast<std::size_t>(written));
  return out;
}

}  // namespace

ModelService::ModelService(ServiceEndpoint endpoint, Clock& clock)
    : endpoint_(std::move(endpoint)), clock_(clock) {
  endpoint_.base_url = checked_base_url(endpoint_.base_url);
  register_secret(endpoint_.api_key);
}

ModelReply ModelService::generate(const ModelRequest& request, const CancelToken* cancel) const {
  CallLabel label{checked_model(request.config), request.config.model_setting, true};
  const std::string api_key = current_key();
  check_key(api_key);
  std::string body = request_body(request);
  HttpCall call{
      .url = fmt::format("{}/v1beta/models/{}:generateContent", endpoint_.base_url, label.subject),
      .api_key = api_key,
      .body = &body,
      .timeout = std::max<milliseconds>(request.timeout, 1s),
      .cancel = cancel};
  return parse_reply(call_with_retries(clock_, call, label), label, api_key);
}

std::string ModelService::current_key() const {
  if (!endpoint_.key_source) return endpoint_.api_key;
  return endpoint_.key_source().value_or("");
}

std::vector<std::string> ModelService::list_models(std::string_view api_key) const {
  check_key(api_key);
  register_secret(api_key);
  CallLabel label{"models.list", "", false};
  std::vector<std::string> names;
  std::string page_token;
  for (int page = 0; page < kMaxListPages; ++page) {
    std::string url = endpoint_.base_url + "/v1beta/models?pageSize=1000";
    if (!page_token.empty()) url += "&pageToken=" + percent_encode(page_token);
    HttpCall call{.url = std::move(url),
                  .api_key = api_key,
                  .body = nullptr,
                  .timeout = kListTimeout,
                  .cancel = nullptr};
    std::optional<json::object> root = parse_json_object(call_with_retries(clock_, call, label));
    if (!root) {
      throw ModelError(ModelError::Kind::kBadReply,
                       "models.list answered with something that is not JSON");
    }
    if (const json::value* models = root->if_contains("models"); models && models->is_array()) {
      for (const json::value& model : models->as_array()) {
        if (!model.is_object()) continue;
        std::string name(string_field(model.as_object(), "name").value_or(""));
        if (!name.empty()) names.push_back(std::move(name));
      }
    }
    page_token = string_field(*root, "nextPageToken").value_or("");
    if (page_token.empty()) break;
  }
  return names;
}

ModelRequest text_request(GenerationConfig config, std::string_view prompt) {
  ModelRequest request;
  request.config = std::move(config);
  request.contents.push_back(
      json::object{{"role", "user"}, {"parts", json::array{json::object{{"text", prompt}}}}});
  return request;
}

ModelRequest inline_request(GenerationConfig config, std::string_view mime_type,
                            std::string_view data, std::string_view prompt) {
  if (data.size() > kMaxInlineBytes) {
    throw ModelError(ModelError::Kind::kBadRequest,
                     fmt::format("inline data of {} bytes is over the {} MiB the service takes",
                                 data.size(), kMaxInlineBytes >> 20));
  }
  ModelRequest request;
  request.config = std::move(config);
  json::object inline_data{{"mimeType", mime_type}, {"data", base64(data)}};
  json::array parts{json::object{{"inlineData", std::move(inline_data)}},
                    json::object{{"text", prompt}}};
  request.contents.push_back(json::object{{"role", "user"}, {"parts", std::move(parts)}});
  return request;
}

bool is_invalid_key_error(const ModelError& error) {
  // Only an answer from the service can judge a key: a transport failure
  // whose text happens to hold "403" (a port number, say) does not.
  if (error.kind() != ModelError::Kind::kHttp) return false;
  std::string_view text = error.what();
  return error.http_status() == 401 || error.http_status() == 403 ||
         text.find("API_KEY_INVALID") != std::string_view::npos;
}

RetryDecision decide_retry(int http_status, std::string_view error_body,
                           std::string_view retry_after, int attempts, double jitter) {
  if (!is_retryable_status(http_status)) return {};
  std::optional<json::value> parsed = parse_json(error_body);
  const json::object* error = error_object(parsed);
  if (http_status == 429 && daily_quota_exhausted(error)) {
    return {std::nullopt, "a daily quota is used up; it does not clear in seconds, so no retry"};
  }
  std::optional<milliseconds> asked = service_retry_delay(error, retry_after);
  if (asked && *asked > kMaxDelay) {
    return {std::nullopt,
            fmt::format("the service asks to wait {}s, longer than the {}s a retry may wait; "
                        "no retry",
                        std::chrono::duration_cast<std::chrono::seconds>(*asked).count(),
                        std::chrono::duration_cast<std::chrono::seconds>(kMaxDelay).count())};
  }
  if (attempts >= kMaxAttempts) {
    return {std::nullopt, fmt::format("gave up after {} attempts", attempts)};
  }
  milliseconds base = kFirstDelay * (1 << std::clamp(attempts - 1, 0, 6));
  base = std::min(base, kMaxDelay);
  double spread = 1.0 + kJitterSpread * std::clamp(jitter, -1.0, 1.0);
  milliseconds delay(static_cast<milliseconds::rep>(static_cast<double>(base.count()) * spread));
  if (asked) delay = std::max(delay, *asked);
  return {delay, ""};
}

}  // namespace halvora
