#include "halvora/observations/sources/drive_source.hpp"

#include <fmt/format.h>

#include <array>
#include <chrono>
#include <exception>
#include <memory>
#include <utility>

#include "halvora/base/strings.hpp"
#include "halvora/core/logging.hpp"
#include "halvora/core/workspace_tool.hpp"
#include "halvora/observations/source_names.hpp"
#include "halvora/observations/sources/gws_reply.hpp"

namespace halvora {
namespace {

namespace json = boost::json;

constexpr auto kQueryTimeout = std::chrono::seconds(15);
constexpr int kPageSize = 10;
// Changes are looked for over a fixed window, whatever the creation window.
constexpr auto kModifiedWindow = std::chrono::hours(2);

std::shared_ptr<spdlog::logger> logger() { return get_logger("halvora.observations.drive"); }

struct DriveQuery {
  std::string_view kind;  // "created" or "modified"
  std::string_view verb;  // "Created" or "Modified"
  std::string q;
  std::string_view fields;
  std::string_view order_by;
};

std::string upper_ascii(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

// Appends one observation per file with an id; a failure of the call is
// this query's alone.
void run_query(ProcessRunner& runner, const DriveQuery& query, const std::string& collected_at,
               std::vector<Observation>& out, RepeatFilter* repeats) {
  const std::string name = fmt::format("gws drive list ({})", query.kind);
  try {
    GwsCall call;
    call.words = {"drive", "files", "list"};
    call.params = json::object{{"q", query.q},
                               {"fields", query.fields},
                               {"pageSize", kPageSize},
                               {"orderBy", query.order_by}};
    call.timeout = kQueryTimeout;
    const GwsReply reply = run_gws_read(runner, call);
    report_gws_reply(*logger(), reply, name, {}, repeats);
    if (!reply.ok()) return;
    for (const json::object* file : reply_items(reply.json, "files", *logger(), name)) {
      FieldReader fields;
      const std::optional<std::string_view> id = fields.nonempty_text(*file, "id");
      const std::string_view file_name = fields.nonempty_text(*file, "name").value_or("Untitled");
      const std::string_view mime_type = fields.text(*file, "mimeType").value_or("");
      if (!fields.clean()) {
        logger()->warn("Drive file {}: left out malformed {}", quote_for_log(id.value_or("")),
                       fields.noted());
      }
      if (!id) continue;
      Observation observation;
      observation.source = source_names::kDrive;
      observation.sender = readable_file_type(mime_type, file_name);
      observation.text = fmt::format("{}: {}", query.verb, file_name);
      observation.timestamp = collected_at;
      observation.id_key = fmt::format("drive-{}-{}", *id, query.kind);
      out.push_back(std::move(observation));
    }
  } catch (const std::exception& e) {
    logger()->warn("Drive collector error ({}): {}", query.kind, e.what());
  }
}

}  // namespace

std::string readable_file_type(std::string_view mime_type, std::string_view name) {
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 4> kGoogleTypes = {{
      {"application/vnd.google-apps.document", "Google Doc"},
      {"application/vnd.google-apps.spreadsheet", "Google Sheet"},
      {"application/vnd.google-apps.presentation", "Google Slides"},
      {"application/vnd.google-apps.form", "Google Form"},
  }};
  for (const auto& [type, label] : kGoogleTypes) {
    if (mime_type == type) return std::string(label);
  }
  const std::size_t dot = name.rfind('.');
  // A name ending in "." has no extension to show.
  if (dot == std::string_view::npos || dot + 1 == name.size()) return "File";
  return upper_ascii(name.substr(dot + 1));
}

std::vector<Observation> collect_recent_drive_activity(ProcessRunner& runner, const Clock& clock,
                                                       RepeatFilter* repeats, int since_hours) {
  const Instant now = clock.now_utc();
  const std::string collected_at = format_iso(clock.now_local());
  const DriveQuery created{"created", "Created",
                           fmt::format("createdTime > \"{}\"",
                                       format_utc_seconds(now - std::chrono::hours(since_hours))),
                           "files(id,name,mimeType,createdTime,modifiedTime)", "createdTime desc"};
  const DriveQuery modified{"modified", "Modified",
                            fmt::format("modifiedTime > \"{}\" and \"me\" in owners",
                                        format_utc_seconds(now - kModifiedWindow)),
                            "files(id,name,mimeType,modifiedTime)", "modifiedTime desc"};

  std::vector<Observation> observations;
  run_query(runner, created, collected_at, observations, repeats);
  run_query(runner, modified, collected_at, observations, repeats);
  return observations;
}

}  // namespace halvora
