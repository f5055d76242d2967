// The two small files through which the monitor and the web server learn of
// each other's meeting state: meeting_prompt.json (the monitor's offer to
// record a calendar meeting, handed to the menu-bar app by the web server)
// and meeting_state.json (the web server's running recording, which stops
// the monitor from offering). There is no lock between the processes: each
// write replaces a whole file, and a missing or unparsable file reads as
// absent. Logger "halvora.meeting_coordinator".
#pragma once

#include <boost/json/object.hpp>
#include <optional>

#include "halvora/base/result.hpp"
#include "halvora/core/config.hpp"

namespace halvora {

// Replaces the prompt file (two-space indented, ASCII) and logs
// "Meeting prompt written: <title>".
Status write_meeting_prompt(const Config& config, const boost::json::object& prompt);
// Deletes the prompt file if there is one; failures are ignored.
void clear_meeting_prompt(const Config& config);
// The prompt file's object; nullopt when missing, unreadable or not an object.
std::optional<boost::json::object> read_meeting_prompt(const Config& config);

Status write_meeting_state(const Config& config, const boost::json::object& state);
void clear_meeting_state(const Config& config);
std::optional<boost::json::object> read_meeting_state(const Config& config);
// True when the state file exists, parses and its `recording` is true.
bool meeting_is_recording(const Config& config);

}  // namespace halvora
