// The seams a unit reaches the outside through: the settings with the two
// roots and the user's home, the clock, and the runner of child processes.
// One bundle for every unit below the services (the wiki store, the
// sources); the services take theirs from the process's owner of them
// (ProcessServices). Tests point the settings at temporary folders and pass
// a hand-moved clock and real or fake outside tools. The references must
// outlive every call that is given the bundle.
#pragma once

#include "halvora/core/config.hpp"
#include "halvora/platform/clock.hpp"
#include "halvora/platform/process_runner.hpp"

namespace halvora {

struct Env {
  // WIKI_DIR, user_home (where `qmd` runs) and USER_SLUG (names the
  // self-page, whose identity fields no model-written text may change;
  // empty means the page marked self: true) among them.
  const Config& config;
  Clock& clock;           // local dates of event folders and backups, collection times
  ProcessRunner& runner;  // git, qmd, gws, the desktop tools
};

}  // namespace halvora
