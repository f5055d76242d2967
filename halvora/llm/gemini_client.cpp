#include "halvora/llm/gemini_client.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <boost/json/array.hpp>
#include <boost/json/string.hpp>
#include <chrono>
#include <cstdint>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "halvora/base/json.hpp"
#include "halvora/base/strings.hpp"
#include "halvora/base/utf8.hpp"
#include "halvora/core/logging.hpp"
#include "halvora/core/templates.hpp"
#include "halvora/llm/image_prep.hpp"
#include "halvora/platform/files.hpp"
#include "halvora/wiki/identity.hpp"
#include "halvora/wiki/index_catalog.hpp"

namespace halvora {
namespace {

namespace fs = std::filesystem;
namespace json = boost::json;
using namespace std::chrono_literals;

constexpr int kJsonMaxOutputTokens = 16384;
constexpr int kVisionMaxOutputTokens = 1024;
constexpr int kAudioMaxOutputTokens = 2048;
constexpr double kTemperature = 0.2;
constexpr std::chrono::seconds kJsonCallTimeout = 300s;
constexpr std::chrono::seconds kVisionTimeout = 60s;
constexpr std::chrono::seconds kAudioTimeout = 120s;
constexpr std::size_t kReplyExcerptChars = 200;
constexpr std::size_t kSummaryMaxChars = 1000;
constexpr std::size_t kRawLogChars = 500;
// Well above any voice note; larger files are refused before reading.
constexpr std::uintmax_t kMaxAudioFileBytes = std::uintmax_t{100} << 20;

constexpr std::string_view kTranscribePrompt =
    "Transcribe the speech in this audio verbatim. Return ONLY the spoken words as plain text — "
    "no timestamps, no speaker labels, no commentary, no quotation marks, no preamble, no "
    "WebVTT. If there is no intelligible speech, return an empty string.";

// Replies that mean "nothing was said", compared trimmed and in lower case.
constexpr std::array<std::string_view, 5> kSilenceReplies = {"", "empty", "(empty)", "no speech",
                                                             "no speech detected"};

std::shared_ptr<spdlog::logger> logger() { return get_logger("halvora.gemini"); }

std::string weekday_name(LocalTime local) {
  static constexpr std::array<std::string_view, 7> kNames = {
      "Sunday", "Monday", "Tuesday", "Wednesday", "Thursday", "Friday", "Saturday"};
  const std::chrono::weekday day{std::chrono::floor<std::chrono::days>(local)};
  return std::string(kNames[day.c_encoding()]);
}

std::string contacts_text(const ContactsSummary& summary) {
  static constexpr std::string_view kUnavailable = "(contacts unavailable)";
  if (!summary) return std::string(kUnavailable);
  try {
    return summary();
  } catch (const std::exception& error) {
    logger()->debug("contacts summary failed: {}", error.what());
    return std::string(kUnavailable);
  }
}

std::string goals_text(const fs::path& wiki_dir) {
  std::optional<std::string> text = read_file(wiki_dir / "goals.md");
  if (!text || trim(*text).empty()) return "(no goals.md)";
  return sanitize_utf8(*text);
}

// The fields both JSON calls share: time, contacts, schema and identity.
prompts::Fields shared_json_fields(const Config& config, const Clock& clock,
                                   const ContactsSummary& contacts) {
  const LocalTime now = clock.now_local();
  prompts::Fields fields = as_prompt_fields(load_user(config.WIKI_DIR, config.USER_SLUG));
  fields["current_time"] = format_local(now, "%Y-%m-%d %H:%M");
  fields["day_of_week"] = weekday_name(now);
  fields["time_of_day"] = time_of_day(now);
  fields["contacts_text"] = contacts_text(contacts);
  fields["schema"] = prompts::load_schema(config.WIKI_DIR);
  return fields;
}

std::string or_default(std::string_view text, std::string_view fallback) {
  return std::string(text.empty() ? fallback : text);
}

// The reply object of a JSON call, with `wiki_updates` an array and
// `reasoning` a text whatever the model left out.
json::object reply_object(const ModelReply& reply, std::string_view operation) {
  if (!reply.has_candidate) {
    throw ModelReplyError(
        reply.block_reason.empty()
            ? fmt::format("{}: the service returned no reply", operation)
            : fmt::format("{}: prompt blocked ({}), no reply", operation, reply.block_reason));
  }
  const std::string excerpt = truncate_code_points(reply.text, kReplyExcerptChars);
  json::value value;
  try {
    value = extract_json(reply.text);
  } catch (const ModelReplyError&) {
    throw ModelReplyError(fmt::format("{}: reply is not JSON (finish reason {}): {}", operation,
                                      reply.finish_reason.empty() ? "(none)" : reply.finish_reason,
                                      excerpt));
  }
  if (!value.is_object()) {
    throw ModelReplyError(
        fmt::format("{} expected dict, got {}: {}", operation, json_kind_name(value), excerpt));
  }
  json::object object = std::move(value.as_object());
  json::value& updates = object["wiki_updates"];
  if (!updates.is_array()) {
    if (!updates.is_null()) {
      logger()->warn("{}: wiki_updates is a {}, not a list; ignored", operation,
                     json_kind_name(updates));
    }
    updates = json::array();
  }
  json::value& reasoning = object["reasoning"];
  if (!reasoning.is_string()) reasoning = "";
  return object;
}

json::object run_json_call(const ModelService& service, GenerationConfig config,
                           std::string_view operation, const std::string& prompt,
                           const CancelToken* cancel) {
  config.max_output_tokens = kJsonMaxOutputTokens;
  config.temperature = kTemperature;
  config.json_reply = true;
  ModelRequest request = text_request(std::move(config), sanitize_utf8(prompt));
  request.timeout = kJsonCallTimeout;
  return reply_object(service.generate(request, cancel), operation);
}

// Drops every leading and trailing `quote`.
std::string_view strip_char(std::string_view text, char quote) {
  const std::size_t first = text.find_first_not_of(quote);
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(quote) - first + 1);
}

// The recording's bytes, or nullopt with `problem` saying why not.
std::optional<std::string> read_audio(const fs::path& path, std::string& problem) {
  std::error_code ec;
  const fs::file_status status = fs::status(path, ec);
  if (ec) {
    problem = ec.message();
    return std::nullopt;
  }
  if (!fs::is_regular_file(status)) {
    problem = fs::exists(status) ? "not a regular file" : "no such file";
    return std::nullopt;
  }
  const std::uintmax_t size = fs::file_size(path, ec);
  if (ec) {
    problem = ec.message();
    return std::nullopt;
  }
  if (size > kMaxAudioFileBytes) {
    problem = fmt::format("{} bytes is more than the service takes", size);
    return std::nullopt;
  }
  std::optional<std::string> data = read_file(path);
  if (!data) problem = "read failed";
  return data;
}

std::optional<std::pair<std::size_t, std::size_t>> bracket_span(std::string_view text, char open,
                                                                char close) {
  const std::size_t first = text.find(open);
  const std::size_t last = text.rfind(close);
  if (first == std::string_view::npos || last == std::string_view::npos || last < first) {
    return std::nullopt;
  }
  return std::make_pair(first, last);
}

}  // namespace

GeminiClient::GeminiClient(const Config& config, SecretStore& secrets, Clock& clock,
                           ContactsSummary contacts_summary)
    : config_(config),
      clock_(clock),
      contacts_summary_(std::move(contacts_summary)),
      service_(ServiceEndpoint{.base_url = config.GEMINI_BASE_URL,
                               .api_key = {},
                               .key_source = [&secrets] { return secrets.get_api_key(); }},
               clock) {
  // Read once now as well, so the key is among the log's secrets before any
  // line could show it.
  (void)secrets.get_api_key();
}

json::object GeminiClient::integrate_observations(std::string_view signals_text,
                                                  std::string_view wiki_text,
                                                  const CancelToken* cancel) const {
  prompts::Fields fields = shared_json_fields(config_, clock_, contacts_summary_);
  fields["goals"] = goals_text(config_.WIKI_DIR);
  fields["wiki_text"] = or_default(wiki_text, "(empty)");
  fields["signals_text"] = or_default(signals_text, "(no new signals)");
  const std::string prompt = prompts::fill(prompts::load(config_.WIKI_DIR, "integrate"), fields);
  return run_json_call(service_,
                       {.model = config_.INTEGRATE_MODEL, .model_setting = "integrate_model"},
                       "integrate_observations", prompt, cancel);
}

json::object GeminiClient::onboard_from_observations(std::string_view signals_text,
                                                     std::string_view wiki_text,
                                                     const CancelToken* cancel) const {
  prompts::Fields fields = shared_json_fields(config_, clock_, contacts_summary_);
  fields["wiki_text"] = or_default(wiki_text, "(empty — this is the first onboarding batch)");
  fields["signals_text"] = or_default(signals_text, "(no threads in this batch)");
  const std::string prompt = prompts::fill(prompts::load(config_.WIKI_DIR, "onboard"), fields);
  return run_json_call(service_, {.model = config_.REFLECT_MODEL, .model_setting = "reflect_model"},
                       "onboard_from_observations", prompt, cancel);
}

ScreenDescription GeminiClient::describe_screen(const fs::path& image,
                                                const CancelToken* cancel) const {
  PreparedImage prepared = prepare_image(image);
  const std::string index_md(trim(load_index_md(config_.WIKI_DIR)));
  prompts::Fields fields = as_prompt_fields(load_user(config_.WIKI_DIR, config_.USER_SLUG));
  fields["index_md"] = or_default(index_md, "(no wiki entries yet)");
  const std::string text = prompts::load(config_.WIKI_DIR, "describe_screen");
  std::string prompt;
  try {
    prompt = prompts::fill(text, fields);
  } catch (const prompts::MissingFieldError& error) {
    logger()->warn("describe_screen: template uses unknown field '{}'; sent unfilled",
                   error.field());
    prompt = text;
  }
  ModelRequest request = inline_request({.model = config_.VISION_MODEL,
                                         .model_setting = "vision_model",
                                         .max_output_tokens = kVisionMaxOutputTokens,
                                         .temperature = kTemperature},
                                        prepared.mime_type, prepared.data, sanitize_utf8(prompt));
  request.timeout = kVisionTimeout;
  const ModelReply reply = service_.generate(request, cancel);
  const std::string_view summary = trim(reply.text);
  if (summary.empty()) {
    logger()->warn("Vision returned empty response (model={})", config_.VISION_MODEL);
    return ScreenDescription{"Screenshot analysis failed", "", ""};
  }
  return ScreenDescription{truncate_code_points(summary, kSummaryMaxChars), "", ""};
}

std::string GeminiClient::transcribe_audio(const fs::path& wav, const CancelToken* cancel) const {
  std::string problem;
  const std::optional<std::string> audio = read_audio(wav, problem);
  if (!audio) {
    logger()->warn("transcribe_audio: could not read {}: {}", wav.string(), problem);
    return "";
  }
  logger()->info("transcribe_audio: {} ({} bytes)", wav.string(), audio->size());
  const std::string reply =
      audio_transcript_reply(service_, config_, *audio,
                             {kTranscribePrompt, kAudioMaxOutputTokens, kAudioTimeout}, cancel);
  logger()->info("transcribe_audio raw response: {}",
                 quote_for_log(truncate_code_points(reply, kRawLogChars)));
  if (means_no_speech(reply)) return "";
  return std::string(trim(strip_char(strip_char(trim(reply), '"'), '\'')));
}

std::string audio_transcript_reply(const ModelService& service, const Config& config,
                                   std::string_view wav, const AudioCall& call,
                                   const CancelToken* cancel) {
  ModelRequest request = inline_request({.model = config.AUDIO_MODEL,
                                         .model_setting = "audio_model",
                                         .max_output_tokens = call.max_output_tokens,
                                         .temperature = 0.0},
                                        "audio/wav", wav, call.prompt);
  request.timeout = call.timeout;
  return service.generate(request, cancel).text;
}

bool means_no_speech(std::string_view reply) {
  const std::string lowered = to_lower_ascii(trim(reply));
  return std::find(kSilenceReplies.begin(), kSilenceReplies.end(), lowered) !=
         kSilenceReplies.end();
}

std::string_view strip_code_fence(std::string_view reply) {
  std::string_view body = trim(reply);
  if (!body.starts_with("```")) return body;
  const std::size_t line_end = body.find('\n');
  body.remove_prefix(line_end == std::string_view::npos ? 3 : line_end + 1);
  if (body.ends_with("```")) body.remove_suffix(3);
  return trim(body);
}

json::value extract_json(std::string_view text) {
  if (std::optional<json::value> whole = parse_json(text)) return std::move(*whole);
  const std::string_view body = strip_code_fence(text);
  if (std::optional<json::value> fenced = parse_json(body)) return std::move(*fenced);
  // Of "[...]" and "{...}", the pair that opens first encloses the other, so
  // an object holding a list is read as the object, not as its inner list.
  std::optional<std::pair<std::size_t, std::size_t>> spans[] = {bracket_span(body, '[', ']'),
                                                                bracket_span(body, '{', '}')};
  if (spans[0] && spans[1] && spans[1]->first < spans[0]->first) std::swap(spans[0], spans[1]);
  for (const auto& span : spans) {
    if (!span) continue;
    if (std::optional<json::value> inner =
            parse_json(body.substr(span->first, span->second - span->first + 1))) {
      return std::move(*inner);
    }
  }
  throw ModelReplyError("reply is not JSON");
}

std::string json_kind_name(const json::value& value) {
  switch (value.kind()) {
    case json::kind::null:
      return "NoneType";
    case json::kind::bool_:
      return "bool";
    case json::kind::int64:
    case json::kind::uint64:
      return "int";
    case json::kind::double_:
      return "float";
    case json::kind::string:
      return "str";
    case json::kind::array:
      return "list";
    case json::kind::object:
      return "dict";
  }
  return "object";
}

std::string time_of_day(LocalTime local) {
  const auto since_midnight = local - std::chrono::floor<std::chrono::days>(local);
  if (since_midnight < 12h) return "morning";
  if (since_midnight < 17h) return "afternoon";
  return "evening";
}

}  // namespace halvora
