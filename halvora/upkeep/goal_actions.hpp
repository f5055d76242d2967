// Real-world operations a model reply may ask for once the user allowed
// them with an automation rule in goals.md: calendar events and tasks in the
// user's own accounts, e-mail drafts (never sent), and a notification the
// menu-bar app shows. Each action runs on its own; one that fails never
// stops the others, and nothing here raises to the caller.
// Logger "halvora.upkeep.actions".
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include <boost/json/array.hpp>
#include <boost/json/value.hpp>

#include "halvora/core/env.hpp"

namespace halvora {

// The file the menu-bar app watches, in HALVORA_HOME.
inline constexpr std::string_view kNotificationFile = "notification.json";

enum class ActionOutcome {
  kDone,      // the command succeeded or the notification was written
  kDeclined,  // missing or refused parameters: nothing was run
  kFailed,    // the command failed, timed out or could not run; a file error
  kUnknown,   // not one of the six types, or not an action object
};

struct GoalActionOptions {
  std::chrono::milliseconds gws_timeout{std::chrono::seconds(15)};
};

// One action object {type, params, reason}: calendar_create,
// calendar_update, draft_email, create_task, complete_task or notify.
ActionOutcome execute_action(const Env& env, const boost::json::value& action,
                             const GoalActionOptions& options = {});

// Every action in order; the number that took effect (kDone).
int execute_all(const Env& env, const boost::json::array& actions,
                const GoalActionOptions& options = {});

// A header value as RFC 2047 encoded words when it is not plain ASCII.
std::string encode_header_value(std::string_view value);

}  // namespace halvora
