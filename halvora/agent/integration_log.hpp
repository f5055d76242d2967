// integrations.jsonl in the state folder: the machine-readable record of
// integration cycles, one JSON line per completed cycle. The menu-bar app
// renders it as the agent's activity and the status endpoint reads the
// timestamp of its newest line. The record keeps an older shape the app
// knows how to render, so most of its lists are always empty.
//
// Only the monitor writes it, once per cycle; readers may read its tail at
// any time and skip a line that does not parse.
#pragma once

#include <cstddef>
#include <filesystem>
#include <string_view>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include "halvora/base/iso_time.hpp"
#include "halvora/platform/clock.hpp"

namespace halvora {

// The eight lists of one record, in the order they appear in the file.
struct IntegrationRecord {
  boost::json::array matches;
  boost::json::array skips;  // only the first kMaxSkips entries are written
  boost::json::array new_facts;
  boost::json::array commitments;
  boost::json::array events;
  boost::json::array proposed_goals;
  boost::json::array conversations;
  boost::json::array questions;
};

inline constexpr std::size_t kMaxSkips = 10;

// One `matches` entry per update item the model returned (applied or not):
// {"goal": "category/slug", "signal_summary": reason, "confidence": action,
// "reasoning": ""}. Items that are not objects are skipped. A missing field,
// or one that is not text, counts as empty ("update" for the action), so
// every entry holds text only.
boost::json::array matches_from_updates(const boost::json::array& wiki_updates);

// [{"with": "wiki", "summary": reasoning}], or empty when the cycle's joined
// reasoning is empty.
boost::json::array conversations_from_reasoning(std::string_view reasoning);

// The record as written: "timestamp" (UTC, ending in "+00:00") and then the
// eight lists; `skips` is cut to kMaxSkips entries.
boost::json::object integration_record_json(const IntegrationRecord& record, Instant timestamp);

// Appends the record, stamped with clock's current UTC time, as one line of
// JSON (`dump_json`) to `log_path`, creating its folder when missing. A
// torn last line stays a separate line. Never throws: a failure is logged as
// "Failed to write integrations.jsonl" and the cycle goes on.
void log_analysis(const std::filesystem::path& log_path, const Clock& clock,
                  const IntegrationRecord& record);

}  // namespace halvora
