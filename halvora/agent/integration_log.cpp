#include "halvora/agent/integration_log.hpp"

#include <algorithm>
#include <exception>
#include <system_error>

#include <boost/json/string.hpp>
#include <boost/json/value.hpp>

#include "halvora/base/json.hpp"
#include "halvora/core/logging.hpp"
#include "halvora/platform/files.hpp"

namespace halvora {
namespace {

void warn_write_failed(const char* error) noexcept {
  try {
    get_logger("halvora.agent.integration_log")
        ->warn("Failed to write integrations.jsonl: {}", error);
  } catch (...) {
    // A logger that cannot log must not stop the cycle either.
  }
}

}  // namespace

boost::json::array matches_from_updates(const boost::json::array& wiki_updates) {
  boost::json::array matches;
  for (const boost::json::value& update : wiki_updates) {
    const boost::json::object* item = update.if_object();
    if (item == nullptr) continue;
    std::string goal(string_field(*item, "category").value_or(""));
    goal += '/';
    goal += string_field(*item, "slug").value_or("");
    boost::json::object entry;
    entry["goal"] = goal;
    entry["signal_summary"] = string_field(*item, "reason").value_or("");
    entry["confidence"] = string_field(*item, "action").value_or("update");
    entry["reasoning"] = "";
    matches.emplace_back(std::move(entry));
  }
  return matches;
}

boost::json::array conversations_from_reasoning(std::string_view reasoning) {
  boost::json::array conversations;
  if (reasoning.empty()) return conversations;
  boost::json::object entry;
  entry["with"] = "wiki";
  entry["summary"] = reasoning;
  conversations.emplace_back(std::move(entry));
  return conversations;
}

boost::json::object integration_record_json(const IntegrationRecord& record, Instant timestamp) {
  const std::size_t skip_count = std::min(record.skips.size(), kMaxSkips);
  boost::json::array skips(record.skips.begin(),
                           record.skips.begin() + static_cast<std::ptrdiff_t>(skip_count));
  boost::json::object out;
  out["timestamp"] = format_iso_utc(timestamp);
  out["matches"] = record.matches;
  out["skips"] = std::move(skips);
  out["new_facts"] = record.new_facts;
  out["commitments"] = record.commitments;
  out["events"] = record.events;
  out["proposed_goals"] = record.proposed_goals;
  out["conversations"] = record.conversations;
  out["questions"] = record.questions;
  return out;
}

void log_analysis(const std::filesystem::path& log_path, const Clock& clock,
                  const IntegrationRecord& record) {
  try {
    const std::string line = dump_json(integration_record_json(record, clock.now_utc()));
    std::error_code ec;
    if (log_path.has_parent_path()) std::filesystem::create_directories(log_path.parent_path(), ec);
    if (!ec) ec = append_line(log_path, line).code();
    if (ec) warn_write_failed(ec.message().c_str());
  } catch (const std::exception& e) {
    // Out of memory and the like: the integration cycle goes on regardless.
    warn_write_failed(e.what());
  }
}

}  // namespace halvora
