#include "halvora/observations/sources/meet_transcripts_source.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <utility>

#include "halvora/base/strings.hpp"
#include "halvora/base/utf8.hpp"
#include "halvora/core/logging.hpp"
#include "halvora/core/workspace_tool.hpp"
#include "halvora/observations/source_names.hpp"
#include "halvora/observations/sources/gws_reply.hpp"

namespace halvora {
namespace {

namespace json = boost::json;

constexpr auto kListTimeout = std::chrono::seconds(30);
constexpr auto kReadTimeout = std::chrono::seconds(15);
constexpr int kRecentMaxDocs = 10;
constexpr int kBackfillMaxDocs = 200;
constexpr std::size_t kTextChars = 4000;
// A transcript's key is this and its document id.
constexpr std::string_view kKeyPrefix = "meet-transcript-";
constexpr std::string_view kTitleSuffix = " - Transcript";

std::shared_ptr<spdlog::logger> logger() {
  return get_logger("halvora.observations.meet_transcripts");
}

std::string command_text(const GwsCall& call) {
  std::string out;
  for (const std::string& arg : gws_argv(call)) {
    if (!out.empty()) out += ' ';
    out += arg;
  }
  return out;
}

// One read whose failures are logged with the whole command; nullopt on
// any of them. With `repeats`, a warning counts as a repeat when only the
// command's parameters changed (the listing's carries the time).
std::optional<json::value> run_gws_logged(ProcessRunner& runner, const GwsCall& call,
                                          RepeatFilter* repeats = nullptr) {
  GwsReply reply = run_gws_read(runner, call);
  const std::string command = command_text(call);
  const std::string words = fmt::format("gws {}", fmt::join(call.words, " "));
  std::string text;
  std::string likeness;
  switch (reply.outcome) {
    case GwsOutcome::kOk:
    case GwsOutcome::kCancelled:  // the monitor is stopping
      break;
    case GwsOutcome::kFailed:
      text = fmt::format("gws command failed: {} \u2014 {}", command, reply.error);
      likeness = fmt::format("failed: {} \u2014 {}", words, reply.error);
      break;
    case GwsOutcome::kTimedOut:
      text = fmt::format("gws command timed out: {}", command);
      likeness = fmt::format("timed out: {}", words);
      break;
    case GwsOutcome::kInvalidJson:
      text = fmt::format("gws returned invalid JSON: {}", command);
      likeness = fmt::format("invalid JSON: {}", words);
      break;
    case GwsOutcome::kNotFound:
      text = reply.error;
      break;
  }
  log_gws_warning(*logger(), repeats, reply, words, text, likeness);
  if (!reply.ok()) return std::nullopt;
  return std::move(reply.json);
}

// Walks body.content[].paragraph.elements[].textRun.content; anything of
// another shape on the way is noted and contributes nothing.
std::string extract_text(const json::value& document, FieldReader& fields) {
  if (!document.is_object()) {
    fields.note("document");
    return {};
  }
  const json::object* body = fields.object(document.get_object(), "body");
  const json::array* content = body != nullptr ? fields.array(*body, "content") : nullptr;
  if (content == nullptr) return {};
  std::string text;
  for (const json::value& element : *content) {
    if (!element.is_object()) continue;
    const json::object* paragraph = fields.object(element.get_object(), "paragraph");
    if (paragraph == nullptr) continue;
    const json::array* parts = fields.array(*paragraph, "elements");
    if (parts == nullptr) continue;
    for (const json::value& part : *parts) {
      if (!part.is_object()) continue;
      const json::object* run = fields.object(part.get_object(), "textRun");
      if (run == nullptr) continue;
      if (std::optional<std::string_view> piece = fields.text(*run, "content")) text += *piece;
    }
  }
  return std::string(trim(text));
}

// The observation for a listed document, reading its text only when the
// entry itself can give one.
std::optional<Observation> build_transcript(ProcessRunner& runner, const json::object& file,
                                            const std::unordered_set<std::string>* skip) {
  FieldReader fields;
  const std::optional<std::string_view> id = fields.nonempty_text(file, "id");
  const std::optional<std::string_view> name = fields.nonempty_text(file, "name");
  std::optional<std::string_view> when = fields.nonempty_text(file, "createdTime");
  if (!when) when = fields.nonempty_text(file, "modifiedTime");
  if (!fields.clean()) {
    logger()->warn("Transcript document {}: left out malformed {}", quote_for_log(id.value_or("")),
                   fields.noted());
  }
  if (!id || !when) return std::nullopt;
  const std::optional<LocalTime> timestamp = parse_iso_local(*when);
  if (!timestamp) return std::nullopt;
  if (skip != nullptr && skip->contains(std::string(*id))) return std::nullopt;

  const std::string text = read_doc_text(runner, *id);
  if (text.empty()) return std::nullopt;
  const std::string title = name ? transcript_title(*name) : "(untitled)";
  Observation observation;
  observation.source = source_names::kMeetTranscript;
  observation.sender = "Meeting: " + title;
  observation.text =
      fmt::format("Meeting transcript: {}\n\n{}", title, truncate_code_points(text, kTextChars));
  observation.timestamp = format_iso(*timestamp);
  observation.id_key = std::string(kKeyPrefix) + std::string(*id);
  return observation;
}

}  // namespace

std::vector<json::object> list_transcript_docs(ProcessRunner& runner, std::optional<Instant> after,
                                               int max_results, RepeatFilter* repeats) {
  std::string q =
      "name contains 'Transcript' and mimeType='application/vnd.google-apps.document' and "
      "trashed=false";
  if (after) q += fmt::format(" and modifiedTime > '{}'", format_utc_seconds(*after));
  GwsCall call;
  call.words = {"drive", "files", "list"};
  call.params = json::object{{"q", q},
                             {"pageSize", max_results},
                             {"fields", "files(id,name,modifiedTime,createdTime)"},
                             {"orderBy", "modifiedTime desc"}};
  call.timeout = kListTimeout;
  std::vector<json::object> files;
  const std::optional<json::value> reply = run_gws_logged(runner, call, repeats);
  if (!reply) return files;
  for (const json::object* file : reply_items(*reply, "files", *logger(), "gws drive files list")) {
    files.push_back(*file);
  }
  return files;
}

std::string document_text(const json::value& document) {
  FieldReader fields;
  return extract_text(document, fields);
}

std::string read_doc_text(ProcessRunner& runner, std::string_view document_id) {
  GwsCall call;
  call.words = {"docs", "documents", "get"};
  call.params = json::object{{"documentId", document_id}};
  call.timeout = kReadTimeout;
  const std::optional<json::value> reply = run_gws_logged(runner, call);
  if (!reply) return {};
  FieldReader fields;
  std::string text = extract_text(*reply, fields);
  if (!fields.clean()) {
    logger()->warn("Transcript document {}: left out malformed {}", quote_for_log(document_id),
                   fields.noted());
  }
  return text;
}

std::string transcript_title(std::string_view file_name) {
  const std::size_t suffix = file_name.find(kTitleSuffix);
  return std::string(trim(file_name.substr(0, suffix)));
}

std::vector<Observation> collect_recent_transcripts(ProcessRunner& runner, const Clock& clock,
                                                    int since_minutes,
                                                    const std::unordered_set<std::string>* skip,
                                                    RepeatFilter* repeats) {
  const Instant after = clock.now_utc() - std::chrono::minutes(since_minutes);
  std::vector<Observation> observations;
  for (const json::object& file : list_transcript_docs(runner, after, kRecentMaxDocs, repeats)) {
    if (std::optional<Observation> built = build_transcript(runner, file, skip)) {
      observations.push_back(std::move(*built));
    }
  }
  return observations;
}

std::vector<Observation> fetch_meet_transcripts_backfill(ProcessRunner& runner, const Clock& clock,
                                                         int days) {
  const Instant after = clock.now_utc() - bounded_days(days);
  const std::vector<json::object> files = list_transcript_docs(runner, after, kBackfillMaxDocs);
  std::vector<Observation> observations;
  if (files.empty()) {
    logger()->info("Meet transcript backfill: no transcript docs found in last {} days", days);
    return observations;
  }
  logger()->info("Meet transcript backfill: found {} transcript docs, reading content",
                 files.size());
  for (const json::object& file : files) {
    if (std::optional<Observation> built = build_transcript(runner, file, nullptr)) {
      observations.push_back(std::move(*built));
    }
  }
  std::stable_sort(
      observations.begin(), observations.end(),
      [](const Observation& a, const Observation& b) { return a.timestamp < b.timestamp; });
  logger()->info("Meet transcript backfill: returning {} transcripts", observations.size());
  return observations;
}

std::vector<Observation> MeetTranscriptsSource::collect() {
  std::vector<Observation> observations =
      collect_recent_transcripts(runner_, clock_, 15, &built_, repeats_);
  for (const Observation& observation : observations) {
    built_.insert(observation.id_key.substr(kKeyPrefix.size()));
  }
  return observations;
}

}  // namespace halvora
