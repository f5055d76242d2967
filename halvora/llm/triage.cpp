#include "halvora/llm/triage.hpp"

#include <chrono>
#include <cstdint>
#include <exception>
#include <optional>
#include <string_view>
#include <utility>

#include <boost/json/value.hpp>

#include "halvora/base/json.hpp"
#include "halvora/base/strings.hpp"
#include "halvora/base/utf8.hpp"
#include "halvora/core/logging.hpp"
#include "halvora/core/templates.hpp"
#include "halvora/llm/model_service.hpp"
#include "halvora/platform/files.hpp"
#include "halvora/wiki/identity.hpp"
#include "halvora/wiki/index_catalog.hpp"

namespace halvora {
namespace {

namespace json = boost::json;

constexpr std::size_t kSenderChars = 80;
constexpr std::size_t kTextChars = 600;
constexpr std::size_t kReasonChars = 120;
constexpr std::size_t kLoggedReplyChars = 200;
constexpr int kMaxOutputTokens = 2048;
constexpr double kTemperature = 0.1;
constexpr std::chrono::seconds kCallTimeout{60};

constexpr std::string_view kEmptyCatalog = "(no wiki entries yet)";
constexpr std::string_view kPromptMissing = "triage prompt missing — keeping";
constexpr std::string_view kTemplateError = "triage template error — keeping";
constexpr std::string_view kApiFailed = "triage API failed — keeping";
constexpr std::string_view kParseFailed = "triage parse failed — keeping";
constexpr std::string_view kShapeError = "triage shape error — keeping";
constexpr std::string_view kNotAList = "triage verdicts not a list — keeping";
constexpr std::string_view kMissingVerdict = "triage missing verdict — keeping";

auto logger() { return get_logger("halvora.llm.triage"); }

std::vector<Verdict> keep_all(std::size_t count, std::string_view reason) {
  return std::vector<Verdict>(count, Verdict{true, std::string(reason)});
}

// Each line feed becomes a space so one candidate stays on one line.
std::string one_line(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c == '\n') c = ' ';
  }
  return out;
}

// Whether a JSON value counts as "yes": false, null, 0, "" and empty
// containers do not; everything else does.
bool truthy(const json::value& value) {
  switch (value.kind()) {
    case json::kind::null:
      return false;
    case json::kind::bool_:
      return value.get_bool();
    case json::kind::int64:
      return value.get_int64() != 0;
    case json::kind::uint64:
      return value.get_uint64() != 0;
    case json::kind::double_:
      return value.get_double() != 0.0;
    case json::kind::string:
      return !value.get_string().empty();
    case json::kind::array:
      return !value.get_array().empty();
    case json::kind::object:
      return !value.get_object().empty();
  }
  return true;
}

// The candidate's index (from 0) when `id` is an integer from 1 to count.
std::optional<std::size_t> candidate_index(const json::value* id, std::size_t count) {
  if (id == nullptr) return std::nullopt;
  std::uint64_t number = 0;
  if (id->is_int64() && id->get_int64() > 0) {
    number = static_cast<std::uint64_t>(id->get_int64());
  } else if (id->is_uint64()) {
    number = id->get_uint64();
  }
  if (number < 1 || number > count) return std::nullopt;
  return static_cast<std::size_t>(number - 1);
}

std::string reason_text(const json::value* reason) {
  if (reason == nullptr) return {};
  if (reason->is_string()) return truncate_code_points(reason->get_string(), kReasonChars);
  return truncate_code_points(dump_json(*reason), kReasonChars);
}

// The reply as JSON, or else the text from its first "{" to its last "}".
// nullopt when neither parses; logged only when there was a "{...}" to try.
std::optional<json::value> parse_reply(std::string_view text) {
  if (std::optional<json::value> whole = parse_json(text)) return whole;
  const std::size_t open = text.find('{');
  const std::size_t close = text.rfind('}');
  if (open == std::string_view::npos || close == std::string_view::npos || close < open) {
    return std::nullopt;
  }
  if (std::optional<json::value> inner = parse_json(text.substr(open, close - open + 1))) {
    return inner;
  }
  logger()->warn("triage batch parse failed: {}", truncate_code_points(text, kLoggedReplyChars));
  return std::nullopt;
}

std::vector<Verdict> read_verdicts(const json::value& result, std::size_t count) {
  const json::value* verdicts =
      result.is_object() ? result.get_object().if_contains("verdicts") : nullptr;
  if (verdicts == nullptr) {
    logger()->warn("triage batch response has no verdicts: {}",
                   truncate_code_points(dump_json(result), kLoggedReplyChars));
    return keep_all(count, kShapeError);
  }
  if (verdicts->is_null()) return keep_all(count, kMissingVerdict);
  if (!verdicts->is_array()) return keep_all(count, kNotAList);

  std::vector<Verdict> out = keep_all(count, kMissingVerdict);
  for (const json::value& element : verdicts->get_array()) {
    if (!element.is_object()) continue;
    const json::object& verdict = element.get_object();
    const std::optional<std::size_t> index = candidate_index(verdict.if_contains("id"), count);
    if (!index) continue;
    const json::value* relevant = verdict.if_contains("relevant");
    out[*index] = Verdict{relevant == nullptr || truthy(*relevant),
                          reason_text(verdict.if_contains("reason"))};
  }
  return out;
}

}  // namespace

std::string candidate_block(const std::vector<json::object>& candidates) {
  std::string block;
  std::size_t number = 0;
  for (const json::object& candidate : candidates) {
    if (number > 0) block += '\n';
    ++number;
    const std::string_view sender = string_field(candidate, "sender").value_or("");
    block += std::to_string(number);
    block += ". [";
    // Source names come from the code, but the log they are read back from
    // is outside input: a line feed must not start a made-up candidate.
    block += one_line(string_field(candidate, "source").value_or("?"));
    block += "] ";
    block += truncate_code_points(one_line(sender.empty() ? "?" : sender), kSenderChars);
    block += ": ";
    block += truncate_code_points(trim(one_line(string_field(candidate, "text").value_or(""))),
                                  kTextChars);
  }
  return block;
}

std::vector<Verdict> triage_batch(const GeminiClient& client,
                                  const std::vector<json::object>& candidates,
                                  const std::optional<std::string>& index_md,
                                  const CancelToken* cancel) {
  const std::size_t count = candidates.size();
  if (count == 0) return {};
  const Config& config = client.config();

  const std::string catalog_text = index_md ? *index_md : load_index_md(config.WIKI_DIR);
  const std::string_view catalog = trim(catalog_text);

  std::string template_text;
  try {
    template_text = prompts::load(config.WIKI_DIR, "prefilter");
  } catch (const prompts::NotFoundError&) {
    logger()->warn("prefilter prompt missing at Halvora/prompts/prefilter.md");
    return keep_all(count, kPromptMissing);
  }

  prompts::Fields fields = as_prompt_fields(load_user(config.WIKI_DIR, config.USER_SLUG));
  fields["index_md"] = std::string(catalog.empty() ? kEmptyCatalog : catalog);
  fields["signals_block"] = candidate_block(candidates);
  std::string prompt;
  try {
    prompt = prompts::fill(template_text, fields);
  } catch (const prompts::MissingFieldError& error) {
    logger()->warn("prefilter prompt missing placeholder {}", error.field());
    return keep_all(count, kTemplateError);
  }

  GenerationConfig generation;
  generation.model = config.INTEGRATE_MODEL;
  generation.model_setting = "integrate_model";
  generation.max_output_tokens = kMaxOutputTokens;
  generation.temperature = kTemperature;
  generation.json_reply = true;
  ModelRequest request = text_request(std::move(generation), prompt);
  request.timeout = kCallTimeout;

  std::string reply_text;
  try {
    reply_text = client.client().generate(request, cancel).text;
  } catch (const std::exception& error) {
    logger()->warn("triage batch Flash-Lite call failed: {}", error.what());
    return keep_all(count, kApiFailed);
  }

  const std::optional<json::value> result = parse_reply(reply_text);
  if (!result) return keep_all(count, kParseFailed);
  return read_verdicts(*result, count);
}

}  // namespace halvora
